#pragma once
// The one way the program starts a thread. Nothing above a thread can catch what its work
// throws: uncaught, one client's buffers or one job's fault would end the program, and every
// other connection and job with it, through std::terminate. Here each unit of work a thread
// does is caught, recorded and ended alone.

#include <exception>
#include <expected>
#include <functional>
#include <new>
#include <string>
#include <system_error>
#include <thread>

namespace tavrel {

/// Where a unit that threw is recorded: `unit` names it ("a job of the work lane"), `why` is what
/// it threw. It must not throw; the program's default writes one line on standard error.
using UnitFailureRecorder = void (*)(const char* unit, const char* why) noexcept;

/// Sets where failures are recorded (none: back to the default); gives the one set before.
UnitFailureRecorder set_unit_failure_recorder(UnitFailureRecorder recorder) noexcept;

/// Runs `work` as one unit: what it throws is recorded and goes no further. True when it ended
/// without a throw.
bool run_guarded_unit(const char* unit, const std::function<void()>& work) noexcept;

/// Starts a thread (`std::thread` or `std::jthread`) whose whole body `body` is one guarded
/// unit; a body that does many units guards each with `run_guarded_unit`, so that one ends and
/// the thread goes on. The system's reason, with nothing started, when no thread can be made.
template <class Thread = std::thread>
std::expected<Thread, std::string> start_guarded_thread(const char* unit, std::function<void()> body) {
  try {
    return Thread([unit, body = std::move(body)] { (void)run_guarded_unit(unit, body); });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("no memory for a thread"));
  }
}

}  // namespace tavrel

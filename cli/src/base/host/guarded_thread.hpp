#pragma once
// The one way the program starts a thread. Nothing above a thread can catch what its work
// throws: uncaught, one client's buffers or one job's fault would end the program, and every
// other connection and job with it, through std::terminate. Here each unit of work a thread
// does is caught, recorded and ended alone.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "cli/src/base/host/fatal_signals.hpp"

namespace tavrel {

/// Where a unit that threw is recorded: `unit` names it ("a job of the work lane"), `why` is what
/// it threw. It must not throw; the program's default writes one line on standard error.
using UnitFailureRecorder = void (*)(const char* unit, const char* why) noexcept;

/// Sets where failures are recorded (none: back to the default); gives the one set before.
UnitFailureRecorder set_unit_failure_recorder(UnitFailureRecorder recorder) noexcept;

/// Records the exception being handled as the failure of `unit`; only inside a catch.
void record_current_unit_failure(const char* unit) noexcept;

/// Runs `work` as one unit: what it throws is recorded and goes no further. True when it ended
/// without a throw. `unit` must outlive the call (a literal).
template <class Work>
bool run_guarded_unit(const char* unit, Work&& work) noexcept {
  try {
    std::forward<Work>(work)();
    return true;
  } catch (...) {
    record_current_unit_failure(unit);
  }
  return false;
}

/// A thread (`std::thread` or `std::jthread`) whose whole body `body` is one guarded unit; a
/// body that does many units guards each with `run_guarded_unit`, so that one ends and the
/// thread goes on. Throws std::system_error, as a thread's own constructor does, when no thread
/// can be made. `unit` is a literal: the thread may outlive every caller.
template <class Thread = std::thread, class Body>
Thread guarded_thread(const char* unit, Body&& body) {
  return Thread([unit, body = std::decay_t<Body>(std::forward<Body>(body))]() mutable {
    const ThreadSignalStack signal_stack;
    (void)run_guarded_unit(unit, body);
  });
}

/// As `guarded_thread`, but the system's reason, with nothing started, when no thread can be made.
template <class Thread = std::thread, class Body>
std::expected<Thread, std::string> start_guarded_thread(const char* unit, Body&& body) {
  try {
    return guarded_thread<Thread>(unit, std::forward<Body>(body));
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("no memory for a thread"));
  }
}

/// A guarded thread let go at once: nothing joins it, so `body` owns all it touches. Throws
/// std::system_error when no thread can be made.
template <class Body>
void detach_guarded_thread(const char* unit, Body&& body) {
  guarded_thread(unit, std::forward<Body>(body)).detach();
}

/// As `detach_guarded_thread`; false, with nothing started, when no thread can be made.
template <class Body>
[[nodiscard]] bool try_detach_guarded_thread(const char* unit, Body&& body) {
  auto started = start_guarded_thread(unit, std::forward<Body>(body));
  if (!started) return false;
  started->detach();
  return true;
}

/// A task on a thread of its own (std::async's launch policy `policy`) whose result or throw
/// its future's `get` gives: what it throws is the caller's, never the thread's end. As with
/// std::async, the future's end waits for the task.
template <class Task>
auto start_async_task(Task&& task, std::launch policy = std::launch::async) {
  return std::async(policy, std::forward<Task>(task));
}

namespace detail {
/// A thread of the system's own that runs `run(arg)` on a stack of `stack_bytes` (rounded up to
/// what the system takes), or why none could be made; joined once through `join_stack_thread`.
using StackThread = std::uintptr_t;
std::expected<StackThread, std::string> start_stack_thread(std::size_t stack_bytes, void (*run)(void*), void* arg);
void join_stack_thread(StackThread thread) noexcept;
}  // namespace detail

/// A task on a thread of its own whose stack is the size its starter gives (see
/// `start_stack_task`); `get` gives its result or rethrows what it threw, and the end of the task's
/// holder waits for it, as std::async's future does.
template <class R>
class StackTask {
 public:
  StackTask() = default;
  StackTask(StackTask&& other) noexcept
      : task_(std::move(other.task_)), result_(std::move(other.result_)), thread_(std::exchange(other.thread_, std::nullopt)) {}
  StackTask& operator=(StackTask&& other) noexcept {
    if (this != &other) {
      join();
      task_ = std::move(other.task_);
      result_ = std::move(other.result_);
      thread_ = std::exchange(other.thread_, std::nullopt);
    }
    return *this;
  }
  ~StackTask() { join(); }
  StackTask(const StackTask&) = delete;
  StackTask& operator=(const StackTask&) = delete;

  bool valid() const { return result_.valid(); }
  /// Waits for the task; once only.
  R get() {
    join();
    return result_.get();
  }

 private:
  template <class Task>
  friend auto start_stack_task(std::size_t stack_bytes, Task&& task)
      -> std::expected<StackTask<std::invoke_result_t<std::decay_t<Task>&>>, std::string>;

  void join() noexcept {
    if (thread_) detail::join_stack_thread(*std::exchange(thread_, std::nullopt));
  }

  std::unique_ptr<std::packaged_task<R()>> task_;  // where the thread finds it, whatever moves
  std::future<R> result_;
  std::optional<detail::StackThread> thread_;
};

/// Starts `task` on a thread whose stack is `stack_bytes`, for work whose depth is known to be
/// small that many threads do at once: the system's default stack (8 MiB on Linux) is counted
/// whole against a limit on the process's data, whatever of it the work uses. Why not, with
/// nothing started, when no thread can be made. A fatal signal on it reaches the handler, as on
/// a guarded thread.
template <class Task>
auto start_stack_task(std::size_t stack_bytes, Task&& task)
    -> std::expected<StackTask<std::invoke_result_t<std::decay_t<Task>&>>, std::string> {
  using R = std::invoke_result_t<std::decay_t<Task>&>;
  StackTask<R> started;
  try {
    started.task_ = std::make_unique<std::packaged_task<R()>>(std::forward<Task>(task));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("no memory for a thread"));
  }
  started.result_ = started.task_->get_future();
  auto thread = detail::start_stack_thread(
      stack_bytes,
      [](void* task) {
        const ThreadSignalStack signal_stack;
        (*static_cast<std::packaged_task<R()>*>(task))();
      },
      started.task_.get());
  if (!thread) return std::unexpected(std::move(thread.error()));
  started.thread_ = *thread;
  return started;
}

}  // namespace tavrel

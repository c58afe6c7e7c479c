#pragma once
// The supervision every development run shares (the lab run, one service against the site, exec
// and tasks, a product's services): lines taken as they come, the ports tried on a schedule
// that starts short, the two-stage stop, and the stop request watched for the whole run.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/supervised.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"

namespace tavrel::dev_run {

/// The longest a supervisor waits for a line before it looks at the child, the stop request
/// and the clock again.
inline constexpr std::chrono::milliseconds kLineWait{20};
/// The plain stop's wait before a child's group is killed, then the wait after the kill.
inline constexpr std::chrono::milliseconds kStopGrace = kChildStopGrace;
inline constexpr std::chrono::milliseconds kKillGrace = kChildKillGrace;

/// Waits up to `bound` for the next line of `child`: on its own queue when it can, else on the
/// clock. A child writing fast is never held back by a tick of this program.
void await_lines(SupervisedChild& child, Clock& clock, std::chrono::milliseconds bound);

/// The same for several children (null entries skipped, as are those whose output ended): each
/// is waited on in turn for its share of `bound`, in the order given, so a caller that puts the
/// children that last wrote first finds their next lines at once; returns as soon as a wait
/// ends early, which a line or an end of output does.
void await_lines(std::span<SupervisedChild* const> children, Clock& clock, std::chrono::milliseconds bound);

/// When a service's port is tried: at once, then every 500 ms (at most twice a second).
class ProbeSchedule {
 public:
  explicit ProbeSchedule(Clock& clock) : clock_(clock), next_(clock.steady_now()) {}
  /// True when a try is due; the next one is then scheduled.
  bool due();
  /// How long until the next try (zero when it is due).
  std::chrono::milliseconds until_next() const;

 private:
  Clock& clock_;
  std::chrono::steady_clock::time_point next_;
};

/// The two stages of a stop: the plain request, up to kStopGrace, then the group killed and up
/// to kKillGrace more; `take` runs between the waits so no line is held back meanwhile.
void stop_in_two_stages(SupervisedChild& child, Clock& clock, const std::function<void()>& take);

/// The same for several children at once (null entries skipped): every one still running is
/// asked, they share the grace, and those left are killed together.
void stop_in_two_stages(std::span<SupervisedChild* const> children, Clock& clock, const std::function<void()>& take);

/// Refuses a run whose service's port already answers on 127.0.0.1 (exit 5): "something
/// already listens on 127.0.0.1:<port>", naming the person's own live run when a run file in
/// `config_dir` holds that port.
std::expected<void, CommandError> check_port_free(const std::filesystem::path& config_dir, std::uint16_t port,
                                                  const std::function<bool(std::uint16_t)>& port_open);

/// Ends the services that earlier runs of `name` on `vm` (one-service runs when `one_service`)
/// left running when they were killed: only runs whose own process is gone, and only groups
/// whose leader is still the process the run recorded; each gets the two-stage stop, all at
/// once, with a step naming what is waited for, in real time (they are no children of this
/// run). Answers the services ended.
std::vector<std::string> end_left_services(Output& out, const std::filesystem::path& config_dir, std::string_view name,
                                           std::string_view vm, bool one_service);

/// How a service ended when nobody asked it to and it failed: "ended (exit code: 3)" or
/// "ended (signal 9)"; none for a stop the person asked for, a clean exit, or no end yet.
std::optional<std::string> ended_by_itself(bool stopped, const std::optional<ChildEnd>& end);

/// The stop request of a run, both questions over one watch, which the first call of either
/// arms and which lives as long as the last copy of them.
struct RunStop {
  /// True once Ctrl-C, a termination request or a closed terminal (SIGINT, SIGTERM, SIGHUP)
  /// arrived; standard input is not read.
  std::function<bool()> signalled;
  /// The same, or, when standard input is not a terminal, a line "stop" or the end of the
  /// input (read from this call's first time on).
  std::function<bool()> requested;
};
RunStop run_stop_request();

}  // namespace tavrel::dev_run

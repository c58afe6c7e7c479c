/*
 * Paces the supervision of a child process: how often its port is tried, how long a loop waits for
 * its output, and how it is asked and then forced to end. Time comes from the injected clock, so
 * the waits follow that clock and not the system's. Stop requests come from signals or from
 * standard input, and both are watched only from the first time they are asked about. The port
 * check and the end text turn what was observed into messages for the user.
 */
#include "cli/src/dev/supervisor.hpp"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "cli/src/base/host/run_input.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/services/dev_run/dev_output.hpp"
#include "cli/src/services/dev_run/run_files.hpp"

namespace tavrel::dev_supervise {

using std::chrono::milliseconds;

namespace {

constexpr milliseconds kFirstProbeGap{50};
constexpr milliseconds kLastProbeGap{500};
// Most services listen within this time of their start; until then a try costs little.
constexpr milliseconds kQuickProbing{2'000};

// Waits on the clock where the child cannot wait itself, and for a finished child whose queue
// would answer at once, so neither spins.
void wait_some(SupervisedChild& child, Clock& clock, milliseconds bound) {
  if (bound <= milliseconds(0)) return;
  if (!child.wait_for_lines(bound)) clock.sleep_for(bound);
}

struct StopSources {
  std::optional<StopWatcher> watcher;
  // Shared with the detached reader thread, which may outlive this object.
  std::shared_ptr<std::atomic<bool>> input_ended;

  bool signalled() {
    if (!watcher) watcher.emplace(StopSignals::kEndingAndHangUp);
    return watcher->requested();
  }
  bool requested() {
    // Asked before the reader is set up and kept in a variable, so a signal that is already there
    // does not skip starting the reader.
    const bool signal = signalled();
    if (!input_ended) {
      // The flag is made even for a terminal, where no reader starts and it stays false; its
      // presence also keeps a second reader from starting.
      input_ended = std::make_shared<std::atomic<bool>>(false);
      // A read of standard input cannot be cut short: the reader ends with the program.
      if (!stdin_is_terminal()) {
        std::thread([flag = input_ended] {
          std::string line;
          // A line such as "  stop " counts after trimming. End of input counts too, so a standard
          // input that is already closed asks for a stop as soon as the reader sees it.
          while (std::getline(run_stdin(), line))
            if (trim_ascii_space(line) == "stop") break;
          *flag = true;
        }).detach();
      }
    }
    return signal || *input_ended;
  }
};

}  // namespace

void await_lines(SupervisedChild& child, Clock& clock, milliseconds bound) { wait_some(child, clock, bound); }

bool ProbeSchedule::due() {
  const auto now = clock_.steady_now();
  if (now < next_) return false;
  // Tries are 50 ms apart during the first two seconds; after that the gap doubles from there:
  // 100, 200, 400, then 500 ms for good.
  gap_ = now - first_ < kQuickProbing ? kFirstProbeGap : std::min(gap_ * 2, kLastProbeGap);
  // Counted from this try and not from the planned time, so a late caller does not get a burst of
  // overdue tries.
  next_ = now + gap_;
  return true;
}

milliseconds ProbeSchedule::until_next() const {
  const auto now = clock_.steady_now();
  if (now >= next_) return milliseconds(0);
  // Rounded up, so a wait of this length reaches the try.
  return std::chrono::ceil<milliseconds>(next_ - now);
}

void stop_in_two_stages(SupervisedChild& child, Clock& clock, const std::function<void()>& take) {
  auto wait_until_ended = [&](milliseconds limit) {
    const auto until = clock.steady_now() + limit;
    for (;;) {
      // Taken before the poll and the deadline check, so each stage takes output at least once.
      if (take) take();
      if (child.poll()) return true;
      const auto now = clock.steady_now();
      if (now >= until) return false;
      // Rounding up matters: 0.3 ms left becomes 1 ms, whereas 0 would make the wait return at
      // once and the loop spin.
      wait_some(child, clock, std::min(milliseconds(50), std::chrono::ceil<milliseconds>(until - now)));
    }
  };
  if (child.poll()) return;
  child.request_stop();
  if (wait_until_ended(kStopGrace)) return;
  child.kill();
  (void)wait_until_ended(kKillGrace);
}

std::expected<void, CommandError> check_port_free(const std::filesystem::path& config_dir, std::uint16_t port,
                                                  const std::function<bool(std::uint16_t)>& port_open) {
  // Without a probe function the check is skipped and the port counts as free.
  if (!port_open || !port_open(port)) return {};
  std::string holder;
  for (const ReadRunFile& file : read_config_run_files(config_dir)) {
    const RunFile& run = file.run;
    // A record with an outcome, or one whose run is no longer live, cannot be holding the port and
    // must not be named.
    if (run.outcome || !run_record_is_live(run)) continue;
    for (const RunServiceState& service : run.services) {
      if (service.port != port) continue;
      holder = fmt::format(": your own run of {} ({}) on {}, process {}", one_line(run.product), one_line(service.service),
                           one_line(run.vm), run.pid);
      break;
    }
    if (!holder.empty()) break;
  }
  return std::unexpected(with_next_hint(
      new_command_error(exit_code::kRefused, fmt::format("something already listens on 127.0.0.1:{}{}", port, holder)),
      holder.empty() ? "stop the program that holds the port, then run again"
                     : "stop that run (Ctrl-C in its terminal), then run again"));
}

std::optional<std::string> ended_by_itself(bool stopped, const std::optional<ChildEnd>& end) {
  if (stopped || !end) return std::nullopt;
  // Only a known exit code of 0 is quiet; an end without an exit code is still reported.
  if (end->exit_code && *end->exit_code == 0) return std::nullopt;
  return fmt::format("ended ({})", child_end_text(end));
}

RunStop run_stop_request() {
  // Both closures share one state, so they use the same watcher. Calling only the first never
  // starts the reader of standard input.
  auto stop = std::make_shared<StopSources>();
  return RunStop{[stop] { return stop->signalled(); }, [stop] { return stop->requested(); }};
}

}  // namespace tavrel::dev_supervise

#include "cli/src/dev/run/supervisor.hpp"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/host/run_input.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/services/dev_run/dev_output.hpp"
#include "cli/src/services/dev_run/run_files.hpp"

namespace tavrel::dev_run {

using std::chrono::milliseconds;

namespace {

// A try is one connect on loopback, so the first come close together: a service that listens
// within tens of milliseconds is seen within a quarter of its own time. Each gap is a quarter
// longer than the one before, up to the last, so a slow service is not tried in a tight loop.
constexpr milliseconds kProbeGap{500};

// Waits on the clock where the child cannot wait itself, and for a finished child whose queue
// would answer at once, so neither spins.
void wait_some(SupervisedChild& child, Clock& clock, milliseconds bound) {
  if (bound <= milliseconds(0)) return;
  if (!child.wait_for_lines(bound)) clock.sleep_for(bound);
}

struct StopSources {
  std::optional<StopWatcher> watcher;
  std::shared_ptr<std::atomic<bool>> input_ended;

  bool signalled() {
    if (!watcher) watcher.emplace(StopSignals::kEndingAndHangUp);
    return watcher->requested();
  }
  bool requested() {
    const bool signal = signalled();
    if (!input_ended) {
      input_ended = std::make_shared<std::atomic<bool>>(false);
      // A read of standard input cannot be cut short: the reader ends with the program.
      if (!stdin_is_terminal()) {
        detach_guarded_thread("the reader of a stop on standard input", [flag = input_ended] {
          std::string line;
          while (std::getline(run_stdin(), line))
            if (trim_ascii_space(line) == "stop") break;
          *flag = true;
        });
      }
    }
    return signal || *input_ended;
  }
};

}  // namespace

void await_lines(SupervisedChild& child, Clock& clock, milliseconds bound) { wait_some(child, clock, bound); }

void await_lines(std::span<SupervisedChild* const> children, Clock& clock, milliseconds bound) {
  if (bound <= milliseconds(0)) return;
  std::vector<SupervisedChild*> open;
  for (SupervisedChild* child : children)
    if (child && !child->output_done()) open.push_back(child);
  if (open.empty()) {
    clock.sleep_for(bound);
    return;
  }
  if (open.size() == 1) {
    wait_some(*open.front(), clock, bound);
    return;
  }
  const milliseconds share = std::max(milliseconds(1), bound / static_cast<long>(open.size()));
  for (SupervisedChild* child : open) {
    // Only real time tells a wait that a line cut short from one that ran out.
    const auto before = std::chrono::steady_clock::now();
    if (!child->wait_for_lines(share)) {
      clock.sleep_for(share);
      continue;
    }
    if (std::chrono::steady_clock::now() - before < share) return;
  }
}

bool ProbeSchedule::due() {
  const auto now = clock_.steady_now();
  if (now < next_) return false;
  next_ = now + kProbeGap;
  return true;
}

milliseconds ProbeSchedule::until_next() const {
  const auto now = clock_.steady_now();
  if (now >= next_) return milliseconds(0);
  // Rounded up, so a wait of this length reaches the try.
  return std::chrono::ceil<milliseconds>(next_ - now);
}

void stop_in_two_stages(SupervisedChild& child, Clock& clock, const std::function<void()>& take) {
  SupervisedChild* const one[] = {&child};
  stop_in_two_stages(one, clock, take);
}

void stop_in_two_stages(std::span<SupervisedChild* const> children, Clock& clock, const std::function<void()>& take) {
  std::vector<SupervisedChild*> running;
  const auto still_running = [&] {
    running.clear();
    for (SupervisedChild* child : children)
      if (child && !child->poll()) running.push_back(child);
    return !running.empty();
  };
  const auto wait_until_ended = [&](milliseconds limit) {
    const auto until = clock.steady_now() + limit;
    for (;;) {
      if (take) take();
      if (!still_running()) return true;
      const auto now = clock.steady_now();
      if (now >= until) return false;
      await_lines(running, clock, std::min(kLineWait, std::chrono::ceil<milliseconds>(until - now)));
    }
  };
  if (!still_running()) return;
  for (SupervisedChild* child : running) child->request_stop();
  if (wait_until_ended(kStopGrace)) return;
  for (SupervisedChild* child : running) child->kill();
  (void)wait_until_ended(kKillGrace);
}

std::expected<void, CommandError> check_port_free(const std::filesystem::path& config_dir, std::uint16_t port,
                                                  const std::function<bool(std::uint16_t)>& port_open) {
  if (!port_open || !port_open(port)) return {};
  std::string holder;
  std::string next = "stop the program that holds the port, then run again";
  for (const ReadRunFile& file : read_config_run_files(config_dir)) {
    const RunFile& run = file.run;
    const bool live = !run.outcome && run_record_is_live(run);
    for (const RunServiceState& service : run.services) {
      if (service.port != port) continue;
      if (live) {
        holder = fmt::format(": your own run of {} ({}) on {}, process {}", one_line(run.product),
                             one_line(service.service), one_line(run.vm), run.pid);
        next = "stop that run (Ctrl-C in its terminal), then run again";
      } else if (!run_record_is_live(run) && service_left_running(service)) {
        holder = fmt::format(": {}, left running by an earlier run of {} on {} (process group {})",
                             one_line(service.service), one_line(run.product), one_line(run.vm), *service.process_group);
        next = site_release_command(one_line(run.product), one_line(run.vm));
      } else {
        continue;
      }
      break;
    }
    if (!holder.empty()) break;
  }
  return std::unexpected(with_next_hint(
      new_command_error(exit_code::kRefused, fmt::format("something already listens on 127.0.0.1:{}{}", port, holder)),
      next));
}

std::vector<std::string> end_left_services(Output& out, const std::filesystem::path& config_dir, std::string_view name,
                                           std::string_view vm, bool one_service) {
  struct Left {
    std::string service;
    std::uint32_t group;
  };
  std::vector<Left> left;
  for (const ReadRunFile& file : read_config_run_files(config_dir)) {
    const RunFile& run = file.run;
    if (run.one_service != one_service || run.vm != vm || !ascii_iequal(run.product, name)) continue;
    // A run that still lives stops its own services.
    if (run_record_is_live(run)) continue;
    for (const RunServiceState& s : run.services)
      if (service_left_running(s)) left.push_back({s.service, *s.process_group});
  }
  if (left.empty()) return {};
  std::vector<std::string> names;
  for (const Left& l : left) names.push_back(fmt::format("{} (process group {})", one_line(l.service), l.group));
  out.emit_step(fmt::format("ending what an earlier run left running: {}", join_texts(names, ", ")));
  // These are processes of no run of ours: only real time passes for them, whatever clock the
  // run keeps.
  const auto wait_for_end = [&](milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (std::ranges::none_of(left, [](const Left& l) { return process_group_alive(l.group); })) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
  };
  for (const Left& l : left) (void)signal_process_group(l.group, false);
  if (!wait_for_end(kStopGrace)) {
    out.emit_step("still running after 10 s: ending them by force");
    for (const Left& l : left)
      if (process_group_alive(l.group)) (void)signal_process_group(l.group, true);
    (void)wait_for_end(kKillGrace);
  }
  std::vector<std::string> ended;
  for (const Left& l : left) ended.push_back(l.service);
  return ended;
}

std::optional<std::string> ended_by_itself(bool stopped, const std::optional<ChildEnd>& end) {
  if (stopped || !end) return std::nullopt;
  if (end->exit_code && *end->exit_code == 0) return std::nullopt;
  return fmt::format("ended ({})", child_end_text(end));
}

RunStop run_stop_request() {
  auto stop = std::make_shared<StopSources>();
  return RunStop{[stop] { return stop->signalled(); }, [stop] { return stop->requested(); }};
}

}  // namespace tavrel::dev_run

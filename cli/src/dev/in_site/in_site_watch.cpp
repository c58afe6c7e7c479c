// The mirror's pushes, the process poll and the watch loop of an in-site run.

#include <fmt/format.h>

#include "cli/src/dev/in_site/in_site.hpp"
#include "cli/src/dev/site/guest_send.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"

namespace tavrel::in_site {
namespace {

CommandError watch_channel_failure(std::string message) {
  return new_command_error(exit_code::kUnexpected, std::move(message));
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out.push_back('\n');
    out += l;
  }
  return out;
}

}  // namespace

std::expected<void, CommandError> push_changes(Output& out, GuestChannel& channel, const MirrorService& service,
                                               const SyncChanges& changes) {
  const auto start = std::chrono::steady_clock::now();
  if (!changes.removed.empty()) {
    if (auto r = channel.run_script(in_site_delete_script(service.target),
                                    StandardInput().data(joined(changes.removed))); !r)
      return std::unexpected(watch_channel_failure(r.error()));
  }
  if (auto r = dev_site::send_checkout_files(channel, service.folder.checkout, service.folder.dir, changes.changed,
                                            service.target.guest_dir);
      !r)
    return std::unexpected(watch_channel_failure(r.error()));
  const auto ms = elapsed_ms(start);
  out.emit_keyed_step("dev.in_site.sync",
                      {{"pushed", changes.changed.size()}, {"deleted", changes.removed.size()}, {"ms", ms}},
                      fmt::format("synced to the VM: {} file(s), {} deleted, {} ms", changes.changed.size(),
                                  changes.removed.size(), ms));
  return {};
}

std::expected<bool, CommandError> sync_pass(Output& out, GuestChannel& channel, const MirrorService& service,
                                            FolderSnapshot& last) {
  auto now = scan_service_folder(service.folder);
  if (!now) return std::unexpected(now.error());
  const auto changes = snapshot_changes(last, *now);
  if (changes.empty()) return false;
  if (auto r = push_changes(out, channel, service, changes); !r) return std::unexpected(r.error());
  last = std::move(*now);
  return true;
}

std::expected<void, CommandError> stop_in_site_process(
    const std::expected<GuestChannel*, CommandError>& channel, const InSiteTarget& target) {
  if (!channel) return std::unexpected(channel.error());
  const auto answer = (*channel)->run_script(in_site_stop_script(target), std::nullopt);
  if (!answer) return std::unexpected(watch_channel_failure(answer.error()));
  if (find_in_site_marker(*answer, "stop") != "done")
    return std::unexpected(new_command_error(exit_code::kUnexpected, "guest did not confirm shutdown"));
  return {};
}

std::expected<bool, CommandError> poll_in_site_process(WatchState& state, Output& out, GuestChannel& channel,
                                                       const MirrorService& service, const Redactor& mask) {
  const auto answer = channel.run_script(in_site_poll_script(service.target, service.port), StandardInput().data(std::to_string(state.offset)));
  if (!answer) return std::unexpected(watch_channel_failure(answer.error()));
  const auto report = parse_poll_output(*answer, mask);
  if (!report) return std::unexpected(new_command_error(exit_code::kUnexpected, "the VM did not say how the service is"));
  state.offset = report->end_offset;
  for (const GuestText& line : report->log_lines) {
    // A line of the service's log is the guest's words: a terminal shows it within its row.
    GuestRecord step;
    step.set_own("service", service.name);
    step.set_own("stream", "vm");
    step.set("line", line);
    out.emit_keyed_step("dev.log", step, quote_guest_line(line));
    state.last_lines.push_back(line);
    if (state.last_lines.size() > kLogRing) state.last_lines.pop_front();
  }
  const auto at = state.now();
  const std::uint64_t since_start =
      at < state.started ? 0
                         : static_cast<std::uint64_t>(
                               std::chrono::duration_cast<std::chrono::milliseconds>(at - state.started).count());
  if (report->listening && !state.announced) {
    state.announced = true;
    const nlohmann::json url = service.browse ? nlohmann::json(*service.browse) : nlohmann::json(nullptr);
    out.emit_keyed_step("dev.in_site.ready", {{"service", service.name}, {"url", url}, {"ms", since_start}},
                        fmt::format("{} listens in the VM: {}", service.name,
                                    service.browse ? *service.browse : fmt::format("port {}", service.port)));
  }
  if (report->alive && !state.announced && since_start > kListenTimeoutSeconds * 1000)
    return std::unexpected(new_command_error(exit_code::kUnexpected,
                                             fmt::format("{} does not listen on port {} in the VM after {} s",
                                                         service.name, service.port, kListenTimeoutSeconds)));
  return report->alive;
}

std::expected<WatchEnd, CommandError> watch_in_site(Output& out, GuestChannel& channel, const MirrorService& service,
                                                    FolderSnapshot& last, const Redactor& mask, const WatchHooks& hooks) {
  WatchState state;
  state.now = hooks.now;
  state.started = hooks.now();
  WatchEnd end;
  int failures = 0;
  std::optional<std::chrono::steady_clock::time_point> last_poll;
  std::optional<std::chrono::steady_clock::time_point> last_push;
  const auto finish = [&](bool stopped) {
    end.stopped = stopped;
    end.last_lines.assign(state.last_lines.begin(), state.last_lines.end());
    return end;
  };
  while (true) {
    if (hooks.stop_requested()) return finish(true);
    if (auto pushed = sync_pass(out, channel, service, last); pushed) {
      failures = 0;
      if (*pushed) {
        ++end.syncs;
        last_push = hooks.now();
      }
    } else if (++failures >= kMaxSyncFailures) {
      return std::unexpected(pushed.error());
    } else {
      out.emit_warning(fmt::format("a sync to the VM failed ({}/{}), trying again: {}", failures, kMaxSyncFailures,
                                   pushed.error().message));
    }
    const auto now = hooks.now();
    const bool busy = last_push && now - *last_push < kBusyAfterPush;
    const bool held_back =
        last_poll && last_push && now - *last_push < std::chrono::seconds(1) && now - *last_poll < kPollAtMost;
    if (!last_poll || (now - *last_poll >= std::chrono::seconds(1) && !held_back)) {
      auto alive = poll_in_site_process(state, out, channel, service, mask);
      if (!alive) {
        hooks.wait_cycle(kWatchCycle);
        if (hooks.stop_requested()) return finish(true);
        return std::unexpected(alive.error());
      }
      if (!*alive) return finish(false);
      last_poll = now;
    }
    hooks.wait_cycle(busy ? kBusyWatchCycle : kWatchCycle);
  }
}

}  // namespace tavrel::in_site

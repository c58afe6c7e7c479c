#include "cli/src/connect/attach.hpp"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

milliseconds policy_value(const Env& env, std::string_view name, double unit_ms, milliseconds fallback) {
  auto text = env.get(name);
  if (!text || text->empty()) return fallback;
  double value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value, std::chars_format::general);
  if (ec != std::errc() || end != text->data() + text->size() || !std::isfinite(value) || value < 0) return fallback;
  const double ms = value * unit_ms;
  // A duration past a year is no test setting: the default is the sound reading.
  if (ms > 365.0 * 24 * 3600 * 1000) return fallback;
  return milliseconds(static_cast<std::int64_t>(std::llround(ms)));
}

fs::path active_file(const fs::path& config_dir) { return config_dir / "connect-active.json"; }

// Every open connect shares the lock of this file for as long as its attach loop runs, so that
// while any does, the others find it held; the system lets go of a killed one's share. The
// record alone cannot say this: each connect writes it over the one before.
fs::path active_lock_file(const fs::path& config_dir) { return config_dir / "connect-active.lock"; }

// How long a connect waits for its share while another one is ending (it holds the lock alone
// for a moment, to remove the record).
constexpr milliseconds kActiveShareWait{2000};

// This connect's share of the open connects' lock, none when it cannot be had (the record is
// then all that says it is open, as before).
std::optional<LockFile> share_connect_active(const fs::path& config_dir) {
  std::optional<LockFile> held;
  std::string error;
  (void)wait_for_lock(
      [&](std::string& why) {
        LockAttempt attempt = try_share_lock_file(active_lock_file(config_dir));
        why = attempt.error;
        if (attempt.take == LockTake::kHeld) held = std::move(attempt.lock);
        return attempt.take;
      },
      kActiveShareWait, {}, error);
  return held;
}

// Removes the record when this connect is the last one open: one that ends beside another keeps
// it, or a connect begun meanwhile would take the other for none and renew the login under it.
void end_connect_active(std::optional<LockFile> share, const fs::path& marker) {
  const bool shared = share.has_value();
  share.reset();
  if (shared) {
    LockAttempt alone = try_lock_file(active_lock_file(marker.parent_path()));
    if (alone.take == LockTake::kBusy) return;
  }
  std::error_code ec;
  fs::remove(marker, ec);
}

}  // namespace

ReconnectPolicy reconnect_backoff(const Env& env) {
  ReconnectPolicy defaults;
  return ReconnectPolicy{policy_value(env, "TAVREL_RECONNECT_BASE_MS", 1, defaults.base),
                         policy_value(env, "TAVREL_RECONNECT_CAP_MS", 1, defaults.cap),
                         policy_value(env, "TAVREL_RECONNECT_GIVE_UP_SECS", 1000, defaults.give_up),
                         policy_value(env, "TAVREL_RECONNECT_STABLE_SECS", 1000, defaults.stable)};
}

milliseconds next_reconnect_delay(ReconnectState& state, const ReconnectPolicy& policy) {
  const std::uint32_t power = std::min<std::uint32_t>(state.attempts, 30);
  const std::int64_t factor = std::int64_t{1} << power;
  const std::int64_t base = policy.base.count();
  const std::int64_t delay =
      base != 0 && factor > std::numeric_limits<std::int64_t>::max() / base ? std::numeric_limits<std::int64_t>::max()
                                                                            : base * factor;
  ++state.attempts;
  return std::min(milliseconds(delay), policy.cap);
}

fs::path mark_connect_active(const fs::path& config_dir, const Env& env) {
  const fs::path path = active_file(config_dir);
  const nlohmann::json record{{"pid", current_process_id()}, {"since", now_unix(env)}};
  (void)write_state_file(path, record.dump());
  return path;
}

bool connect_session_open(CommandRunner& runner, const fs::path& config_dir, bool windows) {
  if (try_lock_file(active_lock_file(config_dir)).take == LockTake::kBusy) return true;
  auto text = read_file_text(active_file(config_dir), 64 * 1024);
  if (!text) return false;
  auto record = records::parse_json_value(*text);
  if (!record || !record->is_object() || !record->contains("pid") || !(*record)["pid"].is_number_unsigned())
    return false;
  const std::uint64_t pid = (*record)["pid"].get<std::uint64_t>();
  if (pid >= (std::uint64_t{1} << 32) || pid == current_process_id()) return false;
  std::error_code ec;
  if (fs::exists("/proc/self", ec)) return fs::exists("/proc/" + std::to_string(pid), ec);
  const std::string decimal = std::to_string(pid);
  if (windows) {
    auto listed = runner.run_program("tasklist", {"/FI", "PID eq " + decimal, "/NH"});
    if (!listed) return false;
    for (auto line_start = std::size_t{0}; line_start <= listed->stdout_text.size();) {
      auto end = listed->stdout_text.find('\n', line_start);
      std::string_view line = std::string_view(listed->stdout_text).substr(line_start, end == std::string::npos ? std::string::npos : end - line_start);
      for (auto word : split_blank_fields(line))
        if (word == decimal || word == decimal + "\r") return true;
      if (end == std::string::npos) break;
      line_start = end + 1;
    }
    return false;
  }
  auto probed = runner.run_program("kill", {"-0", decimal});
  return probed && probed->success;
}

Outcome attach_loop(AttachRun run, const std::string& program, const std::vector<std::string>& args,
                    const std::string& alias, const std::string& session) {
  const ReconnectPolicy policy = reconnect_backoff(run.env);
  std::optional<LockFile> share = share_connect_active(run.config_dir);
  const fs::path marker = mark_connect_active(run.config_dir, run.env);
  if (!share) share = share_connect_active(run.config_dir);  // the record's write made a missing folder
  ReconnectState state;
  std::optional<std::chrono::steady_clock::time_point> down_since;
  bool ever_up = false;

  auto finish = [&](Outcome outcome) {
    end_connect_active(std::move(share), marker);
    return outcome;
  };
  for (;;) {
    const auto started = run.clock.steady_now();
    auto status = run.runner.run_attached_status(program, args);
    if (!status) {
      return finish(std::unexpected(with_next_hint(new_command_error(exit_code::kUnexpected, program + " could not be started"),
                                                   program == "ssh" ? "install the OpenSSH client" : "tavrel herdr")));
    }
    // Ended without an exit code of its own (a signal): no connection to judge, nothing to retry.
    if (status->signaled) return finish(status->success ? 0 : 1);
    const auto now = run.clock.steady_now();
    const auto lasted = now > started ? now - started : std::chrono::steady_clock::duration::zero();
    if (lasted >= policy.stable) {
      down_since.reset();
      state.attempts = 0;
      ever_up = true;
    }
    if (!down_since) down_since = now;
    if (status->exit_code != 255) return finish(status->exit_code);
    if (!ever_up) {
      return finish(std::unexpected(with_next_hint(
          new_command_error(exit_code::kUnavailable,
                            program + " could not connect to " + alias +
                                " (exit 255: key refused, host key changed, host unknown or unreachable): not retrying"),
          "tavrel ssh-config (keys and host keys), then tavrel connect; tavrel doctor says what is wrong")));
    }
    const auto down = now > *down_since ? now - *down_since : std::chrono::steady_clock::duration::zero();
    if (down >= policy.give_up) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(down).count();
      return finish(std::unexpected(with_next_hint(
          new_command_error(exit_code::kUnavailable,
                            fmt::format("the connection to {} stayed down for {} s ({} attempts): giving up; your "
                                        "session {} keeps running in the workspace",
                                        alias, seconds, state.attempts, session)),
          "tavrel connect (once the network is back: it attaches to the same session)")));
    }
    const milliseconds delay = next_reconnect_delay(state, policy);
    run.out.emit_step(fmt::format("connection to {} lost: reconnecting to your session {} in {:.1f} s", alias, session,
                                  static_cast<double>(delay.count()) / 1000.0));
    run.clock.sleep_for(delay);
    if (run.netbird.restore) run.netbird.restore(run.out);
  }
}

}  // namespace tavrel

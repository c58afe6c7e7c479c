// The local removal of the runner once the portal lends it to no project any more.

#include <chrono>
#include <system_error>

#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/worker/worker_flows.hpp"
#include "cli/src/worker/worker_state.hpp"

namespace tavrel {

namespace {

// Takes the runner off this machine in a fixed order: stop and disable the units, unregister,
// delete cache volumes, then delete the unit files, the configuration and the local record.
// remove_runner drives it all and works on best effort: a step that fails gives at most a warning
// and the next one still runs. The configuration feeds both the unregistering and the volume
// names, so it has to outlive them.
constexpr int kStopChecks = 19;
// The first look comes without a wait, then up to 19 more follow 0.5 s apart, so a stop is waited
// for at most about 9.5 s plus the time of the checks.
constexpr std::chrono::milliseconds kStopWait{500};

// Judges by the printed word and not by the exit status. "deactivating" still counts as running,
// since a unit in that state has not let go of its processes yet.
bool unit_running(RunContext& ctx, std::string_view unit) {
  auto active = systemctl_user(ctx.services.runner, ctx.env, {"is-active", std::string(unit)});
  if (!active) return false;
  const std::string_view state = trim_ascii_space(active->stdout_text);
  return state == "active" || state == "activating" || state == "deactivating";
}

bool units_stopped(RunContext& ctx) { return !unit_running(ctx, kRunnerUnit) && !unit_running(ctx, kGuardUnit); }

// The token that the runner configuration holds, for the names of its cache volumes.
std::optional<std::string> config_token(const std::filesystem::path& config) {
  auto text = read_file_text(config);
  if (!text) return std::nullopt;
  for (std::string_view line : split_at(*text, '\n')) {
    const auto eq = line.find('=');
    // The whole key must match, so a longer key that merely starts with "token" is passed over;
    // the first match wins.
    if (eq == std::string_view::npos || trim_ascii_space(line.substr(0, eq)) != "token") continue;
    std::string_view value = trim_ascii_space(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

void remove_cache_volumes(RunContext& ctx, const std::vector<std::string>& prefixes) {
  const std::string program = program_on_path(ctx.env, "docker") ? "docker" : "podman";
  auto listed = run_masked(ctx.services.runner, program, {"volume", "ls", "-q"}, std::nullopt, {});
  if (!listed || !listed->success) {
    ctx.out.emit_warning("could not list " + program + " volumes: the runner's build cache stays");
    return;
  }
  std::vector<std::string> volumes;
  for (std::string_view line : split_at(listed->stdout_text, '\n')) {
    const std::string_view name = trim_ascii_space(line);
    for (const std::string& prefix : prefixes) {
      if (name.starts_with(prefix)) {
        volumes.emplace_back(name);
        // Stops at the first matching prefix, so a volume that fits two prefixes is passed to
        // `volume rm` once.
        break;
      }
    }
  }
  if (volumes.empty()) return;
  ctx.out.emit_step("removing the runner's build cache");
  std::vector<std::string> args{"volume", "rm", "-f"};
  args.insert(args.end(), volumes.begin(), volumes.end());
  auto removed = run_masked(ctx.services.runner, program, args, std::nullopt, {});
  if (!removed || !removed->success) {
    ctx.out.emit_warning("could not remove every cache volume (" + std::to_string(volumes.size()) + ")");
  }
}

}  // namespace

// For "glrt-abcdefgh123" this gives "runner-glrt-abc-" from the first 8 characters and
// "runner-abcdefgh-" from the 8 after the first dash. A token under 8 characters gives no prefix,
// as a shorter one could match volumes of other runners.
std::vector<std::string> cache_volume_prefixes(std::string_view token) {
  std::vector<std::string> prefixes;
  if (token.size() < 8) return prefixes;
  prefixes.push_back("runner-" + std::string(token.substr(0, 8)) + "-");
  const auto dash = token.find('-');
  if (dash != std::string_view::npos && token.size() - dash - 1 >= 8) {
    prefixes.push_back("runner-" + std::string(token.substr(dash + 1, 8)) + "-");
  }
  return prefixes;
}

void remove_runner(RunContext& ctx, const WorkerPaths& paths, const WorkerRecordHold& hold, const NoProjectLeft&) {
  ctx.out.emit_step("stopping and removing the local runner");
  auto stopped = systemctl_user(ctx.services.runner, ctx.env, {"stop", std::string(kRunnerUnit), std::string(kGuardUnit)});
  bool gone = false;
  // A stop that fails is not waited for: gone stays false, the warning follows and the removal
  // goes on.
  if (stopped && stopped->success) {
    gone = units_stopped(ctx);
    for (int wait = 0; !gone && wait < kStopChecks; ++wait) {
      ctx.services.clock.sleep_for(kStopWait);
      gone = units_stopped(ctx);
    }
  }
  if (!gone) ctx.out.emit_warning("could not stop tavrel-worker.service (already gone?)");
  (void)systemctl_user(ctx.services.runner, ctx.env, {"disable", std::string(kRunnerUnit), std::string(kGuardUnit)});

  // Read before the unregistering, which takes the runner's entry and its token out of the
  // configuration.
  const auto token = config_token(paths.runner_config);
  const std::vector<std::string> prefixes = token ? cache_volume_prefixes(*token) : std::vector<std::string>{};
  // Unregistering sends the token to the address the configuration keeps: only one the secrets
  // rule lets it reach (the portal has removed the runner either way).
  const auto kept = judge_runner_config_urls(paths.runner_config);
  if (!kept) ctx.out.emit_warning("gitlab-runner unregister skipped: " + kept.error());
  if (kept && is_file(paths.runner_program) && is_file(paths.runner_config)) {
    auto unregistered = run_masked(ctx.services.runner, paths.runner_program.string(),
                                   {"unregister", "--config", paths.runner_config.string(), "--all-runners"},
                                   std::nullopt, {});
    if (!unregistered || !unregistered->success) {
      ctx.out.emit_warning("gitlab-runner unregister did not succeed (the portal has removed the runner)");
    }
  }
  if (!prefixes.empty()) remove_cache_volumes(ctx, prefixes);

  // The overloads with an error code do not throw, and a file that is already missing is no error,
  // so a partly removed runner passes through here too.
  std::error_code ec;
  std::filesystem::remove(paths.runner_unit_file, ec);
  std::filesystem::remove(paths.guard_unit_file, ec);
  (void)systemctl_user(ctx.services.runner, ctx.env, {"daemon-reload"});
  std::filesystem::remove(paths.runner_config, ec);
  (void)hold.remove();
  (void)write_pause_reason(ctx.config_dir, std::nullopt);
}

}  // namespace tavrel

#pragma once
// The worker's long flows, each in its own file: the installation behind `worker on`, the local
// removal behind the last `worker off`, and the guard loop.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/worker/worker.hpp"
#include "cli/src/worker/worker_local.hpp"
#include "cli/src/worker/worker_state.hpp"

namespace tavrel {

/// Project texts as `group/path`: blanks trimmed, leading and trailing "/" and a final ".git"
/// removed, duplicates dropped in order. Exit 2 "<input>: expected a GitLab project, group/path"
/// for a text without "/" or with white space inside.
std::expected<std::vector<std::string>, CommandError> normalize_given_projects(const std::vector<std::string>& given);

/// The given projects normalised, or with none given the project of the checkout's origin in
/// the folder the run started in (exit 2 outside such a checkout).
std::expected<std::vector<std::string>, CommandError> normalize_projects(RunContext& ctx,
                                                                         const std::vector<std::string>& given);

/// The SHA-256 digest (lower-case hex) of the pinned gitlab-runner release.
extern const std::string_view kPinnedRunnerDigest;

/// `worker on`: the whole installation, or the refresh of a machine that is already lent.
Outcome install_runner(const WorkerOn& on, RunContext& ctx);
/// `install_runner` with the digest the downloaded or present runner must have.
Outcome install_runner_pinned(const WorkerOn& on, RunContext& ctx, std::string_view digest);

/// Takes back a registration that did not finish (`registering`, a registering record): the
/// runner's configuration and unit go from this machine, the portal disables the project it
/// made the runner for, and then the record goes through `hold`. A failure of the portal keeps
/// the record.
std::expected<void, CommandError> undo_registration(RunContext& ctx, PortalClient& client, const WorkerPaths& paths,
                                                    const WorkerRecordHold& hold, const WorkerRecord& registering);

/// The options' checks of every `worker on`: a `--memory` size such as 4g or 512m, `--cpus` at
/// least 1 (exit 2 otherwise).
std::expected<void, CommandError> check_on_args(const WorkerOn& on);

/// The values of one registration.
struct Registration {
  std::optional<std::string> docker_host;  ///< podman's socket; none for docker
  std::string token;
  std::string cpus;
  std::string memory;
  std::string digest;  ///< what a downloaded runner must still hash to before it runs
};

/// The GitLab address the runner registers with (TAVREL_GITLAB_URL, else https and the host),
/// judged by the secrets rule, since the runner sends its token there itself: "the runner would
/// send its token to GitLab at <the rule's refusal>" (exit 5) otherwise; exit 2 without a host.
std::expected<SecretDestination, CommandError> runner_gitlab_destination(RunContext& ctx);

/// Each `url` a runner configuration holds, judged as `runner_gitlab_destination` judges one (the
/// runner service and its unregistration send the token there): "<config> sends the runner's
/// token to <the rule's refusal>" for the first one refused. A missing file holds none.
std::expected<void, std::string> judge_runner_config_urls(const std::filesystem::path& config);

/// Registers the runner: the configuration header, the `builds` folder, `gitlab-runner register`
/// with the token only in its environment, for the address `runner_gitlab_destination` judged at
/// once, podman's socket, the runner unit. Exit 1 when the
/// runner cannot start, has changed since it was checked, or refuses (its last error line, the
/// token masked).
std::expected<void, CommandError> register_runner(RunContext& ctx, const WorkerPaths& paths, const Registration& reg);

/// The lab's names with their addresses ("host:address"), sorted; names that do not resolve
/// here are left out with a warning. Fails as stored setup facts that fail the checks are refused.
std::expected<std::vector<std::string>, CommandError> runner_extra_hosts(RunContext& ctx, std::string_view gitlab_url);

/// Rewrites the configuration's extra hosts for the lab names of now; problems are warnings.
void refresh_runner_lab_names(RunContext& ctx, const WorkerPaths& paths);
/// Writes the pinned lab authority's path after every `[[runners]]` line; problems are warnings.
void pin_lab_ca_in_runner_config(RunContext& ctx, const std::filesystem::path& runner_config);

/// The text with every line that starts (after blanks) with `drop` removed and `line` inserted
/// after every line whose trimmed text is `anchor`; "\r\n" read as "\n", one final "\n".
std::string rewrite_config_lines(std::string_view text, std::string_view drop, std::string_view anchor,
                                 std::string_view line);

/// The host of an address: after "://", up to the first ":" or "/".
std::string host_of_url(std::string_view url);

/// Takes the local runner off this machine once the portal said it serves no project: stops and
/// disables the units, unregisters the runner, removes its build-cache volumes and deletes the
/// files the worker wrote, the record through `hold`. Never fails; every problem is a warning.
void remove_runner(RunContext& ctx, const WorkerPaths& paths, const WorkerRecordHold& hold,
                   const NoProjectLeft& portal_said);

/// The name prefixes of the runner's build-cache volumes for its token: "runner-" and its first
/// 8 characters, and when a "-" is followed by at least 8 more, "runner-" and those 8; none for a
/// token shorter than 8.
std::vector<std::string> cache_volume_prefixes(std::string_view token);

/// One look at the machine.
struct GuardReading {
  double load = 0;
  unsigned cpus = 1;
  bool on_battery = false;
};

/// What one guard cycle does.
struct GuardAction {
  enum Kind { kNothing, kPause, kResume } kind = kNothing;
  PauseReason reason = PauseReason::kBattery;
};

/// The guard's timers, in whole seconds since it started.
struct GuardTimers {
  std::optional<std::uint64_t> busy_since;
  std::optional<std::uint64_t> calm_since;
};

/// The decision of one cycle from the recorded reason and a reading (none: no decision); the
/// timers move as the cycle's rules say. A manual pause clears them and is never touched.
GuardAction guard_decide(GuardTimers& timers, std::optional<PauseReason> recorded,
                         const std::optional<GuardReading>& reading, std::uint64_t now, std::uint64_t hold);

/// The guard's wait between two readings of `seconds`; one longer than a wait can be is the
/// longest wait.
std::chrono::milliseconds reading_interval(std::uint64_t seconds);

/// Whether a battery of the power-supply folder is discharging; false when it cannot be listed.
bool on_battery(const std::filesystem::path& power_dir);

/// The machine's load and power (TAVREL_WORKER_POWER_DIR, TAVREL_WORKER_LOADAVG); none when the
/// load file cannot be read or its first field is not a number.
std::optional<GuardReading> read_power_and_load(const Env& env);

/// `worker guard`: pauses on battery or sustained load, resumes once calm on mains, never
/// touches a person's own pause. Returns only with `--ticks` or at a start-up failure.
Outcome run_guard(const WorkerGuard& guard, RunContext& ctx);

}  // namespace tavrel

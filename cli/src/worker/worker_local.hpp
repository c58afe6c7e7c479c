#pragma once
// The worker's fixed places on this computer, the texts of its two user units, and the one layer
// through which its local commands run: `systemctl --user`, the masked capture of the runner
// program's output and the search for docker or podman.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/http/child_secret.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// The pinned runner release.
inline constexpr std::string_view kRunnerVersion = "18.6.0";
/// The runner's user unit.
inline constexpr std::string_view kRunnerUnit = "tavrel-worker.service";
/// The guard's user unit.
inline constexpr std::string_view kGuardUnit = "tavrel-worker-guard.service";

/// Where the worker keeps its pieces; computed, nothing created or checked.
struct WorkerPaths {
  std::filesystem::path worker_dir;
  std::filesystem::path runner_program;
  /// The runner program came from TAVREL_WORKER_RUNNER_BIN.
  bool runner_from_env = false;
  std::filesystem::path runner_config;
  std::filesystem::path runner_unit_file;
  std::filesystem::path guard_unit_file;
  /// This program's path ("tavrel" when the system cannot tell it).
  std::filesystem::path this_program;
};

/// The outcome of a local command that could be started.
struct LocalRun {
  std::string stdout_text;
  std::string stderr_text;
  bool success = false;
};

/// The paths of this run; fails as `home_folder` does.
std::expected<WorkerPaths, CommandError> worker_paths(const Env& env, const std::filesystem::path& config_dir);

/// The runner unit's text (`gitlab-runner run` in the worker folder).
std::expected<std::string, CommandError> runner_unit_text(const WorkerPaths& paths);
/// The guard unit's text (`tavrel worker guard`, bound to the runner unit).
std::expected<std::string, CommandError> guard_unit_text(const WorkerPaths& paths);
/// Both fail (exit 2) where a path cannot stand in a unit's command line as it is: a line break or
/// another control character, a byte that is not UTF-8, or "\" or a double quote in a program's
/// path.

/// Runs the program, its input empty, `extra_env` added to the environment; every occurrence of
/// a non-empty `secret` in both outputs reads "<token>". None when it cannot start.
std::optional<LocalRun> run_masked(CommandRunner& runner, std::string_view program,
                                      const std::vector<std::string>& args,
                                      const std::optional<std::pair<std::string, std::string>>& extra_env,
                                      std::string_view secret);

/// As `run_masked`, with `secret` handed to the program for `to`, where it sends it
/// (`hand_child_secret`), and every occurrence of `masked` in both outputs read "<token>". With
/// `ends_on_stop`, a stop the living `StopWatcher` sees ends the program (`RunRequest`).
std::optional<LocalRun> run_with_secret(CommandRunner& runner, std::string_view program,
                                        const std::vector<std::string>& args, const SecretDestination& to,
                                        ChildSecret secret, std::string_view masked, bool ends_on_stop = false);

/// `systemctl --user ARGS` (TAVREL_WORKER_SYSTEMCTL names another program); none when it cannot
/// start.
std::optional<LocalRun> systemctl_user(CommandRunner& runner, const Env& env, const std::vector<std::string>& args);

/// The last line of the trimmed standard error; empty when there is none.
std::string command_failure_detail(const LocalRun& run);

/// True when something that is not a folder is at `path`.
bool is_file(const std::filesystem::path& path);

/// True when a folder of the search path holds a program of that name.
bool program_on_path(const Env& env, std::string_view name);

/// TAVREL_WORKER_OS "windows" (or unset on a Windows build).
bool worker_os_is_windows(const Env& env);

}  // namespace tavrel

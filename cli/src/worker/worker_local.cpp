// The worker's places, unit texts and local commands.

#include "cli/src/worker/worker_local.hpp"

#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/host/stale_copies.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/text/quoted.hpp"

namespace tavrel {

namespace {

// The service section's end and the install section, the same for both units.
constexpr std::string_view kServiceTail =
    "Restart=always\n"
    "RestartSec=10\n"
    "Nice=10\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

// The command line of a unit's ExecStart, or the refusal naming the unit.
std::expected<std::string, CommandError> exec_start(std::string_view unit, const std::filesystem::path& program,
                                                    const std::vector<std::string>& args) {
  // The refusal is returned before any unit text is put together. `install_runner_pinned` builds
  // both texts before it contacts the portal, so an unusable path ends the run with nothing
  // registered.
  if (auto line = systemd_exec_line(program.string(), args)) return "ExecStart=" + *line + "\n";
  return fail(exit_code::kUsage, std::string(unit) +
                                     ": a path of its command holds a line break, a control character, a byte that is "
                                     "not UTF-8, or (in a program's path) a backslash or a double quote, which a "
                                     "systemd unit cannot carry: " + tavrel::quoted(program.string()));
}

// The search goes on behind the inserted text, 7 being the length of "<token>"; a secret such as
// "token" would otherwise be found in its own replacement without end. With the secret "abc", "x
// abc y" becomes "x <token> y" and the search resumes at position 9. An empty secret would match
// at every position, hence the early return.
void mask_all(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 7)) {
    text.replace(at, secret.size(), "<token>");
  }
}

}  // namespace

std::expected<WorkerPaths, CommandError> worker_paths(const Env& env, const std::filesystem::path& config_dir) {
  const std::filesystem::path home = TAVREL_TRY(home_folder(env));
  WorkerPaths paths;
  paths.worker_dir = home / ".local" / "share" / "tavrel" / "worker";
  // With a program named by the environment, `place_runner` checks that the file is there and
  // downloads nothing.
  if (auto from_env = env.get_nonempty("TAVREL_WORKER_RUNNER_BIN")) {
    paths.runner_program = std::filesystem::path(std::string(*from_env));
    paths.runner_from_env = true;
  } else {
    // The version is part of the file name, so a newly pinned release is placed beside the earlier
    // one instead of over it.
    paths.runner_program = paths.worker_dir / ("gitlab-runner-" + std::string(kRunnerVersion));
  }
  // The configuration follows `config_dir`, while the program and the builds folder live under the
  // home folder.
  paths.runner_config = config_dir / "worker" / "config.toml";
  const std::filesystem::path units = home / ".config" / "systemd" / "user";
  paths.runner_unit_file = units / kRunnerUnit;
  paths.guard_unit_file = units / kGuardUnit;
  paths.this_program = running_executable().value_or(std::filesystem::path("tavrel"));
  return paths;
}

// The unit names the configuration by the same `runner_config` path that the installation checks
// and rewrites. `exec` ends with its own newline and must stay between "[Service]" and the tail,
// which continues that section before opening "[Install]".
std::expected<std::string, CommandError> runner_unit_text(const WorkerPaths& paths) {
  const std::string exec = TAVREL_TRY(exec_start(kRunnerUnit, paths.runner_program,
                                                 {"run", "--config", paths.runner_config.string(), "--working-directory",
                                                  (paths.worker_dir / "builds").string()}));
  return "[Unit]\n"
         "Description=Tavrel CI worker (gitlab-runner)\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n" + exec + std::string(kServiceTail);
}

// `BindsTo` stops the guard when the runner unit stops, and `After` makes it start later than that
// unit. The command carries no options, so the grammar's defaults apply.
std::expected<std::string, CommandError> guard_unit_text(const WorkerPaths& paths) {
  const std::string exec = TAVREL_TRY(exec_start(kGuardUnit, paths.this_program, {"worker", "guard"}));
  return "[Unit]\n"
         "Description=Tavrel CI worker guard (pauses the runner on battery or a busy machine)\n"
         "BindsTo=" + std::string(kRunnerUnit) + "\n"
         "After=" + std::string(kRunnerUnit) + "\n"
         "\n"
         "[Service]\n" + exec + std::string(kServiceTail);
}

namespace {

// None means the program did not start; one that ran and failed comes back with `success` false
// and its output. Both outputs are masked before they leave here, so callers can quote them in
// messages.
std::optional<LocalRun> run_request_masked(CommandRunner& runner, const RunRequest& request, std::string_view secret) {
  auto captured = runner.run(request);
  if (!captured) return std::nullopt;
  LocalRun run{std::move(captured->stdout_text), std::move(captured->stderr_text), captured->success};
  mask_all(run.stdout_text, secret);
  mask_all(run.stderr_text, secret);
  return run;
}

RunRequest program_request(std::string_view program, const std::vector<std::string>& args) {
  RunRequest request;
  request.program = std::string(program);
  request.args = args;
  return request;
}

}  // namespace

// `secret` serves the masking alone and is not handed to the program; a value the program needs
// goes in through `extra_env`.
std::optional<LocalRun> run_masked(CommandRunner& runner, std::string_view program,
                                      const std::vector<std::string>& args,
                                      const std::optional<std::pair<std::string, std::string>>& extra_env,
                                      std::string_view secret) {
  RunRequest request = program_request(program, args);
  if (extra_env) request.env_set.push_back(*extra_env);
  return run_request_masked(runner, request, secret);
}

// `masked` is separate from `secret` because the secret is moved into the request before the
// program runs, while its text is still needed afterwards to clean the output.
std::optional<LocalRun> run_with_secret(CommandRunner& runner, std::string_view program,
                                        const std::vector<std::string>& args, const SecretDestination& to,
                                        ChildSecret secret, std::string_view masked, bool ends_on_stop) {
  RunRequest request = program_request(program, args);
  request.ends_on_stop = ends_on_stop;
  hand_child_secret(request, to, std::move(secret));
  return run_request_masked(runner, request, masked);
}

// `--user` goes in front of the caller's words, so they are given without it. The empty secret
// turns masking off.
std::optional<LocalRun> systemctl_user(CommandRunner& runner, const Env& env, const std::vector<std::string>& args) {
  std::vector<std::string> full{"--user"};
  full.insert(full.end(), args.begin(), args.end());
  const std::string program(env.get_nonempty("TAVREL_WORKER_SYSTEMCTL").value_or("systemctl"));
  return run_masked(runner, program, full, std::nullopt, {});
}

// The first trim keeps a final newline from making the last line empty; the second removes blanks
// around the line that was cut out. "WARN a\nERROR b\n" gives "ERROR b".
std::string command_failure_detail(const LocalRun& run) {
  std::string_view text = trim_ascii_space(run.stderr_text);
  const auto newline = text.rfind('\n');
  if (newline != std::string_view::npos) text = text.substr(newline + 1);
  return std::string(trim_ascii_space(text));
}

// The error-code overloads keep a path that cannot be examined from throwing; if its existence
// cannot be established, the answer is false.
bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !std::filesystem::is_directory(path, ec);
}

bool program_on_path(const Env& env, std::string_view name) { return find_program_on_path(env, name); }

// The variable wins in both directions: any value other than exactly "windows" means not Windows,
// even on a Windows build.
bool worker_os_is_windows(const Env& env) {
  if (auto os = env.get_nonempty("TAVREL_WORKER_OS")) return *os == "windows";
  return kHostIsWindows;
}

}  // namespace tavrel

// `worker on`: the projects, the machine's checks, the pinned runner put in place only after its
// digest matched, the runner created by the portal and registered here, the units and their start.

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/git/git_steps.hpp"
#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/host/supervised.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/worker/worker_flows.hpp"
#include "cli/src/worker/worker_state.hpp"

namespace tavrel {

// The SHA-256 of gitlab-runner-linux-amd64 of the pinned release, as its vendor publishes it.
const std::string_view kPinnedRunnerDigest = "0000000000000000000000000000000000000000000000000000000000000000";

namespace {

constexpr std::string_view kDownloadServer = "https://gitlab-runner-downloads.s3.amazonaws.com";
constexpr std::size_t kMaxRunnerBytes = std::size_t{512} << 20;

std::string machine_host_name(const Env& env) {
  if (auto text = read_file_text("/proc/sys/kernel/hostname", 4096)) {
    const std::string_view name = trim_ascii_space(*text);
    if (!name.empty()) return std::string(name);
  }
  if (auto name = env.get_nonempty("HOSTNAME"); name && is_valid_utf8(*name)) return std::string(*name);
  return "unknown";
}

unsigned default_runner_cpus() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

nlohmann::json enable_body(RunContext& ctx, std::string_view project) {
  return nlohmann::json{{"host", machine_host_name(ctx.env)}, {"os", "linux"}, {"project", project}};
}

// The runner the portal made for the first project: its id, and its token (empty when the
// answer carries none, which the installation undoes).
struct RunnerGrant {
  std::uint64_t runner_id = 0;
  std::string token;
};

std::expected<RunnerGrant, CommandError> read_runner_grant(const nlohmann::json& answer) {
  const nlohmann::json* id = answer.is_object() && answer.contains("runner_id") ? &answer["runner_id"] : nullptr;
  if (!id || !(id->is_number_unsigned() || (id->is_number_integer() && id->get<std::int64_t>() >= 0))) {
    return fail(with_next_hint(
        new_command_error(exit_code::kUnexpected, "the portal's answer has no runner_id: is the CLI older than the portal?"),
        "tavrel update"));
  }
  RunnerGrant grant{id->get<std::uint64_t>(), {}};
  auto token = answer.find("token");
  if (token != answer.end() && token->is_string()) grant.token = token->get<std::string>();
  return grant;
}

// Asks the portal for a runner for the first project: the answer names the runner it made.
std::expected<RunnerGrant, CommandError> enable_first_project(RunContext& ctx, PortalClient& client,
                                                              std::string_view project) {
  return send_portal_change_read_by(
      client, {ChangeMethod::kPost, "/api/workers/projects", enable_body(ctx, project), worker_refusal},
      [](const nlohmann::json& answer) { return read_runner_grant(answer); });
}

// Enables the runner for one more project; nothing of the answer is read.
std::expected<void, CommandError> enable_runner_project(RunContext& ctx, PortalClient& client, std::string_view project,
                                                        std::uint64_t runner_id) {
  nlohmann::json body = enable_body(ctx, project);
  body["runner_id"] = runner_id;
  return send_portal_change_unread(client, {ChangeMethod::kPost, "/api/workers/projects", std::move(body), worker_refusal});
}

std::expected<std::optional<std::string>, CommandError> container_engine(const Env& env) {
  if (program_on_path(env, "docker")) return std::optional<std::string>();
  if (program_on_path(env, "podman")) {
    // Rootless podman listens in the runtime folder of the user it runs as: this program's own.
    std::string runtime;
    if (auto folder = env.get_nonempty("XDG_RUNTIME_DIR")) runtime = *folder;
    else if (auto uid = current_user_id()) runtime = "/run/user/" + std::to_string(*uid);
    else return fail(exit_code::kSetupInTerminal, "XDG_RUNTIME_DIR is not set: podman's socket cannot be found");
    return std::optional<std::string>("unix://" + runtime + "/podman/podman.sock");
  }
  return fail(with_next_hint(
      new_command_error(exit_code::kSetupInTerminal, "tavrel worker runs jobs in containers and found neither docker nor podman"),
      "install docker or podman, then run `tavrel worker on` again"));
}

std::expected<void, CommandError> fs_failure(const std::filesystem::path& path, const std::error_code& ec) {
  return fail(exit_code::kUnexpected, path.string() + ": " + ec.message());
}

// Downloads the pinned release and places it only when its digest matches: written beside the
// target as ".gitlab-runner.new" (owner-only, executable), then renamed over it.
std::expected<void, CommandError> download_runner(RunContext& ctx, const WorkerPaths& paths, std::string_view digest) {
  std::string base(ctx.env.get_nonempty("TAVREL_WORKER_DOWNLOAD_BASE").value_or(kDownloadServer));
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = fmt::format("{}/v{}/binaries/gitlab-runner-linux-amd64", base, kRunnerVersion);
  HttpClientSettings settings;
  settings.user_agent = tavrel_user_agent();
  settings.timeout = std::chrono::seconds(900);
  settings.max_redirects = 5;
  settings.max_body_bytes = kMaxRunnerBytes;
  auto client = ctx.services.http.make(settings);
  if (!client) return fail(exit_code::kUnexpected, client.error().text());
  HttpRequest request;
  request.url = url;
  auto answer = (*client)->send(request);
  if (!answer) return fail(portal_unreachable_error("the gitlab-runner download", url, answer.error()));
  if (answer->status < 200 || answer->status > 299) {
    return fail(portal_unreachable_error("the gitlab-runner download", url,
                                         TransportError{fmt::format("HTTP status {}", answer->status), {}}));
  }
  if (answer->body_error) return fail(exit_code::kUnexpected, "the gitlab-runner download broke: " + *answer->body_error);
  const std::string actual = sha256_hex(answer->body);
  if (actual != digest) {
    return fail(exit_code::kUnexpected, fmt::format("sha256 of gitlab-runner {} is {}, expected {}: nothing installed",
                                                    kRunnerVersion, actual, digest));
  }
  std::error_code ec;
  std::filesystem::create_directories(paths.worker_dir, ec);
  if (ec) return fs_failure(paths.worker_dir, ec);
  std::filesystem::permissions(paths.worker_dir, std::filesystem::perms::owner_all, ec);
  const std::filesystem::path fresh = paths.worker_dir / ".gitlab-runner.new";
  std::filesystem::remove(fresh, ec);
  TAVREL_TRY_VOID(write_state_file(fresh, answer->body, StateFileMode::kOwnerOnly));
  std::filesystem::permissions(fresh, std::filesystem::perms::owner_all, ec);
  if (ec) return fs_failure(fresh, ec);
  std::filesystem::rename(fresh, paths.runner_program, ec);
  if (ec) return fs_failure(paths.runner_program, ec);
  return {};
}

// The runner program of a first installation; true when this run downloaded it.
std::expected<bool, CommandError> place_runner(RunContext& ctx, const WorkerPaths& paths, std::string_view digest) {
  ctx.out.emit_step("gitlab-runner " + std::string(kRunnerVersion));
  if (paths.runner_from_env) {
    if (!is_file(paths.runner_program)) return fail(exit_code::kUsage, "TAVREL_WORKER_RUNNER_BIN is not a file");
    return false;
  }
  if (auto bytes = read_file_text(paths.runner_program, kMaxRunnerBytes); bytes && sha256_hex(*bytes) == digest) {
    return false;
  }
  TAVREL_TRY_VOID(download_runner(ctx, paths, digest));
  return true;
}

std::expected<void, CommandError> enable_each(RunContext& ctx, PortalClient& client,
                                              const std::vector<std::string>& projects, std::uint64_t runner_id) {
  for (const std::string& project : projects) {
    ctx.out.emit_step("enabling " + project);
    TAVREL_TRY_VOID(enable_runner_project(ctx, client, project, runner_id));
  }
  return {};
}

// A failure of the registration once the runner's record says it registers: the registration is
// undone, and when the undo cannot be finished the record stays for `worker off` (or the next
// `on`) to finish it, which a warning says.
std::unexpected<CommandError> undone(RunContext& ctx, PortalClient& client, const WorkerPaths& paths,
                                     const WorkerRecordHold& hold, const WorkerRecord& registering,
                                     CommandError failure) {
  if (auto undo = undo_registration(ctx, client, paths, hold, registering); !undo) {
    ctx.out.emit_warning(fmt::format("runner {} is still lent for {}: {}; `tavrel worker off` takes it back",
                                     registering.runner_id, *registering.registering, undo.error().message));
  }
  return std::unexpected(std::move(failure));
}

CommandError interrupted_error(std::uint64_t runner_id) {
  return with_next_hint(
      new_command_error(exit_code::kUnexpected, fmt::format("interrupted while runner {} registered", runner_id)),
      "tavrel worker on");
}

// The first installation up to the recorded runner id; true when the runner was downloaded.
std::expected<std::pair<std::uint64_t, bool>, CommandError> first_installation(
    const WorkerOn& on, RunContext& ctx, PortalClient& client, const WorkerPaths& paths, const WorkerRecordHold& hold,
    const std::vector<std::string>& projects, std::string_view digest) {
  ctx.out.emit_step("checking this machine: systemd user services, docker or podman");
  const auto docker_host = TAVREL_TRY(container_engine(ctx.env));
  auto systemd = systemctl_user(ctx.services.runner, ctx.env, {"show-environment"});
  if (!systemd || !systemd->success) {
    return fail(with_next_hint(
        new_command_error(exit_code::kSetupInTerminal, "systemd user services are not available here"),
        "log in with a systemd user session (on WSL2: systemd=true in /etc/wsl.conf, then `wsl --shutdown`)"));
  }
  const bool installed = TAVREL_TRY(place_runner(ctx, paths, digest));
  const std::string& first = projects.front();
  // From the portal's making of the runner to its record as lent, Ctrl-C or a termination
  // request is taken as a stop: the registration under way ends, then is undone, so the runner
  // is never left lent with no record of it here.
  const StopWatcher stop;
  ctx.out.emit_step("asking the portal for a runner for " + first);
  const RunnerGrant grant = TAVREL_TRY(enable_first_project(ctx, client, first));
  const std::uint64_t runner_id = grant.runner_id;
  // Recorded before its token is used: a run killed from here on leaves the record to undo.
  const WorkerRecord registering{runner_id, first};
  if (auto recorded = hold.write(serialize_registering_state(runner_id, first)); !recorded) {
    (void)disable_runner_project(client, first, runner_id);
    return fail(std::move(recorded.error()));
  }
  if (grant.token.empty()) {
    return undone(ctx, client, paths, hold, registering,
                  with_next_hint(new_command_error(exit_code::kUnexpected, "the portal sent no runner token"),
                                 "tavrel update, or tell the portal's admins"));
  }
  if (stop.requested()) return undone(ctx, client, paths, hold, registering, interrupted_error(runner_id));
  Registration reg{docker_host, grant.token,
                   std::to_string(on.cpus ? *on.cpus : default_runner_cpus()), on.memory.value_or("4g"),
                   std::string(digest)};
  if (auto registered = register_runner(ctx, paths, reg); !registered) {
    return undone(ctx, client, paths, hold, registering,
                  stop.requested() ? interrupted_error(runner_id) : std::move(registered.error()));
  }
  if (stop.requested()) return undone(ctx, client, paths, hold, registering, interrupted_error(runner_id));
  if (auto lent = hold.write(serialize_worker_state(runner_id)); !lent) {
    return undone(ctx, client, paths, hold, registering, std::move(lent.error()));
  }
  TAVREL_TRY_VOID(enable_each(ctx, client, std::vector<std::string>(projects.begin() + 1, projects.end()), runner_id));
  return std::pair{runner_id, installed};
}

}  // namespace

std::expected<std::vector<std::string>, CommandError> normalize_given_projects(const std::vector<std::string>& given) {
  std::vector<std::string> projects;
  for (const std::string& input : given) {
    std::string_view text = trim_unicode_space(input);
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    if (text.ends_with(".git")) text.remove_suffix(4);
    if (text.find('/') == std::string_view::npos || split_unicode_space(text).size() != 1) {
      return fail(exit_code::kUsage, input + ": expected a GitLab project, group/path");
    }
    if (std::find(projects.begin(), projects.end(), text) == projects.end()) projects.emplace_back(text);
  }
  return projects;
}

std::expected<std::vector<std::string>, CommandError> normalize_projects(RunContext& ctx,
                                                                         const std::vector<std::string>& given) {
  if (!given.empty()) return normalize_given_projects(given);
  const std::string origin = TAVREL_TRY(project_from_origin(ctx.services.runner, ctx.env.cwd()));
  return normalize_given_projects({origin});
}

std::expected<void, CommandError> undo_registration(RunContext& ctx, PortalClient& client, const WorkerPaths& paths,
                                                    const WorkerRecordHold& hold, const WorkerRecord& registering) {
  ctx.out.emit_step(fmt::format("undoing the registration of runner {} for {}", registering.runner_id,
                                registering.registering.value_or("")));
  // The token goes from this machine first; the record goes only once the portal took the
  // runner back, so a failure leaves it for the next try.
  std::error_code ec;
  std::filesystem::remove(paths.runner_config, ec);
  std::filesystem::remove(paths.runner_unit_file, ec);
  TAVREL_TRY(disable_runner_project(client, registering.registering.value_or(""), registering.runner_id));
  return hold.remove();
}

std::expected<void, CommandError> check_on_args(const WorkerOn& on) {
  if (on.memory) {
    std::string_view value = *on.memory;
    std::size_t unit_at = value.size();
    while (unit_at > 0 && ((value[unit_at - 1] | 0x20) >= 'a' && (value[unit_at - 1] | 0x20) <= 'z')) --unit_at;
    const std::string unit = ascii_lower(value.substr(unit_at));
    const std::string_view number = value.substr(0, unit_at);
    const bool unit_ok = unit.empty() || unit == "b" || unit == "k" || unit == "m" || unit == "g" || unit == "kb" ||
                         unit == "mb" || unit == "gb";
    if (!unit_ok || number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) {
      return fail(exit_code::kUsage, "--memory " + *on.memory + ": expected a size such as 4g or 512m");
    }
  }
  if (on.cpus && *on.cpus == 0) return fail(exit_code::kUsage, "--cpus must be at least 1");
  return {};
}

Outcome install_runner(const WorkerOn& on, RunContext& ctx) { return install_runner_pinned(on, ctx, kPinnedRunnerDigest); }

Outcome install_runner_pinned(const WorkerOn& on, RunContext& ctx, std::string_view digest) {
  if (worker_os_is_windows(ctx.env)) {
    return fail(with_next_hint(
        new_command_error(exit_code::kSetupInTerminal, "tavrel worker on needs Linux: on Windows it runs inside WSL2"),
        "install WSL2 (`wsl --install`), enable systemd in it (/etc/wsl.conf: [boot] systemd=true), install tavrel there "
        "and run `tavrel worker on` in the WSL shell"));
  }
  const std::vector<std::string> projects = TAVREL_TRY(normalize_projects(ctx, on.projects));
  TAVREL_TRY_VOID(check_on_args(on));
  const WorkerPaths paths = TAVREL_TRY(worker_paths(ctx.env, ctx.config_dir));
  // Both units are judged before the portal is asked for anything: a path they cannot carry
  // would leave a runner registered that no unit starts.
  (void)TAVREL_TRY(runner_unit_text(paths));
  const std::string guard_unit = TAVREL_TRY(guard_unit_text(paths));
  // The runner sends its token to GitLab itself: the address it registers with, and the one a
  // kept configuration names for its service, pass the secrets rule before the portal is asked.
  (void)TAVREL_TRY(runner_gitlab_destination(ctx));
  // Held from the look at the record until this run's change of it is done.
  const WorkerRecordHold hold = TAVREL_TRY(hold_worker_record(ctx.config_dir));
  auto record = hold.read();
  if (auto kept = judge_runner_config_urls(paths.runner_config); record && !kept)
    return fail(exit_code::kRefused, std::move(kept.error()));
  auto client = TAVREL_TRY(worker_client(ctx));
  std::uint64_t runner_id = 0;
  bool installed = false;
  if (record && record->registering) {
    // A registration that did not finish is taken back before a new one begins.
    TAVREL_TRY_VOID(undo_registration(ctx, client, paths, hold, *record));
    record.reset();
  }
  if (record) {
    runner_id = record->runner_id;
    if (!is_file(paths.runner_config)) {
      return fail(with_next_hint(
          new_command_error(exit_code::kIncomplete, "this machine has a worker id but no runner configuration"),
          "tavrel worker off, then tavrel worker on"));
    }
    if (on.cpus || on.memory) {
      ctx.out.emit_warning(
          "--cpus and --memory only apply when the runner is first registered: `tavrel worker off`, then `on` again to change them");
    }
    refresh_runner_lab_names(ctx, paths);
    TAVREL_TRY_VOID(enable_each(ctx, client, projects, runner_id));
  } else {
    std::tie(runner_id, installed) = TAVREL_TRY(first_installation(on, ctx, client, paths, hold, projects, digest));
  }
  pin_lab_ca_in_runner_config(ctx, paths.runner_config);
  TAVREL_TRY_VOID(write_state_file(paths.guard_unit_file, guard_unit, StateFileMode::kOwnerOnly));
  (void)systemctl_user(ctx.services.runner, ctx.env, {"daemon-reload"});
  auto started = systemctl_user(ctx.services.runner, ctx.env,
                                {"enable", "--now", std::string(kRunnerUnit), std::string(kGuardUnit)});
  if (!started || !started->success) {
    ctx.out.emit_warning("could not start tavrel-worker.service: systemctl --user status tavrel-worker.service");
  }
  std::vector<std::string> served = projects;
  if (auto answer = worker_read(client, "/api/workers")) {
    if (const nlohmann::json* mine = find_worker_entry(*answer, runner_id)) served = runner_projects(*mine);
  }
  return ctx.out.emit_result(
      nlohmann::json{{"installed", installed}, {"projects", served}, {"runner_id", runner_id}, {"service", kRunnerUnit}},
      fmt::format("this machine runs CI jobs of {} (runner {}); stop with `tavrel worker off`\n", join_texts(served, ", "),
                  runner_id));
}

}  // namespace tavrel

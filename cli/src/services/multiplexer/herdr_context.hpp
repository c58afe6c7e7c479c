#pragma once
// Which herdr session and program this computer's agents live in, the lab's GitLab host and
// whether the computer is a lab workspace: read afresh from the Env and the workspace folder.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// The herdr session every herdr command addresses, and the program to start.
struct HerdrContext {
  /// The session name, never empty; passed as `--session <session>` first.
  std::string session;
  /// TAVREL_HERDR_BIN, else the bare name "herdr".
  std::string program;
  /// How long one call may run before it is ended and counts as failed, for the callers that give
  /// no limit of their own; none: the runner's limit for any program.
  std::optional<std::chrono::nanoseconds> call_limit;
};

/// The call limit every session context starts with. herdr's calls are short (lists, prompts,
/// closes) or carry a wait of herdr's own (`--timeout`), which `run_herdr_session_command` adds
/// to it; a herdr that hangs would otherwise hold whoever called it, a pass and its run lock
/// included, for good.
inline constexpr std::chrono::seconds kHerdrDefaultCallLimit{30};

/// The herdr session `session` with the program of the Env (TAVREL_HERDR_BIN, else "herdr")
/// and `kHerdrDefaultCallLimit`, for callers that name their session themselves.
HerdrContext herdr_for_session(const Env& env, std::string session);

/// What the workspace declares about itself.
struct WorkspaceContext {
  /// The lab's GitLab host (TAVREL_GITLAB_HOST of the Env, else of workspace.env), only when it
  /// is a host as the facts name one (`is_lab_host`): a user or password before it would be
  /// written into git's setting names (`credential.https://<host>.helper`) and its command lines.
  std::optional<std::string> gitlab_host;
  /// Present only when a session is known and the herdr program is usable.
  std::optional<HerdrContext> herdr;
  /// The workspace folder holds `portal-credential`, or a herdr session is known.
  bool in_workspace = false;
  /// TAVREL_GITLAB_HOST was given but is no such host: it is left out.
  bool gitlab_host_refused = false;
};

/// The context from TAVREL_WORKSPACE_DIR (default /etc/tavrel), its `workspace.env` and
/// `portal-credential`, and the Env; `prefer_file` lets the file's session beat the Env's.
/// Never fails: what cannot be read is absent.
WorkspaceContext build_herdr_environment(const Env& env, bool prefer_file = false);

/// `build_herdr_environment`, with the GitLab host of the setup facts in `config_dir` when the
/// workspace names none. Fails as `read_setup_facts` refuses stored facts that fail the checks
/// (exit 7, next "tavrel setup"): no command goes on with a host no setup would have kept. A
/// TAVREL_GITLAB_HOST that is no host fails too (exit 2), its value not shown.
std::expected<WorkspaceContext, CommandError> gitlab_host_from_env_or_facts(const Env& env,
                                                                            const std::filesystem::path& config_dir);

/// The lab's GitLab host for the commands that talk to GitLab themselves: that of
/// `gitlab_host_from_env_or_facts`; exit 2 "which GitLab? TAVREL_GITLAB_HOST is not set
/// (workspace.env) and `tavrel setup` has not run" when neither names one; the refusal of stored
/// facts that fail the checks as it is.
std::expected<std::string, CommandError> resolve_gitlab_host(const Env& env, const std::filesystem::path& config_dir);

/// The base address of GitLab's web and API, without a final "/": TAVREL_GITLAB_URL when set and
/// not empty (its trailing "/" removed), else "https://" and the host.
std::string gitlab_base_url(const Env& env, std::string_view host);

}  // namespace tavrel

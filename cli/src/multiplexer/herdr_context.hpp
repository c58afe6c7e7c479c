#pragma once
// Which herdr session and program this computer's agents live in, the lab's GitLab host and
// whether the computer is a lab workspace: read afresh from the Env and the workspace folder.

#include <filesystem>
#include <optional>
#include <string>

#include "cli/src/host/env.hpp"

namespace tavrel {

/// The herdr session every herdr command addresses, and the program to start.
struct HerdrContext {
  /// The session name, never empty; passed as `--session <session>` first.
  std::string session;
  /// TAVREL_HERDR_BIN, else the bare name "herdr".
  std::string program;
};

/// What the workspace declares about itself.
struct WorkspaceContext {
  /// The lab's GitLab host (TAVREL_GITLAB_HOST of the Env, else of workspace.env).
  std::optional<std::string> gitlab_host;
  /// Present only when a session is known and the herdr program is usable.
  std::optional<HerdrContext> herdr;
  /// The workspace folder holds `portal-credential`, or a herdr session is known.
  bool in_workspace = false;
};

/// The context from TAVREL_WORKSPACE_DIR (default /etc/tavrel), its `workspace.env` and
/// `portal-credential`, and the Env; `prefer_file` lets the file's session beat the Env's.
/// Never fails: what cannot be read is absent.
WorkspaceContext build_herdr_environment(const Env& env, bool prefer_file = false);

/// `build_herdr_environment`, with the GitLab host of the setup facts in `config_dir` when the
/// workspace names none.
WorkspaceContext gitlab_host_from_env_or_facts(const Env& env,
                                               const std::filesystem::path& config_dir);

}  // namespace tavrel

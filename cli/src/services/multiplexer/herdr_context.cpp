/*
 * Works out which herdr session and program to address and which GitLab host to use, from the Env
 * and the folder's workspace.env, reading the file again on each call. build_herdr_environment
 * gathers it all and reports no error itself; gitlab_host_from_env_or_facts then turns a refused
 * host into an error or fills a missing one from the setup facts, and resolve_gitlab_host makes a
 * host that is still missing an error.
 */
#include "cli/src/services/multiplexer/herdr_context.hpp"

#include <system_error>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/services/facts/facts.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"

namespace tavrel {
namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset, so callers go on to the file or their default.
std::optional<std::string> env_value(const Env& env, std::string_view name) {
  if (auto value = env.get_nonempty(name)) return std::string(*value);
  return std::nullopt;
}

std::string read_text_or_empty(const fs::path& file) {
  if (auto text = read_file_text(file)) return std::move(*text);
  return {};
}

}  // namespace

WorkspaceContext build_herdr_environment(const Env& env, bool prefer_file) {
  const fs::path folder = env_value(env, "TAVREL_WORKSPACE_DIR").value_or("/etc/tavrel");
  const std::string file_text = read_text_or_empty(folder / "workspace.env");

  const auto env_session = env_value(env, "TAVREL_HERDR_SESSION");
  const auto file_session = read_env_file_value(file_text, "TAVREL_HERDR_SESSION");
  const auto session = prefer_file ? (file_session ? file_session : env_session)
                                   : (env_session ? env_session : file_session);

  WorkspaceContext context;
  std::error_code ec;
  (void)link_status(folder / "portal-credential", ec);
  // Has to read ec before the is_regular_file call below may overwrite it.
  context.in_workspace = !ec || session.has_value();
  auto host = env_value(env, "TAVREL_GITLAB_HOST");
  if (!host) host = read_env_file_value(file_text, "TAVREL_GITLAB_HOST");
  // A value that is no host is dropped but flagged, so callers can tell refused from not given. A
  // bad Env value is not replaced by the file's, which is read only when the Env has none.
  if (host && is_lab_host(*host)) context.gitlab_host = std::move(host);
  else context.gitlab_host_refused = host.has_value();
  if (!session) return context;

  HerdrContext herdr = herdr_for_session(env, *session);
  // A path in TAVREL_HERDR_BIN must be a regular file; a folder there leaves herdr absent. Passing
  // ec keeps the check from throwing.
  const bool usable = env_value(env, "TAVREL_HERDR_BIN") ? fs::is_regular_file(herdr.program, ec)
                                                         : find_program_on_path(env, "herdr");
  if (usable) context.herdr = std::move(herdr);
  return context;
}

HerdrContext herdr_for_session(const Env& env, std::string session) {
  return HerdrContext{std::move(session), env_value(env, "TAVREL_HERDR_BIN").value_or("herdr"), kHerdrDefaultCallLimit};
}

std::expected<WorkspaceContext, CommandError> gitlab_host_from_env_or_facts(const Env& env, const fs::path& config_dir) {
  WorkspaceContext context = build_herdr_environment(env, false);
  // Comes before the facts, so a refused host is not quietly replaced by the one from setup.
  if (context.gitlab_host_refused)
    return fail(exit_code::kUsage, "TAVREL_GITLAB_HOST is no host name (letters, digits, \".\" and \"-\", then an optional "
                                   "\":<port>\"): a user or password in it would land in git's settings");
  if (!context.gitlab_host && !config_dir.empty()) {
    if (auto facts = TAVREL_TRY(read_setup_facts(config_dir)); facts && !facts->gitlab_host.empty())
      context.gitlab_host = facts->gitlab_host;
  }
  return context;
}

std::expected<std::string, CommandError> resolve_gitlab_host(const Env& env, const fs::path& config_dir) {
  if (auto host = TAVREL_TRY(gitlab_host_from_env_or_facts(env, config_dir)).gitlab_host) return std::move(*host);
  return fail(with_next_hint(
      new_command_error(exit_code::kUsage,
                        "which GitLab? TAVREL_GITLAB_HOST is not set (workspace.env) and `tavrel setup` has not run"),
      "run `tavrel setup`, or run it in a workspace, or set TAVREL_GITLAB_HOST"));
}

std::string gitlab_base_url(const Env& env, std::string_view host) {
  if (auto url = env.get_nonempty("TAVREL_GITLAB_URL")) {
    return std::string(trim_trailing_slashes(*url));
  }
  return "https://" + std::string(host);
}

}  // namespace tavrel

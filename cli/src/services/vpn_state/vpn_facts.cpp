#include "cli/src/services/vpn_state/vpn_facts.hpp"

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/services/workspace_env/workspace_env.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"

namespace tavrel {

std::optional<Facts> workspace_lab_facts(const Env& env) {
  std::filesystem::path folder("/etc/tavrel");
  if (auto dir = env.get_nonempty("TAVREL_WORKSPACE_DIR")) folder = std::string(*dir);
  auto text = read_file_text(folder / "workspace.env", 1 << 20);
  if (!text) return std::nullopt;
  auto portal = read_env_file_value(*text, "TAVREL_PORTAL_URL");
  auto gitlab = read_env_file_value(*text, "TAVREL_GITLAB_HOST");
  if (!portal || !gitlab) return std::nullopt;
  portal->resize(trim_trailing_slashes(*portal).size());
  // The doctor sends requests to the portal and asks for a token for the GitLab host: what
  // another program wrote here passes only in the forms setup.json's facts are held to.
  if (!is_lab_url(*portal) || !is_lab_host(*gitlab)) return std::nullopt;
  Facts facts;
  facts.portal = std::move(*portal);
  facts.gitlab_host = std::move(*gitlab);
  return facts;
}

std::expected<Facts, CommandError> require_setup_facts(const Env& env, const std::filesystem::path& config_dir) {
  if (workspace_environment(env))
    return fail(exit_code::kUsage, "inside a workspace Netbird is managed by the workspace");
  auto facts = TAVREL_TRY(read_setup_facts(config_dir));
  if (!facts)
    return fail(with_next_hint(new_command_error(exit_code::kSetupInTerminal,
                                                 "this machine is not set up for the lab (no setup.json)"),
                               std::string(kSetupFromHint)));
  return std::move(*facts);
}

}  // namespace tavrel

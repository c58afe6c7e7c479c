/*
 * Builds the bundle of facts, host and probes that checks read, and records each check line as a
 * setup step.
 */
#include "cli/src/services/machine_checks/check_context.hpp"

#include "cli/src/services/vpn_state/vpn_facts.hpp"
#include "cli/src/services/workspace_env/workspace_env.hpp"

namespace tavrel {

void check_line(Output& out, StepList& steps, std::string_view name, std::string_view state,
                std::string_view message, std::optional<std::string> next, nlohmann::json args) {
  record_setup_step(steps, out, name, state, std::move(args), message, next);
}

// A context keeps only a reference to its probes, so this default has to be a static that outlives
// it.
const SetupProbes& no_setup_probes() {
  static const SetupProbes probes;
  return probes;
}

CheckContext build_check_context(const Env& env, const std::filesystem::path& config_dir, SetupHost& host,
                                 const SetupProbes& probes) {
  const bool in_workspace = workspace_environment(env);
  std::optional<Facts> facts = read_setup_facts(config_dir).value_or(std::nullopt);
  std::optional<Facts> effective = facts;
  // Workspace facts go into `effective` alone; `facts` stays empty so that checks can still tell
  // that setup.json gave none.
  if (!effective && in_workspace) effective = workspace_lab_facts(env);
  std::string setup_next = facts ? "tavrel setup" : std::string(kSetupFromHint);
  return CheckContext{std::move(setup_next), std::move(facts), std::move(effective), env, config_dir, host,
                      in_workspace, probes};
}

}  // namespace tavrel

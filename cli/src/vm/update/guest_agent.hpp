#pragma once
// The fleet agent in the guest as the update and its repairs ask it: its status and configuration
// path, its baseline and busy state, the wait for it, and the repair's local consent (the fleet's
// host configuration written with the former one kept, the deployment record set aside, and the
// former configuration put back).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/vm/update/ports.hpp"

namespace tavrel {

/// The two lines that ask the agent for its status as JSON.
std::string agent_host_status_script();
/// The `root` of the JSON object that begins at the output's first "{", or none.
std::optional<GuestText> parse_host_status_root(const GuestAnswer& output);
/// "<root>\config\agent.yaml", the root's trailing "\" removed first.
GuestText agent_config_path(const GuestText& root);

/// The local consent's script: the agent stopped, the host file kept as "<host file>.repair" (a
/// backup already there refuses), the configuration from standard input (base64) written and
/// rendered, everything put back and the agent started again on failure; on success the agent
/// started again only with `start_agent`; nothing when the agent's activity changed since
/// `activity_json` ("agent|busy").
std::string grant_consent_script(const GuestText& activity_json, bool start_agent);
/// For a script that has set `$data` to the agent's data folder: for each application, each
/// deployment record "<computer name>.json" in "deployments\agent-<app>" that reads as JSON (into
/// `$d`, the file as `$f`), the body, indented inside both loops.
std::string agent_deployment_loop(const std::vector<std::string>& apps, std::string_view body);
/// The deployment records of the applications moved aside (unless the agent's activity
/// changed since `activity_json`), one "reinstall|<app>" line each.
std::string set_aside_script(const GuestText& activity_json, const std::vector<std::string>& apps);
/// The former host file put back when its backup exists; the agent running in the end; nothing
/// when the agent's activity changed since `activity_json` ("agent|busy").
std::string revoke_consent_script(const GuestText& activity_json);

class GuestAgent final : public AgentPort {
 public:
  std::expected<AgentFacts, CommandError> read_agent_facts(Output& out, const VmUpdateTarget& vm,
                                                           const std::vector<PlanEntry>& plan) override;
  std::expected<bool, CommandError> refresh_recorded_versions(const VmUpdateTarget& vm) override;
  std::expected<std::optional<std::string>, CommandError> busy_reason(const VmUpdateTarget& vm, const AgentFacts& facts,
                                                                      const std::vector<std::string>& apps) override;
  std::expected<AgentWatch, CommandError> watch_guest_agent(Output& out, const VmUpdateTarget& vm,
                                                            const AgentFacts& facts,
                                                            const std::vector<PlanEntry>& entries) override;
  std::expected<void, CommandError> grant_local_repair_consent(Output& out, const VmUpdateTarget& vm,
                                                               const AgentFacts& facts,
                                                               const std::vector<std::string>& apps,
                                                               const std::string& host_yaml, bool start_agent) override;
  std::expected<void, CommandError> revoke_local_repair_consent(const VmUpdateTarget& vm, const AgentFacts& facts,
                                                                const std::vector<std::string>& apps) override;
};

}  // namespace tavrel

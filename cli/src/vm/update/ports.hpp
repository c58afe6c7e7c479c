#pragma once
// What the update and rollback commands ask of their neighbours: the fleet (through the portal),
// the fleet agent in the guest, and the site steps after the VM runs again. Each is a small
// interface so that the commands run against loopback and scripted stand-ins in tests, and so
// that the families that own those pieces plug their own in.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/output.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/services/site/agent_state.hpp"
#include "cli/src/services/site/site_check.hpp"
#include "cli/src/vm/update/update_types.hpp"

namespace tavrel {

/// The fleet's record of the VM.
struct FleetIdentity {
  std::string state;
  std::string host;
  std::string env;
  std::string domain;
  std::int64_t expires_at = 0;
  std::string host_yaml;
  std::optional<std::string> error;
};

/// The data key a fleet failure carries when the fleet does not know the VM.
inline constexpr const char* kFleetUnknownKey = "fleet_unknown";
/// Whether the failure says that the fleet does not know the VM.
bool fleet_does_not_know(const CommandError& error);

/// The portal's fleet calls for one ephemeral host.
class FleetPort {
 public:
  virtual ~FleetPort() = default;
  /// Asks the fleet to run `versions` (every application of the VM), installing `install` again;
  /// returns once the fleet registered the request.
  virtual std::expected<FleetIdentity, CommandError> set_fleet_versions(Output& out, const VmUpdateTarget& vm,
                                                                        const AppVersions& versions,
                                                                        const std::vector<std::string>& install) = 0;
  /// The VM's identity in the fleet.
  virtual std::expected<FleetIdentity, CommandError> fetch_fleet_identity(const VmUpdateTarget& vm) = 0;
};

/// What the agent in the guest had before an update: its configuration path, the applications it
/// may take to an older version, and its baseline (newest run and deployments) as its owner reads it.
struct AgentFacts {
  /// In the guest's words: a path the guest gave, which goes back into its scripts alone.
  GuestText config_path;
  std::set<std::string> allow_downgrade;
  AgentBaseline baseline;
};

/// One application's judgement after the wait.
struct AppJudgement {
  enum class Kind { kApplied, kWaiting, kFailed };
  Kind kind = Kind::kWaiting;
  /// Applied: the deployed digest; waiting: what the agent was last seen doing; failed: its error.
  std::string text;
};

struct AgentWatch {
  std::vector<AppJudgement> judgements;
  std::uint32_t minutes = 0;
};

/// The fleet agent in the guest.
class AgentPort {
 public:
  virtual ~AgentPort() = default;
  virtual std::expected<AgentFacts, CommandError> read_agent_facts(Output& out, const VmUpdateTarget& vm,
                                                                   const std::vector<PlanEntry>& plan) = 0;
  /// Brings `vm.json`'s versions in line with what the agent reports as deployed; whether it
  /// changed. Callers ignore its failures (a best-effort refresh before planning).
  virtual std::expected<bool, CommandError> refresh_recorded_versions(const VmUpdateTarget& vm) = 0;
  /// Why the agent is busy now (an installer transaction, a live run), or none when it is idle.
  virtual std::expected<std::optional<std::string>, CommandError> busy_reason(
      const VmUpdateTarget& vm, const AgentFacts& facts, const std::vector<std::string>& apps) = 0;
  /// Waits for the agent to apply the entries: one judgement per entry, in order.
  virtual std::expected<AgentWatch, CommandError> watch_guest_agent(Output& out, const VmUpdateTarget& vm,
                                                                    const AgentFacts& facts,
                                                                    const std::vector<PlanEntry>& entries) = 0;
  /// The repair's local consent: the fleet's host configuration written on the agent (its former
  /// one kept), then the agent's deployment record of the applications set aside. The agent is
  /// stopped for the swap and started again afterwards only with `start_agent`.
  virtual std::expected<void, CommandError> grant_local_repair_consent(Output& out, const VmUpdateTarget& vm,
                                                                       const AgentFacts& facts,
                                                                       const std::vector<std::string>& apps,
                                                                       const std::string& host_yaml,
                                                                       bool start_agent) = 0;
  /// The former host configuration put back when it was kept; the agent service running.
  virtual std::expected<void, CommandError> revoke_local_repair_consent(const VmUpdateTarget& vm,
                                                                        const AgentFacts& facts,
                                                                        const std::vector<std::string>& apps) = 0;
};

/// The site after the VM runs again.
class SitePort {
 public:
  virtual ~SitePort() = default;
  /// The HTTPS probe of the site and its diagnosis.
  virtual SiteCheck probe_site(const VmUpdateTarget& vm) = 0;
  /// The site steps of `vm up` (site data, site certificate, Traefik), each adding its record.
  virtual void ensure_vm_site(Output& out, const VmUpdateTarget& vm, nlohmann::json& result) = 0;
};

}  // namespace tavrel

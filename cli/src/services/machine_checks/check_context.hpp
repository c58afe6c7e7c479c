#pragma once
// What every machine, network and site check of a doctor run (and of the VPN state) is given:
// built once per run and lent read-only.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/src/services/checks/check_model.hpp"
#include "cli/src/services/checks/setup_host.hpp"
#include "cli/src/services/facts/facts.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/services/machine_checks/setup_probes.hpp"

namespace tavrel {

class Output;

/// The skip wording of a check that a workspace takes care of itself.
inline constexpr std::string_view kManagedByWorkspace = "managed by the workspace";
/// The skip wording of a check that needs the lab's facts.
inline constexpr std::string_view kNeedsSetupJson = "needs setup.json";

/// The run's facts and host. `facts` is `setup.json`; `effective_facts` is the same, or inside
/// a workspace without it the facts of the workspace's environment file.
struct CheckContext {
  std::string setup_next;
  std::optional<Facts> facts;
  std::optional<Facts> effective_facts;
  const Env& env;
  std::filesystem::path config_dir;
  SetupHost& host;
  bool in_workspace = false;
  /// What machine setup answers about this computer.
  const SetupProbes& probes;
};

/// Writes one check line and keeps it (`record_setup_step`), args empty unless given.
void check_line(Output& out, StepList& steps, std::string_view name, std::string_view state,
                std::string_view message, std::optional<std::string> next = std::nullopt,
                nlohmann::json args = nlohmann::json::object());

/// Probes that cannot tell anything (the base class's answers).
const SetupProbes& no_setup_probes();

/// The context of one run; never fails. Without `probes`, every question to setup cannot tell.
CheckContext build_check_context(const Env& env, const std::filesystem::path& config_dir, SetupHost& host,
                                 const SetupProbes& probes = no_setup_probes());

}  // namespace tavrel

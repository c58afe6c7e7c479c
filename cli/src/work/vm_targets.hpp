#pragma once
// The local VMs as the work commands see them: the records `tavrel vm` keeps under the VMs' root
// folder and what this computer's hypervisor says of each. Reading only: no VM is started,
// stopped or changed here.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/vm/core/vm_core.hpp"

namespace tavrel {

/// The nine programs looked for on this machine and inside a VM, in their fixed order.
inline constexpr const char* kTargetTools[] = {"git",  "tavrel",   "codex", "claude", "hermes",
                                               "orca", "opencode", "pi",    "agy"};

/// The probe run inside a guest: one compact JSON object of the nine tools.
extern const char* const kGuestToolsProbe;

/// One entry of `work targets`' VM list: {name, running, state, inspection[, system_tools]};
/// only the VM named `requested` is probed in its guest. Never fails.
nlohmann::json describe_vm_target(Hypervisor& hypervisor, const std::filesystem::path& root,
                                  const std::optional<std::string>& requested, const VmRecord& record);

/// The readiness of the VM a development check is about.
struct VmReadiness {
  enum class State { kNoVm, kUnknownVm, kSeveralVms, kNotRunning, kNotResponding, kReady };
  State state = State::kNoVm;
  /// The VM's name, the unknown name given, or the recorded names joined by ", ".
  std::string detail;
};

/// The named VM (or the only one) and whether it runs and answers. Never fails.
VmReadiness read_vm_readiness(Hypervisor& hypervisor, const std::filesystem::path& root,
                              const std::optional<std::string>& name);

}  // namespace tavrel

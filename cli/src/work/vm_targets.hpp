#pragma once
// The local VMs as the work commands see them, behind a seam: the VM families own the records
// and the hypervisor; until they are in the build, the seam answers that there are no VMs.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/host/env.hpp"

namespace tavrel {

/// What the hypervisor says of one VM.
struct VmStatusView {
  std::string state;
  bool running = false;
  /// Whether the guest answers; none when unknown.
  std::optional<bool> responding;
};

/// The local VMs and the hypervisor operations the work commands use.
class VmHost {
 public:
  virtual ~VmHost() = default;
  /// The VMs' root folder; none when no folder can be named.
  virtual std::optional<std::filesystem::path> vm_root_dir() = 0;
  /// The recorded VMs' names in name order.
  virtual std::vector<std::string> list_recorded_vms(const std::filesystem::path& root) = 0;
  /// The VM's status; none when the hypervisor gives none.
  virtual std::optional<VmStatusView> vm_status(const std::string& name) = 0;
  /// Commands in the guest need the VM's kept Administrator password.
  virtual bool guest_needs_admin_password() = 0;
  /// The file name of that password inside the VM's folder.
  virtual std::string admin_password_file() = 0;
  /// Runs a PowerShell script in the guest; its standard output, none when it failed or gave none.
  virtual std::optional<std::string> run_in_guest(const std::string& name, const std::string& script,
                                                  const std::optional<std::filesystem::path>& password_file) = 0;
  /// Whether the VM has the host-only adapter; none when unknown.
  virtual std::optional<bool> has_hostonly_adapter(const std::string& name) = 0;
};

/// The seam's form while no VM family is built: a root folder from TAVREL_VM_DIR or the cache
/// folder, and no recorded VM.
std::unique_ptr<VmHost> make_no_vm_host(const Env& env);

/// The nine programs looked for on this machine and inside a VM, in their fixed order.
inline constexpr const char* kTargetTools[] = {"git",  "tavrel",   "codex", "claude", "hermes",
                                               "orca", "opencode", "pi",    "agy"};

/// The probe run inside a guest: one compact JSON object of the nine tools.
extern const char* const kGuestToolsProbe;

/// `<root>/vms/<name>`.
std::filesystem::path vm_dir(const std::filesystem::path& root, const std::string& name);

/// One entry of `work targets`' VM list: {name, running, state, inspection[, system_tools]};
/// only the VM named `requested` is probed in its guest. Never fails.
nlohmann::json describe_vm_target(VmHost& host, const std::filesystem::path& root,
                                  const std::optional<std::string>& requested,
                                  const std::string& name);

/// The readiness of the VM a development check is about.
struct VmReadiness {
  enum class State { kNoVm, kUnknownVm, kSeveralVms, kNotRunning, kNotResponding, kReady };
  State state = State::kNoVm;
  /// The VM's name, the unknown name given, or the recorded names joined by ", ".
  std::string detail;
};

/// The named VM (or the only one) and whether it runs and answers. Never fails.
VmReadiness read_vm_readiness(VmHost& host, const std::filesystem::path& root,
                              const std::optional<std::string>& name);

}  // namespace tavrel

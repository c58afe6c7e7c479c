#pragma once
// Carrying a plan out: the memory check, the site users kept from the old VM, its removal, and
// the making of the VM from the pulled image; the answer of `vm apply` and `vm recreate`.

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/vm/state/vm_plan.hpp"
#include "cli/src/vm/up/site_users.hpp"

namespace tavrel {

/// What makes the VM of a plan once the old one is gone: the name, variant and size, with the
/// site users kept before (empty for a new VM); the up answer of the made VM.
struct MadeVm {
  std::string name;
  std::string variant;
  std::uint64_t memory_gib = 0;
  std::uint32_t cpus = 0;
  std::vector<EnvUser> kept_users;
};
using MakeVmStep = std::function<std::expected<nlohmann::json, CommandError>(const MadeVm& make)>;

/// `remove_vm_and_dir` of the lower VM layer: turns the VM off (the step "vm.turning_off" while it
/// runs), removes it from the hypervisor and deletes its folder ("<name> is gone from
/// <hypervisor> but its directory stays: <error>", 1).
VmDone turn_off_and_remove_vm(const VmLock& held, Output& out, Hypervisor& hypervisor, const std::filesystem::path& root);

/// Creates, or for a plan with a record recreates, the VM: {"applied": true, "plan", "vm"}. A
/// recreate sets the site users aside before the old VM goes; when making the new one fails, the
/// failure says the VM was removed and names the command that makes it again as its next.
std::expected<nlohmann::json, CommandError> apply_vm_plan(Output& out, Hypervisor& hypervisor,
                                                          const std::filesystem::path& root, const VmPlan& plan,
                                                          std::uint64_t margin_mib, const MakeVmStep& make);

}  // namespace tavrel

#pragma once
// The watch over a VM that was just created or started: while the hypervisor reports that the
// guest made no heartbeat contact it samples the VM's activity every 30 seconds, and a VM whose
// disk and processors stay idle for 5 minutes ends `vm up` early, instead of the whole boot wait.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// The failure of a VM that does not boot, naming a pending restart of this PC when `reasons`
/// holds one (exit 1, data state "vm_not_booting").
CommandError vm_not_booting_error(std::string_view name, const std::optional<std::vector<std::string>>& reasons);

/// Watches the boot; nothing to go on, or `vm_not_booting_error`. The VM is never changed.
VmDone watch_vm_boot(Hypervisor& hypervisor, std::string_view name, const std::filesystem::path& disk_folder,
                     std::uint32_t boot_minutes);

}  // namespace tavrel

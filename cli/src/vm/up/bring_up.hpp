#pragma once
// The second half of `vm up`: carries out the plan of the first. Creates or starts the VM,
// watches it boot, rotates the guest's Administrator password at the first up (a password a cut
// short rotation left in the ".new" twin is tried before anything writes over it), labels the logs,
// gives the applications their error tracking, the VM its host-only address and this PC its
// access, the site's users their passwords at the first up, then waits for the address and the
// site's services. Every step is idempotent, so an up that failed resumes on the next run.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/vm/up/prepare_up.hpp"
#include "cli/src/vm/up/up_seams.hpp"
#include "cli/src/vm/up/vm_secrets.hpp"

namespace tavrel {

/// The guest script that gives the host-only adapter 172.31.250.10/24, a Private profile and
/// the site's HTTPS rule from this PC.
std::string hostonly_mac_script();

/// Brings the planned VM up under the up's hold of it (`held`, the plan's VM); the answer object,
/// or the step's failure.
std::expected<nlohmann::json, CommandError> bring_vm_up(const VmLock& held, Output& out, Hypervisor& hypervisor,
                                                        const VmUpSeams& seams,
                                                        const std::filesystem::path& root, const UpPlan& plan,
                                                        const VmObservability& observability,
                                                        AdminCredential credential, std::uint32_t boot_minutes);

}  // namespace tavrel

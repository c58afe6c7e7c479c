#pragma once
// `vm list`, `vm users`, `vm stop` and `vm rm`: the VMs recorded here with the hypervisor's view
// of them, a VM's site users with their kept passwords and the site check, a VM shut down, and a
// VM removed with its folder after its fleet host and site authority were released.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/vm/core/vm_context.hpp"
#include "cli/src/vm/core/vm_records.hpp"

namespace tavrel {

/// The `vm list` answer: {"vms": [...], "dir"} plus "reboot_pending" and "reboot_reasons" when
/// the hypervisor told whether this computer waits for a restart (asked on a thread of its own
/// while the VMs are listed). Never fails.
nlohmann::json list_vms(Hypervisor& hypervisor, const std::filesystem::path& root);
/// The human text of a list answer.
std::string list_text(const nlohmann::json& answer);
/// The lines of one list entry.
std::string render_vm_list(const nlohmann::json& entry);

/// Shuts the recorded VM down when it runs: {"name", "stopped"}.
std::expected<nlohmann::json, CommandError> stop_vm(Hypervisor& hypervisor, const std::filesystem::path& root,
                                                    std::string_view name);
/// Removes the held VM (recorded), its folder and then its desired state: {"name", "removed",
/// "base_kept"}.
std::expected<nlohmann::json, CommandError> remove_vm_and_files(const VmLock& held, Output& out,
                                                                Hypervisor& hypervisor,
                                                                const std::filesystem::path& root);

/// Asks the portal to remove the VM's fleet host (DELETE /api/devvm/eph/<host>).
std::expected<void, CommandError> remove_fleet_host(PortalClient& client, const EphEnrolment& enrolment);

/// The step of `vm rm` that takes the VM's site certificate authority out of this user's trust
/// stores and deletes its certificate files; answers the "site_ca" object and never fails.
using ForgetSiteCertificate = std::function<nlohmann::json(VmContext& vm, std::string_view name)>;

void add_users_args(grammar::Command& users);
void add_stop_args(grammar::Command& stop);
void add_rm_args(grammar::Command& rm);
Outcome run_vm_list(const grammar::Matches& m, VmContext& vm);
/// The site users of the chosen VM (`pick_vm`) with the site check unless --no-check.
Outcome run_vm_users(const grammar::Matches& m, VmContext& vm);
Outcome run_vm_stop(const grammar::Matches& m, VmContext& vm);
/// `vm rm` with the given site-certificate step.
Outcome run_vm_rm_with(const grammar::Matches& m, VmContext& vm, const ForgetSiteCertificate& forget);

}  // namespace tavrel

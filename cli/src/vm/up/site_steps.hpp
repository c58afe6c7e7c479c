#pragma once
// The steps of `vm up` that deal with the site in the guest rather than the VM: the
// applications' error tracking, the note that the fleet agent is still busy, the wait for the
// VM's address and the settling of the site's Windows services. Only the last can fail.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/vm/up/up_seams.hpp"
#include "cli/src/vm/up/vm_secrets.hpp"

namespace tavrel {

/// The guest script that sets or removes the owned error-tracking variables of every service of
/// an installed application, reading {"owner","environment","dsns"} from standard input.
std::string error_tracking_script();

/// Null without DSNs; the report; or {"failed": <message>} after a warning. Never fails.
nlohmann::json setup_site_error_tracking(Output& out, Hypervisor& hypervisor, std::string_view name,
                                         const VmObservability& observability, const AdminCredential& credential,
                                         std::uint32_t minutes);

/// One keyed step "vm.agent_busy" when the fleet agent is finishing pending work.
void report_agent_busy(Output& out, Hypervisor& hypervisor, const VmUpSeams& seams, std::string_view name,
                       const AdminCredential& credential, std::uint32_t minutes);

/// The script that prints "svc|stopped|<service>" for each of the site's stopped automatic services.
std::string stopped_services_script();

/// Starts the site's stopped services and watches two turns of 40 s for services that stop again.
SiteServicesReport settle_site_services(Hypervisor& hypervisor, const VmUpSeams& seams, const std::filesystem::path& root,
                                        std::string_view name, const AdminCredential& credential,
                                        std::uint32_t minutes);

/// Nothing when the site came back, else the site family's failure of the step: the one-line
/// problem, "tavrel vm up --name <name>" and {step, name, services, hint} (exit 1).
VmDone check_site_services(const SiteServicesReport& report, std::string_view key, std::string_view name);

/// The address wait, then the services; the address or none, or the services' failure.
std::expected<std::optional<std::string>, CommandError> wait_vm_address_and_services(
    Output& out, Hypervisor& hypervisor, const VmUpSeams& seams, const std::filesystem::path& root,
    std::string_view name, const AdminCredential& credential, std::uint32_t minutes);

}  // namespace tavrel

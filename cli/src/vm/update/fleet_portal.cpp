// The fleet's side of an update and a rollback, over the enrolment family's host requests.

#include "cli/src/vm/update/fleet_portal.hpp"

#include "cli/src/vm/enrol/fleet_host.hpp"

namespace tavrel {

// Turns the enrolment family's answers into the FleetIdentity an update works with. A status read
// starts from the VM's local enrolment, because the fleet is asked by the host name kept there; a
// declaration builds the same type from the record and the host configuration it gets back.
std::expected<FleetIdentity, CommandError> PortalFleet::fetch_fleet_identity(const VmUpdateTarget& vm) {
  auto enrolment = read_eph_enrolment(vm.root, vm.name);
  if (!enrolment) return fail(exit_code::kUnexpected, "the VM is not enrolled in the ov fleet");
  auto status = TAVREL_TRY(eph::read_fleet_status(client_, enrolment->host));
  // A failed request has already returned above, so an empty status means a host without an entry.
  // The extra key lets a caller tell this case apart without reading the message.
  if (!status)
    return fail(with_error_data(new_command_error(exit_code::kUnexpected, "the ov fleet does not know " + enrolment->host),
                                {{kFleetUnknownKey, true}}));
  return FleetIdentity{status->state,
                       status->host,
                       status->env,
                       status->domain,
                       static_cast<std::int64_t>(status->expires_at),
                       status->host_yaml.value_or(""),
                       status->error};
}

std::expected<FleetIdentity, CommandError> PortalFleet::set_fleet_versions(Output&, const VmUpdateTarget& vm,
                                                                           const AppVersions& versions,
                                                                           const std::vector<std::string>& install) {
  auto declared =
      TAVREL_TRY(eph::declare_fleet_apps(access_, vm.name, vm.credential, vm.boot_minutes, versions, install));
  const eph::EphEnrolment& record = declared.first;
  // The state is a literal and the error stays empty. The record refers into declared, so only the
  // configuration text is moved out of the pair.
  return FleetIdentity{"registered", record.host,       record.env,  record.domain,
                       record.expires_at, std::move(declared.second), std::nullopt};
}

}  // namespace tavrel

#pragma once
// The fleet calls of an ephemeral host through the enrolment family: the versions declared
// (and the applications to install again) with the wait for the fleet's registration, and the
// host's status as the fleet keeps it.

#include "cli/src/vm/enrol/enrol_vm.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/vm/update/ports.hpp"

namespace tavrel {

class PortalFleet final : public FleetPort {
 public:
  PortalFleet(eph::EnrolAccess access, PortalClient& client) : access_(std::move(access)), client_(client) {}

  std::expected<FleetIdentity, CommandError> set_fleet_versions(Output& out, const VmUpdateTarget& vm,
                                                                const AppVersions& versions,
                                                                const std::vector<std::string>& install) override;
  std::expected<FleetIdentity, CommandError> fetch_fleet_identity(const VmUpdateTarget& vm) override;

 private:
  eph::EnrolAccess access_;
  PortalClient& client_;
};

}  // namespace tavrel

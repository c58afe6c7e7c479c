#pragma once
// The fleet calls of an ephemeral host through the person's portal client:
// `PUT /api/devvm/eph/{host}` with the versions (and the applications to install again), then
// `GET /api/devvm/eph/{host}` until the fleet registered the VM.

#include "cli/src/portal/portal_client.hpp"
#include "cli/src/vm_update/ports.hpp"

namespace tavrel {

class PortalFleet final : public FleetPort {
 public:
  explicit PortalFleet(PortalClient& client) : client_(client) {}

  std::expected<FleetIdentity, CommandError> set_fleet_versions(Output& out, const VmUpdateTarget& vm,
                                                                const AppVersions& versions,
                                                                const std::vector<std::string>& install) override;
  std::expected<FleetIdentity, CommandError> fetch_fleet_identity(const VmUpdateTarget& vm) override;

 private:
  std::expected<FleetIdentity, CommandError> fetch_host(std::string_view host);

  PortalClient& client_;
};

}  // namespace tavrel

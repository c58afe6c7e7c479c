#pragma once
// A VM's fleet host as one resource of the portal: release, read and declare it, wait until the
// fleet registered it, and the join that declares, waits and installs the agent.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/vm/enrol/eph_records.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel::eph {

/// Whether a refusal's data is {"code": "not_found"}.
bool is_not_found_answer(const CommandError& error);

/// DELETE on the host; a not-found refusal counts as done.
std::expected<void, CommandError> release_fleet_host(PortalClient& client, std::string_view host);
/// GET on the host; none when the portal does not know it.
std::expected<std::optional<EphStatus>, CommandError> read_fleet_status(PortalClient& client, std::string_view host);
/// PUT the join request on the host.
std::expected<EphStatus, CommandError> put_fleet_join(PortalClient& client, std::string_view host,
                                                      const EphJoinRequest& request);

/// Reads the host's status until it is registered (its host file) or failed: at most 240 reads,
/// 10 seconds apart through the hypervisor's pause.
std::expected<std::string, CommandError> wait_for_fleet_registration(Output& out, EnrolContext& ctx,
                                                                     PortalClient& client, std::string_view host);

/// Declares the host's key and applications, waits for the registration, installs the agent.
std::expected<void, CommandError> join_fleet(Output& out, EnrolContext& ctx, PortalClient& client, EphEnrolment& record,
                                             const std::map<std::string, std::string>& apps);

}  // namespace tavrel::eph

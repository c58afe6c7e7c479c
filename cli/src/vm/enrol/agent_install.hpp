#pragma once
// The fleet agent's install in the guest under the registered host, the judgement of its JSON
// install report, the repair command line, and the probe of what the agent is doing.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/hypervisor/guest_text.hpp"
#include "cli/src/services/site/agent_activity.hpp"
#include "cli/src/vm/enrol/eph_records.hpp"

namespace tavrel::eph {

/// Writes the host file, enrols and installs the agent in the guest, judges the report and marks
/// the record installed (written at once).
std::expected<void, CommandError> install_fleet_agent(Output& out, EnrolContext& ctx, EphEnrolment& record,
                                                      std::string_view host_yaml,
                                                      const std::map<std::string, std::string>& apps);

/// Nothing when the guest output holds a good install report, else the failure ("ov host
/// install: ...", exit 1) with its next step.
std::expected<void, CommandError> read_install_report(std::string_view output, std::string_view vm,
                                                      const std::map<std::string, std::string>& apps);

/// "tavrel vm update <vm> --app <a> ... --reinstall --yes".
std::string reinstall_command(std::string_view vm, const std::vector<std::string>& apps);

/// The guest probe that prints one "agent-activity|{...}" line, read by `parse_agent_activity`
/// (services/site/agent_activity.hpp).
std::string agent_activity_script();

}  // namespace tavrel::eph

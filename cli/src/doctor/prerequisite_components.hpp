#pragma once
// What `components` shows for the pieces setup installs (netbird, the lab CA, the ODBC driver on
// Windows, oras and cosign), read from doctor's own checks run without a line reaching the
// person.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/src/services/checks/check_model.hpp"
#include "cli/src/services/checks/setup_host.hpp"
#include "cli/src/services/machine_checks/setup_probes.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/services/release/component.hpp"

namespace tavrel {

/// Doctor's Netbird and CA checks, run with an output that keeps nothing; their step records in
/// the order they were written.
StepList quiet_machine_checks(const Env& env, const std::filesystem::path& config_dir, SetupHost& host,
                              const SetupProbes& probes);

/// The step record named `name`, or none.
std::optional<StepRecord> find_check_line(const StepList& steps, std::string_view name);

/// The entries netbird, ca, odbc (Windows, when the driver lookup answers), oras and cosign, in
/// this order.
std::vector<Component> prerequisite_components(const Env& env, const std::filesystem::path& config_dir,
                                               SetupHost& host, const SetupProbes& probes);

}  // namespace tavrel

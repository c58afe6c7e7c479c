#pragma once
// Doctor's `site` line: the local site VM's check, when this PC keeps local VMs.

#include <optional>

#include "cli/src/services/checks/check_model.hpp"
#include "cli/src/services/machine_checks/check_context.hpp"
#include "cli/src/services/hypervisor/vm_runner.hpp"
#include "cli/src/vm/site_health/vm_site_health.hpp"

namespace tavrel {

/// The report of this PC's local site VM; none when there is no VM root, no `vms` folder in it
/// or no recorded VM.
std::optional<SiteReport> probe_local_site(const Env& env, bool windows, VmRunner& runner);

/// Appends the `site` line (state, message, next; args fix, hint, services and reinstall); no
/// line inside a workspace or without local VMs.
void check_local_site(Output& out, const CheckContext& context, StepList& steps, VmRunner& runner);

}  // namespace tavrel

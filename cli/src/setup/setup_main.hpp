#pragma once
// The order of one setup run, from the lab's facts to the closing record, and the read-only plan
// of what it still has to do.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/setup/setup_grammar.hpp"
#include "cli/src/setup/setup_run.hpp"
#include "cli/src/vm/host/vm_host.hpp"

namespace tavrel {

/// The interactive portal sign-in at a portal; its message, or its failure.
using PortalSignIn = std::function<std::expected<std::string, CommandError>(const std::string& portal)>;

/// What `--vm` adds after the prerequisites; the host preparation of local VMs plugs in here.
/// It is given the VM host's reading from the survey (none when the survey had none).
using VmHostStep = std::function<std::expected<void, CommandError>(const SetupContext& ctx, SetupRun& run,
                                                                    const std::optional<VmHostPlan>& plan)>;

/// The setup run under the setup lock (`wait_setup_lock`): exit 0 with the closing record, or
/// the failure that ended it.
std::expected<int, CommandError> run_setup(const SetupContext& ctx, const SetupArgs& args, const Confirmer& confirm,
                                           const PortalSignIn& sign_in, const VmHostStep& vm_host);

/// The closing record: exit 0; exit 12 with what is left to the person; else, when a step
/// failed without stopping the run, exit 1 "setup did not finish: <steps> failed" with the first
/// failed step's next (the resume command without one) and data {"failed", "steps", "admin",
/// "resume"}.
std::expected<int, CommandError> finish_setup(Output& out, const SetupRun& run, const std::string& resume,
                                              const Facts& facts, bool in_workspace);

/// `setup plan`: the one result record; nothing is changed.
std::expected<int, CommandError> run_setup_plan(const SetupContext& ctx, const PlanArgs& args);

/// The VM host step of this build: the local VM preparation is not part of it yet, which the
/// run says in one line.
std::expected<void, CommandError> vm_host_not_built(const SetupContext& ctx, SetupRun& run,
                                                    const std::optional<VmHostPlan>& plan);

}  // namespace tavrel

#pragma once
// `setup --vm`: the VM host preparation run inside setup, over setup's run record and its one
// administrator batch.

#include <expected>

#include "cli/src/output/command_error.hpp"
#include "cli/src/setup/setup_run.hpp"

namespace tavrel {

/// Plans the VM items (a Windows Home edition, or an account whose SID cannot be read, ends setup
/// here), then prepares them (`prepare_vm_host`): exit code 6 when libvirt does not answer.
std::expected<void, CommandError> prepare_vm_host_step(const SetupContext& ctx, SetupRun& run);

}  // namespace tavrel

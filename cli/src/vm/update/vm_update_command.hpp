#pragma once
// The `vm checkpoint`, `vm rollback` and `vm update` words: their options and handlers over the
// VM's run context. Each handler writes its own result record.

#include <filesystem>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

void add_checkpoint_args(grammar::Command& command);
void add_rollback_args(grammar::Command& command);
void add_update_args(grammar::Command& command);

/// What the handlers are given: the run, the hypervisor of this PC and the root of the VM folders.
struct VmUpdateCall {
  RunContext& run;
  Hypervisor& hypervisor;
  std::filesystem::path root;
};

Outcome run_vm_checkpoint_command(const grammar::Matches& sub, VmUpdateCall& call);
Outcome run_vm_rollback_command(const grammar::Matches& sub, VmUpdateCall& call);
Outcome run_vm_update_words(const grammar::Matches& sub, VmUpdateCall& call);

/// Brings `vm.json`'s versions in line with what the fleet agent reports as deployed, when the VM
/// runs and its guest is not known to be silent; every failure leaves the record as it is.
void refresh_running_versions(VmUpdateCall& call, std::string_view name);

}  // namespace tavrel

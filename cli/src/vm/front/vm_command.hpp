#pragma once
// The `vm` command front: the tree beneath the word `vm` (one row per subcommand, in the listed
// order) and the dispatch of a parsed `vm` line to the family that answers its word.

#include "cli/src/base/context/command_call.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/vm/core/vm_context.hpp"

namespace tavrel {

/// The subcommands of `vm` with their help and arguments; words whose family is not built yet
/// accept any words and answer "not available".
void add_vm_grammar(grammar::Command& vm);

/// Routes a parsed `vm` line with the VM context of this computer (its hypervisor chosen by
/// `select_hypervisor`, libvirt on Linux).
Outcome run_vm_family(const CommandCall& call, RunContext& ctx);

/// The same over a given context: tests hand in a scripted hypervisor of either host.
Outcome run_vm_command(const CommandCall& call, VmContext& vm);

}  // namespace tavrel

#pragma once
// The `vm` words that reach the image store and the lab's lines: `pull`, `prune` and `lines`.
// The other subcommands keep answering "not available" until their family is built.

#include "cli/src/context/command_call.hpp"
#include "cli/src/grammar/command.hpp"

namespace tavrel {

/// The subcommands of `vm`: pull, prune and lines with their arguments, the rest placeholders.
void add_vm_grammar(grammar::Command& vm);
/// Routes a parsed `vm` command line.
Outcome run_vm_family(const CommandCall& call, RunContext& ctx);

}  // namespace tavrel

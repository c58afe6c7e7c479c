#pragma once
// The `vm` words of the desired state: `config show|set`, `plan` and `apply`, each as its
// subcommand of the tree and its handler over the subcommand's own matches.

#include "cli/src/context/command_call.hpp"
#include "cli/src/grammar/command.hpp"

namespace tavrel {

/// `vm config` with `show` and `set`.
grammar::Command vm_config_command();
/// `vm plan [NAME] [--app ...] [--check-registry]`.
grammar::Command vm_plan_command();
/// `vm apply [NAME] [--yes]`.
grammar::Command vm_apply_command();

/// The handlers, given the matches of their own subcommand.
Outcome run_vm_config(const grammar::Matches& config, RunContext& ctx);
Outcome run_vm_plan(const grammar::Matches& plan, RunContext& ctx);
Outcome run_vm_apply(const grammar::Matches& apply, RunContext& ctx);

}  // namespace tavrel

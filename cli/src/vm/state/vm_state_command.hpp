#pragma once
// The `vm` words of the desired state: `config show|set`, `plan`, `apply` and `recreate`, each as
// its subcommand of the tree and its handler over the subcommand's own matches and the VM context.

#include <string>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/command_call.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/vm/core/vm_context.hpp"
#include "cli/src/vm/up/up_sequence.hpp"

namespace tavrel {

/// `vm config` with `show` and `set`.
grammar::Command vm_config_command();
/// `vm plan [NAME] [--app ...] [--check-registry]`.
grammar::Command vm_plan_command();
/// `vm apply [NAME] [--yes]`.
grammar::Command vm_apply_command();

/// The handlers, given the matches of their own subcommand.
Outcome run_vm_config(const grammar::Matches& config, VmContext& vm);
Outcome run_vm_plan(const grammar::Matches& plan, VmContext& vm);
Outcome run_vm_apply(const grammar::Matches& apply, VmContext& vm);
Outcome run_vm_recreate(const grammar::Matches& recreate, VmContext& vm);
/// The same, making and finishing the VM through `run` (its registry, portal and seams).
Outcome run_vm_apply_over(const grammar::Matches& apply, VmContext& vm, UpRun& run);
Outcome run_vm_recreate_over(const grammar::Matches& recreate, VmContext& vm, UpRun& run);

}  // namespace tavrel

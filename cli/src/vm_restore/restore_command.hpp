#pragma once
// The `vm restore` command: its options and the order of its steps (the offline mapping, the
// unconfirmed plan, the running check, the copy and the read, then the proposal, the restore or
// the undo).

#include <filesystem>
#include <optional>
#include <string>

#include "cli/src/grammar/command.hpp"
#include "cli/src/host/env.hpp"
#include "cli/src/hypervisor/hypervisor.hpp"
#include "cli/src/hypervisor/vm_runner.hpp"
#include "cli/src/output/command_error.hpp"
#include "cli/src/output/output.hpp"

namespace tavrel::vm_restore {

/// The arguments and options of `vm restore`.
void add_restore_args(grammar::Command& restore);
/// The VM a `vm restore` line names (its first argument when that is a VM's name and no file);
/// none for your only VM.
std::optional<std::string> restore_vm_name(const grammar::Matches& m);
/// Runs a parsed `vm restore` (the matches of `restore`) and writes its result.
Outcome run_restore_command(const grammar::Matches& m, Output& out, const Env& env, Hypervisor& hypervisor,
                            VmRunner& runner, const std::filesystem::path& root);

}  // namespace tavrel::vm_restore

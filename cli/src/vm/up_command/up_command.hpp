#pragma once
// `vm up` as the `vm` front routes it: the run's registry, portal and seams around the sequence,
// and the answer printed.

#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/vm/core/vm_context.hpp"
#include "cli/src/vm/up/up_seams.hpp"
#include "cli/src/vm/up/up_sequence.hpp"

namespace tavrel {

/// The up run of a VM context: its registry, portal and the seams of this build (the root must
/// be known: `vm.require_root()` first).
UpRun up_run_for(VmContext& vm, const std::filesystem::path& root);

/// The handler of `vm up`, with the seams of this build.
Outcome run_vm_up_command(const grammar::Matches& matches, VmContext& vm);
/// The same with the given seams.
Outcome run_vm_up_with(const grammar::Matches& matches, VmContext& vm, VmUpSeams seams);

}  // namespace tavrel

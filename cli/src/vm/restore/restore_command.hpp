#pragma once
// The `vm restore` command: its options and the order of its steps (the offline mapping, the
// unconfirmed plan, the running check, the copy and the read, then the proposal, the restore or
// the undo).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/services/hypervisor/vm_runner.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "devkit/src/app_manifest/app_manifest.hpp"

namespace tavrel::vm_restore {

/// The arguments and options of `vm restore`.
void add_restore_args(grammar::Command& restore);
/// The VM a `vm restore` line names (its first argument when that is a VM's name and no file);
/// none for your only VM.
std::optional<std::string> restore_vm_name(const grammar::Matches& m);
/// The run's app catalogue, asked for once the VM is known.
using LoadCatalogue = std::function<std::vector<devkit::AppManifest>()>;

/// Runs a parsed `vm restore` (the matches of `restore`) and writes its result; the backups are
/// mapped with the catalogue `load_catalogue` gives.
Outcome run_restore_command(const grammar::Matches& m, Output& out, const Env& env, Hypervisor& hypervisor,
                            VmRunner& runner, const std::filesystem::path& root, const LoadCatalogue& load_catalogue);

}  // namespace tavrel::vm_restore

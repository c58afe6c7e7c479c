#pragma once
// Machine setup as the rest of the program sees it: the `setup` and `git-credential` commands as
// the command table calls them, setup's probes that the doctor's checks are handed, and the
// joining of the lab's network that `connect` repeats.

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/services/checks/setup_host.hpp"
#include "cli/src/services/machine_checks/setup_probes.hpp"
#include "cli/src/setup/admin_batch.hpp"
#include "cli/src/setup/netbird_join.hpp"
#include "cli/src/services/release/update_entry.hpp"

namespace tavrel {

/// `setup` with its options, `setup plan`, `setup git-identity` and `setup defender-checkout`;
/// `update` anchors the installed program.
Outcome run_setup_command(const grammar::Matches& matches, RunContext& ctx, const UpdateEntry& update);

/// `login`, whose question to join the lab runs setup with `--yes` and no question of its own.
Outcome run_login_and_join(const grammar::Matches& matches, RunContext& ctx, const UpdateEntry& update);

/// `git-credential <op>`: git's credential helper; its standard output belongs to git.
Outcome run_git_credential_command(const grammar::Matches& matches, RunContext& ctx);

/// Whether Microsoft Defender scans `folder` on this Windows PC: not covered by setup's
/// exclusions or the folders it recorded, and Defender answers that it scans it (or hides its
/// exclusions while setup recorded none for it). False elsewhere and whenever it cannot tell.
bool defender_scans_checkout(SetupHost& host, const Env& env, const std::filesystem::path& config_dir,
                             std::string_view folder);

/// Setup's own answers to the doctor's questions about this computer.
const SetupProbes& setup_probes();

/// The command a person types to install mise (winget on Windows, mise's install script elsewhere).
std::string mise_person_command(bool windows);

}  // namespace tavrel

#pragma once
// The `setup` and `git-credential` commands as the command table calls them.

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/services/release/update_entry.hpp"

namespace tavrel {

/// `setup` with its options, `setup plan`, `setup git-identity` and `setup defender-checkout`;
/// `update` anchors the installed program.
Outcome run_setup_command(const grammar::Matches& matches, RunContext& ctx, const UpdateEntry& update);

/// `login`, whose question to join the lab runs setup with `--yes` and no question of its own.
Outcome run_login_and_join(const grammar::Matches& matches, RunContext& ctx, const UpdateEntry& update);

/// `git-credential <op>`: git's credential helper; its standard output belongs to git.
Outcome run_git_credential_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel

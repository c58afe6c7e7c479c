#pragma once
// `tavrel push <application>`: the changed files of the current repository copied to the
// workspace's Windows machine over ssh (tar on both sides), then built there with msbuild when
// the change needs it.

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// The application operand and the options --host, --dest, --project, --since, --build and
/// --no-build (the last two exclude each other).
void add_push_grammar(grammar::Command& push);

/// Runs `push` from the run's current folder; every child gets exactly the run's environment.
Outcome run_push_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel

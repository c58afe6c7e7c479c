#pragma once
// `tavrel fix`: a finding of the person's own issue fixed by an agent in its own worktree
// (`start`), finished with a merge request opened as the person (`done`), and listed (`ls`).

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// `fix start`'s arguments.
struct FixStart {
  std::string target;
  std::optional<std::string> agent;
  bool no_agent = false;
};
/// `fix done`'s argument.
struct FixDone {
  bool draft = false;
};
struct FixLs {};
/// A parsed `fix` subcommand.
using FixCmd = std::variant<FixStart, FixDone, FixLs>;

/// The subcommands start, done and ls.
void add_fix_grammar(grammar::Command& fix);
/// The record of a parsed `fix` line; a usage error (exit 2) when the matches name no
/// subcommand, another one, or `start` without its target.
std::expected<FixCmd, CommandError> parse_fix_command(const grammar::Matches& matches);

/// Prepares (or resumes) the fix worktree of an issue: the work flow without an agent, the
/// context file and its exclusion, then the fix agent.
Outcome start_fix(const FixStart& args, RunContext& ctx);
/// Checks the fix is committed and off the main branch, pushes it and opens its merge request.
Outcome finish_fix(const FixDone& args, RunContext& ctx);
/// The person's fix worktrees under ~/src with their merge requests when the portal says.
Outcome list_fixes(RunContext& ctx);

/// Routes a parsed `fix` command.
Outcome run_fix_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel

/*
 * Declares the words and options of the `fix` command, turns a parsed command line into one of
 * three typed requests, and runs the function for it. A request passes from the grammar to
 * parse_fix_command and on to run_fix_command, which returns the chosen function's outcome
 * unchanged.
 */
#include "cli/src/fix/fix.hpp"
#include "cli/src/base/context/usage.hpp"
#include "cli/src/work/work.hpp"

namespace tavrel {
using grammar::Arg;
using grammar::Command;

// The first string of each argument is the id parse_fix_command reads it by, so both must change
// together.
void add_fix_grammar(Command& fix) {
  fix.placeholder = false;
  fix.with_subcommand(
         Command("start", "Start (or resume) fixing an issue: its worktree, the context file and an agent")
             .with_arg(Arg::positional_arg("target", "TARGET",
                                           "The issue's URL or `project#issue` (project: a GitLab path, or the short "
                                           "name of a checkout in ~/src)")
                           .with_required())
             .with_arg(Arg::option("agent", "agent", "AGENT", std::string(kAgentKindHelp)).with_conflicts({"no_agent"}))
             .with_arg(Arg::flag("no_agent", "no-agent", "Only the worktree and the context file: no herdr tab, no agent")
                           .with_conflicts({"agent"})))
      .with_subcommand(Command("done", "Push this fix's branch and open its merge request as you (never merges)")
                           .with_arg(Arg::flag("draft", "draft", "Open the merge request as a draft")))
      .with_subcommand(Command("ls", "Your fix worktrees: issue, branch, pushed or not, merge request"));
}

// A subcommand added to the grammar alone ends in the unknown-subcommand error here.
std::expected<FixCmd, CommandError> parse_fix_command(const grammar::Matches& matches) {
  const auto [name, sub] = TAVREL_TRY(matched_subcommand(matches));
  if (name == "start")
    return FixStart{TAVREL_TRY(required_value(*sub, "target")), sub->value("agent"), sub->flag("no_agent")};
  if (name == "done") return FixDone{sub->flag("draft")};
  if (name == "ls") return FixLs{};
  return fail(unknown_subcommand(name));
}

Outcome run_fix_command(const grammar::Matches& matches, RunContext& ctx) {
  const FixCmd cmd = TAVREL_TRY(parse_fix_command(matches));
  if (const auto* start = std::get_if<FixStart>(&cmd)) return start_fix(*start, ctx);
  if (const auto* done = std::get_if<FixDone>(&cmd)) return finish_fix(*done, ctx);
  // Reached for whatever is neither start nor done, which today is FixLs; a new request type needs
  // its own test above, or it would list the fixes.
  return list_fixes(ctx);
}

}  // namespace tavrel

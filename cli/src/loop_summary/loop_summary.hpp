#pragma once
// `tavrel loop-summary`: one day (or up to 30) of the issue loop on this machine, from the
// dispatch journal and the loop-metrics spool, with the merge count from GitLab when it reads.

#include <cstdint>
#include <optional>
#include <string>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"

namespace tavrel {

/// `loop-summary` as parsed.
struct LoopSummaryArgs {
  std::uint64_t days = 1;
  std::optional<std::string> date;
};

/// `--days` and `--date`, which exclude each other.
void add_loop_summary_grammar(grammar::Command& loop_summary);

/// The parsed command line.
LoopSummaryArgs loop_summary_args(const grammar::Matches& matches);

/// The whole command: the window, both files, GitLab's merges (a warning when it cannot be
/// read), one result.
Outcome run_loop_summary_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel

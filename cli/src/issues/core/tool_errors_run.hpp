#pragma once
// `tavrel issues tool-errors`: the masked tool errors of this computer's agent transcripts as
// observability events, relayed to the portal and written to the dispatch journal.

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/issues/core/issues.hpp"

namespace tavrel {

/// Collects the events of the window; without `--dry-run` queues each for the relay, appends it
/// to the journal as "tool_error" and relays the queue. Exit 0 whatever it finds.
Outcome run_issues_tool_errors(const ToolErrorsArgs& args, RunContext& ctx);

}  // namespace tavrel

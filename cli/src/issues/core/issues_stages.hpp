#pragma once
// The entry points through which the hub hands a word to the stage of the loop that runs it.
// Each is defined in its stage's folder: the stages build on this ground, whose headers include
// none of theirs, and the ground's library links them.

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/issues/core/issues.hpp"

namespace tavrel {

/// `issues dispatch` (the watch stage): the dispatcher's checks of the option combinations, then
/// one pass, or passes woken by the event stream with --watch; the loop's telemetry relayed after.
Outcome run_dispatch_word(const DispatchArgs& args, RunContext& ctx);

/// `issues gate` (the watch stage): the breaker reset, one locked gate pass, or merging passes
/// woken by the event stream with --merge --watch.
Outcome run_gate_word(const GateArgs& args, RunContext& ctx);

/// `issues ci-runners` (delivery): prints where to verify and answers 0 (a trusted runner is
/// online) or 1 (verify locally). Every failure on the way (identity, credentials, portal, a
/// runner lookup) is the local answer; the result record is written for both.
int run_issues_ci_runners(const CiRunnersArgs& args, RunContext& ctx);

/// `issues watch-events` (review rounds): passes at the interval until `--passes`, then the
/// result record.
Outcome watch_coordinator_events(const WatchEventsArgs& args, RunContext& ctx);

/// `issues repair` (housekeeping): with --apply under the dispatcher's run lock (a held lock is
/// a skip, exit 0).
Outcome run_issues_repair(const RepairArgs& args, RunContext& ctx);

}  // namespace tavrel

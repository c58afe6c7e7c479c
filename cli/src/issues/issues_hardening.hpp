#pragma once
// `issues hardening status` and `close-check`: the milestone's ledger as it stands, and whether
// the milestone may close (read-only, both).

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/issues/issues.hpp"

namespace tavrel {

/// Never refuses for a missing or unreadable ledger: that is the "no ledger" line, exit 0.
Outcome run_hardening_status(const LedgerArgs& args, RunContext& ctx);
/// Exit 0 when the milestone may close, else exit 11 with the reason in the data.
Outcome run_hardening_close_check(const CloseArgs& args, RunContext& ctx);

}  // namespace tavrel

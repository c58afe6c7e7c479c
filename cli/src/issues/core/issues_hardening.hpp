#pragma once
// `issues hardening`: `sync` writes the nightly mutation run's survivors (or those of files) into
// the milestone's ledger issue, `status` shows the ledger as it stands, and `close-check` says
// whether the milestone may close (the last two read only).

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/issues/core/issues.hpp"

namespace tavrel {

/// Reads everything before it writes; a partial or incomplete run writes nothing (exit 7), and a
/// ledger already up to date is "unchanged" with no write.
Outcome sync_hardening_ledger(const HardeningSyncArgs& args, RunContext& ctx);
/// Never refuses for a missing or unreadable ledger: that is the "no ledger" line, exit 0.
Outcome run_hardening_status(const LedgerArgs& args, RunContext& ctx);
/// Exit 0 when the milestone may close, else exit 11 with the reason in the data.
Outcome run_hardening_close_check(const CloseArgs& args, RunContext& ctx);

}  // namespace tavrel

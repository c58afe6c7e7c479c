#pragma once
// What reconciliation offers the dispatcher: the pass over the working issues and their merge
// requests, and what the journal says of an issue.

#include "cli/src/issues/reconcile/reconcile_journal.hpp"
#include "cli/src/issues/reconcile/reconcile_pass.hpp"

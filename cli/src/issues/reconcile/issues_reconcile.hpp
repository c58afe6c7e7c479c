#pragma once
// What reconciliation offers the dispatcher: the pass over the working issues and their merge
// requests.

#include "cli/src/issues/reconcile/reconcile_pass.hpp"

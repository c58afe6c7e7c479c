#pragma once
// What housekeeping offers the later stages: the dispatcher's housekeeping pass and its context,
// and the cleanup of finished sessions and worktrees.

#include "cli/src/issues/housekeeping/housekeeping.hpp"
#include "cli/src/issues/housekeeping/housekeeping_cleanup.hpp"

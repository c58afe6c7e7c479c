#pragma once
// What the friction digest offers: its plan over the agents' tool errors and its journal reads.
// Housekeeping runs it as its last step through the entry point housekeeping.hpp declares.

#include "cli/src/issues/friction/friction_digest.hpp"

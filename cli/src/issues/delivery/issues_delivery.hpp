#pragma once
// What delivery offers the later stages: the CI rounds of a merge request and the self-healing
// of the bot's merge requests against the gate's refusals.

#include "cli/src/issues/delivery/ci_rounds.hpp"
#include "cli/src/issues/delivery/delivery_heal.hpp"

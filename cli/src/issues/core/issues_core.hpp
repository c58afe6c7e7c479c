#pragma once
// The ground every stage of the issue loop builds on: the command lines and their arguments,
// the bot's runtime folder and identities, run state, the agent brief and the sandbox, the
// routing policy and models, the merge policy, the delivery mode, the loop's telemetry, and the
// entry points the hub hands each stage's word to.

#include "cli/src/issues/core/agent_brief.hpp"
#include "cli/src/issues/core/agent_processes.hpp"
#include "cli/src/issues/core/author_sandbox.hpp"
#include "cli/src/issues/core/automerge_policy.hpp"
#include "cli/src/issues/core/delivery_mode.hpp"
#include "cli/src/issues/core/dispatch_routes.hpp"
#include "cli/src/issues/core/issues.hpp"
#include "cli/src/issues/core/issues_ground.hpp"
#include "cli/src/issues/core/issues_stages.hpp"
#include "cli/src/issues/core/issues_status.hpp"
#include "cli/src/issues/core/loop_identity.hpp"
#include "cli/src/issues/core/loop_telemetry.hpp"
#include "cli/src/issues/core/run_state.hpp"

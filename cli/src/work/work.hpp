#pragma once
// The `work` command family as the command table calls it.

#include "cli/src/base/context/command_call.hpp"

namespace tavrel {

/// Routes a parsed `work` command: the start form after the memory admission, `targets`,
/// `session`, `ls` and `rm`.
Outcome work_command(const CommandCall& call, RunContext& ctx);

}  // namespace tavrel

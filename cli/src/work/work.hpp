#pragma once
// The `work` command family as the rest of the program sees it: the command as the command table
// calls it, and the worktree core that `fix` builds on (paths, references, labels, checkouts, the
// run, the agent's tab and memory, the worktree list and the grammar's words), and the local VMs
// as the work targets and the development checks read them.

#include "cli/src/base/context/command_call.hpp"
#include "cli/src/work/agent_kinds.hpp"
#include "cli/src/work/agent_memory.hpp"
#include "cli/src/work/agent_tab.hpp"
#include "cli/src/work/session_host.hpp"
#include "cli/src/work/vm_targets.hpp"
#include "cli/src/work/work_checkout.hpp"
#include "cli/src/work/work_checkouts.hpp"
#include "cli/src/work/work_grammar.hpp"
#include "cli/src/work/work_labels.hpp"
#include "cli/src/work/work_paths.hpp"
#include "cli/src/work/work_reference.hpp"
#include "cli/src/work/work_run.hpp"
#include "cli/src/work/worktree_archive.hpp"
#include "cli/src/work/worktree_list.hpp"

namespace tavrel {

/// Routes a parsed `work` command: the start form after the memory admission, `targets`,
/// `session`, `ls` and `rm`.
Outcome work_command(const CommandCall& call, RunContext& ctx);

}  // namespace tavrel

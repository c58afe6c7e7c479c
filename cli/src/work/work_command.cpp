#include "cli/src/work/work.hpp"

#include "cli/src/work/agent_memory.hpp"
#include "cli/src/work/work_grammar.hpp"
#include "cli/src/work/work_listing.hpp"
#include "cli/src/work/work_run.hpp"

namespace tavrel {

Outcome work_command(const CommandCall& call, RunContext& ctx) {
  const WorkCmd cmd = parse_work_command(call.matches);
  // The VM families are not in this build: their seam answers that there are no VMs.
  const auto vms = make_no_vm_host(ctx.env);
  if (!cmd.sub) {
    TAVREL_TRY_VOID(check_agent_memory(ctx.services.runner, ctx.env, cmd.start.no_agent));
    const WorkRunResult result = TAVREL_TRY(run_work(cmd.start, ctx, WorkRunExtras{}));
    return ctx.out.emit_result(result.data, result.text);
  }
  if (const auto* targets = std::get_if<TargetsSub>(&*cmd.sub)) return list_work_targets(ctx, *vms, targets->vm);
  if (const auto* session = std::get_if<SessionArgs>(&*cmd.sub)) return run_work_session(ctx, *vms, *session);
  if (std::holds_alternative<LsSub>(*cmd.sub)) return run_work_ls(ctx);
  const auto& rm = std::get<RmSub>(*cmd.sub);
  return remove_worktree(ctx, rm.worktree, rm.force);
}

}  // namespace tavrel

#include "cli/src/work/work.hpp"

#include "cli/src/base/host/program_search.hpp"
#include "cli/src/work/agent_memory.hpp"
#include "cli/src/work/work_grammar.hpp"
#include "cli/src/work/work_listing.hpp"
#include "cli/src/work/work_run.hpp"

namespace tavrel {

Outcome work_command(const CommandCall& call, RunContext& ctx) {
  const WorkCmd cmd = parse_work_command(call.matches);
  if (!cmd.sub) {
    TAVREL_TRY_VOID(check_agent_memory(ctx.services.runner, ctx.env, cmd.start.no_agent));
    const WorkRunResult result = TAVREL_TRY(run_work(cmd.start, ctx, WorkRunExtras{}));
    return ctx.out.emit_result(result.data, result.text);
  }
  if (std::holds_alternative<TargetsSub>(*cmd.sub) || std::holds_alternative<SessionArgs>(*cmd.sub)) {
    // The VMs are read as `tavrel vm` keeps them, through this computer's hypervisor.
    SystemVmRunner runner(ctx.services.runner, ctx.services.clock);
    const std::unique_ptr<Hypervisor> hypervisor = select_hypervisor(kHostIsWindows, ctx.env, runner);
    VmContext vms{ctx, vm_root_dir(kHostIsWindows, ctx.env), runner, *hypervisor};
    if (const auto* targets = std::get_if<TargetsSub>(&*cmd.sub)) return list_work_targets(vms, targets->vm);
    return run_work_session(vms, std::get<SessionArgs>(*cmd.sub));
  }
  if (std::holds_alternative<LsSub>(*cmd.sub)) return run_work_ls(ctx);
  const auto& rm = std::get<RmSub>(*cmd.sub);
  return remove_worktree(ctx, rm.worktree, rm.force);
}

}  // namespace tavrel

#include "cli/src/setup/setup_vm.hpp"

#include "cli/src/plumbing/setup_shared.hpp"
#include "cli/src/vm_host/prepare_vm_host.hpp"

namespace tavrel {
namespace {

// The VM preparation's administrator work goes through setup's batch, so that an approved
// Windows batch or a polkit dialog covers it and its outcome shows in the run's admin record.
class SetupBatchRunner final : public VmAdminRunner {
 public:
  SetupBatchRunner(Output& out, SetupHost& host, AdminBatch& batch)
      : out_(out), host_(host), batch_(batch) {}

  bool run_admin_steps_with_sudo(AdminStep step, std::string_view script) override {
    const std::string line(script);
    return run_admin_step(batch_, out_, host_, step, line,
                          [&] { return run_shell_attached(host_.runner, host_.windows, line); });
  }

  ElevatedOutcome run_admin_script(AdminStep step, std::string_view script) override {
    if (!batch_covers(batch_, step)) {
      return run_elevated_powershell(host_.runner, script, default_elevated_log_path());
    }
    const bool done = run_admin_step(batch_, out_, host_, step, std::string(script), [] { return false; });
    if (done) return {ElevatedOutcome::Kind::kDone, std::nullopt};
    return batch_.last_outcome.kind == ElevatedOutcome::Kind::kDone
               ? ElevatedOutcome{ElevatedOutcome::Kind::kFailed, std::nullopt}
               : batch_.last_outcome;
  }

  bool covers(AdminStep step) override { return batch_covers(batch_, step); }
  bool completed(AdminStep step) override { return batch_.succeeded.contains(step); }
  void mark(AdminStep step, bool done) override { batch_.mark(step, done); }

 private:
  Output& out_;
  SetupHost& host_;
  AdminBatch& batch_;
};

}  // namespace

std::expected<void, CommandError> prepare_vm_host_step(const SetupContext& ctx, SetupRun& run) {
  SystemInterfaceLister lister;
  auto plan = check_hypervisors(ctx.out, run.steps, ctx.host, lister, ctx.env, true);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (!*plan) return {};
  if (!run.admin) run.admin = new_admin_batch(ctx.env, ctx.host, false);
  SetupBatchRunner batch(ctx.out, ctx.host, *run.admin);
  VmSetupRun vm_run{run.steps, run.commands, run.reboot, run.sign_out, batch};
  return prepare_vm_host(ctx.out, vm_run, ctx.host, **plan);
}

}  // namespace tavrel

#include "cli/src/setup/setup_vm.hpp"

#include <algorithm>

#include "cli/src/vm/images/vm_images.hpp"
#include "cli/src/vm/core/vm_core.hpp"
#include "cli/src/base/plumbing/setup_shared.hpp"
#include "cli/src/vm/host/vm_host.hpp"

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

using nlohmann::json;

}  // namespace

json plan_step(std::string_view name, std::string_view state, std::uint32_t seconds) {
  return json{{"est_seconds", state == "done" ? 0u : seconds}, {"name", name}, {"state", state}};
}

std::vector<json> vm_tool_status_items(const VmHostPlan& plan) {
  std::vector<json> steps;
  for (const auto& tool : managed_tools()) {
    bool listed = std::find(plan.missing_tools.begin(), plan.missing_tools.end(), &tool) != plan.missing_tools.end();
    for (const auto& [outdated, version] : plan.outdated_tools) listed = listed || outdated == &tool;
    steps.push_back(plan_step(tool.name, listed ? "todo" : "done", 30));
  }
  return steps;
}

std::vector<json> vm_status_items(const VmHostPlan& plan) {
  std::vector<json> steps;
  if (const auto* hyperv = std::get_if<HypervState>(&plan.hypervisor)) {
    steps.push_back(plan_step("hypervisor", hyperv->ready ? "done" : hyperv->feature ? "needs_reboot" : "needs_admin", 600));
    steps.push_back(plan_step("hyperv_group", hyperv->member && hyperv->token ? "done"
                                              : hyperv->member                 ? "needs_reboot"
                                                                               : "needs_admin",
                              10));
    const bool network_left = !windows_hostonly_scripts(hyperv->network, hyperv->ready).empty();
    steps.push_back(plan_step("vm_network", network_left ? "needs_admin" : "done", 30));
  } else {
    const auto& linux_side = std::get<LinuxHypervisorPart>(plan.hypervisor);
    steps.push_back(plan_step("hypervisor", linux_side.missing_programs.empty() ? "done" : "needs_admin", 300));
    const bool network_left = !linux_side.network.commands.empty() || linux_side.network.old_hosts_block;
    steps.push_back(plan_step("vm_network", network_left ? "needs_admin" : "done", 30));
  }
  for (auto& step : vm_tool_status_items(plan)) steps.push_back(std::move(step));
  return steps;
}

std::pair<json, json> plan_vm_image_disk(const Env& env, bool windows) {
  constexpr std::string_view kDefaultLine = "ws2025-core";
  const bool qcow2 = !windows;
  std::uint64_t bytes = 40'000'000'000;  // 40 GB, the default image's size before anything is known
  std::string source = "estimate";
  if (auto root = vm_root_dir(windows, env)) {
    if (auto pending = read_pending_download(*root, kDefaultLine, qcow2)) {
      bytes = pending->total_bytes > pending->done_bytes ? pending->total_bytes - pending->done_bytes : 0;
      source = "pending";
    } else if (auto image = local_image_state(*root, kDefaultLine, qcow2); image && *image) {
      const bool whole = (*image)->disk_present;
      bytes = whole ? 0 : (*image)->manifest.disk(qcow2).size;
      source = whole ? "pulled" : "manifest";
    }
  }
  // At 25 MB per second.
  const std::uint64_t seconds = std::min<std::uint64_t>(bytes / 25'000'000, 0xffffffffu);
  return {plan_step("vm_image", bytes ? "todo" : "done", static_cast<std::uint32_t>(seconds)),
          json{{"bytes", bytes}, {"source", source}}};
}

std::expected<void, CommandError> prepare_vm_host_step(const SetupContext& ctx, SetupRun& run,
                                                       const std::optional<VmHostPlan>& surveyed) {
  std::optional<VmHostPlan> plan = surveyed;
  if (!plan) {
    SystemInterfaceLister lister;
    plan = TAVREL_TRY(check_hypervisors(ctx.out, run.steps, ctx.host, lister, ctx.env, true));
  }
  if (!plan) return {};
  if (!run.admin) run.admin = new_admin_batch(ctx.env, ctx.host, false);
  SetupBatchRunner batch(ctx.out, ctx.host, *run.admin);
  VmSetupRun vm_run{run.steps, run.commands, run.reboot, run.sign_out, batch};
  return prepare_vm_host(ctx.out, vm_run, ctx.host, *plan);
}

}  // namespace tavrel

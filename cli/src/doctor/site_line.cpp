#include "cli/src/doctor/site_line.hpp"

#include "cli/src/base/host/folders.hpp"
#include "cli/src/vm/core/vm_core.hpp"

namespace tavrel {

std::optional<SiteReport> probe_local_site(const Env& env, bool windows, VmRunner& runner) {
  const auto root = vm_root_dir(windows, env);
  if (!root) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_directory(*root / "vms", ec)) return std::nullopt;
  auto hypervisor = select_hypervisor(windows, env, runner);
  return check_site_in_vm(*hypervisor, *root, config_dir(env));
}

void check_local_site(Output& out, const CheckContext& context, StepList& steps, VmRunner& runner) {
  if (context.in_workspace) return;
  auto report = probe_local_site(context.env, context.host.windows, runner);
  if (!report) return;
  check_line(out, steps, "site", report->state, report->message, report->next,
             {{"fix", report->fix}, {"hint", report->hint}, {"services", report->services},
              {"reinstall", report->reinstall}});
}

}  // namespace tavrel

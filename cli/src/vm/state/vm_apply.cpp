// The recreate and create of `vm apply` and `vm recreate`.

#include "cli/src/vm/state/vm_apply.hpp"

#include "cli/src/vm/core/vm_lifecycle.hpp"
#include "cli/src/vm/up/up_pieces.hpp"

namespace tavrel {

namespace {

using nlohmann::json;

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

}  // namespace

VmDone turn_off_and_remove_vm(Output& out, Hypervisor& hypervisor, const std::filesystem::path& root, std::string_view name) {
  return remove_vm_and_dir(out, hypervisor, root, name);
}

std::expected<json, CommandError> apply_vm_plan(Output& out, Hypervisor& hypervisor, const std::filesystem::path& root,
                                                const VmPlan& plan, std::uint64_t margin_mib, const MakeVmStep& make) {
  std::vector<EnvUser> kept;
  if (plan.record) {
    const VmRecord& record = *plan.record;
    const auto status = hypervisor.status(record.name);
    const std::uint64_t freed = status && status->running ? record.memory_mib : 0;
    const std::uint64_t need = plan.memory_mib > freed ? plan.memory_mib - freed : 0;
    MemoryRead read = [&]() -> MemoryRead {
      auto available = hypervisor.available_memory();
      if (!available) return std::unexpected(available.error());
      auto growth = hypervisor.vm_memory_growth();
      if (!growth) return std::unexpected(growth.error());
      return std::make_pair(*available, *growth);
    }();
    TAVREL_TRY(check_memory_for_vm(read, need, margin_mib, record.name));
    kept = TAVREL_TRY(read_kept_site_users(hypervisor, root, record.name)).value_or(std::vector<EnvUser>{});
    out.emit_keyed_step("vm.removing", {{"name", record.name}, {"reasons", plan.changes}},
                        "removing " + record.name + " to make it again (" + joined(plan.changes) + ")");
    TAVREL_TRY_VOID(turn_off_and_remove_vm(out, hypervisor, root, record.name));
  }
  MadeVm made{plan.name, plan.variant, plan.memory_mib / 1024, plan.vcpus, std::move(kept)};
  json vm = TAVREL_TRY(make(made));
  return json{{"applied", true}, {"plan", plan_to_json(plan)}, {"vm", std::move(vm)}};
}

}  // namespace tavrel

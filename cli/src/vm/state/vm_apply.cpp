// The recreate and create of `vm apply` and `vm recreate`.

#include "cli/src/vm/state/vm_apply.hpp"

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/vm/core/vm_lifecycle.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/vm/up/up_shared.hpp"

namespace tavrel {

namespace {

using nlohmann::json;

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// The command that makes the VM again after a remake failed once the old one was gone: the
// bring-up resumes when the new VM got as far as its record, else the described VM is applied,
// else it is brought up as it was.
std::string make_again_hint(const std::filesystem::path& root, const VmPlan& plan) {
  const std::string& name = plan.name;
  if (read_vm_record(root, name)) return shown_command({"tavrel", "vm", "up", "--name", name});
  std::error_code ec;
  if (std::filesystem::exists(desired_state_path(root, name), ec))
    return shown_command({"tavrel", "vm", "apply", name, "--yes"});
  return shown_command({"tavrel", "vm", "up", "--name", name, "--windows", plan.variant, "--memory",
                        std::to_string(plan.memory_mib / 1024), "--cpus", std::to_string(plan.vcpus)});
}

}  // namespace

VmDone turn_off_and_remove_vm(const VmLock& held, Output& out, Hypervisor& hypervisor, const std::filesystem::path& root) {
  return remove_vm_and_dir(held, out, hypervisor, root);
}

std::expected<json, CommandError> apply_vm_plan(Output& out, Hypervisor& hypervisor, const std::filesystem::path& root,
                                                const VmPlan& plan, std::uint64_t margin_mib, const MakeVmStep& make) {
  std::vector<EnvUser> kept;
  // The remake is one act on the VM's files, the making of the new VM inside it.
  const VmLock held = TAVREL_TRY(lock_vm(root, plan.name));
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
    // The users file goes with the folder: a copy outside it keeps the passwords until the new
    // VM took them, whatever ends this run. A VM whose earlier remake failed has only that copy.
    auto in_folder = TAVREL_TRY(read_kept_site_users(hypervisor, root, record.name));
    if (in_folder) {
      TAVREL_TRY_VOID(set_aside_site_users(held, hypervisor, root));
      kept = std::move(*in_folder);
    } else {
      kept = TAVREL_TRY(read_set_aside_site_users(hypervisor, root, record.name)).value_or(std::vector<EnvUser>{});
    }
    out.emit_keyed_step("vm.removing", {{"name", record.name}, {"reasons", plan.changes}},
                        "removing " + record.name + " to make it again (" + joined(plan.changes) + ")");
    TAVREL_TRY_VOID(turn_off_and_remove_vm(held, out, hypervisor, root));
  }
  MadeVm made{plan.name, plan.variant, plan.memory_mib / 1024, plan.vcpus, std::move(kept)};
  auto vm = make(made);
  if (!vm && plan.record) {
    CommandError error = std::move(vm.error());
    error.message = plan.name + " was removed to be made again, but making it failed: " + error.message +
                    "; its site users' passwords are kept for the next try";
    error.next = make_again_hint(root, plan);
    return fail(std::move(error));
  }
  if (!vm) return fail(std::move(vm.error()));
  return json{{"applied", true}, {"plan", plan_to_json(plan)}, {"vm", std::move(*vm)}};
}

}  // namespace tavrel

// Whether a VM is up, the credential its guest calls run as, and the removal of a VM with its folder.

#include "cli/src/vm/core/vm_lifecycle.hpp"

#include <nlohmann/json.hpp>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/vm/core/vm_records.hpp"

namespace tavrel {

// `stop` takes the name as a bare argument, `up` takes it after --name: for "dev" the hint reads
// `tavrel vm stop dev`, then `tavrel vm up --name dev`.
std::string restart_hint(std::string_view name) {
  return "restart it: " + shown_command({"tavrel", "vm", "stop", name}) + ", then " +
         shown_command({"tavrel", "vm", "up", "--name", name}) + " (what was not saved in the VM is lost)";
}

CommandError vm_not_responding(std::string_view name) {
  CommandError error = with_next_hint(
      new_command_error(exit_code::kRefused,
                        std::string(name) + " runs, but its Windows does not answer (Hyper-V lost its heartbeat)"),
      restart_hint(name));
  error.data = nlohmann::json{{"name", std::string(name)}, {"state", "vm_not_responding"}};
  return error;
}

std::expected<bool, CommandError> vm_is_up(Hypervisor& hypervisor, std::string_view name) {
  auto status = hypervisor.status(name);
  // A status that cannot be read counts as not up, so the one error a caller gets from here is the
  // VM that runs without answering.
  if (!status) return false;
  // Only a definite kNo is refused; with any other answer about responding, a running VM counts as
  // up.
  if (status->running && status->responding == Tristate::kNo) return std::unexpected(vm_not_responding(name));
  return status->running;
}

std::expected<GuestCredential, CommandError> kept_admin_credential(Hypervisor& hypervisor,
                                                                   const std::filesystem::path& root,
                                                                   std::string_view name) {
  if (!hypervisor.guest_needs_admin_password()) return GuestCredential::none();
  const std::filesystem::path file = vm_dir(root, name) / hypervisor.admin_password_file();
  std::error_code ec;
  // With `ec` given, a lookup that fails returns false instead of throwing, and so ends in the
  // same error as an absent file.
  if (!std::filesystem::exists(file, ec)) {
    const std::string n(name);
    return std::unexpected(with_next_hint(
        new_command_error(exit_code::kIncomplete, n + " has no stored Administrator password on this PC"),
        shown_command({"tavrel", "vm", "up", "--name", n})));
  }
  return GuestCredential::from_file(file);
}

// The name comes from the held lock, so the VM removed is the one the caller has locked.
std::expected<void, CommandError> remove_vm_and_dir(const VmLock& held, Output& out, Hypervisor& hypervisor,
                                                    const std::filesystem::path& root) {
  const std::string& name = held.name();
  const std::string n(name);
  // This only announces the step: if the status fails or the VM is off, the removal below still
  // runs, just without the message.
  if (auto status = hypervisor.status(name); status && status->running) {
    out.emit_keyed_step("vm.turning_off", {{"name", n}, {"grace_s", 15}},
                        "turning " + n + " off without waiting for its Windows to shut down (at most 15 s)");
  }
  // The hypervisor's VM goes before the folder: if this fails, the folder and its records are
  // still there for another attempt.
  TAVREL_TRY_VOID(hypervisor.remove_vm(name));
  if (auto removed = remove_vm_dir(held, root); !removed) {
    return fail(with_next_hint(
        new_command_error(exit_code::kUnexpected, n + " is gone from " + std::string(hypervisor.kind()) +
                                                      " but its directory stays: " + removed.error().message),
        "remove " + vm_dir(root, name).string() + " by hand"));
  }
  return {};
}

void delete_eph_enrolment(const VmLock& held, const std::filesystem::path& root) {
  std::error_code ec;
  // An absent file is no error for remove, and a failed removal is dropped with `ec`, so the
  // caller learns of neither.
  std::filesystem::remove(eph_enrolment_path(root, held.name()), ec);
}

}  // namespace tavrel

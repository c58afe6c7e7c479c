// The choice of the VM a command means.

#include "cli/src/vm_core/vm_select.hpp"

#include <set>
#include <vector>

namespace tavrel {

namespace {

// Settles which VM name a command works on, from the name it was given or from what is kept under
// the VM root. Without a name the candidates are gathered in a set and exactly one must remain;
// with a name, its record, or for described VMs its desired-state file, must vouch for it. Each
// failure goes back as an error value that also carries the command to run next.
CommandError refusal(int code, std::string message, std::string next) {
  return with_next_hint(new_command_error(code, std::move(message)), std::move(next));
}

CommandError not_made(std::string_view name) {
  return refusal(exit_code::kRefused, "no VM named " + std::string(name) + " was made by tavrel vm", "tavrel vm list");
}

std::expected<std::string, CommandError> only_one(const std::set<std::string>& names) {
  if (names.empty()) return std::unexpected(refusal(exit_code::kRefused, "no VM yet", "tavrel vm up"));
  if (names.size() > 1) return std::unexpected(refusal(exit_code::kUsage, "several VMs: name one", "tavrel vm list"));
  return *names.begin();
}

std::set<std::string> recorded_names(const std::filesystem::path& root) {
  std::set<std::string> names;
  for (const VmRecord& record : list_vm_records(root)) names.insert(record.name);
  return names;
}

}  // namespace

std::expected<std::string, CommandError> pick_vm(const std::filesystem::path& root,
                                                 const std::optional<std::string>& name) {
  if (name) {
    auto record = read_vm_record(root, *name);
    if (!record) return std::unexpected(not_made(*name));
    return record->name;
  }
  return only_one(recorded_names(root));
}

std::expected<std::string, CommandError> pick_described_vm(const std::filesystem::path& root,
                                                           const std::optional<std::string>& name, bool allow_new) {
  if (!name) {
    // Both sources go into one set, so a VM that is recorded and also described counts once and
    // can still be the only one.
    std::set<std::string> names = recorded_names(root);
    for (std::string& described : desired_vm_names(root)) names.insert(std::move(described));
    return only_one(names);
  }
  std::error_code ec;
  // The name rule is tested first, so a name that breaks it never reaches the record lookup or the
  // path built from it. The error-code form of exists does not throw: a path that cannot be
  // examined counts as not described.
  if (is_vm_name(*name) &&
      (read_vm_record(root, *name) || allow_new || std::filesystem::exists(desired_state_path(root, *name), ec)))
    return *name;
  return std::unexpected(refusal(exit_code::kRefused,
                                 "no VM named " + *name + " was made by tavrel vm, nor described by tavrel vm config set",
                                 "tavrel vm list"));
}

std::expected<VmRecord, CommandError> require_vm_record(const std::filesystem::path& root, std::string_view name) {
  auto record = read_vm_record(root, name);
  if (!record) return std::unexpected(not_made(name));
  return std::move(*record);
}

}  // namespace tavrel

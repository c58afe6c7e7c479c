#pragma once
// The VM's way back: `rollback.json` written and removed, the unfinished mark of an update and
// the refusal it gives, the checkpoint of `vm checkpoint` and of an update, and the marker of a
// repair under way.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/vm/core/vm_lock.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/vm/update/checkpoints.hpp"
#include "cli/src/vm/update/update_types.hpp"

namespace tavrel {

/// The rollback record, or an empty one when it is missing or unreadable.
RollbackRecord read_rollback_or_empty(const std::filesystem::path& root, std::string_view name);
/// Clears the unfinished mark when it is set, under the update's hold.
std::expected<void, CommandError> mark_update_finished(const VmLock& held, const std::filesystem::path& root);

/// {state, checkpoint, taken_at, apps: [{app, from, to}]} of an unfinished update, else none.
std::optional<nlohmann::json> describe_interrupted_update(const RollbackRecord& record, const AppVersions& apps);
/// The check every changing VM command makes before a checkpoint: nothing (go ahead), the record
/// to continue behind (only when `continuing`), or the refusal (exit 5).
std::expected<std::optional<RollbackRecord>, CommandError> detect_unfinished_update(
    Hypervisor& hypervisor, const std::filesystem::path& root, std::string_view name, bool continuing,
    const AppVersions& apps);

/// The checkpoint of `vm checkpoint`: taken now as the VM's only way back, with a record that
/// replaces nothing of an update (`local_only` when the VM is not enrolled). The record is read,
/// the checkpoint taken and the older ones deleted, and the record written under the one hold of
/// the VM's lock the caller has (`held`): a run beside it would otherwise record a checkpoint
/// this one deletes as older.
std::expected<TakenCheckpoint, CommandError> take_rollback_checkpoint(const VmLock& held, Output& out,
                                                                      Hypervisor& hypervisor,
                                                                      const std::filesystem::path& root,
                                                                      std::int64_t now);
/// The checkpoint an update takes (or reuses, when `continued` has one) and the record with the
/// replaced versions and the unfinished mark, under the update's hold of `vm`; progress step 1 of 4.
std::expected<VmCheckpoint, CommandError> take_update_checkpoint(const VmLock& held, Output& out,
                                                                 const VmUpdateTarget& vm,
                                                                 const std::vector<PlanEntry>& plan,
                                                                 const std::optional<RollbackRecord>& continued,
                                                                 std::int64_t now);

/// The result of `vm checkpoint [<name>] [--yes]` (exit 5 without `--yes`), under the VM's lock
/// from the read of the record it replaces.
struct CommandResult {
  nlohmann::json data;
  std::string text;
};
std::expected<CommandResult, CommandError> take_vm_checkpoint(Output& out, Hypervisor& hypervisor,
                                                              const std::filesystem::path& root,
                                                              const std::string& name, bool yes, std::int64_t now);

/// The marker `repair-pending` in the VM's folder: a repair's consent may still be in force.
std::expected<void, CommandError> record_pending_repair(const VmLock& held, const std::filesystem::path& root);
bool pending_repair_exists(const std::filesystem::path& root, std::string_view name);
std::expected<void, CommandError> clear_pending_repair(const VmLock& held, const std::filesystem::path& root);

}  // namespace tavrel

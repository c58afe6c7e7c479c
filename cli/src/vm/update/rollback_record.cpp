// The rollback record, the unfinished mark and the checkpoints that write them.

#include "cli/src/vm/update/rollback_record.hpp"

#include <system_error>

#include "cli/src/base/context/confirmation.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/vm/core/vm_lock.hpp"

namespace tavrel {

namespace {

// Shown by `detect_unfinished_update` when it refuses a new checkpoint, at which point neither the
// VM nor its record has been touched.
constexpr const char* kInterruptedHint =
    "An update of your site did not finish (it was interrupted, or an application did not update). Continue "
    "finishes it; Roll back returns the whole site to how it was before it. Nothing was changed.";
constexpr const char* kCheckpointHint =
    "A checkpoint keeps the whole VM as it is now, so that Roll back brings it back; the earlier one is deleted.";

// Both parts are needed: the mark without a checkpoint offers nothing to continue from or return
// to, so it is treated as no unfinished update.
bool has_unfinished_update(const RollbackRecord& record) { return record.checkpoint && record.unfinished; }

}  // namespace

// A record that is missing becomes a default one without a checkpoint, so callers test
// `checkpoint` and need no second case.
RollbackRecord read_rollback_or_empty(const std::filesystem::path& root, std::string_view name) {
  return read_rollback_record(root, name).value_or(RollbackRecord{});
}

// Clears only the mark. The checkpoint and the saved versions stay in the record, so a finished
// update can still be rolled back. With no record or no mark nothing is written, which makes a
// second call harmless.
std::expected<void, CommandError> mark_update_finished(const VmLock& held, const std::filesystem::path& root) {
  auto record = read_rollback_record(root, held.name());
  if (!record || !record->unfinished) return {};
  record->unfinished = false;
  return write_rollback_record(held, root, record);
}

// The direction is that of a rollback: `from` is what runs now, `to` the version saved before the
// update. An application that `apps` does not list falls back to the version the update was
// heading for.
std::optional<nlohmann::json> describe_interrupted_update(const RollbackRecord& record, const AppVersions& apps) {
  if (!has_unfinished_update(record)) return std::nullopt;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [app, saved] : record.apps) {
    auto running = apps.find(app);
    list.push_back({{"app", app}, {"from", running != apps.end() ? running->second : saved.to}, {"to", saved.version}});
  }
  return nlohmann::json{{"state", "update_interrupted"},
                        {"checkpoint", record.checkpoint->name},
                        {"taken_at", record.checkpoint->taken_at},
                        {"apps", std::move(list)}};
}

// Serves two callers with opposite needs. With `continuing`, the unfinished record is the success
// value and its absence is a refusal. Without it, an empty optional means that a new checkpoint
// may be taken, and an unfinished update whose checkpoint may still exist is the refusal.
std::expected<std::optional<RollbackRecord>, CommandError> detect_unfinished_update(
    Hypervisor& hypervisor, const std::filesystem::path& root, std::string_view name, bool continuing,
    const AppVersions& apps) {
  const std::string vm(name);
  const RollbackRecord record = read_rollback_or_empty(root, name);
  const bool unfinished = has_unfinished_update(record);
  // The hypervisor is asked only when there is an unfinished update; otherwise the value is a
  // placeholder that the branches below do not reach.
  const auto presence =
      unfinished ? checkpoint_exists(hypervisor, root, name, record.checkpoint->name) : CheckpointPresence::kAbsent;
  if (continuing) {
    if (!unfinished)
      return fail(with_next_hint(new_command_error(exit_code::kRefused, vm + " has no unfinished update to continue"),
                                 shown_command({"tavrel", "vm", "update", vm, "--all", "--yes"})));
    switch (presence) {
      case CheckpointPresence::kPresent:
        return std::optional<RollbackRecord>(record);
      case CheckpointPresence::kAbsent:
        return fail(with_next_hint(
            new_command_error(exit_code::kRefused, "the checkpoint of " + vm +
                                                       "'s unfinished update is gone: there is nothing to continue"),
            shown_command({"tavrel", "vm", "update", vm, "--all", "--yes"}) + " (a new checkpoint)"));
      case CheckpointPresence::kUnlisted:
        return fail(with_next_hint(
            new_command_error(exit_code::kRefused, "the checkpoints of " + vm +
                                                       " cannot be read, so its unfinished update cannot continue"),
            "tavrel vm list, then " + shown_command({"tavrel", "vm", "update", vm, "--continue", "--yes"}) + " again"));
    }
  }
  // When the checkpoint is known to be gone there is no way back left to protect. A list that
  // cannot be read does not pass here: the checkpoint may still exist, so it is refused like one
  // that is present.
  if (!unfinished || presence == CheckpointPresence::kAbsent) return std::optional<RollbackRecord>();
  auto interrupted = describe_interrupted_update(record, apps);
  nlohmann::json data = {{"name", vm},
                         {"state", "update_interrupted"},
                         {"interrupted", interrupted ? *interrupted : nlohmann::json(nullptr)},
                         {"actions", {"continue", "rollback"}}};
  CommandError refusal = with_error_data(
      with_next_hint(new_command_error(exit_code::kRefused,
                                       vm + " has an update that did not finish: a new checkpoint would replace its "
                                            "own, the only way back; nothing changed"),
                     shown_command({"tavrel", "vm", "update", vm, "--continue", "--yes"}) + ", or " +
                         shown_command({"tavrel", "vm", "rollback", vm, "--yes"})),
      std::move(data));
  return fail(attach_hint(std::move(refusal), kInterruptedHint));
}

// Takes the checkpoint of `vm checkpoint` and replaces the record with a new one that names no
// applications. The VM comes from the lock, so it cannot differ from the one held.
std::expected<TakenCheckpoint, CommandError> take_rollback_checkpoint(const VmLock& held, Output& out,
                                                                      Hypervisor& hypervisor,
                                                                      const std::filesystem::path& root,
                                                                      std::int64_t now) {
  const std::string_view name = held.name();
  const auto vm_record = read_vm_record(root, name);
  const std::uint64_t memory = vm_record ? vm_record->memory_mib : 0;
  const AppVersions apps = vm_record ? vm_record->apps : AppVersions{};
  // Must come before `checkpoint_before_update`, which gives up the older checkpoint: for an
  // unfinished update that one is the only way back. The returned value is not needed, only the
  // refusal.
  TAVREL_TRY(detect_unfinished_update(hypervisor, root, name, false, apps));
  // Local only when the enrolment record is known to be absent; an unreadable answer counts as enrolled.
  std::error_code ec;
  const bool enrolled = std::filesystem::exists(eph_enrolment_path(root, name), ec);
  const bool local_only = !enrolled && !ec;
  // The record is written after this succeeds, so a checkpoint that could not be taken leaves the
  // old record standing.
  TakenCheckpoint taken = TAVREL_TRY(checkpoint_before_update(hypervisor, root, name, memory, now));
  for (const auto& kept : taken.kept) out.emit_warning("older checkpoint " + kept + " kept on " + std::string(name));
  RollbackRecord record;
  record.checkpoint = taken.checkpoint();
  record.local_only = local_only;
  TAVREL_TRY_VOID(write_rollback_record(held, root, record));
  return taken;
}

// Makes sure an update has a way back and writes the record that says so before the update goes
// on. A continued update reuses its first checkpoint, because a new one would capture the
// half-updated VM.
std::expected<VmCheckpoint, CommandError> take_update_checkpoint(const VmLock& held, Output& out,
                                                                 const VmUpdateTarget& vm,
                                                                 const std::vector<PlanEntry>& plan,
                                                                 const std::optional<RollbackRecord>& continued,
                                                                 std::int64_t now) {
  // The record is written under the lock's name and the checkpoint is taken under the target's, so
  // the two must be the same VM.
  if (held.name() != vm.name)
    return fail(exit_code::kUnexpected, "cannot take a checkpoint of " + vm.name + " while holding " + held.name());
  nlohmann::json apps = nlohmann::json::array();
  for (const auto& entry : plan) apps.push_back(entry.app);
  RollbackRecord record;
  if (continued && continued->checkpoint) {
    // Copies the whole record, including the applications saved by the earlier attempt, which the
    // loop below then extends.
    record = *continued;
    out.emit_progress(vm.name, "vm.update_checkpoint", 1, 4, std::nullopt,
                      {{"apps", apps}, {"checkpoint", continued->checkpoint->name}, {"resumed", true}},
                      "reusing the checkpoint of " + format_utc_time(continued->checkpoint->taken_at) +
                          " taken before the unfinished update (the way back)");
  } else {
    out.emit_progress(vm.name, "vm.update_checkpoint", 1, 4, std::nullopt, {{"apps", apps}},
                      "taking a checkpoint of the VM (the way back)");
    const auto vm_record = read_vm_record(vm.root, vm.name);
    TakenCheckpoint taken = TAVREL_TRY(
        checkpoint_before_update(vm.hypervisor, vm.root, vm.name, vm_record ? vm_record->memory_mib : 0, now));
    for (const auto& kept : taken.kept)
      out.emit_warning("the older checkpoint " + kept + " of " + vm.name +
                       " could not be deleted: it stays until the next update");
    record.checkpoint = taken.checkpoint();
  }
  for (const auto& entry : plan) {
    // An application already in the record keeps its saved version, so a rollback returns to the
    // state in the checkpoint and not to a step in between. If the first attempt went from 1.0 to
    // 2.0 and the continued plan goes from 2.0 to 2.1, the entry keeps 1.0 and only `to` becomes
    // 2.1.
    auto [it, added] = record.apps.try_emplace(entry.app, SavedApp{entry.from, entry.to, now, false});
    it->second.to = entry.to;
    // A plan entry with the same version on both sides installs nothing newer, which is how a
    // repair is told from an update.
    it->second.repair = entry.from == entry.to;
  }
  // Set before the update touches any application, so an interruption at any later point is found
  // by `detect_unfinished_update`. `mark_update_finished` takes it away.
  record.unfinished = true;
  TAVREL_TRY_VOID(write_rollback_record(held, vm.root, record));
  return *record.checkpoint;
}

std::expected<CommandResult, CommandError> take_vm_checkpoint(Output& out, Hypervisor& hypervisor,
                                                              const std::filesystem::path& root,
                                                              const std::string& name, bool yes, std::int64_t now) {
  // Held until the function returns, so the record read next is still the current one when the new
  // checkpoint replaces it.
  const VmLock held = TAVREL_TRY(lock_vm(root, name));
  // Read before the checkpoint is taken, because that overwrites the record and the answer has to
  // name the one that was replaced.
  const RollbackRecord current = read_rollback_or_empty(root, name);
  // Without `yes` the refusal shows which checkpoint would be lost, or null when there is none,
  // and nothing is changed.
  if (!yes)
    return fail(with_error_data(
        with_confirmation_hint(new_command_error(exit_code::kRefused, name + ": no checkpoint taken without --yes")),
        {{"name", name},
         {"replaces", current.checkpoint ? checkpoint_to_json(*current.checkpoint) : nlohmann::json(nullptr)},
         {"hint", kCheckpointHint}}));
  TakenCheckpoint taken = TAVREL_TRY(take_rollback_checkpoint(held, out, hypervisor, root, now));
  CommandResult result;
  result.data = {{"name", name},
                 {"checkpoint", checkpoint_to_json(taken.checkpoint())},
                 {"replaced", current.checkpoint ? nlohmann::json(current.checkpoint->name) : nlohmann::json(nullptr)}};
  result.text = name + ": checkpoint " + taken.name + " taken; " + shown_command({"tavrel", "vm", "rollback", name, "--yes"}) +
                " brings the VM back to it\n";
  return result;
}

namespace {
// The one place that names the marker file, so writing, testing and removing it always concern the
// same path.
std::filesystem::path repair_marker(const std::filesystem::path& root, std::string_view name) {
  return vm_dir(root, name) / "repair-pending";
}
}  // namespace

// Only the file's existence counts: `pending_repair_exists` does not read the content.
std::expected<void, CommandError> record_pending_repair(const VmLock& held, const std::filesystem::path& root) {
  auto written = write_state_file(repair_marker(root, held.name()), "pending\n");
  if (!written) return fail(exit_code::kUnexpected, "cannot record pending repair: " + written.error().message);
  return {};
}

bool pending_repair_exists(const std::filesystem::path& root, std::string_view name) {
  std::error_code ec;
  return std::filesystem::exists(repair_marker(root, name), ec);
}

// Removing a marker that is not there is no error for `std::filesystem::remove`, so this can be
// called without testing first. Only a real failure of the file system is reported.
std::expected<void, CommandError> clear_pending_repair(const VmLock& held, const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::remove(repair_marker(root, held.name()), ec);
  if (ec) return fail(exit_code::kUnexpected, "cannot clear pending repair: " + ec.message());
  return {};
}

}  // namespace tavrel

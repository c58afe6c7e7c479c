// Naming, room and taking of the checkpoints of ours.

#include "cli/src/vm/update/checkpoints.hpp"

#include <algorithm>
#include <utility>

#include "cli/src/base/text/time.hpp"

namespace tavrel {

namespace {

// Names, recognises and takes the restore points made before a VM changes. A name carries its
// time, and only a name that parses and writes back identically is eligible for deletion as an
// older one. Taking one follows a fixed order: room check, listing, choice of older names, then a
// single hypervisor call that gets both the new name and those to remove. Refusals and failed
// takes carry a hint in their error data.
constexpr std::string_view kPrefix = "tavrel-before-update-";
constexpr std::uint64_t kGiB = 1073741824ull;
constexpr std::uint64_t kMiB = 1048576ull;
constexpr const char* kSpaceHint =
    "There is not enough free disk space on this PC to keep a restore point of your site before updating it. Free "
    "some space (at least the amount the details say) and try again; nothing was changed.";
constexpr const char* kTakeHint =
    "A restore point of your site could not be made, so it was not updated; nothing was changed. The details say "
    "what the virtualisation software answered.";

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string update_checkpoint_name(std::int64_t now) {
  std::string compact;
  // Dropping dashes and colons turns 2026-12-01T12:00:00Z into 20261201T120000Z, the 16 characters
  // the parser expects.
  for (char c : format_signed_unix_time(now))
    if (c != '-' && c != ':') compact.push_back(c);
  return std::string(kPrefix) + compact;
}

std::optional<std::int64_t> parse_update_checkpoint_time(std::string_view name) {
  // 37 is the 21 characters of the prefix plus 16 for the stamp; the fixed length keeps the slices
  // and indexes below in range.
  if (name.size() != 37 || !name.starts_with(kPrefix)) return std::nullopt;
  const std::string_view t = name.substr(kPrefix.size());
  if (!all_digits(t.substr(0, 8)) || t[8] != 'T' || !all_digits(t.substr(9, 6)) || t[15] != 'Z') return std::nullopt;
  const std::string text = std::string(t.substr(0, 4)) + "-" + std::string(t.substr(4, 2)) + "-" +
                           std::string(t.substr(6, 2)) + "T" + std::string(t.substr(9, 2)) + ":" +
                           std::string(t.substr(11, 2)) + ":" + std::string(t.substr(13, 2)) + "Z";
  auto seconds = parse_rfc3339_signed(text);
  // The reader is tolerant; only a time that writes back to the same digits is a real one.
  if (!seconds || update_checkpoint_name(*seconds) != name) return std::nullopt;
  return seconds;
}

std::vector<std::string> older_update_checkpoints(const std::vector<std::string>& names) {
  std::vector<std::pair<std::int64_t, std::string>> ours;
  for (const auto& name : names)
    if (auto at = parse_update_checkpoint_time(name)) ours.emplace_back(*at, name);
  // Sorting must come first, because unique drops only neighbouring duplicates; the pairs order by
  // time, then name.
  std::sort(ours.begin(), ours.end());
  ours.erase(std::unique(ours.begin(), ours.end()), ours.end());
  std::vector<std::string> out;
  for (auto& [at, name] : ours) out.push_back(std::move(name));
  return out;
}

std::expected<void, CommandError> check_checkpoint_space(Hypervisor& hypervisor, const std::filesystem::path& root,
                                                         std::string_view name, std::uint64_t memory_mib) {
  const std::filesystem::path folder = vm_dir(root, name);
  const std::string vm(name);
  const nlohmann::json data = {{"hint", kSpaceHint}};
  auto free = hypervisor.free_disk_bytes(folder);
  if (!free)
    return fail(with_error_data(
        new_command_error(exit_code::kRefused, vm + " is not updated: the free space where the VM is (" +
                                                   folder.string() + ") cannot be read; nothing changed"),
        data));
  // For 8192 MiB of memory this is 8 + 5 = 13 GiB, and exactly that much free passes.
  const std::uint64_t need = memory_mib * kMiB + 5 * kGiB;
  if (*free >= need) return {};
  // Rounds the shown amount up: 4000 MiB needs 9120 MiB in all, which divides down to 8 GiB, so 9
  // is shown. The 5 GiB are whole, so only the memory can leave a remainder.
  const std::uint64_t need_gib = need / kGiB + (memory_mib % 1024 != 0 ? 1 : 0);
  return fail(with_error_data(
      with_next_hint(new_command_error(exit_code::kRefused,
                                       vm + " is not updated: a checkpoint needs " + std::to_string(need_gib) +
                                           " GiB free where the VM is (" + folder.string() + "), " +
                                           std::to_string(*free / kGiB) + " GiB are; nothing changed"),
                     "free disk space on the volume of " + folder.string() + ", then again"),
      data));
}

std::expected<TakenCheckpoint, CommandError> checkpoint_before_update(Hypervisor& hypervisor,
                                                                      const std::filesystem::path& root,
                                                                      std::string_view name,
                                                                      std::uint64_t memory_mib, std::int64_t now) {
  // Comes before the checkpoint calls, so a lack of room ends the update with the existing
  // checkpoints untouched.
  TAVREL_TRY_VOID(check_checkpoint_space(hypervisor, root, name, memory_mib));
  const auto overlay = overlay_path(root, name, hypervisor.disk_is_qcow2());
  // An unreadable list counts as empty: the take still goes ahead, but with no older names to
  // delete.
  const auto listed = hypervisor.list_checkpoints(name, overlay).value_or(std::vector<std::string>{});
  const std::string fresh = update_checkpoint_name(now);
  std::vector<std::string> older = older_update_checkpoints(listed);
  // A second run within the same second produces a name that may already be listed; it must not be
  // handed over for deletion as an older one.
  std::erase(older, fresh);
  auto taken = hypervisor.take_checkpoint(name, overlay, fresh, older);
  if (!taken) {
    CommandError error = std::move(taken.error());
    // Only the message is reworded; the exit code stays the hypervisor's own.
    error.message = std::string(name) + " is not updated: its checkpoint failed, nothing changed: " + error.message;
    return fail(attach_hint(std::move(error), kTakeHint));
  }
  return TakenCheckpoint{fresh, taken->kind, now, taken->kept};
}

nlohmann::json checkpoint_to_json(const VmCheckpoint& checkpoint) {
  return {{"name", checkpoint.name}, {"taken_at", checkpoint.taken_at}, {"kind", checkpoint.kind}};
}

std::string format_utc_time(std::int64_t seconds) { return format_signed_unix_time(seconds); }

// A failed listing gets its own answer, so that a caller does not mistake an unreadable list for a
// checkpoint that is gone.
CheckpointPresence checkpoint_exists(Hypervisor& hypervisor, const std::filesystem::path& root,
                                       std::string_view name, std::string_view checkpoint) {
  auto listed = hypervisor.list_checkpoints(name, overlay_path(root, name, hypervisor.disk_is_qcow2()));
  if (!listed) return CheckpointPresence::kUnlisted;
  return std::find(listed->begin(), listed->end(), checkpoint) != listed->end() ? CheckpointPresence::kPresent
                                                                               : CheckpointPresence::kAbsent;
}

// Other keys of an existing data object stay, while an earlier hint is overwritten.
CommandError attach_hint(CommandError error, std::string_view hint) {
  if (!error.data || !error.data->is_object()) error.data = nlohmann::json::object();
  (*error.data)["hint"] = std::string(hint);
  return error;
}

}  // namespace tavrel

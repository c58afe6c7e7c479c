// Removing pulled disks without ever losing one that a VM is made from.

#include "cli/src/vm/images/image_prune.hpp"

#include <algorithm>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/vm/images/image_manifest.hpp"
#include "cli/src/vm/images/image_store.hpp"
#include "cli/src/vm/images/new_file.hpp"
#include "cli/src/vm/core/vm_lock.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel {

namespace {

// A size that cannot be read counts as 0, so a failing size query lowers the freed total but does
// not stop a removal.
std::uint64_t length_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

std::string shown_path(const std::filesystem::path& path) { return utf8_lossy(path.string()); }

// A qcow2 disk gets an rm line and a vhdx disk a PowerShell one, each naming the disk and its
// marker so that neither is left behind. Both commands force the removal, and -LiteralPath keeps
// brackets in a path from being read as wildcards.
std::string removal_command(const std::filesystem::path& disk, bool qcow2) {
  const std::string marker = shown_path(disk) + ".sha256";
  if (qcow2) return "rm -f " + shell_quote(shown_path(disk)) + " " + shell_quote(marker);
  return "Remove-Item -Force -LiteralPath " + powershell::quote_powershell(shown_path(disk)) + ", " + powershell::quote_powershell(marker);
}

// The regular files (or every entry) of a folder, sorted by path; none when it cannot be listed.
std::vector<std::filesystem::path> sorted_entries(const std::filesystem::path& dir, bool regular_only) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  // The error_code form of increment keeps a folder that fails midway from throwing. The loop then
  // ends, and the entries seen so far are still sorted and returned.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (regular_only) {
      std::error_code kind;
      if (!it->is_regular_file(kind)) continue;
    }
    out.push_back(it->path());
  }
  // Directory order is unspecified. Sorting gives prunable_variant a stable first answer, and
  // prune_image relies on it to reach the disks before the manifests.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

namespace {

std::expected<void, std::error_code> remove_kept_disk(const std::filesystem::path& path) {
  std::error_code ec;
  // Never through a link: a link (or a file with other names) is removed as itself, its target
  // and its mode left alone.
  auto status = link_status(path, ec);
  if (ec) return std::unexpected(ec);
  // A missing path becomes an error rather than a success, so that prune_image can tell a file
  // that was already gone from one it removed and counted.
  if (!std::filesystem::exists(status)) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  if (is_single_regular_file(path)) {
    // Windows refuses to delete a file with the read-only attribute, so write permission is added
    // first. Permissions belong to the file and not to one of its names, which is why a file with
    // several names skips this step.
    std::filesystem::permissions(path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add, ec);
    if (ec) return std::unexpected(ec);
  }
  // remove returns false with no error set when the path vanished after the check above. That case
  // gets the same no_such_file_or_directory as a path missing from the start.
  if (!std::filesystem::remove(path, ec)) {
    return std::unexpected(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // Only a disk has a marker: what else is removed takes no file beside it along.
  const std::string name = path.filename().string();
  if (name.ends_with(".qcow2") || name.ends_with(".vhdx")) {
    std::error_code ignored;
    // The marker goes after its disk, so a disk that could not be removed keeps its marker. A
    // failure here is dropped because the disk itself is already gone.
    std::filesystem::remove(disk_marker_path(path), ignored);
  }
  return {};
}

// The test is on the end of the name and is case-sensitive: disk-0123456789ab.qcow2 passes, while
// the same name with .part or .sha256 after it does not and so is not held back for a VM.
bool has_disk_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return name.ends_with(".qcow2") || name.ends_with(".vhdx");
}

}  // namespace

std::optional<RemovalRefused> image_file_kept_for_a_vm(const std::filesystem::path& root, const std::filesystem::path& path) {
  using Why = RemovalRefused::Why;
  // A VM is made from a disk, never from a marker or a manifest.
  if (!has_disk_name(path)) return std::nullopt;
  for (const VmRecord& vm : list_vm_records(root)) {
    // Disk names hold their content's digest: one of that name in the store is the VM's base.
    if (std::filesystem::path(vm.base).filename() == path.filename())
      return RemovalRefused{Why::kVmBase, "the VM " + vm.name + " is made from it", {}};
  }
  // This comes after the records so that a definite answer wins over a doubt:
  // prune_superseded_disks offers a removal command for the doubt but not for a known base. A
  // single folder without a readable record is enough to keep every disk that gets this far.
  const std::vector<std::filesystem::path> unreadable = vm_folders_without_record(root);
  if (!unreadable.empty())
    return RemovalRefused{Why::kUnknownRecord,
                          shown_path(unreadable.front()) +
                              " has no readable vm.json, so whether it is made from this disk is unknown",
                          {}};
  return std::nullopt;
}

// Nothing is locked here, so the answer is a suggestion that can be outdated by the time it is
// used; prune_image decides again under the lock. A VM folder without a readable record makes each
// variant count as in use, and the result is then none.
std::optional<std::string> prunable_variant(const std::filesystem::path& root, std::string_view except) {
  for (const auto& dir : sorted_entries(root, false)) {
    const std::string name = dir.filename().string();
    if (name == except || !is_image_variant(name) || !holds_pulled_image(root, name)) continue;
    if (!image_in_use_reason(root, name)) return name;
  }
  return std::nullopt;
}

// The VM check runs first, so a kept disk is not touched, not even its permissions. A refusal for
// a VM leaves `error` empty, while one by the file system carries the code that prune_image
// compares. No lock is taken here: prune_image and pull_image_disk call it while they hold the
// image's lock.
std::expected<void, RemovalRefused> remove_image_file(const std::filesystem::path& root, const std::filesystem::path& path) {
  if (auto kept = image_file_kept_for_a_vm(root, path)) return std::unexpected(std::move(*kept));
  if (auto removed = remove_kept_disk(path); !removed)
    return std::unexpected(RemovalRefused{RemovalRefused::Why::kFileSystem,
                                          "cannot remove it (" + removed.error().message() + ")", removed.error()});
  return {};
}

bool is_image_file_name(std::string_view name) {
  if (name == "manifest.json" || name == "manifest.digest" || name == "pending.json") return true;
  // disk-<12 hex>.<qcow2|vhdx>, its marker and its partial files.
  constexpr std::size_t kId = 12;
  // The prefix is 5 characters and the id 12, so a name under 17 characters is turned away before
  // substr reads the id.
  if (!name.starts_with("disk-") || name.size() < 5 + kId) return false;
  for (char c : name.substr(5, kId)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  std::string_view rest = name.substr(5 + kId);
  for (std::string_view format : {".qcow2", ".vhdx"}) {
    if (!rest.starts_with(format)) continue;
    const std::string_view suffix = rest.substr(format.size());
    // The first matching format settles the answer. For disk-0123456789ab.qcow2.sha256 the rest is
    // .qcow2.sha256 and the suffix .sha256, which is accepted; a suffix such as .old is not.
    return suffix.empty() || suffix == ".part" || suffix == ".zst.part" || suffix == ".sha256";
  }
  return false;
}

bool holds_pulled_image(const std::filesystem::path& root, std::string_view variant) {
  if (!is_image_variant(variant)) return false;
  for (const auto& file : {image_manifest_path(root, variant), pending_download_path(root, variant)}) {
    if (!is_single_regular_file(file)) continue;
    // Its manifest names the variant: a file of that name alone makes no image.
    if (file.filename() == "manifest.json" && read_pulled_manifest(root, variant)) return true;
    // The pending record is tried with both values of the flag, and one success is enough. A pull
    // that was cut before its manifest was written thus still counts as an image and can be
    // pruned.
    if (file.filename() == "pending.json" &&
        (read_pending_download(root, variant, true) || read_pending_download(root, variant, false)))
      return true;
  }
  return false;
}

PruneOutcome prune_superseded_disks(const std::filesystem::path& root, std::string_view variant, bool qcow2,
                                    const std::filesystem::path& keep) {
  PruneOutcome outcome;
  const std::string extension = "." + std::string(disk_format_name(qcow2));
  std::vector<std::filesystem::path> candidates;
  for (const auto& entry : sorted_entries(image_dir(root, variant), false)) {
    const std::string name = entry.filename().string();
    // Partial files and markers do not end with the bare extension, so they are no candidates of
    // their own. The rule is wider than is_image_file_name: disk-old.qcow2 is a candidate too,
    // though it has no 12-digit id.
    if (!is_valid_utf8(name) || name.size() <= 4 || !name.starts_with("disk-") || !name.ends_with(extension)) continue;
    // This compares paths, not files, so `keep` must be spelled as the listing spells it:
    // image_dir(root, variant) followed by the file name.
    if (entry == keep) continue;
    candidates.push_back(entry);
  }
  for (const auto& disk : candidates) {
    // The size has to be read before the removal, since there is nothing left to measure
    // afterwards.
    std::uint64_t bytes = length_or_zero(disk);
    if (auto removed = remove_image_file(root, disk); !removed) {
      // A VM's own base gets no command to remove it; a disk kept on a doubt or a refusal does.
      const bool base = removed.error().why == RemovalRefused::Why::kVmBase;
      outcome.kept.push_back({disk, removed.error().reason, base ? std::nullopt : std::optional(removal_command(disk, qcow2))});
      continue;
    }
    std::filesystem::path part = disk;
    part += ".part";
    // Leftovers go only once their disk is gone; a kept disk has already left through the continue
    // above. If both paths name the same file, the second round finds it missing and does not
    // count it twice. A leftover that cannot be removed is passed over and adds nothing to the
    // total.
    for (const auto& leftover : {part, partial_disk_path(disk, qcow2)}) {
      std::error_code ec;
      if (!std::filesystem::exists(leftover, ec)) continue;
      std::uint64_t size = length_or_zero(leftover);
      if (std::filesystem::remove(leftover, ec)) bytes += size;
    }
    outcome.freed.push_back({disk, bytes});
  }
  return outcome;
}

// This is coarser than image_file_kept_for_a_vm: one VM of the variant keeps the whole image,
// whichever disk it was made from. A VM folder without a readable record keeps the image of every
// variant.
std::optional<std::string> image_in_use_reason(const std::filesystem::path& root, std::string_view variant) {
  for (const VmRecord& vm : list_vm_records(root)) {
    if (vm.variant == variant) return "the VM " + vm.name + " is made from it";
  }
  auto unreadable = vm_folders_without_record(root);
  if (!unreadable.empty()) {
    return shown_path(unreadable.front()) + " has no readable vm.json, so whether it is made from this image is unknown";
  }
  return std::nullopt;
}

std::expected<nlohmann::json, CommandError> prune_image(const std::filesystem::path& root, std::string_view variant,
                                                         std::chrono::milliseconds lock_wait) {
  if (!is_image_variant(variant)) return fail(exit_code::kUsage, std::string(variant) + " is no image variant");
  const std::filesystem::path dir = image_dir(root, variant);
  nlohmann::json data = {{"variant", std::string(variant)}};
  nlohmann::json removed = nlohmann::json::array();
  std::uint64_t freed = 0;
  // A pull writes the folder's files while it holds this lock, and a VM being made keeps it
  // until its record names the disk: nothing of theirs goes from under them.
  const LockFile lock = TAVREL_TRY(lock_image(root, variant, lock_wait));
  // The lock must be held before this is asked, or a VM could be recorded between the answer and
  // the removal. With no reason the image's files go; with one, only the superseded disks are
  // tried.
  auto reason = image_in_use_reason(root, variant);
  if (!reason) {
    // A folder without an image's manifest (or a pending one) is not a pulled image, whatever its name.
    if (!holds_pulled_image(root, variant)) {
      data["freed_bytes"] = freed;
      data["removed"] = removed;
      return data;
    }
    // The listing is complete before the first removal, and its order matters: disk- sorts before
    // manifest.digest, manifest.json and pending.json. If a disk cannot be removed, the manifest
    // is still there, so the next prune still recognises the folder as an image.
    for (const auto& file : sorted_entries(dir, false)) {
      // Only the image's own files go; anything else put into the folder stays, and so does the folder.
      if (!is_image_file_name(file.filename().string())) continue;
      std::error_code kind;
      const auto status = link_status(file, kind);
      // A disk's marker usually ends here: it sorts right behind its disk and went with it, so it
      // is missing by now and does not appear in the removed list. Folders with an image file's
      // name are skipped as well.
      if (kind || !(std::filesystem::is_regular_file(status) || is_link(status))) continue;
      // Removing a link leaves its target in place, so it frees nothing worth counting.
      std::uint64_t size = is_link(status) ? 0 : length_or_zero(file);
      auto gone = remove_image_file(root, file);
      if (!gone) {
        if (gone.error().error == std::errc::no_such_file_or_directory) continue;
        // The records are read again for each disk, so one that appeared or became unreadable
        // since the first check still stops the prune. Files removed before that point stay
        // removed.
        if (gone.error().in_use())
          return fail(exit_code::kRefused, "cannot remove " + shown_path(file) + ": " + gone.error().reason);
        return fail(with_next_hint(new_command_error(exit_code::kUnexpected, "cannot remove " + shown_path(file) + ": " +
                                                                                 gone.error().error.message()),
                                   "remove " + shown_path(dir) + " by hand"));
      }
      removed.push_back(shown_path(file));
      freed += size;
    }
    std::error_code ignored;
    std::filesystem::remove(dir, ignored);  // only when empty
    data["freed_bytes"] = freed;
    data["removed"] = removed;
    return data;
  }
  PruneOutcome outcome;
  // Without a readable manifest there is no telling which disks are current, so none are removed
  // and the outcome stays empty. Each format is pruned against its own disk from the manifest.
  if (auto manifest = read_pulled_manifest(root, variant)) {
    outcome = prune_superseded_disks(root, variant, false, image_disk_path(root, variant, false, manifest->disks.vhdx.sha256));
    PruneOutcome qcow2 =
        prune_superseded_disks(root, variant, true, image_disk_path(root, variant, true, manifest->disks.qcow2.sha256));
    outcome.freed.insert(outcome.freed.end(), qcow2.freed.begin(), qcow2.freed.end());
    outcome.kept.insert(outcome.kept.end(), qcow2.kept.begin(), qcow2.kept.end());
  }
  for (const FreedDisk& disk : outcome.freed) {
    removed.push_back(shown_path(disk.path));
    freed += disk.bytes;
  }
  data["freed_bytes"] = freed;
  data["removed"] = removed;
  // The presence of `used` is what tells prune_image_text that the image was kept, so the branch
  // for a free image must not set it.
  data["used"] = *reason;
  data["superseded"] = prune_outcome_to_json(outcome);
  data["report"] = describe_prune_outcome(outcome);
  return data;
}

std::string prune_image_text(const nlohmann::json& data) {
  // Any value reads: a member that is absent or of another kind counts as empty, none or 0.
  const auto member = [&](const char* key) -> const nlohmann::json* {
    if (!data.is_object()) return nullptr;
    auto it = data.find(key);
    return it == data.end() ? nullptr : &*it;
  };
  const auto text = [&](const char* key) {
    const nlohmann::json* value = member(key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
  };
  const std::string variant = text("variant");
  if (const nlohmann::json* used = member("used"); used && used->is_string())
    return "kept the pulled image " + variant + ": " + used->get<std::string>() + "\n" + text("report");
  const nlohmann::json* removed = member("removed");
  if (!removed || !removed->is_array() || removed->empty()) return "nothing pulled of " + variant + "\n";
  const nlohmann::json* freed = member("freed_bytes");
  // A negative number would wrap when read as unsigned, -1 becoming 18446744073709551615 bytes, so
  // signed values are taken only from 0 up.
  const bool counts = freed && (freed->is_number_unsigned() || (freed->is_number_integer() && freed->get<std::int64_t>() >= 0));
  const std::uint64_t bytes = counts ? freed->get<std::uint64_t>() : 0;
  return "removed the pulled image " + variant + " (" + gigabytes_text(bytes) + " GB freed); tavrel vm pull brings it back\n";
}

// An empty outcome gives an empty string, which lets the callers append the result without a
// check. A kept disk without a command, a known VM base, gets its reason alone.
std::string describe_prune_outcome(const PruneOutcome& outcome) {
  std::string text;
  for (const FreedDisk& disk : outcome.freed) {
    text += "removed the superseded " + shown_path(disk.path) + " (" + gigabytes_text(disk.bytes) + " GB freed)\n";
  }
  for (const KeptDisk& disk : outcome.kept) {
    text += "kept " + shown_path(disk.path) + ": " + disk.reason;
    if (disk.command) text += "; once no VM uses it: " + *disk.command;
    text += "\n";
  }
  return text;
}

nlohmann::json prune_outcome_to_json(const PruneOutcome& outcome) {
  nlohmann::json freed = nlohmann::json::array();
  for (const FreedDisk& disk : outcome.freed) freed.push_back({{"bytes", disk.bytes}, {"path", shown_path(disk.path)}});
  nlohmann::json kept = nlohmann::json::array();
  for (const KeptDisk& disk : outcome.kept) {
    // The command is written as null rather than left out, so each kept entry has the same three
    // keys.
    kept.push_back({{"command", disk.command ? nlohmann::json(*disk.command) : nlohmann::json(nullptr)},
                    {"path", shown_path(disk.path)},
                    {"reason", disk.reason}});
  }
  return {{"freed", freed}, {"kept", kept}};
}

}  // namespace tavrel

/*
 * Replaces an installed program with new bytes and records the change so that an update cut short
 * can be finished or undone. The pending record, with the old and the new digest, has to be on
 * disk before swap_binary, because recovery does nothing without one. After the swap,
 * finish_promotion writes the receipt, clears the leftovers and removes the pending record last.
 * recover_interrupted_promotion compares the digests on disk with the record and picks finishing,
 * undoing or stopping. The steps share no state in memory but a counter for temporary names: what
 * they know of each other is in the files beside the program.
 */
#include "cli/src/update/promotion.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/host/stale_copies.hpp"
#include "cli/src/services/release/receipt_checks.hpp"

namespace tavrel {
namespace fs = std::filesystem;
namespace {

// Shared by all threads of the process; together with the process id it keeps two writers off the
// same temporary name.
std::atomic<std::uint64_t> temp_counter{0};

// Appends to the whole name and does not replace an extension: "tavrel.exe" with ".pin" gives
// "tavrel.exe.pin".
fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path result = path;
  result += std::string(suffix);
  return result;
}

// Systems report a refusal under either code, depending on whether the mode or the kind of
// operation forbids it.
bool permission_refused(std::error_code error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

std::string folder_text(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// For states the update will not resolve by itself: the caller stops and leaves the file in
// question where it is.
CommandError preserved(std::string message) { return new_command_error(exit_code::kPathUnreachable, std::move(message)); }

// The digest of a file, none when missing; another error is `path_io_error`.
std::expected<std::optional<std::string>, CommandError> file_digest(PromotionFs& fs, const fs::path& path) {
  // Two levels of absence: the outer one is a failed read, the inner one a file that is not there.
  auto digest = fs.digest(path);
  if (!digest) return std::unexpected(path_io_error(path, digest.error()));
  return *digest;
}

// The first of O, O.1, O.2 ... whose own metadata cannot be read: nothing there, or a name the
// system refuses to look at (too long, say), whose rename then says why.
fs::path free_backup_name(PromotionFs& fs, const fs::path& bin) {
  const fs::path first = backup_binary_path(bin);
  if (fs.status(first).kind == EntryKind::kMissing) return first;
  for (std::uint64_t n = 1;; ++n) {
    fs::path candidate = with_suffix(first, "." + std::to_string(n));
    if (fs.status(candidate).kind == EntryKind::kMissing) return candidate;
  }
}

// "<name>.new.<digits>.<digits>".
bool is_temporary_of(std::string_view entry, std::string_view name) {
  if (!entry.starts_with(name)) return false;
  std::string_view rest = entry.substr(name.size());
  if (!rest.starts_with(".new.")) return false;
  rest.remove_prefix(5);
  const auto dot = rest.find('.');
  // Both numbers must be present: "12." and ".3" are turned down here. A further dot, as in
  // "12.3.4", leaves "3.4" for the second number and fails the digit test.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return false;
  const auto digits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(rest.substr(0, dot)) && digits(rest.substr(dot + 1));
}

// The binary B whose update writes `path` beside it (B.promotion.lock, B.pin, .B.new, B.old.2,
// or a temporary "<one of them>.new.<pid>.<n>"): the one to run the update for again.
fs::path binary_beside(const fs::path& path) {
  std::string name = path.filename().string();
  // The temporary tail goes first, so the rules below see the plain record name:
  // "tavrel.pin.new.12.0" becomes "tavrel.pin" and then "tavrel".
  if (const auto at = name.find(".new."); at != std::string::npos && at > 0 && is_temporary_of(name, name.substr(0, at)))
    name.resize(at);
  const auto digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (name.size() > 5 && name.starts_with('.') && name.ends_with(".new")) {
    // Drops the leading dot and the four characters of ".new": ".tavrel.new" has 11 characters,
    // and 6 from the second on give "tavrel".
    name = name.substr(1, name.size() - 5);
  } else if (const auto at = name.find(".promotion"); at != std::string::npos && at > 0) {
    // Tested before ".old", because the receipt's backup ends in ".old" as well and would
    // otherwise lose just that ending.
    name.resize(at);
  } else if (name.size() > 4 && name.ends_with(".pin")) {
    name.resize(name.size() - 4);
  } else if (const auto at = name.rfind(".old"); at != std::string::npos && at > 0 &&
                                                  (at + 4 == name.size() || (name[at + 4] == '.' && digits(name.substr(at + 5))))) {
    // Takes "tavrel.old" and "tavrel.old.2", but not "tavrel.older" or "tavrel.old.x", which may
    // be the user's own files.
    name.resize(at);
  } else {
    // No known pattern, so the path is taken to be the program itself.
    return path;
  }
  return path.parent_path() / name;
}

}  // namespace

// The staged file lies in the program's own folder, so that the final rename stays within one file
// system and can replace the program in one step.
fs::path staged_binary_path(const fs::path& bin) {
  fs::path folder = bin.parent_path();
  if (folder.empty()) folder = ".";
  std::string name = bin.filename().string();
  if (name.empty()) name = "tavrel";
  return folder / ("." + name + ".new");
}

fs::path pending_promotion_path(const fs::path& bin) { return with_suffix(bin, ".promotion.json.pending"); }

// Both ".promotion" parts belong to the name on disk: with another spelling, a backup left by an
// earlier run would no longer be found.
fs::path receipt_backup_path(const fs::path& bin) { return with_suffix(bin, ".promotion.promotion.json.old"); }

// For any file beside the program. The hint must name the program and not that file, so
// "/opt/tavrel.pin" leads to "update --bin /opt/tavrel". Only a refused permission gets a hint, as
// other rights would not help with a full disk.
CommandError path_io_error(const fs::path& path, std::error_code error) {
  CommandError failure = new_command_error(exit_code::kUnexpected, path.string() + ": " + error.message());
  if (permission_refused(error)) {
    if (kHostIsWindows) {
      failure.next = "run it as the owner of " + folder_text(path) + "'s directory, with no other tavrel running";
    } else {
      failure.next = "sudo tavrel update --bin " + binary_beside(path).string() + " ...";
    }
  }
  return failure;
}

// For failures of the program's own renames, where the path already is the one to run the update
// for.
CommandError swap_error(const fs::path& bin, std::error_code error) {
  CommandError failure = new_command_error(exit_code::kUnexpected, bin.string() + ": " + error.message());
  if (permission_refused(error)) {
    failure.next = kHostIsWindows ? "run it as the owner of " + folder_text(bin) + ", with no other tavrel running"
                                  : "sudo tavrel update --bin " + bin.string();
  }
  return failure;
}

// Can be repeated freely: a file that is missing, or that goes away between the look and the
// removal, counts as removed. Anything but a regular file is left alone and reported.
std::expected<void, CommandError> remove_leftover_file(PromotionFs& fs, const fs::path& path) {
  const EntryStatus status = fs.status(path);
  if (status.error) return std::unexpected(path_io_error(path, status.error));
  if (status.kind == EntryKind::kMissing) return {};
  if (status.kind == EntryKind::kOther) return std::unexpected(preserved(path.string() + ": cleanup target is not a regular file"));
  if (auto error = fs.remove(path); error && error != std::errc::no_such_file_or_directory)
    return std::unexpected(path_io_error(path, error));
  return {};
}

// The temporary is made beside its target so that the caller can rename it into place. On success
// the caller owns it and has to rename or remove it.
std::expected<fs::path, CommandError> write_synced_temp_file(PromotionFs& fs, const fs::path& target,
                                                             std::string_view bytes) {
  for (int attempt = 0; attempt < 128; ++attempt) {
    const fs::path temp = with_suffix(target, ".new." + std::to_string(current_process_id()) + "." +
                                                  std::to_string(temp_counter.fetch_add(1)));
    const std::error_code error = fs.create(temp, bytes, CreateMode{});
    // A process that had the same id may have left this name behind. The counter has moved on, so
    // the next round tries another one, up to 128 times.
    if (error == std::errc::file_exists) continue;
    if (error) {
      // A create that failed partway can leave a cut-off file, which nobody would rename or look
      // for later.
      if (fs.status(temp).kind == EntryKind::kRegular) fs.remove(temp);
      return std::unexpected(path_io_error(temp, error));
    }
    return temp;
  }
  return std::unexpected(new_command_error(exit_code::kUnexpected, "could not allocate a unique temporary file"));
}

std::expected<void, CommandError> write_pending_promotion(PromotionFs& fs, const fs::path& bin,
                                                          const PendingPromotion& pending) {
  const fs::path path = pending_promotion_path(bin);
  const EntryStatus status = fs.status(path);
  if (status.error) return std::unexpected(path_io_error(path, status.error));
  if (status.kind == EntryKind::kOther) return std::unexpected(preserved(path.string() + ": pending promotion is not a regular file"));
  auto temp = write_synced_temp_file(fs, path, pending_promotion_text(pending));
  if (!temp) return std::unexpected(temp.error());
  // The rename puts the whole record in place at once, so a crash leaves the former record or the
  // new one, never half of one.
  if (auto error = fs.rename(*temp, path)) {
    fs.remove(*temp);
    return std::unexpected(path_io_error(path, error));
  }
  return {};
}

// An existing receipt is set aside as the backup, the new one is renamed in, and the backup is
// removed last. At each point at least one whole receipt is on disk.
std::expected<void, CommandError> write_promotion_receipt(PromotionFs& fs, const fs::path& bin,
                                                          const PromotionReceipt& receipt, const SigningKey* key) {
  const fs::path path = promotion_receipt_path(bin);
  const fs::path backup = receipt_backup_path(bin);
  const std::string bytes = promotion_receipt_text(receipt);

  const EntryStatus status = fs.status(path);
  if (status.error) return std::unexpected(path_io_error(path, status.error));
  if (status.kind == EntryKind::kRegular) {
    auto current = fs.read(path);
    // Makes the call repeatable: when recovery comes here after the receipt was already written,
    // only a backup may be left to remove. A receipt that cannot be read is no error here; it is
    // replaced like any other.
    if (current && *current == bytes) {
      const EntryStatus held = fs.status(backup);
      if (held.error) return std::unexpected(path_io_error(backup, held.error));
      if (held.kind == EntryKind::kMissing) return {};
      return remove_leftover_file(fs, backup);
    }
  }
  auto temp = write_synced_temp_file(fs, path, bytes);
  if (!temp) return std::unexpected(temp.error());

  // Looked at again because writing the temporary took time; what follows goes by the state right
  // before the renames.
  const EntryStatus again = fs.status(path);
  if (again.error) return std::unexpected(path_io_error(path, again.error));
  if (again.kind == EntryKind::kMissing) {
    if (auto error = fs.rename(*temp, path)) {
      fs.remove(*temp);
      return std::unexpected(path_io_error(path, error));
    }
    // A backup beside a receipt that was missing is what a crash between setting the old
    // receipt aside and putting the new one in place leaves: once the new one verifies, it
    // has no further use.
    if (key && fs.status(backup).kind == EntryKind::kRegular) {
      // Read back from disk, so that what is verified is the file that stays and not the bytes in
      // memory. Without a key, or when it does not verify, the backup remains and the call still
      // succeeds.
      auto written = fs.read(path);
      auto record = written ? read_promotion_receipt(*written) : std::unexpected(std::string());
      if (record && verify_promotion_receipt(*record, *key)) return remove_leftover_file(fs, backup);
    }
    return {};
  }
  const EntryStatus held = fs.status(backup);
  if (held.error) return std::unexpected(path_io_error(backup, held.error));
  // A receipt and a backup together do not tell which of them is still needed, so neither is
  // overwritten.
  if (held.kind != EntryKind::kMissing)
    return std::unexpected(preserved(backup.string() + ": existing backup must be inspected; preserved"));
  if (auto error = fs.rename(path, backup)) return std::unexpected(path_io_error(path, error));
  if (auto first = fs.rename(*temp, path)) {
    // The error reports the first failure. The old receipt is put back at once, and only when that
    // fails too does the hint name where it lies.
    CommandError failure = path_io_error(path, first);
    if (auto second = fs.rename(backup, path)) {
      failure.next = "could not restore the previous receipt from " + backup.string() + ": " + second.message() +
                     "; the backup and staged receipt were preserved for recovery";
    }
    return std::unexpected(std::move(failure));
  }
  return remove_leftover_file(fs, backup);
}

// Carries the earlier history on and adds one event for this change. Without a previous receipt
// the history starts here.
PromotionReceipt build_promotion_receipt(const PromotionReceipt* previous, const SignedRelease& installed,
                                         const SignedRelease& high_water, std::string action,
                                         std::optional<std::string> reason, const ReleaseManifest& installed_manifest,
                                         std::int64_t now_unix_secs) {
  PromotionReceipt receipt;
  receipt.format = 1;
  if (previous) receipt.history = previous->history;
  // The event copies action and reason, so it has to be built before both are moved into the
  // receipt below. A clock at or before 1970 is recorded as 1.
  receipt.history.push_back(PromotionEvent{action, installed_manifest.source_sha, installed_manifest.pipeline_iid,
                                           reason, now_unix_secs > 0 ? static_cast<std::uint64_t>(now_unix_secs) : 1});
  // Keeps the newest 100 events: with 100 carried over, the new one makes 101 and the oldest is
  // dropped.
  if (receipt.history.size() > 100)
    receipt.history.erase(receipt.history.begin(), receipt.history.end() - 100);
  receipt.installed = installed;
  receipt.high_water = high_water;
  receipt.action = std::move(action);
  receipt.reason = std::move(reason);
  return receipt;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A missing program passes, as that is a first install.
std::expected<void, CommandError> check_update_target(PromotionFs& fs, const fs::path& bin) {
  const EntryStatus target = fs.status(bin);
  if (target.error) return std::unexpected(path_io_error(bin, target.error));
  if (target.kind == EntryKind::kOther) return std::unexpected(preserved(bin.string() + ": update target is not a regular file"));
  // A file mounted over the program refuses every rename onto it ("Device or resource busy"):
  // said now, before anything is written beside it.
  if (target.kind == EntryKind::kRegular && fs.is_mount_point(bin)) {
    return std::unexpected(with_next_hint(
        new_command_error(exit_code::kUnexpected,
                          bin.string() + ": something is mounted onto the program, so no rename can replace it: nothing "
                                         "was changed"),
        "update the file mounted there instead, or install the program where nothing is mounted over it"));
  }
  return {};
}

std::expected<void, CommandError> swap_binary(PromotionFs& fs, const fs::path& bin, std::string_view bytes) {
  if (auto checked = check_update_target(fs, bin); !checked) return checked;
  // Looked at once more for the kind and the mode, which the check does not hand back.
  const EntryStatus target = fs.status(bin);

  const fs::path staged = staged_binary_path(bin);
  if (auto removed = remove_leftover_file(fs, staged); !removed) return removed;
  // A replaced program keeps its own mode, so rights the owner set survive the update; a first
  // install gets 0755.
  const CreateMode mode = target.kind == EntryKind::kRegular ? CreateMode{target.mode, true} : CreateMode{0755, false};
  if (auto error = fs.create(staged, bytes, mode)) return std::unexpected(path_io_error(staged, error));

  // With nothing to replace there is nothing to back up, and one rename completes the install.
  if (target.kind == EntryKind::kMissing) {
    if (auto error = fs.rename(staged, bin)) return std::unexpected(swap_error(bin, error));
    return {};
  }
  remove_stale_old_binaries(bin);
  const fs::path backup = free_backup_name(fs, bin);
  if (kHostIsWindows) {
    // A running program on Windows can be renamed but not overwritten, so it moves aside first.
    // Until the next rename succeeds there is no program at its path; recovery knows that state by
    // the staged file and the backup.
    if (auto error = fs.rename(bin, backup)) return std::unexpected(swap_error(bin, error));
    if (auto first = fs.rename(staged, bin)) {
      CommandError failure = swap_error(bin, first);
      // The staged file is removed only once the old program is back. When putting it back fails,
      // both copies stay for a repair by hand.
      std::error_code second = fs.rename(backup, bin);
      if (!second) second = fs.remove(staged);
      if (second)
        failure.next = "could not restore the previous binary from " + backup.string() + ": " + second.message() +
                       "; the backup and staged replacement were preserved for recovery";
      return std::unexpected(std::move(failure));
    }
  } else {
    // B stays in place throughout: the old bytes get a second name, and the new ones replace B
    // in one rename.
    if (fs.link(bin, backup)) {
      // Not every file system has hard links; there the backup is a copy of the bytes with the
      // program's mode.
      auto old_bytes = fs.read(bin);
      if (!old_bytes) return std::unexpected(swap_error(bin, old_bytes.error()));
      if (auto error = fs.create(backup, *old_bytes, CreateMode{target.mode, true}))
        return std::unexpected(path_io_error(backup, error));
    }
    // Programs already running keep the old file open and go on with it, while new starts get the
    // new one.
    if (auto error = fs.rename(staged, bin)) return std::unexpected(swap_error(bin, error));
  }
  // The swap is done by now, so a backup that cannot be removed does not fail it. On Windows the
  // old program may still be running from that file, and it is then marked for deletion at the
  // next restart.
  fs.remove(backup);
  if (fs.status(backup).kind != EntryKind::kMissing) fs.delete_at_restart(backup);
  return {};
}

// Each step accepts that it was already done, so after a crash the whole sequence can run again
// from the top.
std::expected<void, CommandError> finish_promotion(PromotionFs& fs, const fs::path& bin,
                                                   const PendingPromotion& pending, const SigningKey* key) {
  if (auto written = write_promotion_receipt(fs, bin, pending.receipt, key); !written) return written;
  const fs::path backup = backup_binary_path(bin);
  const EntryStatus held = fs.status(backup);
  if (held.error) return std::unexpected(path_io_error(backup, held.error));
  if (held.kind != EntryKind::kMissing) {
    // No previous digest means a first install, which makes no backup, so this file is not the
    // update's to delete.
    if (!pending.previous_digest) return std::unexpected(preserved(backup.string() + ": unexpected backup; preserved"));
    std::optional<std::string> digest;
    if (held.kind == EntryKind::kRegular) {
      auto read = file_digest(fs, backup);
      if (!read) return std::unexpected(read.error());
      digest = *read;
    }
    // The backup goes only when its bytes are those of the program that was replaced. Something
    // other than a regular file has no digest here and so never matches.
    if (digest != pending.previous_digest)
      return std::unexpected(preserved(backup.string() + ": staged file is not the expected binary; preserved"));
    if (auto removed = remove_leftover_file(fs, backup); !removed) return removed;
  }
  if (auto removed = remove_leftover_file(fs, staged_binary_path(bin)); !removed) return removed;
  // Last on purpose: while the record exists, recovery comes back to whatever was left undone.
  return remove_leftover_file(fs, pending_promotion_path(bin));
}

std::expected<std::optional<PendingPromotion>, CommandError> read_pending_promotion(PromotionFs& fs,
                                                                                    const fs::path& path) {
  const EntryStatus status = fs.status(path);
  if (status.error) return std::unexpected(path_io_error(path, status.error));
  // No record is the normal case and gives an empty success. One that does not parse is an error
  // and stays on disk, as it may be the only trace of an interrupted update.
  if (status.kind == EntryKind::kMissing) return std::optional<PendingPromotion>();
  if (status.kind == EntryKind::kOther) return std::unexpected(preserved(path.string() + ": pending promotion is not a regular file"));
  auto bytes = fs.read(path);
  if (!bytes) return std::unexpected(new_command_error(exit_code::kUnexpected, path.string() + ": " + bytes.error().message()));
  auto record = read_pending_promotion_text(*bytes);
  if (!record) return std::unexpected(preserved(path.string() + ": invalid pending promotion: " + record.error()));
  return std::optional<PendingPromotion>(std::move(*record));
}

// Tidies up without reporting: a folder that cannot be listed or a file that cannot be removed is
// skipped. Names match whatever process id they carry, so this must not run while another update
// of the same program is writing.
void remove_temporary_records(PromotionFs& fs, const fs::path& bin) {
  fs::path folder = bin.parent_path();
  auto names = fs.list(folder.empty() ? fs::path(".") : folder);
  if (!names) return;
  const std::string receipt = promotion_receipt_path(bin).filename().string();
  const std::string pending = pending_promotion_path(bin).filename().string();
  const std::string pin = pin_file_path(bin).filename().string();
  for (const std::string& name : *names) {
    // Only temporaries of the receipt, the pending record and the pin qualify; the staged program
    // has another form of name and is handled elsewhere.
    if (!is_temporary_of(name, receipt) && !is_temporary_of(name, pending) && !is_temporary_of(name, pin)) continue;
    const fs::path path = folder.empty() ? fs::path(name) : folder / name;
    if (fs.status(path).kind == EntryKind::kRegular) fs.remove(path);
  }
}

// Safe to call when nothing was interrupted, as it then ends without a change. Otherwise the
// digest of the program on disk decides how to go on.
std::expected<void, CommandError> recover_interrupted_promotion(PromotionFs& fs, const fs::path& bin,
                                                                const SigningKey& key) {
  const fs::path pending_path = pending_promotion_path(bin);
  auto record = read_pending_promotion(fs, pending_path);
  if (!record) return std::unexpected(record.error());
  if (!*record) return {};
  const PendingPromotion& pending = **record;
  // Comes before the digests in the record are used to decide on any rename or removal.
  if (auto valid = validate_pending_promotion(pending, key); !valid) return std::unexpected(valid.error());

  auto current = fs.digest(bin);
  if (!current)
    return std::unexpected(new_command_error(
        exit_code::kUnexpected, bin.string() + ": cannot inspect interrupted promotion target: " + current.error().message()));
  const fs::path staged = staged_binary_path(bin);
  const fs::path backup = backup_binary_path(bin);
  // The staged file goes before the record, so an undo that is itself cut short is found and
  // repeated.
  auto undo = [&]() -> std::expected<void, CommandError> {
    if (auto removed = remove_leftover_file(fs, staged); !removed) return removed;
    return remove_leftover_file(fs, pending_path);
  };
  // The old program is still in place, so the swap never happened. When the old and the new bytes
  // are the same, this case is met before the next ones and the update counts as not done.
  if (*current && *current == pending.previous_digest) return undo();
  // A first install that never reached its rename: there is nothing to restore.
  if (!*current && !pending.previous_digest) return undo();
  // The new program is in place and only the receipt and the clearing up may be missing, so the
  // update is carried to its end.
  if (*current && **current == pending.target_digest) return finish_promotion(fs, bin, pending, &key);
  if (!*current) {
    auto old_digest = fs.digest(backup);
    if (!old_digest)
      return std::unexpected(new_command_error(exit_code::kUnexpected,
                                               backup.string() + ": cannot inspect backup binary: " + old_digest.error().message()));
    auto new_digest = fs.digest(staged);
    if (!new_digest)
      return std::unexpected(new_command_error(exit_code::kUnexpected,
                                               staged.string() + ": cannot inspect staged binary: " + new_digest.error().message()));
    // The program is gone, as between the two renames on Windows. Both files must match the
    // record, the backup the old digest and the staged file the new one, before the second rename
    // is made up for.
    if (*old_digest && *old_digest == pending.previous_digest && *new_digest && **new_digest == pending.target_digest) {
      if (auto error = fs.rename(staged, bin)) return std::unexpected(path_io_error(bin, error));
      return finish_promotion(fs, bin, pending, &key);
    }
  }
  // Any other mix of files could be someone's own program, so nothing is moved or deleted. The
  // record stays, and the next recovery meets the same state.
  return std::unexpected(preserved(bin.string() +
                                   " has an interrupted promotion with an unknown binary state; nothing further was changed"));
}

}  // namespace tavrel

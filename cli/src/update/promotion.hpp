#pragma once
// Putting a verified release in place of a binary B so that a crash at any point leaves files
// the next run can explain: the pending record written first, the staged bytes flushed before
// any rename, B itself replaced in one rename (never missing on POSIX), the receipt beside it
// rewritten through a temporary file, and the recovery that finishes or undoes an interrupted
// promotion. Every file operation goes through `PromotionFs`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/release/release_records.hpp"
#include "cli/src/services/release/release_verify.hpp"
#include "cli/src/update/promotion_fs.hpp"

namespace tavrel {

/// "." + B's file name + ".new" beside B; B + ".promotion.json.pending"; the receipt backup
/// (B + ".promotion.promotion.json.old").
std::filesystem::path staged_binary_path(const std::filesystem::path& bin);
std::filesystem::path pending_promotion_path(const std::filesystem::path& bin);
std::filesystem::path receipt_backup_path(const std::filesystem::path& bin);

/// "<path>: <error>" (exit 1); for a refused permission the hint to run it as the owner of the
/// folder (on Linux: "sudo tavrel update --bin <B> ...", B the binary the file sits beside).
CommandError path_io_error(const std::filesystem::path& path, std::error_code error);
/// The same for the binary itself ("sudo tavrel update --bin <B>" on Linux).
CommandError swap_error(const std::filesystem::path& bin, std::error_code error);

/// Removes a file that may be missing; a folder or a link there fails "<path>: cleanup target
/// is not a regular file" (exit 8) and is left.
std::expected<void, CommandError> remove_leftover_file(PromotionFs& fs, const std::filesystem::path& path);

/// Writes `bytes` to a new flushed file `<target>.new.<pid>.<n>` and returns its path.
std::expected<std::filesystem::path, CommandError> write_synced_temp_file(PromotionFs& fs,
                                                                          const std::filesystem::path& target,
                                                                          std::string_view bytes);

/// Replaces the pending record of `bin` through a temporary file and a rename.
std::expected<void, CommandError> write_pending_promotion(PromotionFs& fs, const std::filesystem::path& bin,
                                                          const PendingPromotion& pending);

/// Replaces the receipt of `bin`, keeping the old one as the receipt backup until the new one is
/// in place; an equal receipt is left as it is. A backup left by a crash stops a change
/// ("... existing backup must be inspected; preserved", exit 8), except when the receipt was
/// missing and the new one verifies with `key`: the backup then goes.
std::expected<void, CommandError> write_promotion_receipt(PromotionFs& fs, const std::filesystem::path& bin,
                                                          const PromotionReceipt& receipt,
                                                          const SigningKey* key = nullptr);

/// The receipt of a new promotion: the previous history (the newest 100 events kept) with one
/// event for `installed_manifest` at `now_unix_secs` (1 when that is 0 or less).
PromotionReceipt build_promotion_receipt(const PromotionReceipt* previous, const SignedRelease& installed,
                                         const SignedRelease& high_water, std::string action,
                                         std::optional<std::string> reason, const ReleaseManifest& installed_manifest,
                                         std::int64_t now_unix_secs);

/// Seconds since 1970 by the system clock.
std::int64_t unix_now();

/// Whether `bin` can be replaced: a regular file or nothing yet. A link, a folder, a pipe or a
/// device is refused (exit 8, "<B>: update target is not a regular file"), as is a look that
/// fails (exit 1). Runs before anything is written beside B, so a refused update leaves nothing.
std::expected<void, CommandError> check_update_target(PromotionFs& fs, const std::filesystem::path& bin);

/// Puts `bytes` in place of `bin` through the staged file: flushed with B's permission bits
/// (0755 less the umask for a new file), then on POSIX the old bytes kept as a hard link (a
/// flushed copy where links fail) and the staged file renamed over B; on Windows B is renamed
/// aside first. The old copy is removed afterwards when the system lets it go.
std::expected<void, CommandError> swap_binary(PromotionFs& fs, const std::filesystem::path& bin,
                                              std::string_view bytes);

/// Completes a promotion whose binary already holds the target bytes: the receipt, then the
/// backup (checked against the previous digest), the staged file and the pending record.
/// Removes the temporary record files ("<receipt, pending record or pin>.new.<pid>.<n>") that a
/// stopped write left beside B. Called once a writing update has done its work under the lock, so
/// no other run's write is in flight; recovery itself leaves them, as a failed step does.
void remove_temporary_records(PromotionFs& fs, const std::filesystem::path& bin);

std::expected<void, CommandError> finish_promotion(PromotionFs& fs, const std::filesystem::path& bin,
                                                   const PendingPromotion& pending, const SigningKey* key);

/// Reads the pending record at `path`: none when there is none; fails for a folder or a link
/// (exit 8), an unreadable file (exit 1) or a record that does not read (exit 8).
std::expected<std::optional<PendingPromotion>, CommandError> read_pending_promotion(PromotionFs& fs,
                                                                                    const std::filesystem::path& path);

/// Finishes or undoes the promotion a pending record of `bin` describes; nothing changes when
/// there is none (a temporary record file a stopped write left stays for a person to inspect). An unexplained state stops with
/// exit 8 and touches nothing.
std::expected<void, CommandError> recover_interrupted_promotion(PromotionFs& fs, const std::filesystem::path& bin,
                                                                const SigningKey& key);

}  // namespace tavrel

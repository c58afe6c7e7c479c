/*
 * Holds the checks that surround replacing a binary: one lock per binary, a pin file beside it,
 * limits on the reasons a user types, and evidence that ties a bootstrap to one reviewed release.
 * The evidence is first parsed for its form alone, then compared with the published release, and
 * it also decides whether a promotion left half done may be finished. Failures come back as
 * CommandError values, with usage mistakes kept apart from a release that does not match.
 */
#include "cli/src/update/update_guard.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/hex.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/release/receipt_checks.hpp"
#include "cli/src/services/release/release_verify.hpp"
#include "cli/src/update/promotion.hpp"

namespace tavrel {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kEvidenceHint =
    "review the release with `tavrel update --check`, then pass its asset digest and source commit";

// The limit counts bytes of the untrimmed text, so surrounding spaces use it up as well. Tabs and
// line feeds fall under the control characters and are refused.
bool reason_ok(std::string_view reason) {
  if (trim_unicode_space(reason).empty() || reason.size() > 1024) return false;
  return std::none_of(reason.begin(), reason.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 32 || byte == 127;
  });
}

std::unexpected<CommandError> evidence_failure(std::string message) {
  return fail(with_next_hint(new_command_error(exit_code::kUsage, std::move(message)), std::string(kEvidenceHint)));
}

}  // namespace

std::expected<LockFile, CommandError> lock_promotion(const fs::path& bin) {
  // Appends to the file name instead of replacing an extension: `tavrel` gives
  // `tavrel.promotion.lock` in the same directory.
  fs::path lock = bin;
  lock += ".promotion.lock";
  // Like every file beside B, the lock is never reached through a link.
  if (disk_promotion_fs().status(lock).kind == EntryKind::kOther)
    return std::unexpected(path_io_error(lock, std::make_error_code(std::errc::too_many_symbolic_link_levels)));
  // A wait of zero makes this a single attempt, so a second update fails at once instead of
  // queueing behind the first.
  auto held = wait_lock_file(lock, std::chrono::milliseconds(0),
                             new_command_error(exit_code::kUnavailable, "another update is running for " + bin.string()));
  if (!held && held.error().code == exit_code::kUnexpected) {
    CommandError failure = held.error();
    // Leaving out the first letter matches both "Permission denied" and "permission denied". Such
    // a failure is rebuilt as a path error that names the lock file.
    if (failure.message.find("ermission denied") != std::string::npos)
      failure = path_io_error(lock, std::make_error_code(std::errc::permission_denied));
    return std::unexpected(std::move(failure));
  }
  if (!held) {
    // The waiting take reads every refusal as busy; one more try tells a lock held by another
    // update from one the system cannot give at all (no locks on this filesystem).
    LockAttempt again = try_lock_file(lock);
    // The other holder may have let go between the two attempts; the lock is then ours and the
    // first refusal is dropped.
    if (again.take == LockTake::kHeld) return std::move(*again.lock);
    if (again.take == LockTake::kNoLock)
      return fail(new_command_error(exit_code::kUnavailable,
                                    "cannot lock updates for " + bin.string() + ": " + again.error));
  }
  // Reached with the lock, or with the first busy error when the second attempt also found it
  // held.
  return held;
}

// An absent `args.pin` means unpin, so the caller must come here only when one of the two was
// asked for.
std::expected<void, CommandError> set_update_pin(PromotionFs& fs, Output& out, const fs::path& bin,
                                                 const UpdateArgs& args, std::int64_t now_unix_secs) {
  const fs::path pin = pin_file_path(bin);
  if (!args.pin) {
    bool removed = false;
    const EntryStatus status = fs.status(pin);
    if (status.error) return std::unexpected(path_io_error(pin, status.error));
    if (status.kind != EntryKind::kMissing) {
      // A pin that disappears between the status call and the removal is no error, since the
      // wanted state is reached.
      if (auto error = fs.remove(pin); error && error != std::errc::no_such_file_or_directory)
        return std::unexpected(path_io_error(pin, error));
      removed = true;
    }
    const std::string text = bin.string() + (removed ? " is no longer pinned" : " was not pinned");
    out.emit_result({{"bin", bin.string()}, {"pinned", false}, {"removed", removed}}, text);
    return {};
  }
  const std::string_view given = *args.pin;
  // Keeps only the first line, so the reason cannot spill into the line with the time: "local
  // test\nmore" becomes "local test". Without a line feed, find gives npos and the whole text is
  // taken.
  const std::string reason(trim_unicode_space(given.substr(0, given.find('\n'))));
  const std::string bytes =
      reason + "\npinned at unix time " + std::to_string(now_unix_secs > 0 ? now_unix_secs : 0) + "\n";
  // The text goes to a temporary file that is then renamed over the pin, so a failed write leaves
  // an earlier pin as it was.
  auto temp = write_synced_temp_file(fs, pin, bytes);
  if (!temp) return std::unexpected(temp.error());
  if (auto error = fs.rename(*temp, pin)) {
    // The result of this cleanup is ignored so that the rename's own error is the one reported.
    fs.remove(*temp);
    return std::unexpected(path_io_error(pin, error));
  }
  out.emit_result({{"bin", bin.string()}, {"pin_file", pin.string()}, {"pinned", true}, {"reason", reason}},
                  bin.string() + " is pinned (" + reason +
                      "): tavrel update leaves it alone; tavrel update --unpin to release it");
  return {};
}

std::expected<void, CommandError> check_update_reason(const UpdateArgs& args) {
  // Pointers avoid copying the optionals. Options that were not given are skipped, and the first
  // bad one in this order is reported.
  const std::pair<const char*, const std::optional<std::string>*> reasons[] = {
      {"--bootstrap-reason", &args.bootstrap_reason},
      {"--rollback-reason", &args.rollback_reason},
      {"--rebuild-reason", &args.rebuild_reason}};
  for (const auto& [option, value] : reasons) {
    if (*value && !reason_ok(**value))
      return fail(exit_code::kUsage,
                  std::string(option) + " needs a nonempty reason of at most 1024 bytes without control characters");
  }
  return {};
}

// Three outcomes: an empty optional when no bootstrap was asked for, the evidence, or an error.
// Evidence without a reason is refused instead of being silently ignored.
std::expected<std::optional<BootstrapEvidence>, CommandError> parse_bootstrap_evidence(const UpdateArgs& args) {
  if (!args.bootstrap_reason) {
    if (args.bootstrap_asset_sha256 || args.bootstrap_source_sha)
      return evidence_failure("--bootstrap-asset-sha256 and --bootstrap-source-sha only apply with --bootstrap-reason");
    return std::optional<BootstrapEvidence>();
  }
  if (!args.bootstrap_asset_sha256 || !is_lower_hex(*args.bootstrap_asset_sha256, 64))
    return evidence_failure("--bootstrap-reason needs --bootstrap-asset-sha256 (64 lowercase hex digits)");
  // The commit may be absent at this point, because whether the release names one is known only
  // when check_bootstrap_evidence sees the manifest.
  if (args.bootstrap_source_sha && !is_lower_hex(*args.bootstrap_source_sha, 40))
    return evidence_failure("--bootstrap-source-sha must be a full lowercase 40-digit commit SHA");
  return std::optional<BootstrapEvidence>(BootstrapEvidence{*args.bootstrap_asset_sha256, args.bootstrap_source_sha});
}

// A null manifest means a release without source metadata. The digest is compared first; after
// that, commit and manifest must be both present and equal, or both absent.
std::expected<void, CommandError> check_bootstrap_evidence(const BootstrapEvidence& evidence,
                                                           const ReleaseManifest* manifest,
                                                           std::string_view published_digest) {
  std::string why;
  if (published_digest != evidence.asset_sha256) why = "the signed asset digest differs from --bootstrap-asset-sha256";
  else if (!evidence.source_sha && manifest) why = "the release names a source commit: pass the reviewed --bootstrap-source-sha";
  else if (evidence.source_sha && manifest && *evidence.source_sha != manifest->source_sha)
    why = "the release source differs from --bootstrap-source-sha";
  else if (evidence.source_sha && !manifest)
    why = "the release has no authenticated source metadata to match --bootstrap-source-sha";
  if (why.empty()) return {};
  return fail(exit_code::kPathUnreachable, "bootstrap not authorized: " + why + "; nothing changed");
}

std::expected<void, CommandError> recover_pending_for_bootstrap(PromotionFs& fs, const BootstrapEvidence& evidence,
                                                                const fs::path& bin, const SigningKey& key) {
  const fs::path path = pending_promotion_path(bin);
  auto record = read_pending_promotion(fs, path);
  if (!record) return std::unexpected(record.error());
  if (!*record) return {};
  // The record is validated against the key before its digest and source are compared, so a record
  // that fails validation reports that error and is not recovered.
  auto verified = validate_pending_promotion(**record, key);
  if (!verified) return std::unexpected(verified.error());
  // Both parts must match. Evidence without a commit therefore never recovers a pending record,
  // even when the digest is right.
  if ((*record)->target_digest == evidence.asset_sha256 && evidence.source_sha &&
      *evidence.source_sha == verified->installed.source_sha)
    return recover_interrupted_promotion(fs, bin, key);
  return fail(exit_code::kPathUnreachable,
              path.string() + ": unexpected pending promotion for another release; nothing changed");
}

}  // namespace tavrel

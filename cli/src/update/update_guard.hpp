#pragma once
// The small rules around an update of a binary B: the promotion lock (one update of B at a
// time, never waiting), the pin that keeps a local build from being replaced, the reasons that
// authorise a bootstrap, rollback or rebuild, and the reviewed evidence without which an
// unknown binary is not adopted.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/services/release/release_records.hpp"
#include "cli/src/services/release/update_entry.hpp"
#include "cli/src/services/release_key/release_key.hpp"
#include "cli/src/update/promotion_fs.hpp"

namespace tavrel {

class Output;

/// Takes the exclusive lock `<B>.promotion.lock` without waiting; fails "another update is
/// running for <B>" (exit 7) when it is held, or with the file's error (exit 1).
std::expected<LockFile, CommandError> lock_promotion(const std::filesystem::path& bin);

/// `--pin REASON` writes `<B>.pin` ("<reason>\npinned at unix time <s>\n", through a flushed
/// temporary file); otherwise the pin is removed. Prints the one result record; B is never touched.
std::expected<void, CommandError> set_update_pin(PromotionFs& fs, Output& out, const std::filesystem::path& bin,
                                                 const UpdateArgs& args, std::int64_t now_unix_secs);

/// Each given reason must hold something besides white space, have at most 1024 bytes and no
/// control character; fails with exit 2 naming the option.
std::expected<void, CommandError> check_update_reason(const UpdateArgs& args);

/// The reviewed asset digest and, for a release with source metadata, its commit.
struct BootstrapEvidence {
  std::string asset_sha256;
  std::optional<std::string> source_sha;
};

/// The evidence of `--bootstrap-reason` (none without it); fails with exit 2.
std::expected<std::optional<BootstrapEvidence>, CommandError> parse_bootstrap_evidence(const UpdateArgs& args);

/// Whether the evidence names the verified release: "bootstrap not authorized: <why>; nothing
/// changed" (exit 8) otherwise.
std::expected<void, CommandError> check_bootstrap_evidence(const BootstrapEvidence& evidence,
                                                           const ReleaseManifest* manifest,
                                                           std::string_view published_digest);

/// With evidence, a left pending record is recovered only when it is for exactly that release;
/// one for another stops with exit 8 and stays.
std::expected<void, CommandError> recover_pending_for_bootstrap(PromotionFs& fs, const BootstrapEvidence& evidence,
                                                                const std::filesystem::path& bin,
                                                                const SigningKey& key);

}  // namespace tavrel

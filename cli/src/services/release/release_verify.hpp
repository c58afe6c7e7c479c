#pragma once
// The checks that make a signed release trustworthy, all pure: `SHA256SUMS`, `release.json`, a
// release kept as evidence inside a receipt, and the whole promotion receipt. Each failure is a
// text that the caller wraps.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/services/release/release_records.hpp"
#include "cli/src/services/release_key/release_key.hpp"

namespace tavrel {

/// The release asset of this build ("tavrel-windows-x86_64.exe" or "tavrel-linux-x86_64").
std::string_view platform_asset(bool windows = kHostIsWindows);

/// A release's `SHA256SUMS`: file name to digest. Lines end at line feeds (one at the very end
/// starts no line); each holds a 64-digit lower-case digest and a name (leading "*" dropped)
/// separated by white space. Fails "SHA256SUMS has a blank line", "... a missing filename",
/// "... an unexpected extra field", "... an invalid hash or filename" or "SHA256SUMS lists <name>
/// more than once"; an empty text is an empty list.
std::expected<std::map<std::string, std::string>, std::string> parse_sha256sums(std::string_view text);

/// Reads `release.json` and applies its value rules: "release metadata is malformed: ...",
/// "release metadata has invalid project, channel, source or ancestry", "... has invalid or
/// duplicate source ancestry" or "... has invalid asset digests".
std::expected<ReleaseManifest, std::string> parse_release_manifest(std::string_view text);

/// Verifies a release kept as evidence with `key`, offline: the signature, the checksums, the
/// manifest's digest and every asset's binding; the manifest, or the first check's message.
std::expected<ReleaseManifest, std::string> verify_release_evidence(const SignedRelease& evidence, const SigningKey& key);

/// A receipt whose both releases verified, with what their verification yielded.
struct VerifiedReceipt {
  PromotionReceipt receipt;
  ReleaseManifest installed;
  ReleaseManifest high_water;
};

/// Verifies a whole receipt with `key`: its format, both releases, that they name the same
/// project, channel and ref, that the action agrees with them, and its audit history.
std::expected<VerifiedReceipt, std::string> verify_promotion_receipt(const PromotionReceipt& receipt,
                                                                     const SigningKey& key);

/// Checks a pending promotion record with `key`: its fields, its receipt, and that the receipt's
/// installed release gives this platform's asset exactly the target digest. Fails with exit 8.
std::expected<VerifiedReceipt, CommandError> validate_pending_promotion(const PendingPromotion& pending,
                                                                        const SigningKey& key);

/// {project, channel, source_ref, source_sha, pipeline_iid, version, digest, asset_sha256} of an
/// installed release (`asset_sha256` null when the manifest does not list `asset`).
nlohmann::json installed_summary(const ReleaseManifest& manifest, std::string_view asset, std::string_view digest);
/// {project, channel, source_ref, source_sha, pipeline_iid} of a high-water release.
nlohmann::json high_water_summary(const ReleaseManifest& manifest);
/// The first 12 characters (all of a shorter text).
std::string short_sha(std::string_view text);

/// The version of the current release under `release_base`, checked as the update checks it
/// (`check_signed_release`) with the key pinned in `config_dir`. The failure says why.
std::expected<std::string, std::string> signed_release_version(HttpClient& client,
                                                               const std::filesystem::path& config_dir,
                                                               std::string_view release_base);

}  // namespace tavrel

#pragma once
// Reading the current signed CLI release of a download base: `SHA256SUMS` and its signature,
// this platform's signed digest, and `release.json` bound to both; also the portal's own word
// on the current version. The update, its status and the component list share these.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/release/release_notes.hpp"
#include "cli/src/services/release/release_records.hpp"
#include "cli/src/services/release_key/release_key.hpp"

namespace tavrel {

class Output;

/// A release whose `SHA256SUMS` verified with the key.
struct PublishedRelease {
  std::string sums_text;
  std::string signature;
  /// File name to digest, from the signed `SHA256SUMS`.
  std::map<std::string, std::string> sums;
  /// This platform's asset and its signed digest.
  std::string asset;
  std::string asset_digest;
  /// The three signed texts and what they say; none for a legacy release without `release.json`.
  std::optional<SignedRelease> evidence;
  std::optional<ReleaseManifest> manifest;
};

/// Fetches and checks the release under `base` (a step line "reading <base>/SHA256SUMS" when
/// `out` is given). Fails with exit 7 for an answer other than 200 (404 of the signature: 8)
/// and with exit 8 for a signature that does not verify, checksums that do not read or do not
/// list this platform's asset, and `release.json` that is not bound to them.
std::expected<PublishedRelease, CommandError> check_signed_release(HttpClient& client, std::string_view base,
                                                                   const SigningKey& key, Output* out = nullptr);

/// A channel's signed release as the listings and the desktop application's downloads see it:
/// checked, not checked (no key pinned, the files could not be had) or refused (they do not
/// verify). Unlike `check_signed_release`, which updates a binary, it never fails otherwise.
struct ChannelRelease {
  enum class Kind { kNotChecked, kRefused, kVerified };
  Kind kind = Kind::kNotChecked;
  std::string message;
  /// Not checked because the channel publishes nothing: its `SHA256SUMS` answered 404.
  bool nothing_published = false;
  std::optional<PublishedRelease> release;
  /// The signed release notes of a verified release, when it publishes them.
  std::optional<ReleaseNotes> notes;
};

/// Checks the release under `base` with the key pinned in `config_dir`; `client` may be none
/// (it could not be built), which makes the key unusable.
ChannelRelease check_channel_release(HttpClient* client, std::string_view base, const std::filesystem::path& config_dir);

/// The version the portal names at `<portal>/api/version`, asked only when `base` ends with
/// "/cli"; none for any other base, answer or failure.
std::optional<std::string> fetch_portal_version(HttpClient& client, std::string_view base);

}  // namespace tavrel

#pragma once
// The lab's release signing key (`cosign.pub`, ECDSA P-256): reading, pinning, checking a
// signature over SHA256SUMS, and the bounded download of release files (what is signed is
// checked in cli/src/services/release).

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// The key as its 65-byte uncompressed point (0x04, X, Y).
using SigningKey = std::array<std::uint8_t, 65>;

/// `cosign.pub` in `config_dir`.
std::filesystem::path signing_key_file(const std::filesystem::path& config_dir);

/// The pinned key's text, or none when the file cannot be read or holds only white space.
std::optional<std::string> cosign_key_path(const std::filesystem::path& config_dir);

/// The base64 body of a PUBLIC KEY block: of the lines (LF, a CR before it dropped), the first
/// is taken as the begin line unread, and the ones after it up to the end line (or the end of
/// the text) are joined as they are; "" when there are none.
std::string public_key_pem_body(std::string_view text);

/// The P-256 point of a PEM PUBLIC KEY; fails "not a PUBLIC KEY PEM", "the key is not base64:
/// ..." or "not an ECDSA P-256 public key".
std::expected<SigningKey, std::string> parse_signing_key(std::string_view text);

/// Writes `cosign.pub` with `text` through `write_state_file`; fails as it does.
std::expected<void, CommandError> store_signing_key(const std::filesystem::path& config_dir,
                                                    std::string_view text);

/// True only when `signature_text` (base64, white space ignored) is a valid ECDSA P-256/SHA-256
/// DER signature of `message` under `key`.
bool verify_release_signature(const SigningKey& key, std::string_view message,
                              std::string_view signature_text);

/// A fetched release file: the status, and the body for status 200 only.
struct ReleaseDownload {
  std::uint16_t status = 0;
  std::string body;
};

/// How long one release file may take to arrive and how large it may be.
struct ReleaseFileBound {
  std::chrono::seconds time_limit;
  std::size_t max_bytes;
};

/// The bounds of the release files, one per kind of file: every download names one of them.
inline constexpr ReleaseFileBound kSumsBound{std::chrono::seconds(60), 1'000'000};
inline constexpr ReleaseFileBound kSumsSignatureBound{std::chrono::seconds(60), 4096};
inline constexpr ReleaseFileBound kReleaseMetadataBound{std::chrono::seconds(60), 1'000'000};
inline constexpr ReleaseFileBound kReleaseNotesBound{std::chrono::seconds(30), 1'000'000};
inline constexpr ReleaseFileBound kPortalVersionBound{std::chrono::seconds(60), 1'000'000};
inline constexpr ReleaseFileBound kPinnedKeyBound{std::chrono::seconds(20), 16384};
/// The CLI's own binary, as the update command fetches it.
inline constexpr ReleaseFileBound kCliAssetBound{std::chrono::seconds(300), 134'217'728};
/// Any other asset of the signed list (the desktop app's programs and packages).
inline constexpr ReleaseFileBound kSignedAssetBound{std::chrono::seconds(600), 134'217'728};

/// GET `url` within the bound's time, reading at most its bytes of a 200 body. Fails "the CLI
/// download (<url>) is unreachable: ..." (exit 7), "<url>: the response exceeds the <n>-byte
/// limit: nothing replaced" or "<url>: the response is shorter than its Content-Length: nothing
/// replaced" (exit 8).
std::expected<ReleaseDownload, CommandError> download_release_file(HttpClient& client,
                                                                   std::string_view url,
                                                                   const ReleaseFileBound& bound);

/// How long a release file fetched only for its body may take.
inline constexpr std::chrono::seconds kLenientReleaseTime{60};

/// `download_release_file` within `kLenientReleaseTime` for callers that only want the body of
/// an answer 200: none for any other status and for any failure (the failure is dropped). With
/// `not_found`, whether the answer was a 404 (the file is not published, as against unreadable).
std::optional<std::string> fetch_release_file(HttpClient& client, std::string_view url, std::size_t max_bytes,
                                              bool* not_found = nullptr);

}  // namespace tavrel

#pragma once
// The checks of an installed binary's promotion receipt that setup, the update and its status
// share: reading and verifying the receipt beside the executable, hashing the executable against
// the release the receipt names, the inspection that sums this up, and the update's decision
// about a receipt that no longer verifies.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/release/release_verify.hpp"
#include "cli/src/services/release/update_entry.hpp"

namespace tavrel {

class Output;

/// `<exe>.promotion.json` and `<exe>.pin`.
std::filesystem::path promotion_receipt_path(const std::filesystem::path& exe);
std::filesystem::path pin_file_path(const std::filesystem::path& exe);

/// The first line of `<exe>.pin`, trimmed (empty for an empty file); none when it cannot be
/// read. A readable pin file means the updater leaves the build alone.
std::optional<std::string> read_pin_reason(const std::filesystem::path& exe);

/// The SHA-256 of the file's whole content as 64 lower-case digits; none when it cannot be read.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path);

/// The failure for `path` that could not be reached: exit 1, "<path>: <system's text>", and
/// when access was denied the hint to run as the owner of its folder.
CommandError describe_file_access_failure(const std::filesystem::path& path, std::error_code error);

/// The executable's digest and whether it is the platform asset's digest in `assets`.
struct BinaryDigest {
  std::string digest;
  bool matches = false;
};
/// Fails "<exe>: cannot hash installed binary". With `digests`, the digest is the one remembered
/// there for the file as it is now (`remembered_sha256_file_hex`).
std::expected<BinaryDigest, std::string> hash_installed_binary(
    const std::filesystem::path& exe, const std::map<std::string, std::string>& assets,
    const std::optional<std::filesystem::path>& digests = std::nullopt);

/// Reads the receipt beside `exe` (never through a link) and verifies it with `key`; fails
/// "<receipt>: promotion receipt is missing", "... is not a regular file", "<receipt>: invalid
/// promotion receipt: ..." or "<receipt>: <the verifier's message>".
std::expected<VerifiedReceipt, std::string> read_verified_receipt(const std::filesystem::path& exe,
                                                                  const SigningKey& key);

/// A verified receipt and the executable's digest, which is its installed release's asset.
struct VerifiedBinary {
  VerifiedReceipt receipt;
  std::string digest;
};
/// `read_verified_receipt`, then the executable against the installed release (its digest through
/// `digests` as `hash_installed_binary` takes it); fails as it does, or "<exe>: installed binary does not match its verified release receipt".
std::expected<VerifiedBinary, std::string> verify_installed_binary(
    const std::filesystem::path& exe, const SigningKey& key,
    const std::optional<std::filesystem::path>& digests = std::nullopt);

/// `verify_installed_binary` with a PEM key: false on any failure.
bool installed_binary_verifies(const std::filesystem::path& exe, std::string_view key_pem);

/// missing: no receipt file; bootstrap: it verifies, the executable matches it and its action is
/// "bootstrap"; verified: the same with any other action.
enum class InstalledReceiptState { kMissing, kBootstrap, kVerified };

/// The running build's identity beside what its receipt says.
struct ReceiptInspection {
  std::string source_sha;
  std::string version;
  std::optional<std::uint64_t> pipeline_iid;
  InstalledReceiptState state = InstalledReceiptState::kMissing;
  /// Present unless the state is missing.
  std::optional<VerifiedBinary> verified;
};
/// Inspects the receipt beside `exe` with the PEM key; fails with the key's, the lookup's or the
/// verification's message.
std::expected<ReceiptInspection, std::string> inspect_installed_receipt(const std::filesystem::path& exe,
                                                                        std::string_view key_pem);

/// The update's check of the installed receipt before it chooses its action: the verified
/// receipt, none when there is none (or an explicit bootstrap resets it), a receipt repaired
/// from its high water when the binary was replaced by the published bytes or the desktop
/// installer adopts it; may set `args.bootstrap_reason` for that adoption. Fails with exit 8 and
/// the hint about --bootstrap-reason when the receipt cannot be trusted, or exit 1 when it
/// cannot be reached.
std::expected<std::optional<VerifiedReceipt>, CommandError> decide_installed_receipt(
    Output& out, const std::filesystem::path& exe, const SigningKey& key, std::string_view published_digest,
    UpdateArgs& args);

}  // namespace tavrel

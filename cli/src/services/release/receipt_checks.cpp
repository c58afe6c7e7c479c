/*
 * Decides whether an installed binary can be trusted by the receipt and the pin kept beside it. A
 * receipt is read without following links, parsed and verified with the key, and only then are the
 * binary's bytes compared with the digest it lists for this platform. Inspection reports the
 * outcome, while the decision for an update may also repair, reset or begin the receipt's history.
 * Receipt and bytes are judged apart, because a sound receipt beside changed bytes is handled
 * differently from a bad receipt.
 */
#include "cli/src/services/release/receipt_checks.hpp"

#include <array>
#include <fstream>

#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/hex.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/release/remembered_digest.hpp"

namespace tavrel {
namespace {

constexpr std::string_view kBootstrapHint = "use --bootstrap-reason only after checking why the installed receipt is invalid";

// What a look at a path without following a link found.
struct Lookup {
  // False with an empty error means that nothing is there; false with an error means that the path
  // could not be examined. Callers must keep the two apart, since only the first counts as a
  // missing receipt.
  bool found = false;
  std::filesystem::file_status status;
  std::error_code error;
};

Lookup look_up(const std::filesystem::path& path) {
  Lookup lookup;
  std::error_code ec;
  lookup.status = link_status(path, ec);
  // Tested before ec, so that a missing file counts as absent even when the lookup reports an
  // error for it.
  if (lookup.status.type() == std::filesystem::file_type::not_found) return lookup;
  if (ec) {
    lookup.error = ec;
    return lookup;
  }
  lookup.found = true;
  return lookup;
}

std::filesystem::path with_suffix(const std::filesystem::path& exe, std::string_view suffix) {
  std::filesystem::path path = exe;
  // Appends to the file name and keeps its extension, so "tavrel.exe" gives "tavrel.exe.pin".
  path += std::string(suffix);
  return path;
}

}  // namespace

std::filesystem::path promotion_receipt_path(const std::filesystem::path& exe) {
  return with_suffix(exe, ".promotion.json");
}

std::filesystem::path pin_file_path(const std::filesystem::path& exe) { return with_suffix(exe, ".pin"); }

std::optional<std::string> read_pin_reason(const std::filesystem::path& exe) {
  auto text = read_file_text(pin_file_path(exe));
  // A pin is a reason a person wrote: a file that is not text pins nothing.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  const std::string_view whole = *text;
  // Only the first line counts, and a text without a line break is taken whole. A blank first line
  // gives an empty string, which is still a value and not none.
  return std::string(trim_ascii_space(whole.substr(0, whole.find('\n'))));
}

std::optional<std::string> sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Sha256Stream hash;
  std::array<char, 1 << 16> buffer{};
  // The last read usually comes up short and fails, yet its bytes must be hashed, hence the test
  // of gcount. A file of 70000 bytes is taken as 65536 and then 4464, and the next read returns
  // nothing and ends the loop.
  while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0)
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  // Reaching the end also fails the stream, so bad is what tells a real read error from a finished
  // file; without it a partial digest could be returned.
  if (in.bad()) return std::nullopt;
  const auto digest = hash.finish();
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

CommandError describe_file_access_failure(const std::filesystem::path& path, std::error_code error) {
  CommandError failure = new_command_error(exit_code::kUnexpected, path.string() + ": " + error.message());
  // Only for these two errors does running as another user help, so other failures get no hint.
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
    failure.next = "run tavrel as the owner of " + path.parent_path().string();
  return failure;
}

// A mismatch is a result and not an error, because decide_installed_receipt needs the actual
// digest to compare it with the published one. With digests given, the hash may come from the
// remembered ones; without them the whole file is read.
std::expected<BinaryDigest, std::string> hash_installed_binary(
    const std::filesystem::path& exe, const std::map<std::string, std::string>& assets,
    const std::optional<std::filesystem::path>& digests) {
  auto digest = digests ? remembered_sha256_file_hex(exe, *digests) : sha256_file_hex(exe);
  if (!digest) return std::unexpected(exe.string() + ": cannot hash installed binary");
  auto listed = assets.find(std::string(platform_asset()));
  // A receipt that does not list this platform's asset counts as a mismatch.
  const bool matches = listed != assets.end() && listed->second == *digest;
  return BinaryDigest{std::move(*digest), matches};
}

// Judges the receipt alone and does not look at the binary, which lets a repair accept a sound
// receipt beside replaced bytes.
std::expected<VerifiedReceipt, std::string> read_verified_receipt(const std::filesystem::path& exe,
                                                                  const SigningKey& key) {
  const std::filesystem::path path = promotion_receipt_path(exe);
  const std::string where = path.string() + ": ";
  const Lookup lookup = look_up(path);
  if (!lookup.found) {
    if (lookup.error) return std::unexpected(where + lookup.error.message());
    return std::unexpected(where + "promotion receipt is missing");
  }
  // The lookup did not follow links, so a link shows up as itself and is refused even if its
  // target is a good receipt.
  if (std::filesystem::is_directory(lookup.status) || is_link(lookup.status))
    return std::unexpected(where + "promotion receipt is not a regular file");
  auto text = read_file_text(path);
  if (!text) return std::unexpected(text.error().message);
  auto receipt = read_promotion_receipt(*text);
  if (!receipt) return std::unexpected(where + "invalid promotion receipt: " + receipt.error());
  auto verified = verify_promotion_receipt(*receipt, key);
  if (!verified) return std::unexpected(where + verified.error());
  return verified;
}

std::expected<VerifiedBinary, std::string> verify_installed_binary(
    const std::filesystem::path& exe, const SigningKey& key, const std::optional<std::filesystem::path>& digests) {
  // The receipt comes first because its verified asset list supplies the digest that the binary
  // has to match.
  auto receipt = read_verified_receipt(exe, key);
  if (!receipt) return std::unexpected(receipt.error());
  auto digest = hash_installed_binary(exe, receipt->installed.assets, digests);
  if (!digest) return std::unexpected(digest.error());
  if (!digest->matches) return std::unexpected(exe.string() + ": installed binary does not match its verified release receipt");
  return VerifiedBinary{std::move(*receipt), std::move(digest->digest)};
}

// An unusable key, a bad receipt and differing bytes all give false; callers that need the reason
// use verify_installed_binary.
bool installed_binary_verifies(const std::filesystem::path& exe, std::string_view key_pem) {
  auto key = parse_signing_key(key_pem);
  return key && verify_installed_binary(exe, *key).has_value();
}

std::expected<ReceiptInspection, std::string> inspect_installed_receipt(const std::filesystem::path& exe,
                                                                        std::string_view key_pem) {
  auto key = parse_signing_key(key_pem);
  if (!key) return std::unexpected(key.error());
  // These values describe the running program's build and are filled in even when there is no
  // receipt.
  const BuildIdentity& build = build_identity();
  ReceiptInspection inspection{std::string(build.source_sha), std::string(build.version), build.pipeline_iid,
                               InstalledReceiptState::kMissing, std::nullopt};
  const std::filesystem::path path = promotion_receipt_path(exe);
  const Lookup lookup = look_up(path);
  // A missing receipt is reported as a state, while one that exists but does not verify makes the
  // whole inspection fail.
  if (!lookup.found) {
    if (lookup.error) return std::unexpected(path.string() + ": " + lookup.error.message());
    return inspection;
  }
  auto verified = verify_installed_binary(exe, *key);
  if (!verified) return std::unexpected(verified.error());
  // The action is read before verified is moved from below.
  inspection.state = verified->receipt.receipt.action == "bootstrap" ? InstalledReceiptState::kBootstrap
                                                                      : InstalledReceiptState::kVerified;
  inspection.verified = std::move(*verified);
  return inspection;
}

// Returns the receipt whose history the update continues, or an empty value when it starts without
// one. It may also fill in args.bootstrap_reason, so the caller has to read args after this call
// and not before.
std::expected<std::optional<VerifiedReceipt>, CommandError> decide_installed_receipt(
    Output& out, const std::filesystem::path& exe, const SigningKey& key, std::string_view published_digest,
    UpdateArgs& args) {
  const std::filesystem::path path = promotion_receipt_path(exe);
  const Lookup lookup = look_up(path);
  if (!lookup.found && lookup.error) return fail(describe_file_access_failure(path, lookup.error));
  std::optional<VerifiedReceipt> decided;
  if (lookup.found) {
    auto verified = verify_installed_binary(exe, key);
    if (verified) return std::optional<VerifiedReceipt>(std::move(verified->receipt));
    // An explicit reason turns a failed verification into a warning, and the old receipt is then
    // left out of the result.
    if (args.bootstrap_reason) {
      out.emit_warning("existing promotion receipt could not be trusted; explicit bootstrap will reset it: " +
                       verified.error());
    } else {
      // A binary swapped for the published bytes (or adopted by the desktop installer) keeps its
      // history: its receipt is still sound, only the bytes beside it moved.
      auto receipt = read_verified_receipt(exe, key);
      // The binary is hashed again only if the receipt alone is sound. The empty error merely
      // fills the other branch and is never shown, since the failure below reports the first
      // verification's message.
      auto digest = receipt ? hash_installed_binary(exe, receipt->installed.assets)
                            : std::expected<BinaryDigest, std::string>(std::unexpected(std::string()));
      // A repair needs a sound receipt and readable bytes that differ from it. Those bytes must
      // also equal the published digest, unless adopt_with_app is set.
      if (receipt && digest && !digest->matches && (digest->digest == published_digest || args.adopt_with_app)) {
        out.emit_warning(exe.string() + ": replaced outside tavrel update, repaired from its signed high-water");
        return std::optional<VerifiedReceipt>(std::move(*receipt));
      }
      return fail(with_next_hint(new_command_error(exit_code::kPathUnreachable, verified.error()),
                                 std::string(kBootstrapHint)));
    }
  }
  // Applies only where no receipt exists. A reason given by the user is kept, and a mere check
  // leaves args untouched.
  if (args.adopt_with_app && !lookup.found && !args.bootstrap_reason && !args.check) {
    auto digest = sha256_file_hex(exe);
    // Bytes equal to the published digest need no reason here; a binary that differs or cannot be
    // hashed gets one.
    if (!digest || *digest != published_digest)
      args.bootstrap_reason = "installed by the Tavrel desktop installer (" + *args.adopt_with_app + ")";
  }
  return decided;
}

}  // namespace tavrel

/*
 * Reads a release from a download base and builds trust in steps: the signature is checked over
 * the raw checksums, the checksums give this platform's digest, and release.json must agree with
 * both. Two entry points share this path. The one for updates returns an error with an exit code
 * and a hint, while the one for listings turns each failure into a kind and a message. The
 * portal's version is read separately and takes no part in these checks.
 */
#include "cli/src/services/release/published_release.hpp"

#include <chrono>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/services/release/release_verify.hpp"

namespace tavrel {
namespace {

// This exit code marks content that was received but does not hold up. check_channel_release
// relies on it to tell a refused release from one that could not be read.
CommandError refused(std::string message) { return new_command_error(exit_code::kPathUnreachable, std::move(message)); }

// `release.json` of the base bound to the signed checksums; nothing for a legacy release (404).
std::expected<void, CommandError> read_metadata(HttpClient& client, const std::string& base, const SigningKey& key,
                                                PublishedRelease& release) {
  const std::string url = base + "/release.json";
  auto file = download_release_file(client, url, kReleaseMetadataBound);
  if (!file) return std::unexpected(file.error());
  // A missing file counts as success here and leaves evidence and manifest empty, which is how
  // callers recognise a legacy release.
  if (file->status == 404) return {};
  // The code differs from the one in refused on purpose: a server that answers 500 makes a listing
  // say not checked instead of refused.
  if (file->status != 200)
    return std::unexpected(new_command_error(exit_code::kUnavailable, url + ": HTTP " + std::to_string(file->status)));
  // The digest covers the exact bytes received, which ties them to the checksums whose signature
  // the callers have already verified.
  auto listed = release.sums.find("release.json");
  if (listed == release.sums.end() || listed->second != sha256_hex(file->body))
    return std::unexpected(refused("release metadata is missing from or differs from signed SHA256SUMS"));
  auto manifest = parse_release_manifest(file->body);
  if (!manifest) return std::unexpected(refused(manifest.error()));
  // The manifest must also give this platform's asset the same digest as the checksums, so the two
  // signed statements cannot name different binaries.
  auto bound = manifest->assets.find(release.asset);
  if (bound == manifest->assets.end() || bound->second != release.asset_digest)
    return std::unexpected(refused("release metadata does not bind " + release.asset + " to its signed checksum"));
  if (!is_valid_utf8(file->body)) return std::unexpected(refused("release metadata is not UTF-8"));
  // The checksums' text is not tested here because both callers have done so before this call.
  if (!is_valid_utf8(release.signature)) return std::unexpected(refused("SHA256SUMS signature is not UTF-8"));
  // The body is moved because nothing reads it afterwards, while the checksums and the signature
  // are copied since the release keeps them as well.
  SignedRelease evidence{std::move(file->body), release.sums_text, release.signature};
  auto verified = verify_release_evidence(evidence, key);
  if (!verified) return std::unexpected(refused(verified.error()));
  // Stored only after verification, so evidence and manifest are either both present or both
  // empty. The manifest kept is the one that the verification returned.
  release.evidence = std::move(evidence);
  release.manifest = std::move(*verified);
  return {};
}

// Where the first byte that breaks UTF-8 stands, in the decoder's usual words; none when the
// text is UTF-8.
std::optional<std::string> utf8_fault(std::string_view text) {
  // The length counts the bytes that were still acceptable, starting at the lead byte. For E2 28
  // it is 1 from index 0, for E2 82 28 it is 2, and a text that stops after E2 82 is reported as
  // incomplete instead.
  const auto invalid = [](std::size_t length, std::size_t at) {
    return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " + std::to_string(at);
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t follow = 0;
    // Four lead bytes narrow this range: E0 and F0 raise the lower end to exclude overlong forms,
    // ED lowers the upper end to exclude surrogates, and F4 lowers it to stay within U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;  // the range of the first continuation byte
    // Leads below C2 are stray continuation bytes or overlong forms, and those above F4 lie beyond
    // Unicode; both fall through to the last branch with length 1.
    if (lead >= 0xC2 && lead <= 0xDF) follow = 1;
    else if (lead == 0xE0) follow = 2, low = 0xA0;
    else if (lead == 0xED) follow = 2, high = 0x9F;
    else if (lead >= 0xE1 && lead <= 0xEF) follow = 2;
    else if (lead == 0xF0) follow = 3, low = 0x90;
    else if (lead == 0xF4) follow = 3, high = 0x8F;
    else if (lead >= 0xF1 && lead <= 0xF3) follow = 3;
    else return invalid(1, i);
    for (std::size_t k = 1; k <= follow; ++k) {
      // Tested before the byte is read, so a sequence cut off at the end of the text never reads
      // past it.
      if (i + k >= text.size()) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) return invalid(k, i);
    }
    i += follow + 1;
  }
  return std::nullopt;
}

}  // namespace

// Each failure ends as a kind with a message, so a listing can go on to show the remaining
// channels or components.
ChannelRelease check_channel_release(HttpClient* client, std::string_view base_view,
                                     const std::filesystem::path& config_dir) {
  const std::string base(base_view);
  ChannelRelease check;
  // Moves the result out, so it has to be the last use of check. Fields set earlier, such as
  // nothing_published, travel along with it.
  const auto ended = [&check](ChannelRelease::Kind kind, std::string message) {
    check.kind = kind;
    check.message = std::move(message);
    return std::move(check);
  };
  using Kind = ChannelRelease::Kind;
  const auto pem = cosign_key_path(config_dir);
  if (!pem) return ended(Kind::kNotChecked, "no signing key pinned (tavrel login pins it)");
  const auto key = parse_signing_key(*pem);
  // A null client is turned away here, before the first dereference below.
  if (!key || !client) return ended(Kind::kRefused, "the pinned signing key is not usable");
  // Both are asked for, so that the portal's log shows every file a listing looked for.
  auto sums = fetch_release_file(*client, base + "/SHA256SUMS", kSumsBound.max_bytes, &check.nothing_published);
  auto signature = fetch_release_file(*client, base + "/SHA256SUMS.sig", kSumsSignatureBound.max_bytes);
  if (!sums || !signature) return ended(Kind::kNotChecked, base + ": the signed checksums could not be read");
  // The signature covers the bytes as received, so it is checked before they are decoded or
  // parsed.
  if (!verify_release_signature(*key, *sums, *signature))
    return ended(Kind::kRefused, base + "/SHA256SUMS does not carry a valid signature of the pinned key");
  if (auto fault = utf8_fault(*sums)) return ended(Kind::kRefused, *fault);
  auto table = parse_sha256sums(*sums);
  if (!table) return ended(Kind::kRefused, table.error());
  PublishedRelease release;
  release.asset = std::string(platform_asset());
  auto listed = table->find(release.asset);
  if (listed == table->end()) return ended(Kind::kRefused, "this platform's asset is not in the signed SHA256SUMS");
  release.asset_digest = listed->second;
  release.sums = std::move(*table);
  release.sums_text = std::move(*sums);
  release.signature = std::move(*signature);
  // read_metadata needs the asset, its digest, the checksums and both texts filled in by now. Its
  // error code decides between refused and not checked.
  if (auto metadata = read_metadata(*client, base, *key, release); !metadata)
    return ended(metadata.error().code == exit_code::kPathUnreachable ? Kind::kRefused : Kind::kNotChecked,
                 metadata.error().message);
  // The notes never decide the check: a release without readable notes is verified all the same.
  check.notes = release_notes(*client, base, release.sums);
  check.kind = Kind::kVerified;
  // Moved last, because the notes above are looked up through the checksums it holds.
  check.release = std::move(release);
  return check;
}

// Stops at the first failure, so the signature is requested only once the checksums have answered
// 200. Nothing from the checksums is parsed until their signature has verified.
std::expected<PublishedRelease, CommandError> check_signed_release(HttpClient& client, std::string_view base_view,
                                                                   const SigningKey& key, Output* out) {
  const std::string base(base_view);
  PublishedRelease release;
  release.asset = std::string(platform_asset());

  if (out) out->emit_step("reading " + base + "/SHA256SUMS");
  auto sums = download_release_file(client, base + "/SHA256SUMS", kSumsBound);
  if (!sums) return std::unexpected(sums.error());
  if (sums->status != 200)
    return std::unexpected(with_next_hint(
        new_command_error(exit_code::kUnavailable, base + "/SHA256SUMS: HTTP " + std::to_string(sums->status)),
        "try again in a minute; if it persists tell the portal's admins"));
  auto signature = download_release_file(client, base + "/SHA256SUMS.sig", kSumsSignatureBound);
  if (!signature) return std::unexpected(signature.error());
  // A 404 means that this build was published without a signature, which trying again does not
  // cure, so it gets a different code from a passing server failure.
  if (signature->status != 200)
    return std::unexpected(with_next_hint(
        new_command_error(signature->status == 404 ? exit_code::kPathUnreachable : exit_code::kUnavailable,
                          base + "/SHA256SUMS.sig: HTTP " + std::to_string(signature->status) +
                              ": nothing to verify the checksums with, nothing replaced"),
        "a branch build is not signed: update again after the next main build"));
  if (!verify_release_signature(key, sums->body, signature->body))
    return std::unexpected(with_next_hint(
        refused("SHA256SUMS does not carry a valid signature of the pinned key: nothing replaced"),
        "tell the platform's admins; do not run this binary's replacement by hand"));
  if (!is_valid_utf8(sums->body)) return std::unexpected(refused("signed SHA256SUMS is not UTF-8"));
  auto table = parse_sha256sums(sums->body);
  if (!table) return std::unexpected(refused(table.error()));
  auto listed = table->find(release.asset);
  if (listed == table->end()) return std::unexpected(refused(release.asset + " is not in the signed SHA256SUMS"));
  release.asset_digest = listed->second;
  release.sums = std::move(*table);
  release.sums_text = std::move(sums->body);
  release.signature = std::move(signature->body);
  // The error is passed on unchanged, so an unavailable server and a refused release keep their
  // separate exit codes.
  if (auto metadata = read_metadata(client, base, key, release); !metadata) return std::unexpected(metadata.error());
  return release;
}

std::optional<std::string> fetch_portal_version(HttpClient& client, std::string_view base) {
  if (!base.ends_with("/cli")) return std::nullopt;
  const auto url = portal_address(base.substr(0, base.size() - 4), "/api/version");
  if (!url) return std::nullopt;
  auto answer = fetch_release_file(client, *url, kPortalVersionBound.max_bytes);
  if (!answer) return std::nullopt;
  auto record = records::parse_json_value(*answer);
  if (!record || !record->is_object()) return std::nullopt;
  auto version = record->find("version");
  // The order matters: the string is borrowed only once the value is known to exist and to be a
  // string, as get_ref throws on another type.
  if (version == record->end() || !version->is_string() || version->get_ref<const std::string&>().empty())
    return std::nullopt;
  return version->get<std::string>();
}

}  // namespace tavrel

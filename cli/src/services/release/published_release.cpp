#include "cli/src/services/release/published_release.hpp"

#include <chrono>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/release/release_verify.hpp"

namespace tavrel {
namespace {

constexpr std::chrono::seconds kListLimit{60};

CommandError refused(std::string message) { return new_command_error(exit_code::kPathUnreachable, std::move(message)); }

// `release.json` of the base bound to the signed checksums; nothing for a legacy release (404).
std::expected<void, CommandError> read_metadata(HttpClient& client, const std::string& base, const SigningKey& key,
                                                PublishedRelease& release) {
  const std::string url = base + "/release.json";
  auto file = download_release_file(client, url, kListLimit, 1'000'000);
  if (!file) return std::unexpected(file.error());
  if (file->status == 404) return {};
  if (file->status != 200)
    return std::unexpected(new_command_error(exit_code::kUnavailable, url + ": HTTP " + std::to_string(file->status)));
  auto listed = release.sums.find("release.json");
  if (listed == release.sums.end() || listed->second != sha256_hex(file->body))
    return std::unexpected(refused("release metadata is missing from or differs from signed SHA256SUMS"));
  auto manifest = parse_release_manifest(file->body);
  if (!manifest) return std::unexpected(refused(manifest.error()));
  auto bound = manifest->assets.find(release.asset);
  if (bound == manifest->assets.end() || bound->second != release.asset_digest)
    return std::unexpected(refused("release metadata does not bind " + release.asset + " to its signed checksum"));
  if (!is_valid_utf8(file->body)) return std::unexpected(refused("release metadata is not UTF-8"));
  if (!is_valid_utf8(release.signature)) return std::unexpected(refused("SHA256SUMS signature is not UTF-8"));
  SignedRelease evidence{std::move(file->body), release.sums_text, release.signature};
  auto verified = verify_release_evidence(evidence, key);
  if (!verified) return std::unexpected(refused(verified.error()));
  release.evidence = std::move(evidence);
  release.manifest = std::move(*verified);
  return {};
}

}  // namespace

std::expected<PublishedRelease, CommandError> check_signed_release(HttpClient& client, std::string_view base_view,
                                                                   const SigningKey& key, Output* out) {
  const std::string base(base_view);
  PublishedRelease release;
  release.asset = std::string(platform_asset());

  if (out) out->emit_step("reading " + base + "/SHA256SUMS");
  auto sums = download_release_file(client, base + "/SHA256SUMS", kListLimit, 1'000'000);
  if (!sums) return std::unexpected(sums.error());
  if (sums->status != 200)
    return std::unexpected(with_next_hint(
        new_command_error(exit_code::kUnavailable, base + "/SHA256SUMS: HTTP " + std::to_string(sums->status)),
        "try again in a minute; if it persists tell the portal's admins"));
  auto signature = download_release_file(client, base + "/SHA256SUMS.sig", kListLimit, 4096);
  if (!signature) return std::unexpected(signature.error());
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
  if (auto metadata = read_metadata(client, base, key, release); !metadata) return std::unexpected(metadata.error());
  return release;
}

std::optional<std::string> fetch_portal_version(HttpClient& client, std::string_view base) {
  if (!base.ends_with("/cli")) return std::nullopt;
  const std::string url = std::string(base.substr(0, base.size() - 4)) + "/api/version";
  auto answer = download_release_file(client, url, std::chrono::seconds(30), 1'000'000);
  if (!answer || answer->status != 200) return std::nullopt;
  auto record = records::parse_json_value(answer->body);
  if (!record || !record->is_object()) return std::nullopt;
  auto version = record->find("version");
  if (version == record->end() || !version->is_string() || version->get_ref<const std::string&>().empty())
    return std::nullopt;
  return version->get<std::string>();
}

}  // namespace tavrel

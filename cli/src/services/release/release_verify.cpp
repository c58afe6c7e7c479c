/*
 * Decides whether a signed CLI release, or the receipt kept beside an installed binary, is
 * accepted. The checks form a chain: the key vouches for the checksum list, the list carries the
 * digest of the metadata, and the metadata's asset digests must reappear in the list. A receipt
 * runs this chain twice, for the installed and the high-water release, and then compares both with
 * its action and history. A pending promotion adds the tie between its target digest and the
 * signed asset. The functions share no mutable state, and each check stops at the first rule that
 * fails.
 */
#include "cli/src/services/release/release_verify.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/hex.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/release/published_release.hpp"

namespace tavrel {
namespace {

// An action added here also needs a branch in action_agrees, which otherwise refuses a receipt
// that carries it, and a place in history_ok's condition if its events need a reason.
constexpr std::string_view kActions[] = {"promote", "anchored_existing", "rebuild", "bootstrap", "rollback"};

bool name_chars(std::string_view text, std::size_t max, bool slash) {
  if (text.empty() || text.size() > max) return false;
  return std::all_of(text.begin(), text.end(), [slash](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || (slash && c == '/');
  });
}

bool url_ok(std::string_view url) {
  if (url.size() > 2048) return false;
  // The cast matters: where char is signed, a byte from 0x80 up would be negative and count as a
  // control character.
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
    return false;
  return url.starts_with("https://") || url.starts_with("http://");
}

bool has_text(const std::optional<std::string>& reason) {
  return reason && std::any_of(reason->begin(), reason->end(), [](char c) { return !is_ascii_space(c); });
}

// Unlike has_text, this limits length and control characters but lets a reason of spaces alone
// pass. For the last event that is caught elsewhere: it must equal the receipt's reason, which
// action_agrees puts through has_text for the actions that need one.
bool event_reason_ok(const std::optional<std::string>& reason) {
  if (!reason) return true;
  if (reason->empty() || reason->size() > 1024) return false;
  return std::none_of(reason->begin(), reason->end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool known_action(std::string_view action) {
  return std::find(std::begin(kActions), std::end(kActions), action) != std::end(kActions);
}

// The commit alone is not enough, since several pipelines can build the same one; a rebuild under
// another pipeline number is a different release.
bool same_release(const ReleaseManifest& a, const ReleaseManifest& b) {
  return a.source_sha == b.source_sha && a.pipeline_iid == b.pipeline_iid;
}

bool action_agrees(const PromotionReceipt& receipt, const ReleaseManifest& installed, const ReleaseManifest& high) {
  const std::string& action = receipt.action;
  if (action == "promote" || action == "anchored_existing") return same_release(installed, high);
  if (action == "rebuild" || action == "bootstrap") return same_release(installed, high) && has_text(receipt.reason);
  // A rollback must install a release that does not contain the high water. The ancestor list
  // begins with the installed commit itself, so the high water's own commit is refused as well.
  // With high water a, an installed list of 9 alone passes, while d followed by a is a step
  // forward and fails.
  if (action == "rollback") {
    const auto& ancestors = installed.first_parent_ancestors;
    return has_text(receipt.reason) && std::find(ancestors.begin(), ancestors.end(), high.source_sha) == ancestors.end();
  }
  return false;
}

bool history_ok(const PromotionReceipt& receipt, const ReleaseManifest& installed) {
  const auto& history = receipt.history;
  if (history.empty() || history.size() > 100) return false;
  for (const auto& event : history) {
    if (!known_action(event.action) || !is_lower_hex(event.source_sha, 40) || event.pipeline_iid == 0 ||
        event.at_unix_secs == 0 || !event_reason_ok(event.reason))
      return false;
    if ((event.action == "rebuild" || event.action == "rollback" || event.action == "bootstrap") && !event.reason)
      return false;
  }
  // The newest event is the last one and must repeat what the receipt says about itself, reason
  // included. Appending an event without updating the receipt, or the reverse, makes the receipt
  // invalid.
  const PromotionEvent& last = history.back();
  return last.action == receipt.action && last.source_sha == installed.source_sha &&
         last.pipeline_iid == installed.pipeline_iid && last.reason == receipt.reason;
}

}  // namespace

std::string_view platform_asset(bool windows) { return windows ? kWindowsAsset : kLinuxAsset; }

std::expected<std::map<std::string, std::string>, std::string> parse_sha256sums(std::string_view text) {
  std::map<std::string, std::string> sums;
  std::size_t start = 0;
  while (start < text.size()) {
    // Without a final line feed find gives npos, which min turns into the end of the text. A
    // single final line feed leaves start at text.size(), which ends the loop without an empty
    // line.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
      while (at < line.size() && is_ascii_space(line[at])) ++at;
      const std::size_t from = at;
      while (at < line.size() && !is_ascii_space(line[at])) ++at;
      if (at > from) fields.push_back(line.substr(from, at - from));
    }
    if (fields.empty()) return std::unexpected("SHA256SUMS has a blank line");
    if (fields.size() == 1) return std::unexpected("SHA256SUMS has a missing filename");
    if (fields.size() > 2) return std::unexpected("SHA256SUMS has an unexpected extra field");
    // Asterisks go before the duplicate test, so "x" and "*x" are one name. emplace then reports
    // the second entry, which is refused even with an equal digest.
    std::string_view name = fields[1];
    while (!name.empty() && name.front() == '*') name.remove_prefix(1);
    if (!is_lower_hex(fields[0], 64) || name.empty()) return std::unexpected("SHA256SUMS has an invalid hash or filename");
    if (!sums.emplace(std::string(name), std::string(fields[0])).second)
      return std::unexpected("SHA256SUMS lists " + std::string(name) + " more than once");
  }
  return sums;
}

std::expected<ReleaseManifest, std::string> parse_release_manifest(std::string_view text) {
  auto manifest = read_release_manifest(text);
  if (!manifest) return std::unexpected("release metadata is malformed: " + manifest.error());
  const ReleaseManifest& m = *manifest;
  if (m.format != 1 || !name_chars(m.project, 200, true) || !name_chars(m.channel, 64, false) ||
      !name_chars(m.source_ref, 255, true) || m.pipeline_iid == 0 || !url_ok(m.pipeline_url) || m.version.empty())
    return std::unexpected("release metadata has invalid project, channel, source or ancestry");
  const auto& ancestors = m.first_parent_ancestors;
  // The set drops repeats, so a size below the list's means a duplicate: a, b, a gives 2 against
  // 3.
  const std::set<std::string> distinct(ancestors.begin(), ancestors.end());
  // The empty test has to stay before front(), which needs an element. action_agrees relies on the
  // list starting with source_sha.
  if (!is_lower_hex(m.source_sha, 40) || ancestors.empty() || ancestors.size() > 10000 || ancestors.front() != m.source_sha ||
      distinct.size() != ancestors.size() ||
      !std::all_of(ancestors.begin(), ancestors.end(), [](const std::string& a) { return is_lower_hex(a, 40); }))
    return std::unexpected("release metadata has invalid or duplicate source ancestry");
  if (m.assets.empty() || !std::all_of(m.assets.begin(), m.assets.end(), [](const auto& asset) {
        return (asset.first == kWindowsAsset || asset.first == kLinuxAsset) && is_lower_hex(asset.second, 64);
      }))
    return std::unexpected("release metadata has invalid asset digests");
  return manifest;
}

std::expected<ReleaseManifest, std::string> verify_release_evidence(const SignedRelease& evidence, const SigningKey& key) {
  // The signature covers the exact bytes of the sums, so they must not be trimmed or converted
  // first, and nothing is parsed before it holds.
  if (!verify_release_signature(key, evidence.sums, evidence.signature))
    return std::unexpected("release receipt signature is invalid");
  if (!is_valid_utf8(evidence.sums)) return std::unexpected("release receipt checksums are not UTF-8");
  auto sums = parse_sha256sums(evidence.sums);
  if (!sums) return std::unexpected(sums.error());
  auto listed = sums->find("release.json");
  if (listed == sums->end() || listed->second != sha256_hex(evidence.manifest))
    return std::unexpected("release receipt metadata does not match its signed checksums");
  auto manifest = parse_release_manifest(evidence.manifest);
  if (!manifest) return manifest;
  // Runs from the metadata to the list: an asset named there needs the same signed digest, while
  // the list may hold further names.
  for (const auto& [asset, digest] : manifest->assets) {
    auto signed_digest = sums->find(asset);
    if (signed_digest == sums->end() || signed_digest->second != digest)
      return std::unexpected("release receipt does not bind " + asset + " to its signed checksum");
  }
  return manifest;
}

std::expected<VerifiedReceipt, std::string> verify_promotion_receipt(const PromotionReceipt& receipt,
                                                                     const SigningKey& key) {
  if (receipt.format != 1) return std::unexpected("unsupported promotion receipt format");
  auto installed = verify_release_evidence(receipt.installed, key);
  if (!installed) return std::unexpected(installed.error());
  auto high = verify_release_evidence(receipt.high_water, key);
  if (!high) return std::unexpected(high.error());
  if (installed->project != high->project || installed->channel != high->channel ||
      installed->source_ref != high->source_ref)
    return std::unexpected("receipt project/channel/ref differs from its high-water evidence");
  if (!action_agrees(receipt, *installed, *high)) return std::unexpected("inconsistent promotion receipt action/high-water");
  if (!history_ok(receipt, *installed)) return std::unexpected("promotion receipt contains invalid or inconsistent audit history");
  return VerifiedReceipt{receipt, std::move(*installed), std::move(*high)};
}

std::expected<VerifiedReceipt, CommandError> validate_pending_promotion(const PendingPromotion& pending,
                                                                        const SigningKey& key) {
  // Only the length is tested here; the comparison below also settles the characters, since the
  // manifest's digests are known to be 64 lower-case hex digits.
  if (pending.format != 1 || pending.target_digest.size() != 64)
    return std::unexpected(new_command_error(exit_code::kPathUnreachable, "invalid pending promotion fields"));
  auto verified = verify_promotion_receipt(pending.receipt, key);
  if (!verified) return std::unexpected(new_command_error(exit_code::kPathUnreachable, verified.error()));
  auto listed = verified->installed.assets.find(std::string(platform_asset()));
  if (listed == verified->installed.assets.end() || listed->second != pending.target_digest)
    return std::unexpected(
        new_command_error(exit_code::kPathUnreachable, "pending receipt target does not match the signed asset digest"));
  return std::move(*verified);
}

nlohmann::json installed_summary(const ReleaseManifest& manifest, std::string_view asset, std::string_view digest) {
  nlohmann::json summary = high_water_summary(manifest);
  summary["version"] = manifest.version;
  summary["digest"] = std::string(digest);
  auto listed = manifest.assets.find(std::string(asset));
  // digest is the caller's value and asset_sha256 the manifest's; they are reported side by side
  // without being compared. An asset the manifest does not list gives null.
  summary["asset_sha256"] = listed == manifest.assets.end() ? nlohmann::json(nullptr) : nlohmann::json(listed->second);
  return summary;
}

nlohmann::json high_water_summary(const ReleaseManifest& manifest) {
  // Each inner list is a pair that starts with a string, so nlohmann builds an object from them,
  // not an array.
  return {{"project", manifest.project},
          {"channel", manifest.channel},
          {"source_ref", manifest.source_ref},
          {"source_sha", manifest.source_sha},
          {"pipeline_iid", manifest.pipeline_iid}};
}

std::string short_sha(std::string_view text) { return std::string(text.substr(0, 12)); }

std::expected<std::string, std::string> signed_release_version(HttpClient& client,
                                                               const std::filesystem::path& config_dir,
                                                               std::string_view release_base) {
  // The result goes straight into parse_signing_key, which takes the key's text, so despite the
  // function's name it is not used as a path here.
  const auto pinned = cosign_key_path(config_dir);
  if (!pinned) return std::unexpected("no release signing key is pinned");
  const auto key = parse_signing_key(*pinned);
  if (!key) return std::unexpected("the pinned release signing key: " + key.error());
  auto release = check_signed_release(client, release_base, *key);
  if (!release) return std::unexpected(release.error().message);
  // A release without metadata can still pass the signature check, so its absence has to become an
  // error here before the version is read.
  if (!release->manifest) return std::unexpected("the signed release has no release.json");
  return release->manifest->version;
}

}  // namespace tavrel

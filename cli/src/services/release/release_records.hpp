#pragma once
// The records of a signed CLI release and of the promotion receipt kept beside an installed
// binary: `release.json` (`ReleaseManifest`), the three signed texts kept as evidence
// (`SignedRelease`) and the receipt with its audit history. Reading is strict (unknown keys,
// duplicates, wrong types and trailing text refused); the value rules are the verifier's.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

/// The asset name of the Windows and of the Linux build.
inline constexpr std::string_view kWindowsAsset = "tavrel-windows-x86_64.exe";
inline constexpr std::string_view kLinuxAsset = "tavrel-linux-x86_64";

/// The authenticated metadata of one CLI release.
struct ReleaseManifest {
  std::uint32_t format = 0;
  std::string project;
  std::string channel;
  std::string source_ref;
  std::string source_sha;
  /// The source commit and its first-parent ancestors, newest first.
  std::vector<std::string> first_parent_ancestors;
  std::uint64_t pipeline_iid = 0;
  std::string pipeline_url;
  std::string version;
  /// Asset name to digest.
  std::map<std::string, std::string> assets;
};

/// The exact texts of a release's `release.json`, `SHA256SUMS` and `SHA256SUMS.sig`.
struct SignedRelease {
  std::string manifest;
  std::string sums;
  std::string signature;
};

/// One promotion of a managed binary.
struct PromotionEvent {
  std::string action;
  std::string source_sha;
  std::uint64_t pipeline_iid = 0;
  std::optional<std::string> reason;
  std::uint64_t at_unix_secs = 0;
};

/// The receipt beside a managed binary: which signed release it is, the newest release admitted
/// there, the action that wrote it and the history of promotions.
struct PromotionReceipt {
  std::uint32_t format = 0;
  SignedRelease installed;
  SignedRelease high_water;
  std::string action;
  std::optional<std::string> reason;
  std::vector<PromotionEvent> history;
};

/// A promotion under way: the binary's digest before (none when there was no binary), the
/// digest being put in place and the receipt to write once it is.
struct PendingPromotion {
  std::uint32_t format = 1;
  std::optional<std::string> previous_digest;
  std::string target_digest;
  PromotionReceipt receipt;
};

/// Reads `release.json`; the reader's description of what is malformed otherwise.
std::expected<ReleaseManifest, std::string> read_release_manifest(std::string_view text);

/// Reads a promotion receipt's text; the reader's description of what is malformed otherwise.
std::expected<PromotionReceipt, std::string> read_promotion_receipt(std::string_view text);

/// Reads a pending promotion record's text; the reader's description otherwise.
std::expected<PendingPromotion, std::string> read_pending_promotion_text(std::string_view text);

/// The record texts as they are stored: pretty JSON (two-space indent) and one line feed.
std::string promotion_receipt_text(const PromotionReceipt& receipt);
std::string pending_promotion_text(const PendingPromotion& pending);

}  // namespace tavrel

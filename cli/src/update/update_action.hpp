#pragma once
// What `tavrel update` concludes from the published release, the verified receipt and the bytes
// in place (pure), and the status record every successful run prints.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/release/release_notes.hpp"
#include "cli/src/services/release/release_records.hpp"
#include "cli/src/services/release/release_verify.hpp"

namespace tavrel {

/// What the choice looks at.
struct ActionInputs {
  /// The published release's metadata; none for a legacy release.
  const ReleaseManifest* published = nullptr;
  /// The verified receipt; none when B has none.
  const VerifiedReceipt* receipt = nullptr;
  /// This platform's asset and its signed digest.
  std::string_view asset;
  std::string_view published_digest;
  /// Whether B's bytes are the published asset.
  bool bytes_match = false;
  std::optional<std::string> bootstrap_reason;
  std::optional<std::string> rollback_reason;
  std::optional<std::string> rebuild_reason;
};

/// Which release becomes the high water: none, the published one, or the receipt's own.
enum class NextHighWater { kNone, kPublished, kKept };

/// The conclusion: the status text, the action with its reason, the next high water, and the
/// refusal when there is one.
struct ActionChoice {
  std::string promotion = "unknown";
  std::optional<std::string> action;
  std::optional<std::string> reason;
  NextHighWater next_high_water = NextHighWater::kNone;
  std::optional<std::string> error;
};

/// The first rule that holds decides: legacy releases, a binary without a receipt, and a
/// receipt-tracked binary's promote, rollback and rebuild with their refusals.
ActionChoice choose_update_action(const ActionInputs& in);

/// The parts of the status record.
struct StatusParts {
  std::optional<std::string> current;
  std::string available;
  std::string bin;
  std::string running_version;
  std::string running_source_sha;
  std::optional<std::uint64_t> running_pipeline_iid;
  std::optional<std::string> latest_version;
  /// What the human line says: the signed release's version, the portal's own word, and whether
  /// the binary's bytes are the signed asset's.
  std::optional<std::string> signed_version;
  std::optional<std::string> portal_version;
  bool verified = false;
  std::optional<nlohmann::json> published;
  std::string promotion;
  std::optional<std::string> promotion_error;
  std::optional<std::vector<ChangeLine>> notes;
  std::optional<std::string> pin_reason;
};

/// The `published` object of a release's metadata.
nlohmann::json published_summary(const ReleaseManifest& manifest, std::string_view asset);

/// The status record's data.
nlohmann::json update_status(const StatusParts& parts, bool updated, const nlohmann::json& installed,
                             const std::optional<nlohmann::json>& high_water);

/// The version line (`release_version_line`: "up to date" only when the binary's bytes are the
/// signed asset's) and what changes.
std::string update_status_text(const StatusParts& parts);

}  // namespace tavrel

/*
 * Decides what an update may do with the binary and renders the outcome, with no file or network
 * access of its own. choose_update_action tests its rules from top to bottom and returns at the
 * first that holds, through refuse, act or keep. run_update then reads the choice: an error stops
 * it, an action together with a next high water yields a new receipt, and neither leaves the
 * records as they are. update_status and update_status_text turn the same gathered parts into the
 * JSON record and the line for people.
 */
#include "cli/src/update/update_action.hpp"

#include <algorithm>

#include "cli/src/base/text/versions.hpp"

namespace tavrel {
namespace {

// An asset missing from the manifest counts the same as one listed with another digest.
bool lists(const ReleaseManifest& manifest, std::string_view asset, std::string_view digest) {
  auto found = manifest.assets.find(std::string(asset));
  return found != manifest.assets.end() && found->second == digest;
}

// The promotion text stays "unknown" and no action is set, so no receipt can follow. Under --check
// the error is reported as promotion_error instead of failing the run.
ActionChoice refuse(std::string error, NextHighWater high_water = NextHighWater::kNone) {
  ActionChoice choice;
  choice.error = std::move(error);
  choice.next_high_water = high_water;
  return choice;
}

ActionChoice act(std::string action, std::optional<std::string> reason, NextHighWater high_water) {
  ActionChoice choice;
  // Copied before the next line moves the string away; swapping the two would leave the status
  // text unspecified.
  choice.promotion = action;
  choice.action = std::move(action);
  choice.reason = std::move(reason);
  choice.next_high_water = high_water;
  return choice;
}

ActionChoice keep(const VerifiedReceipt& receipt) {
  ActionChoice choice;
  choice.promotion = receipt.receipt.action + "; high-water " + short_sha(receipt.high_water.source_sha);
  return choice;
}

}  // namespace

ActionChoice choose_update_action(const ActionInputs& in) {
  if (!in.published && !in.receipt) {
    if (in.bytes_match) {
      ActionChoice choice;
      choice.promotion = "unknown: legacy signed release matches installed bytes";
      return choice;
    }
    // With kNone, run_update builds no pending record, so the binary is swapped without gaining a
    // receipt.
    if (in.bootstrap_reason) {
      ActionChoice choice = act("legacy-bootstrap", in.bootstrap_reason, NextHighWater::kNone);
      choice.promotion = "legacy-bootstrap: source ordering remains unknown";
      return choice;
    }
    return refuse("this signed release predates authenticated source metadata; pass --bootstrap-reason after "
                  "reviewing the legacy transition");
  }
  if (!in.published) {
    if (lists(in.receipt->installed, in.asset, in.published_digest)) return keep(*in.receipt);
    return refuse("the portal release has no authenticated source metadata; it cannot replace a receipt-tracked binary");
  }
  const ReleaseManifest& p = *in.published;
  if (!in.receipt) {
    // Tested before bytes_match, so a given reason is recorded even when the right bytes are
    // already in place.
    if (in.bootstrap_reason) return act("bootstrap", in.bootstrap_reason, NextHighWater::kPublished);
    if (in.bytes_match) return act("anchored_existing", std::nullopt, NextHighWater::kPublished);
    return refuse("installed source is unknown; pass --bootstrap-reason to establish the first monotonic receipt",
                  NextHighWater::kPublished);
  }
  const ReleaseManifest& installed = in.receipt->installed;
  const ReleaseManifest& hw = in.receipt->high_water;
  // Compared with the high water, not the installed release, since the two differ after a
  // rollback.
  if (p.project != hw.project || p.channel != hw.channel || p.source_ref != hw.source_ref)
    return refuse("published project/channel/ref differs from the verified receipt; bootstrap is required");
  // Stands before the ancestry test, so a binary rolled back to this very release is not asked for
  // a reason again.
  if (in.bytes_match && p.source_sha == installed.source_sha && p.pipeline_iid == installed.pipeline_iid)
    return keep(*in.receipt);
  const auto& line = p.first_parent_ancestors;
  // With the high water at C, a release whose line is D, C, B passes; one with B, A needs a
  // rollback reason. kKept then leaves the mark at C.
  if (std::find(line.begin(), line.end(), hw.source_sha) == line.end()) {
    if (in.rollback_reason) return act("rollback", in.rollback_reason, NextHighWater::kKept);
    return refuse("published source is not a descendant of the recorded high-water source; use --rollback-reason for "
                  "an authorized rollback");
  }
  if (p.source_sha != hw.source_sha) return act("promote", std::nullopt, NextHighWater::kPublished);
  if (p.pipeline_iid <= hw.pipeline_iid) return refuse("a rebuild of the same source must have a newer pipeline IID");
  // Same source, same digest, newer pipeline (41 after 40): only the record advances, so no reason
  // is needed.
  if (lists(hw, in.asset, in.published_digest)) return act("promote", std::nullopt, NextHighWater::kPublished);
  if (in.rebuild_reason) return act("rebuild", in.rebuild_reason, NextHighWater::kPublished);
  return refuse("a different artifact for the same source needs --rebuild-reason");
}

nlohmann::json published_summary(const ReleaseManifest& manifest, std::string_view asset) {
  nlohmann::json summary = high_water_summary(manifest);
  summary["version"] = manifest.version;
  auto listed = manifest.assets.find(std::string(asset));
  // Null when the release lists no asset for this platform.
  summary["asset_sha256"] = listed == manifest.assets.end() ? nlohmann::json(nullptr) : nlohmann::json(listed->second);
  return summary;
}

nlohmann::json update_status(const StatusParts& parts, bool updated, const nlohmann::json& installed,
                             const std::optional<nlohmann::json>& high_water) {
  auto or_null = [](const auto& value) { return value ? nlohmann::json(*value) : nlohmann::json(nullptr); };
  // Absent notes stay null, while an empty list becomes an empty array.
  nlohmann::json notes = nullptr;
  if (parts.notes) {
    notes = nlohmann::json::array();
    for (const ChangeLine& line : *parts.notes) notes.push_back(change_line_json(line));
  }
  // "current" and "installed" describe the binary at "bin", whereas "current_version" and
  // "running" describe the program doing the update; with --bin these can differ.
  nlohmann::json data = {
      {"available", parts.available},
      {"bin", parts.bin},
      {"current", or_null(parts.current)},
      {"current_version", parts.running_version},
      {"high_water", high_water ? *high_water : nlohmann::json(nullptr)},
      {"installed", installed},
      {"latest_version", or_null(parts.latest_version)},
      {"notes", std::move(notes)},
      {"promotion", parts.promotion},
      {"promotion_error", or_null(parts.promotion_error)},
      {"published", parts.published ? *parts.published : nlohmann::json(nullptr)},
      {"running",
       {{"version", parts.running_version},
        {"source_sha", parts.running_source_sha},
        {"pipeline_iid", or_null(parts.running_pipeline_iid)}}},
      {"updated", updated}};
  // Unlike the optional values above, these keys are left out entirely when there is no pin.
  if (parts.pin_reason) {
    data["pinned"] = true;
    data["reason"] = *parts.pin_reason;
  }
  return data;
}

std::string update_status_text(const StatusParts& parts) {
  return release_version_line(parts.running_version, parts.verified, parts.signed_version, parts.portal_version) +
         what_changes(parts.notes);
}

}  // namespace tavrel

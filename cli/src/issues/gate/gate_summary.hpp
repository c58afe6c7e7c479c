#pragma once
// The merging gate's hourly summary: one note on a fixed project issue listing the bot's blocked
// merge requests by reason and the merges of the last hour, posted only when the blocked picture
// changed and at most once an hour. The notes themselves are its only memory.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/issues/gate/gate_merge.hpp"

namespace tavrel {

/// The project issue that carries the summary notes.
inline constexpr std::uint64_t kGateSummaryIssue = 76;

/// A merge request left unmerged and its reason codes.
using GateBlocked = std::pair<std::uint64_t, std::vector<std::string>>;

struct HourlySummary {
  std::string body;
  std::string digest;  ///< 12 lower-case hex digits; it does not depend on the merge count
};

HourlySummary build_hourly_summary(const std::vector<GateBlocked>& blocked, std::uint64_t merged_last_hour);

/// A summary note's time and digest; none for any other note.
std::optional<std::pair<std::uint64_t, std::string>> parse_summary_note(const nlohmann::json& note);
/// The merger's newest summary note among `notes`, the later one on equal times.
std::optional<std::pair<std::uint64_t, std::string>> latest_summary_note(const std::vector<nlohmann::json>& notes,
                                                                         std::string_view merger);

/// Posts a new summary when the picture changed (and an hour passed since the last one), then
/// adds its line to `text`. Every failure is the one warning "hourly summary on #76 skipped: …".
void keep_hourly_summary(const GateMergeContext& context, const std::vector<GateBlocked>& blocked, std::string& text);

}  // namespace tavrel

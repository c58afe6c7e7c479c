#pragma once
// What the changes of each author kind cost later, per window: merges, reverts, incidents,
// added, updated, removed and moved lines, and churn (added lines rewritten within 14 and 30
// days).

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/health/attribution.hpp"
#include "cli/src/health/health_report.hpp"

namespace tavrel::health {

/// One incident issue as the debt signals read it.
struct IncidentIssue {
  std::uint64_t iid = 0;
  std::string title;
  std::string description;
  std::int64_t created_at = 0;
};

/// The incident issues with a readable iid and creation time (later duplicates of an iid
/// dropped), and how many had neither.
struct IncidentIssues {
  std::vector<IncidentIssue> issues;
  std::size_t left_out = 0;
};

/// Reads the incident issues GitLab answered.
IncidentIssues parse_incident_issues(const std::vector<nlohmann::json>& answer);

/// The signals of `window` by author kind, from every commit of the index (churn looks at
/// the whole history), the window's revert entries and the incident issues.
CodeWindow compute_code_window(const AttributionIndex& index, const Window& window,
                               const std::vector<std::string>& reverts, const std::vector<IncidentIssue>& incidents);

}  // namespace tavrel::health

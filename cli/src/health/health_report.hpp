#pragma once
// One health reading as a record, and its JSON form: the data of the command's result, from
// which the human text is rendered. Values that could not be read are null, never zero.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/health/delivery.hpp"
#include "cli/src/health/health_inputs.hpp"

namespace tavrel::health {

/// Days the hotspots look back.
inline constexpr std::uint64_t kHotspotDays = 14;

/// The change counts of one author kind in one window; counts of several kinds add up.
struct AuthorKindCounts {
  std::uint64_t churned_14d = 0;
  std::uint64_t churned_30d = 0;
  std::uint64_t merges = 0;
  std::uint64_t reverts = 0;
  std::uint64_t incidents = 0;
  std::uint64_t lines_added = 0;
  std::uint64_t lines_updated = 0;
  std::uint64_t lines_removed = 0;
  std::uint64_t files_moved = 0;

  /// Adds `other` field by field.
  AuthorKindCounts& operator+=(const AuthorKindCounts& other);
};

/// An incident issue of a window and the author kind it traces to.
struct IncidentEntry {
  std::uint64_t issue = 0;
  std::string title;
  std::int64_t created_at = 0;
  std::optional<std::uint64_t> mr;
  std::string author;
};

/// The code signals of one window, per author kind (ordered by name).
struct CodeWindow {
  Window window;
  std::map<std::string, AuthorKindCounts> by_author;
  std::vector<IncidentEntry> incidents;
};

/// A file that changed often lately.
struct Hotspot {
  std::string path;
  std::uint64_t commits = 0;
  std::uint64_t lines = 0;
};

/// The issue board's open counts.
struct BoardCounts {
  std::uint64_t needs_human = 0;
  std::uint64_t blocked = 0;
  std::uint64_t ready = 0;
  std::optional<std::uint64_t> ready_oldest_age;
};

/// The oldest package of an ecosystem and its age.
struct OldestPackage {
  std::string package;
  double libyears = 0.0;
};

/// Package ages of one lockfile ecosystem ("cargo" or "pnpm").
struct EcosystemAges {
  std::string ecosystem;
  std::uint64_t packages = 0;
  std::uint64_t measured = 0;
  double libyears = 0.0;  ///< meaningful only when measured > 0
  std::optional<OldestPackage> oldest;
};

/// The open vulnerabilities of the lockfiles.
struct VulnerabilitySummary {
  std::uint64_t open = 0;
  std::uint64_t dated = 0;
  std::optional<std::string> oldest_id;
  std::uint64_t oldest_age = 0;  ///< meaningful only with oldest_id
};

/// Repository protection and pinning.
struct ScorecardChecks {
  std::optional<std::uint64_t> approvals_required;
  std::uint64_t images_pinned = 0;
  std::uint64_t images_total = 0;
  std::uint64_t manifests_locked = 0;
  std::uint64_t manifests_total = 0;
  std::optional<std::string> update_tool;
  std::optional<bool> protected_branch;
};

/// The supply chain section.
struct SupplyReport {
  std::vector<EcosystemAges> dependencies;
  std::optional<VulnerabilitySummary> vulnerabilities;
  ScorecardChecks scorecard;
  std::optional<std::int64_t> cached_at;
};

/// One whole reading.
struct HealthReport {
  DeliveryWindow dora_current;
  DeliveryWindow dora_previous;
  CodeWindow code_current;
  CodeWindow code_previous;
  std::vector<Hotspot> hotspots;
  std::optional<std::uint64_t> lizard_findings;
  std::optional<std::uint64_t> jscpd_findings;
  std::optional<std::uint64_t> lines_of_code;
  std::uint64_t flaky = 0;
  std::optional<double> mutation_score;
  BoardCounts board;
  SupplyReport supply;
  ReadingNotes notes;  ///< the warnings in the order met, and whether a listing was cut
};

/// The signals of one author kind: its counts and the ratios made of them (null on a zero
/// divisor).
nlohmann::json author_kind_signals_json(const AuthorKindCounts& counts);

/// The report as JSON, with the reading's start time, window length and whether it was pushed.
nlohmann::json health_report_json(const HealthReport& report, std::int64_t generated_at, std::uint64_t window_days,
                                  bool pushed);

}  // namespace tavrel::health

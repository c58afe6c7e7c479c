#pragma once
// New incident generations of alert issues: when a monitoring producer reopens an alert issue
// that the dispatcher had handed to a person, the reopening is a new incident. The person's
// escalation stays on the old issue; the new incident gets an issue of its own, filed once (a
// marker in its description and in the old issue's note finds it again), and the old issue's
// labels and state never change.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel {

/// An issue's whole history: state events, label events and notes, oldest first.
struct IncidentHistory {
  std::vector<nlohmann::json> state_events, label_events, notes;
};

/// The last closure and reopening of an issue: their state event ids and times.
struct IncidentGeneration {
  std::uint64_t closed_event = 0, reopened_event = 0;
  std::uint64_t closed_at = 0, reopened_at = 0;
  bool operator==(const IncidentGeneration&) const = default;
};

/// Who the step trusts: the dispatcher's user and the monitoring producers (an empty set when
/// they are not configured or unusable: it admits nobody).
struct IncidentAuthorities {
  std::optional<std::uint64_t> dispatcher_id;
  std::set<std::uint64_t> monitoring_ids;
};

/// The three lists, each whole (`fetch_notes_paged`), read at once; the failure that came first
/// is the result.
std::expected<IncidentHistory, CommandError> read_incident_history(const GitLabApi& api, std::uint64_t iid);

/// No generation (never closed), the generation, or why the history does not qualify it.
std::variant<std::monostate, IncidentGeneration, std::string> find_incident_generation(
    const IncidentAuthorities& who, const std::vector<nlohmann::json>& state_events,
    const std::vector<nlohmann::json>& label_events);

/// Why the producers' notes since the closure do not map the new generation to the issue's one
/// recorded fingerprint; none when they do.
std::optional<std::string> check_generation_fingerprints(std::string_view description,
                                                         const std::vector<nlohmann::json>& notes,
                                                         const IncidentAuthorities& who, std::uint64_t closed_at);

/// "<!-- tavrel-incident:{iid}:{closed}:{reopened} -->".
std::string incident_marker(std::uint64_t iid, const IncidentGeneration& generation);

/// True for an issue the dispatcher filed whose description holds `marker`.
bool is_generation_escalation(std::optional<std::uint64_t> dispatcher_id, std::string_view marker,
                              const nlohmann::json& issue);

/// One item per open alert issue (a person's, from a producer) it looked at, in listing order:
/// "left" with a reason, or "new_incident_issue". A real pass files the new issue (or reuses
/// the one an earlier pass filed), notes the old one, then journals "incident_generation".
/// Never fails: each problem leaves its issue for the next pass.
std::vector<nlohmann::json> handle_incidents(JournalContext& journal, const GitLabApi& api, std::string_view project,
                                             const IncidentAuthorities& who, bool apply);

}  // namespace tavrel

#pragma once
// `tavrel issues watch-events`: what a coordinator waits on (blocked issues, issues for a person,
// alerts, merges, an open revert breaker) as one JSON event per line, each key printed once, the
// printed keys kept in `coordwatch.json` so that a restarted watch repeats nothing. Read-only
// towards GitLab.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/issues/core/issues_core.hpp"

namespace tavrel {

/// One event of a pass: its key (printed once), its kind and what the coordinator needs.
struct CoordinatorEvent {
  std::string key;
  std::string kind;
  nlohmann::json data;
  bool operator==(const CoordinatorEvent&) const = default;
};

/// The keys printed so far and the start of the last finished pass.
struct CoordwatchState {
  std::set<std::string> seen;
  std::optional<std::uint64_t> since;
  bool operator==(const CoordwatchState&) const = default;
};

/// `coordwatch.json` in the state folder; exit 2 "no state directory (HOME or XDG_STATE_HOME)".
std::expected<std::filesystem::path, CommandError> coordwatch_state_path(const Env& env);
/// The state in the file; the empty state for a missing, unreadable or malformed one.
CoordwatchState load_coordwatch_state(const std::filesystem::path& path);
/// Replaces the file whole (a unique temporary file beside it, then a rename).
std::expected<void, CommandError> save_coordwatch_state(const CoordwatchState& state, const std::filesystem::path& path);
/// "merged:!<iid>" of a merge request; none without a non-negative integer iid.
std::optional<CoordinatorEvent> merged_mr_event(const nlohmann::json& merge_request);
/// "breaker:<n>" when the merge requests come from two or more distinct revert branches.
std::optional<CoordinatorEvent> revert_breaker_event(const nlohmann::json& merge_requests);
/// The events not seen yet, in pass order, and the seen set with every key of the pass.
std::pair<std::vector<CoordinatorEvent>, std::set<std::string>> split_fresh_events(
    const std::set<std::string>& seen, const std::vector<CoordinatorEvent>& events);

}  // namespace tavrel

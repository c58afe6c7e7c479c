#pragma once
// What the working-issue pass looks up in the dispatch journal for one issue: the events that
// mark a nudge or a block, the author's worktree, when the author's idle clock starts, and the
// once-a-minute and once-a-day rules of its markers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel {

/// True for an "author_nudge" of the issue (a text project equal to `project`, a whole iid).
bool is_author_nudge_of(std::string_view project, std::uint64_t iid, const nlohmann::json& event);
/// True for a "blocked" of the issue.
bool is_blocked_event_of(std::string_view project, std::uint64_t iid, const nlohmann::json& event);
/// The worktree of the newest "start" (none when that start names none).
std::optional<std::string> last_start_worktree(const std::vector<nlohmann::json>& events, std::string_view project,
                                               std::uint64_t iid);
/// The latest of `start`, the "back_to_working" times and the records' "label_ts".
std::uint64_t working_since(const std::vector<nlohmann::json>& events, std::string_view project, std::uint64_t iid,
                            std::uint64_t start, const std::vector<nlohmann::json>& label_records);
/// The "back_to_working" event of the issue at `now`.
nlohmann::json back_to_working_event(std::string_view project, std::uint64_t iid, std::uint64_t now);

/// The latest "idle_skipped_verify" of the issue at or after `threshold`.
std::optional<std::uint64_t> last_idle_skip_since(const std::vector<nlohmann::json>& events, std::string_view project,
                                                  std::uint64_t iid, std::uint64_t threshold);
/// True when the latest "idle_skipped_verify" is at least 60 s old, or there is none.
bool idle_skip_log_due(const std::vector<nlohmann::json>& events, std::string_view project, std::uint64_t iid,
                       std::uint64_t now);
/// True when a "restart_capped" of the issue is less than a day old.
bool restart_capped_recently(const std::vector<nlohmann::json>& events, std::string_view project, std::uint64_t iid,
                             std::uint64_t now);
/// The times of the "planner_start" events, in journal order.
std::vector<std::uint64_t> planner_start_times(const std::vector<nlohmann::json>& events, std::string_view project,
                                               std::uint64_t iid);

}  // namespace tavrel

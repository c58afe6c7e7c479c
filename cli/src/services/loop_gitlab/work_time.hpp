#pragma once
// How long an author really worked on an issue: the wall time since a start minus the pauses
// in which it was not the author's turn (the issue in agent::review, a review round in the
// journal, a pipeline of its merge request running).

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel {

/// One pause; an open end lasts until now.
struct PauseInterval {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;
  bool operator==(const PauseInterval&) const = default;
};

/// The spans in which agent::review was on, from the label events.
std::vector<PauseInterval> review_label_intervals(const nlohmann::json& label_events);
/// The review rounds of the issue in the journal: from a "review_start" to the event that ends it.
std::vector<PauseInterval> review_round_intervals(const std::vector<nlohmann::json>& events, std::string_view project,
                                                  std::uint64_t iid);
/// The merge request's pipelines: a running one until now, a finished one until its update, a
/// manual one not at all.
std::vector<PauseInterval> pipeline_intervals(const nlohmann::json& pipelines);
/// `now` − `since` minus the union of the pauses clipped to that span; 0 when nothing is left.
std::uint64_t work_time_from_pauses(std::vector<PauseInterval> pauses, std::uint64_t since, std::uint64_t now);

/// The author's working time from `since` to `now`: every page of the label events and
/// (when the merge request is known) of its pipelines (`read_whole_gitlab_list`, 20 pages each).
/// A first page that is no list gives no items; fails as a request fails, on a later page that is
/// no list, and on a list longer than that.
std::expected<std::uint64_t, CommandError> read_agent_work_time(const GitLabApi& api, std::string_view project,
                                                                std::uint64_t iid, std::optional<std::uint64_t> mr_iid,
                                                                const std::vector<nlohmann::json>& events,
                                                                std::uint64_t since, std::uint64_t now);

}  // namespace tavrel

/*
 * Works out how many seconds an author really worked on an issue: the wall time of a stretch minus
 * the pauses in it. Pauses come from three sources, the `agent::review` label, the review rounds
 * in the journal and the merge request's pipelines, and each source is turned into a list of
 * intervals. read_agent_work_time fetches the GitLab lists and joins the intervals;
 * work_time_from_pauses clips them to the stretch and counts overlapping time once. A pause
 * without an end runs to the end of the stretch.
 */
#include "cli/src/services/loop_gitlab/work_time.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "cli/src/base/text/time.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_gitlab/gitlab_pages.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {
namespace {

// The pages of 100 read of each list; a list longer still fails the reading.
constexpr std::uint64_t kWorkTimePages = 20;

using json = nlohmann::json;

// A missing, non-text or unparsable time gives nullopt, and the callers then drop that event or
// interval.
std::optional<std::uint64_t> time_of(const json& item, const char* key) {
  if (!item.is_object()) return std::nullopt;
  const auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return parse_rfc3339_seconds(it->get_ref<const std::string&>());
}

// Anything but a text reads as empty, so callers can compare names without checking types first.
std::string text_of(const json& item, const char* key) {
  if (!item.is_object()) return {};
  const auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<PauseInterval> review_label_intervals(const json& label_events) {
  struct Edge {
    std::uint64_t at;
    bool on;
  };
  std::vector<Edge> edges;
  if (label_events.is_array())
    for (const json& event : label_events) {
      const json label = event.is_object() ? event.value("label", json()) : json();
      if (text_of(label, "name") != "agent::review") continue;
      // Any action other than "add" is taken as a removal.
      if (auto at = time_of(event, "created_at")) edges.push_back({*at, text_of(event, "action") == "add"});
    }
  // At one instant a removal comes first, so an add at the same time opens a fresh pause.
  std::stable_sort(edges.begin(), edges.end(),
                   [](const Edge& a, const Edge& b) { return a.at != b.at ? a.at < b.at : (!a.on && b.on); });
  std::vector<PauseInterval> pauses;
  std::optional<std::uint64_t> open;
  for (const Edge& edge : edges) {
    // A second add during a pause keeps the earlier start, and a removal with no open pause is
    // ignored.
    if (edge.on && !open) open = edge.at;
    else if (!edge.on && open) {
      pauses.push_back({*open, edge.at});
      open.reset();
    }
  }
  if (open) pauses.push_back({*open, std::nullopt});
  return pauses;
}

// Pairs each `review_start` with the next event of the issue named in kEnds. The events are taken
// in list order, not sorted by time.
std::vector<PauseInterval> review_round_intervals(const std::vector<json>& events, std::string_view project,
                                                  std::uint64_t iid) {
  static constexpr std::array<std::string_view, 7> kEnds = {"review",     "review_approve", "blocked",        "fix_round",
                                                            "gate_round", "conflict_round", "back_to_working"};
  std::vector<PauseInterval> pauses;
  std::optional<std::uint64_t> open;
  for (const json& event : events) {
    if (!is_issue_event(event, project, iid)) continue;
    // An unreadable time counts as 0. An interval that ends at 0 is empty once clipped, so it
    // takes nothing off the work time.
    const std::uint64_t at = json_non_negative(event.value("ts", json())).value_or(0);
    const std::string name = text_of(event, "event");
    if (name == "review_start") {
      if (!open) open = at;
    } else if (open && std::find(kEnds.begin(), kEnds.end(), name) != kEnds.end()) {
      pauses.push_back({*open, at});
      open.reset();
    }
  }
  // A round with no end yet stays open and is closed by the clipping later.
  if (open) pauses.push_back({*open, std::nullopt});
  return pauses;
}

std::vector<PauseInterval> pipeline_intervals(const json& pipelines) {
  static constexpr std::array<std::string_view, 6> kRunning = {"waiting_for_resource", "preparing", "scheduled",
                                                               "created",              "pending",   "running"};
  std::vector<PauseInterval> pauses;
  if (!pipelines.is_array()) return pauses;
  for (const json& pipeline : pipelines) {
    const auto start = time_of(pipeline, "created_at");
    if (!start) continue;
    const std::string status = text_of(pipeline, "status");
    if (std::find(kRunning.begin(), kRunning.end(), status) != kRunning.end()) {
      pauses.push_back({*start, std::nullopt});
    } else if (status != "manual") {
      // A "manual" pipeline is no pause at all. Any other status outside kRunning counts as
      // finished, with `updated_at` as its end; without that time the pipeline is dropped.
      if (auto end = time_of(pipeline, "updated_at")) pauses.push_back({*start, *end});
    }
  }
  return pauses;
}

std::uint64_t work_time_from_pauses(std::vector<PauseInterval> pauses, std::uint64_t since, std::uint64_t now) {
  // The times are unsigned, so this must come before `now - since`, which would wrap round.
  if (now <= since) return 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> clipped;
  for (const PauseInterval& pause : pauses) {
    const std::uint64_t start = std::max(pause.start, since);
    const std::uint64_t end = std::min(pause.end.value_or(now), now);
    if (start < end) clipped.emplace_back(start, end);
  }
  // Sorting by start lets one sweep merge overlaps, with `cursor` at the end of the time already
  // counted. For a stretch of 0 to 100 and pauses 10-40, 30-50 and 35-45, the sweep adds 30, 10
  // and nothing, which leaves 60 seconds of work.
  std::sort(clipped.begin(), clipped.end());
  std::uint64_t paused = 0, cursor = since;
  for (const auto& [start, end] : clipped) {
    const std::uint64_t from = std::max(start, cursor);
    if (end > from) {
      paused += end - from;
      cursor = end;
    }
  }
  const std::uint64_t wall = now - since;
  return paused >= wall ? 0 : wall - paused;
}

// `now` is the end of the stretch, not the clock: check_work_time passes the time of the block. A
// list that cannot be read whole fails the call, because a missed pause would count as work.
std::expected<std::uint64_t, CommandError> read_agent_work_time(const GitLabApi& api, std::string_view project,
                                                                std::uint64_t iid, std::optional<std::uint64_t> mr_iid,
                                                                const std::vector<json>& events, std::uint64_t since,
                                                                std::uint64_t now) {
  // Every event and every pipeline: a pause on a later page is as much a pause as one on the first.
  const json labels = TAVREL_TRY(
      read_whole_gitlab_list(api, "/issues/" + std::to_string(iid) + "/resource_label_events", {}, kWorkTimePages));
  std::vector<PauseInterval> pauses = review_label_intervals(labels);
  for (const PauseInterval& pause : review_round_intervals(events, project, iid)) pauses.push_back(pause);
  // Without a merge request there are no pipelines to wait for, and the other two sources decide
  // alone.
  if (mr_iid) {
    const json pipelines = TAVREL_TRY(
        read_whole_gitlab_list(api, "/merge_requests/" + std::to_string(*mr_iid) + "/pipelines", {}, kWorkTimePages));
    for (const PauseInterval& pause : pipeline_intervals(pipelines)) pauses.push_back(pause);
  }
  return work_time_from_pauses(std::move(pauses), since, now);
}

}  // namespace tavrel

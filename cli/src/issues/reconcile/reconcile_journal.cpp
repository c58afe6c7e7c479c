/*
 * Answers questions about one issue by scanning journal events already parsed into memory. Events
 * are matched on project, iid and the text of "event", and the lookups built on event_times pass
 * over an event without a whole "ts" instead of failing. Callers pass in the current time where an
 * age matters, and ages are guarded because the times are unsigned.
 */
#include "cli/src/issues/reconcile/reconcile_journal.hpp"

#include <algorithm>

#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;

// The is_string test has to come before get_ref, which throws when the value is of another type.
bool is_named_event_of(std::string_view name, std::string_view project, std::uint64_t iid, const json& event) {
  if (!is_issue_event(event, project, iid)) return false;
  const auto it = event.find("event");
  return it != event.end() && it->is_string() && it->get_ref<const std::string&>() == name;
}

// The times of the issue's events of `name` that carry a whole "ts".
std::vector<std::uint64_t> event_times(const std::vector<json>& events, std::string_view name,
                                       std::string_view project, std::uint64_t iid) {
  std::vector<std::uint64_t> times;
  // A missing "ts" becomes null and fails the count test, so the const operator[] below runs only
  // when the key exists. Journal order and duplicates are kept.
  for (const json& event : events)
    if (is_named_event_of(name, project, iid, event) && is_whole_count(event.value("ts", json())))
      times.push_back(*json_non_negative(event["ts"]));
  return times;
}

}  // namespace

bool is_author_nudge_of(std::string_view project, std::uint64_t iid, const json& event) {
  return is_named_event_of("author_nudge", project, iid, event);
}

bool is_blocked_event_of(std::string_view project, std::uint64_t iid, const json& event) {
  return is_named_event_of("blocked", project, iid, event);
}

std::optional<std::string> last_start_worktree(const std::vector<json>& events, std::string_view project,
                                               std::uint64_t iid) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (!is_named_event_of("start", project, iid, *it)) continue;
    const json worktree = it->value("worktree", json());
    // The search ends at the newest start even if it has no text worktree; an older start's path
    // is never used instead.
    return worktree.is_string() ? std::optional<std::string>(worktree.get<std::string>()) : std::nullopt;
  }
  return std::nullopt;
}

std::uint64_t working_since(const std::vector<json>& events, std::string_view project, std::uint64_t iid,
                            std::uint64_t start, const std::vector<json>& label_records) {
  // Taking the maximum makes the order of the inputs irrelevant: a start of 100, an event at 250
  // and a label_ts of 180 give 250. Records that are not objects are passed over because value()
  // would throw on them.
  std::uint64_t since = start;
  for (std::uint64_t ts : event_times(events, "back_to_working", project, iid)) since = std::max(since, ts);
  for (const json& record : label_records)
    if (record.is_object())
      if (auto ts = json_non_negative(record.value("label_ts", json()))) since = std::max(since, *ts);
  return since;
}

json back_to_working_event(std::string_view project, std::uint64_t iid, std::uint64_t now) {
  return json{{"event", "back_to_working"}, {"project", project}, {"iid", iid}, {"ts", now}};
}

std::optional<std::uint64_t> last_idle_skip_since(const std::vector<json>& events, std::string_view project,
                                                  std::uint64_t iid, std::uint64_t threshold) {
  std::optional<std::uint64_t> latest;
  // Compares the times themselves, so an out-of-order journal still yields the latest.
  for (std::uint64_t ts : event_times(events, "idle_skipped_verify", project, iid))
    if (ts >= threshold && (!latest || ts > *latest)) latest = ts;
  return latest;
}

bool idle_skip_log_due(const std::vector<json>& events, std::string_view project, std::uint64_t iid,
                       std::uint64_t now) {
  const auto latest = last_idle_skip_since(events, project, iid, 0);
  // With the latest skip at 1000, a `now` of 1059 is not due and 1060 is. A skip stamped after
  // `now` counts as age 0; plain unsigned subtraction would wrap to a huge age.
  return !latest || (now > *latest ? now - *latest : 0) >= 60;
}

bool restart_capped_recently(const std::vector<json>& events, std::string_view project, std::uint64_t iid,
                             std::uint64_t now) {
  constexpr std::uint64_t kDay = 86'400;
  // If the caps were kept for less than a day, one that had dropped out of the reading would look
  // as if it had never happened.
  static_assert(kDay <= kRestartCappedKeptSeconds, "the pass's reading keeps the caps this long");
  // Stops at 0 rather than wrapping when `now` is under a day. The comparison below is strict, so
  // a cap exactly 86,400 seconds old no longer counts.
  const std::uint64_t since = now > kDay ? now - kDay : 0;
  const auto times = issue_event_times(events, project, iid, "restart_capped", now);
  return std::any_of(times.begin(), times.end(), [&](std::uint64_t ts) { return ts > since; });
}

std::vector<std::uint64_t> planner_start_times(const std::vector<json>& events, std::string_view project,
                                               std::uint64_t iid) {
  return event_times(events, "planner_start", project, iid);
}

}  // namespace tavrel

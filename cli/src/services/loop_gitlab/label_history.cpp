/*
 * Turns GitLab label events on one issue into "person_returned" records. The journal plays two
 * parts: its latest "blocked" entry for the issue helps set the start of the window, and its
 * earlier "person_returned" entries stop the same event from being appended twice. Each fetched
 * event passes a shape check, then the human and label check, then the window check, before a
 * record is built. A failed fetch ends the call before anything is journaled.
 */
#include "cli/src/services/loop_gitlab/label_history.hpp"

#include "cli/src/base/text/time.hpp"
#include "cli/src/services/loop_gitlab/gitlab_pages.hpp"
#include "cli/src/services/loop_gitlab/issue_trust.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {
using nlohmann::json;

namespace {

// The object check comes first because `value` throws on other JSON types. An "iid" that is
// negative or text reads as no number and so equals no issue.
bool names_issue(const json& event, std::string_view project, std::uint64_t iid) {
  return event.is_object() && event.value("project", json()) == json(project) && event.contains("iid") &&
         json_non_negative(event["iid"]) == iid;
}

}  // namespace

// Takes the maximum rather than the last match, so the order of the journal does not matter: "ts"
// values 50, 90, 70 give 90.
std::uint64_t last_blocked_ts(const std::vector<json>& journal, std::string_view project, std::uint64_t iid) {
  std::uint64_t last = 0;
  for (const json& event : journal) {
    if (!names_issue(event, project, iid) || event.value("event", json()) != "blocked" || !event.contains("ts")) continue;
    if (auto ts = json_non_negative(event["ts"]); ts && *ts > last) last = *ts;
  }
  return last;
}

// Without a bot id the bot comparison is skipped and membership in `human_ids` alone decides;
// `record_label_history` refuses that case before it gets here.
bool is_human_state_label_add(const json& event, std::string_view label, std::optional<std::uint64_t> bot_user_id,
                              const std::set<std::uint64_t>& human_ids) {
  if (!event.is_object() || event.value("action", json()) != "add") return false;
  if (label != "agent::ready" && label != "agent::working" && label != "agent::review") return false;
  const json user = event.value("user", json());
  const auto id = user.is_object() && user.contains("id") ? json_non_negative(user["id"]) : std::nullopt;
  return id && (!bot_user_id || *id != *bot_user_id) && human_ids.contains(*id);
}

std::expected<std::vector<json>, CommandError> record_label_history(JournalContext& ctx, const GitLabApi& api,
                                                                    std::optional<std::uint64_t> bot_user_id,
                                                                    const std::vector<json>& journal,
                                                                    const LabelHistoryRequest& request) {
  if (!bot_user_id) return fail(exit_code::kUnavailable, "dispatcher identity is unknown");
  // The later of the two bounds wins: with floor 100 and a block at 150, a label added at 150 is
  // ignored and one at 151 counts.
  const std::uint64_t since = std::max(request.floor, last_blocked_ts(journal, request.project, request.iid));
  auto events = fetch_notes_paged(api, "/issues/" + std::to_string(request.iid) + "/resource_label_events");
  if (!events) return fail(std::move(events.error()));
  const std::set<std::uint64_t> humans = usable_human_authorities(ctx.env);
  std::vector<json> returned;
  for (const json& event : *events) {
    const auto id = event.contains("id") ? json_non_negative(event["id"]) : std::nullopt;
    const json label = event.value("label", json());
    const json created = event.value("created_at", json());
    if (!id || !label.is_object() || !label.value("name", json()).is_string() || !created.is_string()) continue;
    const auto at = parse_rfc3339_seconds(created.get<std::string>());
    const std::string name = label["name"];
    if (!at || !is_human_state_label_add(event, name, bot_user_id, humans)) continue;
    // Both ends are exclusive, so an event stamped exactly `now` is left out of this pass.
    if (*at <= since || *at >= request.now) continue;
    const json user = event["user"];
    // Event id and user id must both match an entry for this issue before the event counts as
    // journaled.
    const bool recorded = std::any_of(journal.begin(), journal.end(), [&](const json& line) {
      return names_issue(line, request.project, request.iid) && line.value("event", json()) == "person_returned" &&
             line.contains("event_id") && json_non_negative(line["event_id"]) == *id &&
             line.value("by_id", json()) == user["id"];
    });
    json record{{"event", "person_returned"}, {"project", request.project}, {"iid", request.iid},
                {"label", name},             {"by", user.value("username", json())}, {"by_id", user["id"]},
                {"event_id", *id},           {"label_at", format_unix_time(*at)},     {"label_ts", *at}};
    if (!recorded && request.write) append_dispatch_event(ctx, record);
    // Set after the append, so the record handed to the journal carries "label_ts" but no "ts"
    // from here. The returned record gets "ts" whether or not it was journaled in this pass.
    record["ts"] = request.now;
    returned.push_back(std::move(record));
  }
  return returned;
}

}  // namespace tavrel

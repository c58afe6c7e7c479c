/*
 * Converts a JSON array to typed events in one pass and gives up the whole list at the first
 * element it cannot read.
 */
#include "cli/src/services/loop_gitlab/state_events.hpp"

#include "cli/src/base/text/time.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {

std::optional<std::vector<IssueStateEvent>> read_issue_state_events(const nlohmann::json& events) {
  if (!events.is_array()) return std::nullopt;
  std::vector<IssueStateEvent> out;
  for (const auto& event : events) {
    if (!event.is_object()) return std::nullopt;
    const auto state = event.find("state");
    if (state == event.end() || !state->is_string()) return std::nullopt;
    // Once the next line has let only the two known states through, false can only mean "closed".
    const bool reopened = *state == "reopened";
    if (!reopened && *state != "closed") return std::nullopt;
    const auto id = event.contains("id") ? json_non_negative(event["id"]) : std::nullopt;
    const auto created = event.find("created_at");
    const auto seconds = created != event.end() && created->is_string()
                             ? parse_rfc3339_seconds(created->get<std::string>())
                             : std::nullopt;
    const auto user = event.find("user");
    const auto user_id = user != event.end() && user->is_object() && user->contains("id")
                             ? json_non_negative((*user)["id"])
                             : std::nullopt;
    // The three fields are judged together; an id of 0 passes, a missing or negative one does not.
    if (!id || !seconds || !user_id) return std::nullopt;
    out.push_back(IssueStateEvent{*id, static_cast<std::int64_t>(*seconds), *user_id, reopened});
  }
  // An empty array gives an empty list, which callers can tell from the nullopt of an unreadable
  // one.
  return out;
}

}  // namespace tavrel

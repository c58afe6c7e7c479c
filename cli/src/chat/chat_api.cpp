// The chat's refusals in the portal's words, and the reading of a sent message's event stream.

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/text/event_stream.hpp"
#include "cli/src/chat/chat.hpp"
#include "cli/src/base/text/quoted.hpp"

namespace tavrel {

namespace {

// The pointer leads into the given data and holds only as long as that data is unchanged. Absent
// data, data that is no object, a missing key and a value of another type all give null.
const std::string* string_member(const std::optional<nlohmann::json>& data, std::string_view key) {
  if (!data || !data->is_object()) return nullptr;
  auto found = data->find(key);
  if (found == data->end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

// The event's data as JSON when it reads as JSON, else as the text it is.
nlohmann::json event_data(const std::string& data) {
  auto parsed = records::parse_json_value(data);
  return parsed ? std::move(*parsed) : nlohmann::json(data);
}

}  // namespace

CommandError refine_chat_error(CommandError failure) {
  // This must come before the group check below, which searches the message and so has to see the
  // portal's own words.
  if (const std::string* error = string_member(failure.data, "error")) failure.message = one_line(*error);
  if (failure.code == exit_code::kRefused && failure.message.find("tavrel-devs") != std::string::npos) {
    failure.message = "the portal refused: the chat is for admins";
    failure.next = "ask an admin";
  }
  // Runs last, so the hint of a known code replaces "ask an admin". An unknown code leaves the
  // hint as it was.
  if (const std::string* code = string_member(failure.data, "code")) {
    if (*code == "no_conversation") {
      failure.next = "tavrel chat ls";
    } else if (*code == "gitlab_not_connected") {
      failure.next = "connect GitLab in the portal (Settings), then run it again";
    } else if (*code == "digest_changed") {
      failure.next = "read the issue again (tavrel chat proposal) and approve its new digest";
    }
  }
  return failure;
}

std::expected<nlohmann::json, CommandError> read_chat_stream(std::string_view body, std::string_view conversation_id) {
  EventStreamState state;
  // The body is complete, so one call with a fresh state splits all of it.
  const std::vector<StreamEvent> events = split_event_stream(state, body);
  nlohmann::json listed = nlohmann::json::array();
  std::optional<nlohmann::json> message;
  bool done = false;
  for (const StreamEvent& event : events) {
    nlohmann::json data = event_data(event.data);
    // The first "message" event wins. It is copied here because the data itself is moved into the
    // list two lines down.
    if (event.event == "message" && !message) message = data;
    if (event.event == "done") done = true;
    listed.push_back(nlohmann::json{{"event", event.event}, {"data", std::move(data)}});
  }
  // "done" may stand anywhere among the events. A stream with "done" but no "message" still
  // succeeds, with a null message.
  if (!done) {
    return std::unexpected(with_next_hint(
        new_command_error(exit_code::kUnavailable, "the stream ended without `done`: the message may not have been stored"),
        shown_command_with_values({"tavrel", "chat", "show"}, {conversation_id})));
  }
  return nlohmann::json{{"conversation_id", conversation_id},
                        {"message", message ? std::move(*message) : nlohmann::json(nullptr)},
                        {"events", std::move(listed)}};
}

}  // namespace tavrel

#include "cli/src/services/portal_events/portal_events.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/src/base/records/json_parse.hpp"

namespace tavrel {

using nlohmann::json;

json event_data_json(std::string_view data, UnreadableEventData unreadable) {
  // Read within the program's bound on nesting: a peer's data nested without end would recurse
  // past the stack as soon as its line is written.
  if (auto value = records::parse_outside_json(data)) return std::move(*value);
  return unreadable == UnreadableEventData::kText ? json(std::string(data)) : json(nullptr);
}

std::string event_json_line(const json& value) {
  std::string line = dump_record(value);
  line.push_back('\n');
  return line;
}

Outcome follow_portal_events(PortalClient& client, Output& out, const PortalEventFollow& follow) {
  EventStreamState state;
  std::optional<int> ended;
  const bool json_mode = out.is_json();
  std::size_t warned = 0;
  auto on_chunk = [&](std::string_view piece) {
    std::string text;
    text.reserve(piece.size());
    std::vector<StreamEvent> events = split_event_stream(state, piece);
    // An event too large to read is passed over: the follow goes on, and the person is told.
    for (; warned < state.dropped_events; ++warned) {
      out.emit_warning(fmt::format("an event of the stream was dropped: it held more than {} MiB or a line of more than "
                                   "{} MiB",
                                   kEventStreamDataCap >> 20, kEventStreamLineCap >> 20));
    }
    for (const StreamEvent& event : events) {
      if (!(json_mode && follow.every_event_in_json) &&
          std::find(follow.events.begin(), follow.events.end(), event.event) == follow.events.end())
        continue;
      FollowStep step = follow.on_event(event, json_mode);
      text += step.text;
      if (step.exit_code) {
        ended = step.exit_code;
        break;
      }
    }
    // One write per received piece: a reader of the lines sees each step as soon as it arrives.
    if (!text.empty()) {
      if (json_mode) {
        out.stdout_writer().write(text);
        out.stdout_writer().flush();
      } else {
        out.write_human(Output::Stream::out, text);
      }
    }
    return !ended.has_value();
  };
  auto opened = open_portal_event_stream(client, follow.path, follow.adjust_refusal, on_chunk);
  if (ended) return *ended;
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::unexpected(
      with_next_hint(new_command_error(exit_code::kUnavailable, follow.unfinished_message), follow.unfinished_next));
}

}  // namespace tavrel

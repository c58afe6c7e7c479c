#include "cli/src/base/text/event_stream.hpp"

#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

namespace {

void dispatch(EventStreamState& state, std::vector<StreamEvent>& events) {
  if (state.event_type || !state.data_lines.empty()) {
    StreamEvent event;
    event.event = state.event_type ? std::move(*state.event_type) : std::string("message");
    // Most events have one data line: it becomes the data as it is, without a copy.
    if (state.data_lines.size() == 1) {
      event.data = std::move(state.data_lines.front());
    } else {
      for (std::size_t i = 0; i < state.data_lines.size(); ++i) {
        if (i > 0) event.data += '\n';
        event.data += state.data_lines[i];
      }
    }
    event.id = std::move(state.event_id);
    events.push_back(std::move(event));
  }
  state.data_lines.clear();
  state.event_type.reset();
  state.event_id.reset();
}

void take_line(EventStreamState& state, std::string_view raw, std::vector<StreamEvent>& events) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (raw.empty()) {
    dispatch(state, events);
    return;
  }
  if (raw.front() == ':') return;
  // A well-formed line (nearly every one) is read where it lies; only a broken one is repaired.
  std::string repaired;
  if (!is_valid_utf8(raw)) repaired = utf8_lossy(raw);
  std::string_view view = repaired.empty() ? raw : std::string_view(repaired);
  auto colon = view.find(':');
  std::string_view name = view.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : view.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (name == "data") {
    state.data_lines.emplace_back(value);
  } else if (name == "event") {
    state.event_type = std::string(value);
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) {
      state.event_id = std::string(value);
      state.last_event_id = std::string(value);
    }
  }
}

}  // namespace

std::vector<StreamEvent> split_event_stream(EventStreamState& state, std::string_view bytes) {
  std::vector<StreamEvent> events;
  std::size_t start = 0;
  // The pending bytes hold no line feed: the line they begin ends at the first feed received.
  if (!state.pending.empty()) {
    const auto feed = bytes.find('\n');
    if (feed == std::string_view::npos) {
      state.pending.append(bytes);
      if (state.pending.size() > kEventStreamLineCap) state.pending.clear();
      return events;
    }
    const std::string line = std::move(state.pending.append(bytes.substr(0, feed)));
    state.pending.clear();
    take_line(state, line, events);
    start = feed + 1;
  }
  // Every other whole line is read where it lies in the received bytes; only the unfinished
  // last one is kept.
  while (true) {
    const auto feed = bytes.find('\n', start);
    if (feed == std::string_view::npos) break;
    take_line(state, bytes.substr(start, feed - start), events);
    start = feed + 1;
  }
  state.pending.assign(bytes.substr(start));
  if (state.pending.size() > kEventStreamLineCap) state.pending.clear();
  return events;
}

}  // namespace tavrel

#include "cli/src/base/text/event_stream.hpp"

#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

namespace {

void dispatch(EventStreamState& state, std::vector<StreamEvent>& events) {
  if (state.oversized) {
    ++state.dropped_events;
  } else if (state.event_type || state.has_data) {
    StreamEvent event;
    event.event = state.event_type ? std::move(*state.event_type) : std::string("message");
    event.data = std::move(state.data);
    event.id = std::move(state.event_id);
    events.push_back(std::move(event));
  }
  state.data.clear();
  state.has_data = false;
  state.oversized = false;
  state.event_type.reset();
  state.event_id.reset();
}

// A line too long to read: its event cannot be read whole, so it goes too, unless the line is a
// comment. What the event held so far is let go at once.
void drop_line(EventStreamState& state, bool comment) {
  if (comment) return;
  state.oversized = true;
  state.data = std::string();
}

void take_line(EventStreamState& state, std::string_view raw, std::vector<StreamEvent>& events) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (raw.empty()) {
    dispatch(state, events);
    return;
  }
  if (raw.front() == ':') return;
  if (raw.size() > kEventStreamLineCap) {
    drop_line(state, false);
    return;
  }
  // A well-formed line (nearly every one) is read where it lies; only a broken one is repaired.
  std::string repaired;
  if (!is_valid_utf8(raw)) repaired = utf8_lossy(raw);
  std::string_view view = repaired.empty() ? raw : std::string_view(repaired);
  auto colon = view.find(':');
  std::string_view name = view.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : view.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (name == "data") {
    if (state.oversized) return;
    const std::size_t grown = state.data.size() + (state.has_data ? 1 : 0) + value.size();
    if (grown > kEventStreamDataCap) {
      drop_line(state, false);
      return;
    }
    if (state.has_data) state.data += '\n';
    state.data.append(value);
    state.has_data = true;
  } else if (name == "event") {
    state.event_type = std::string(value);
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) {
      state.event_id = std::string(value);
      state.last_event_id = std::string(value);
    }
  }
}

// Keeps the unfinished last line; past the cap it is dropped and the rest of it, up to its line
// feed, passed over, so that a remainder beginning "data:" is never read as a field.
void keep_unfinished(EventStreamState& state, std::string_view rest) {
  if (state.pending.size() + rest.size() <= kEventStreamLineCap) {
    state.pending.append(rest);
    return;
  }
  const bool comment = state.pending.empty() ? !rest.empty() && rest.front() == ':' : state.pending.front() == ':';
  drop_line(state, comment);
  state.pending = std::string();
  state.skipping_line = true;
}

}  // namespace

std::vector<StreamEvent> split_event_stream(EventStreamState& state, std::string_view bytes) {
  std::vector<StreamEvent> events;
  std::size_t start = 0;
  if (state.skipping_line) {
    const auto feed = bytes.find('\n');
    if (feed == std::string_view::npos) return events;
    state.skipping_line = false;
    start = feed + 1;
  } else if (!state.pending.empty()) {
    // The pending bytes hold no line feed: the line they begin ends at the first feed received.
    const auto feed = bytes.find('\n');
    if (feed == std::string_view::npos) {
      keep_unfinished(state, bytes);
      return events;
    }
    if (state.pending.size() + feed > kEventStreamLineCap + 1) {
      drop_line(state, state.pending.front() == ':');
    } else {
      const std::string line = std::move(state.pending.append(bytes.substr(0, feed)));
      take_line(state, line, events);
    }
    state.pending.clear();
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
  keep_unfinished(state, bytes.substr(start));
  return events;
}

}  // namespace tavrel

#include "cli/src/base/text/event_stream.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

namespace {

// Hands the event that a blank line ends to `sink`, as the `StreamEvent&` it was collected in:
// its buffers stay in `state`, so that a busy stream of small events needs no new memory for them.
template <class Sink>
void dispatch(EventStreamState& state, Sink& sink) {
  StreamEvent& event = state.ready;
  if (state.oversized) {
    ++state.dropped_events;
  } else if (state.event_type || state.has_data) {
    event.event.assign(state.event_type ? std::string_view(*state.event_type) : std::string_view("message"));
    sink(event);
  }
  // The sink may have taken the buffers; what is left of them is kept for the next event.
  event.data.clear();
  event.id.reset();
  state.has_data = false;
  state.oversized = false;
  state.event_type.reset();
}

// A line too long to read: its event cannot be read whole, so it goes too, unless the line is a
// comment. What the event held so far is let go at once.
void drop_line(EventStreamState& state, bool comment) {
  if (comment) return;
  state.oversized = true;
  state.ready.data = std::string();
}

// Sets `field` to `value` in the memory it already holds.
void assign(std::optional<std::string>& field, std::string_view value) {
  if (field) {
    field->assign(value);
  } else {
    field.emplace(value);
  }
}

// `ascii` tells that every byte of the line is ASCII, so that it needs no look for broken UTF-8.
template <class Sink>
void take_line(EventStreamState& state, std::string_view raw, Sink& sink, bool ascii) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (raw.empty()) {
    dispatch(state, sink);
    return;
  }
  if (raw.front() == ':') return;
  if (raw.size() > kEventStreamLineCap) {
    drop_line(state, false);
    return;
  }
  // A well-formed line (nearly every one) is read where it lies; only a broken one is repaired.
  std::string repaired;
  if (!ascii && !is_valid_utf8(raw)) repaired = utf8_lossy(raw);
  std::string_view view = repaired.empty() ? raw : std::string_view(repaired);
  // The field's name is a word or two: looked for by hand rather than by a call.
  std::size_t colon = 0;
  while (colon < view.size() && view[colon] != ':') ++colon;
  std::string_view name = view.substr(0, colon);
  std::string_view value = colon == view.size() ? std::string_view() : view.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (name == "data") {
    if (state.oversized) return;
    std::string& data = state.ready.data;
    const std::size_t grown = data.size() + (state.has_data ? 1 : 0) + value.size();
    if (grown > kEventStreamDataCap) {
      drop_line(state, false);
      return;
    }
    if (state.has_data) data += '\n';
    data.append(value);
    state.has_data = true;
  } else if (name == "event") {
    assign(state.event_type, value);
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) {
      assign(state.ready.id, value);
      assign(state.last_event_id, value);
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

// The first line feed in `bytes` at or after `start` (npos when there is none), and whether every
// byte from `start` up to it is ASCII: one look at each byte finds the line's end and spares
// most lines their UTF-8 check.
std::size_t line_end(std::string_view bytes, std::size_t start, bool& ascii) {
  const char* const data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t i = start;
  bool high = false;
#if defined(__SSE2__)
  const __m128i feed = _mm_set1_epi8('\n');
  for (; i + 16 <= size; i += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const auto feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, feed)));
    const auto highs = static_cast<unsigned>(_mm_movemask_epi8(here));
    if (feeds != 0) {
      const auto at = static_cast<unsigned>(__builtin_ctz(feeds));
      ascii = !high && (highs & ((1u << at) - 1)) == 0;
      return i + at;
    }
    high = high || highs != 0;
  }
#endif
  for (; i < size; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '\n') {
      ascii = !high;
      return i;
    }
    high = high || c >= 0x80;
  }
  ascii = false;
  return std::string_view::npos;
}

// Whether no event is being collected: the next line begins one.
bool between_events(const EventStreamState& state) {
  return !state.has_data && !state.oversized && !state.event_type && !state.ready.id && state.ready.data.empty();
}

// The usual event at `start` (see `split_event_stream_views`): where it ends, after its blank line,
// with its id and data; npos for any other form, which the line by line reading then takes. What
// that reading would do differently is refused here: a CR before a line feed (it would be taken
// off), a byte past ASCII (it would be checked as UTF-8, a broken one replaced), a NUL in the id
// (it would not be kept), a line past the cap (it would drop the event).
std::size_t usual_event(std::string_view bytes, std::size_t start, std::string_view& id, std::string_view& data) {
  static_assert(kEventStreamLineCap <= kEventStreamDataCap, "a data line within the line cap is within the data cap");
  constexpr std::string_view kId = "id: ";
  constexpr std::string_view kData = "data: ";
  const auto field = [&](std::size_t at, std::string_view name, std::string_view& value) -> std::size_t {
    if (bytes.size() - at < name.size() || std::memcmp(bytes.data() + at, name.data(), name.size()) != 0)
      return std::string_view::npos;
    bool ascii = false;
    const std::size_t end = line_end(bytes, at, ascii);
    if (end == std::string_view::npos || !ascii || end - at > kEventStreamLineCap) return std::string_view::npos;
    value = bytes.substr(at + name.size(), end - at - name.size());
    if (!value.empty() && value.back() == '\r') return std::string_view::npos;
    return end;
  };
  const std::size_t id_end = field(start, kId, id);
  if (id_end == std::string_view::npos || id.find('\0') != std::string_view::npos) return std::string_view::npos;
  const std::size_t data_end = field(id_end + 1, kData, data);
  if (data_end == std::string_view::npos || data_end + 1 >= bytes.size() || bytes[data_end + 1] != '\n')
    return std::string_view::npos;
  return data_end + 2;
}

// No reading of the usual form: every line is read as it comes.
struct LineByLine {};

template <class Sink, class Usual = LineByLine>
void split_into(EventStreamState& state, std::string_view bytes, Sink& sink, Usual* usual = nullptr) {
  std::size_t start = 0;
  if (state.skipping_line) {
    const auto feed = bytes.find('\n');
    if (feed == std::string_view::npos) return;
    state.skipping_line = false;
    start = feed + 1;
  } else if (!state.pending.empty()) {
    // The pending bytes hold no line feed: the line they begin ends at the first feed received.
    const auto feed = bytes.find('\n');
    if (feed == std::string_view::npos) {
      keep_unfinished(state, bytes);
      return;
    }
    if (state.pending.size() + feed > kEventStreamLineCap + 1) {
      drop_line(state, state.pending.front() == ':');
    } else {
      // Read in place: a line's fields go to other buffers, and the pending one keeps its room.
      state.pending.append(bytes.substr(0, feed));
      take_line(state, state.pending, sink, false);
    }
    state.pending.clear();
    start = feed + 1;
  }
  // Every other whole line is read where it lies in the received bytes; only the unfinished
  // last one is kept.
  while (true) {
    if constexpr (!std::is_same_v<Usual, LineByLine>) {
      std::string_view id, data;
      if (between_events(state)) {
        if (const std::size_t end = usual_event(bytes, start, id, data); end != std::string_view::npos) {
          assign(state.last_event_id, id);
          (*usual)(StreamEventView{"message", data, id});
          start = end;
          continue;
        }
      }
    }
    bool ascii = false;
    const auto feed = line_end(bytes, start, ascii);
    if (feed == std::string_view::npos) break;
    take_line(state, bytes.substr(start, feed - start), sink, ascii);
    start = feed + 1;
  }
  keep_unfinished(state, bytes.substr(start));
}

}  // namespace

std::vector<StreamEvent> split_event_stream(EventStreamState& state, std::string_view bytes) {
  std::vector<StreamEvent> events;
  // Room for a busy stream's small events at once, rather than room found again and again as
  // they come; bounded, so that a piece of one large event asks for little.
  events.reserve(std::min<std::size_t>(bytes.size() / 48, 256));
  auto keep = [&](StreamEvent& event) { events.push_back(std::move(event)); };
  split_into(state, bytes, keep);
  return events;
}

void split_event_stream(EventStreamState& state, std::string_view bytes, const EventSink& on_event) {
  auto hand = [&](const StreamEvent& event) { on_event(event); };
  split_into(state, bytes, hand);
}

void split_event_stream_views(EventStreamState& state, std::string_view bytes, const EventViewSink& on_event) {
  auto hand = [&](const StreamEvent& event) { on_event(event); };
  split_into(state, bytes, hand, &on_event);
}

}  // namespace tavrel

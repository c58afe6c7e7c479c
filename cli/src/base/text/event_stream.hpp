#pragma once
// Splitting the bodies of text/event-stream answers (the portal's event streams) into events, as
// the bytes arrive, cut anywhere.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

/// One dispatched event as views: of the received bytes where the event lay in them whole, else
/// of the reader's state; good only while the sink it is handed to runs.
struct StreamEventView {
  /// The event type, "message" when the stream named none.
  std::string_view event;
  /// The data lines joined by line feeds, without a final line feed.
  std::string_view data;
  /// The id collected for this event.
  std::optional<std::string_view> id;
};

/// One dispatched event.
struct StreamEvent {
  /// The event type, "message" when the stream named none.
  std::string event;
  /// The data lines joined by line feeds, without a final line feed.
  std::string data;
  /// The id collected for this event.
  std::optional<std::string> id;

  bool operator==(const StreamEvent&) const = default;
  operator StreamEventView() const {
    return {event, data, id ? std::optional<std::string_view>(*id) : std::nullopt};
  }
};

/// One stream's reading state, owned by its reader.
struct EventStreamState {
  /// Received bytes that do not yet end in a line feed.
  std::string pending;
  /// Set while the rest of a line longer than the cap is passed over, up to its line feed.
  bool skipping_line = false;
  /// Whether the event being collected has a `data` line (an empty one included).
  bool has_data = false;
  /// Set when the event being collected can no longer be read whole (its data went past the
  /// cap, or one of its lines was too long): it is dropped when it ends.
  bool oversized = false;
  /// How many events were dropped for their size so far.
  std::size_t dropped_events = 0;
  /// The `event` value of the event being collected.
  std::optional<std::string> event_type;
  /// The last valid `id` of the stream; survives dispatches (sent back as last-event-id).
  std::optional<std::string> last_event_id;
  /// The event being collected (its `data` values joined by line feeds, its `id`) and then
  /// handed to a sink, its memory kept from one event to the next.
  StreamEvent ready;
};


/// Longest line read; a longer one is dropped whole, up to its line feed, and the event it
/// belongs to with it (a comment line alone is just dropped).
inline constexpr std::size_t kEventStreamLineCap = 1024 * 1024;

/// Most data one event may hold; an event with more is dropped whole when it ends, and nothing
/// more of it is kept meanwhile.
inline constexpr std::size_t kEventStreamDataCap = 4 * 1024 * 1024;

/// Feeds `bytes` into `state` and returns the events they complete, in stream order. Events
/// dropped for their size are counted in `state.dropped_events`, for the caller to warn about.
std::vector<StreamEvent> split_event_stream(EventStreamState& state, std::string_view bytes);

/// Receives each event as it ends; the event is only good during the call.
using EventSink = std::function<void(const StreamEvent&)>;

/// The same splitting, each completed event handed to `on_event` in stream order instead of
/// kept: a reader of a busy stream that takes what it needs from each event spares a copy.
void split_event_stream(EventStreamState& state, std::string_view bytes, const EventSink& on_event);

/// Receives each event as views, good only during the call.
using EventViewSink = std::function<void(const StreamEventView&)>;

/// The same splitting, each completed event handed to `on_event` as views. The usual form of an
/// event, "id: <id>", "data: <data>" and a blank line, each ended by a line feed alone, all
/// ASCII and within the line cap, is read where it lies in `bytes` when it begins there with no
/// event being collected: its views are of `bytes`, and nothing of it is copied but its id, kept
/// as the last one. Any other form, or one cut by the end of `bytes`, is read line by line as
/// above, with the same events and the same state after them.
void split_event_stream_views(EventStreamState& state, std::string_view bytes, const EventViewSink& on_event);

}  // namespace tavrel

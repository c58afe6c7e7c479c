#pragma once
// Splitting the bodies of text/event-stream answers (the portal's event streams) into events, as
// the bytes arrive, cut anywhere.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

/// One stream's reading state, owned by its reader.
struct EventStreamState {
  /// Received bytes that do not yet end in a line feed.
  std::string pending;
  /// The `data` values of the event being collected, in order.
  std::vector<std::string> data_lines;
  /// The `event` value of the event being collected.
  std::optional<std::string> event_type;
  /// The `id` value of the event being collected.
  std::optional<std::string> event_id;
  /// The last valid `id` of the stream; survives dispatches (sent back as last-event-id).
  std::optional<std::string> last_event_id;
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
};

/// Longest unfinished line kept while waiting for its line feed; more is discarded.
inline constexpr std::size_t kEventStreamLineCap = 1024 * 1024;

/// Feeds `bytes` into `state` and returns the events they complete, in stream order.
std::vector<StreamEvent> split_event_stream(EventStreamState& state, std::string_view bytes);

}  // namespace tavrel

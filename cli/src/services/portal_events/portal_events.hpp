#pragma once
// Following one of the portal's event streams (a change's progress, an installer's build) until
// its end event: the events the caller names become lines written as they arrive, every other
// event is passed over, and no result record is written; the end event's exit code is the run's.
// One stream, read in order by the calling thread; it never reconnects.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/event_stream.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_request.hpp"

namespace tavrel {

/// What one handled event gives.
struct FollowStep {
  /// Written as it is: whole lines, each ending in a line feed (JSON lines under `--json`,
  /// human lines otherwise); empty writes nothing.
  std::string text;
  /// Set when the event ends the stream: the run's exit code. Later events are dropped.
  std::optional<int> exit_code;
};

/// Turns one event (its name is one of the followed names) into its lines; `json` is the run's
/// `--json`. It may keep state of its own between events.
using FollowEvent = std::function<FollowStep(const StreamEvent& event, bool json)>;

/// One stream to follow.
struct PortalEventFollow {
  /// The portal path of the stream, its segments already encoded.
  std::string path;
  /// The event names handed to `on_event`; any other event is passed over.
  std::vector<std::string> events;
  /// Under `--json`, every event goes to `on_event`, whatever its name: a reader of the lines
  /// then sees the stream whole.
  bool every_event_in_json = false;
  FollowEvent on_event;
  /// The failure when the stream ends before an event gave an exit code (exit 7).
  std::string unfinished_message;
  std::string unfinished_next;
  /// The caller's wording of a refused stream; none keeps the portal's.
  RefusalAdjuster adjust_refusal;
};

/// How an event's data text that is not JSON reads.
enum class UnreadableEventData {
  kNull,  ///< as null
  kText,  ///< as a JSON text holding those characters
};

/// An event's data parsed as JSON, or as `unreadable` says when it does not parse.
nlohmann::json event_data_json(std::string_view data, UnreadableEventData unreadable);

/// The compact JSON line of `value` under `--json`, with its line feed.
std::string event_json_line(const nlohmann::json& value);

/// Opens `follow.path` with `open_portal_event_stream` and writes the lines of each handled
/// event to standard output, flushed after every received piece, until an event gives an exit
/// code, which is returned. An event too large to read is dropped with one warning. Fails (unemitted) with the refusal of the stream, the unreachable
/// portal or a broken stream (exit 7, the network hint), or the end of the body before the end
/// event (exit 7, `unfinished_message` and `unfinished_next`).
Outcome follow_portal_events(PortalClient& client, Output& out, const PortalEventFollow& follow);

}  // namespace tavrel

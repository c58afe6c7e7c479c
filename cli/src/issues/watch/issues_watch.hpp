#pragma once
// The watch mode of `issues dispatch --watch` and `issues gate --merge --watch`: the portal's
// event stream read across failures, silences and token renewals; the loop that makes one pass
// at a time (at start, after debounced wakes, every fallback period, within a rate cap); and the
// supervisor that runs both side by side until the loop ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/issues/watch/watch_wakes.hpp"
#include "cli/src/services/machine/machine_client.hpp"

namespace tavrel {

/// The stream reader's settings.
struct StreamReaderSettings {
  /// The stream's address: the token goes nowhere else.
  SecretDestination url;
  std::chrono::seconds initial_retry{1};
  std::chrono::seconds max_retry{60};
  std::chrono::seconds silence{90};
};

/// A fresh access token for each connection, or why there is none.
using StreamTokenProvider = std::function<std::expected<MachineToken, std::string>()>;
/// Waits `duration` before a reconnection; false when the reader is to end instead.
using ReaderPause = std::function<bool(std::chrono::milliseconds duration)>;

/// The token's renewal point: 8/10 of its life, kept within 30 s to one hour.
std::chrono::seconds stream_renewal_after(std::uint64_t lifetime_seconds);

/// Reads the portal's event stream and sends its wakes until a send finds the receiver gone or
/// `stop` is set. Each connection sends the provider's token, the last event id when it is all
/// printable ASCII, and is dropped for renewal at `stream_renewal_after`; silence and the end
/// of the body become a notice and a retry after 1, 2, 4 … 60 s (back to 1 s after a connection
/// that lasted 30 s). The silence and the renewal read `clock`.
void read_portal_events(HttpClient& client, Clock& clock, const StreamTokenProvider& tokens,
                        const StreamReaderSettings& settings, WakeSink& channel, const ReaderPause& pause,
                        const std::atomic<bool>& stop);

/// One run of a pass: its exit code and the JSON lines it wrote.
struct PassRun {
  int code = 0;
  std::string lines;
};

/// What a watcher's passes run.
struct WatchJob {
  std::string name;         ///< "dispatch" or "gate"
  std::string journal_tag;  ///< "tavrel-dispatch" or "tavrel-gate"
  /// The runs of one pass, in order.
  std::function<std::vector<PassRun>()> run_pass;
  /// Asked after every pass (when set): true ends the watch after it.
  std::function<bool()> after_pass = nullptr;
};

struct WatchLoopSettings {
  std::chrono::seconds debounce{5};
  std::chrono::seconds fallback{300};
  std::uint64_t max_passes_per_min = 6;
  std::optional<std::uint64_t> pass_limit;
  /// The wall clock in milliseconds since 1970, which a pass's start is noted in: a `Clock` tells
  /// whole seconds only, and an event 900 ms old would read as none. The system's when empty.
  std::function<std::uint64_t()> wall_millis;
};

/// Waits at most the given time for the channel or a stop (a fake clock advances instead).
/// `wakes_matter` is false while a wake would not move the next pass (one is pending already, due
/// sooner than any later one could be): only a notice need end the wait then.
using LoopIdle = std::function<void(std::chrono::milliseconds limit, bool wakes_matter)>;

/// The loop; returns the number of passes made. Ends on a stop request between passes, at the
/// pass limit, or once a pass finds a reload asked for.
std::uint64_t run_event_watch(const WatchJob& job, const WatchLoopSettings& settings, Output& out, const Env& env,
                              CommandRunner& runner, Clock& clock, WakeChannel& channel, const LoopIdle& idle,
                              const std::function<bool()>& stop_requested);

/// The supervisors of the two watches: the stream of the machine identity's portal, the loop
/// with the promotion check after each pass, then "stopped after N pass(es)" and the result
/// {"watch":true,"passes":N,"reload_requested":<a restart onto a verified installation is
/// asked for>,"promotion":<the last promotion record, or null>}.
Outcome run_dispatch_watch(const DispatchArgs& args, const WatchSettings& settings,
                           const MachineCredentials& credentials, RunContext& ctx);
Outcome run_gate_watch(const GateArgs& args, const WatchSettings& settings, const MachineCredentials& credentials,
                       RunContext& ctx, const std::function<Outcome(const GateArgs&, RunContext&)>& pass);

}  // namespace tavrel

#pragma once
// What wakes a watcher and what it learns from a pass: the wake messages (the portal's events,
// its own start, fallback and lock retries), how the ones that arrive before a pass are merged,
// the channel that carries them from the stream reader to the watch loop, and the reading of a
// pass's captured output into its summary.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/text/event_stream.hpp"

namespace tavrel {

/// Why a watcher makes a pass, or a line it only shows (`notice`).
struct WakeMessage {
  enum class Kind { event, start, fallback, lagged, reconnect, lock_retry, notice };
  Kind kind = Kind::start;
  /// An event's change time in Unix seconds, when the portal gave one.
  std::optional<std::uint64_t> at;
  /// An event's kind and id, reduced to safe characters.
  std::string event_kind;
  std::string event_id;
  /// A notice's text.
  std::string text;

  static WakeMessage of(Kind kind) { return WakeMessage{kind}; }
  static WakeMessage notice(std::string text) { return WakeMessage{Kind::notice, std::nullopt, {}, {}, std::move(text)}; }
};

/// "event KIND ID", "start", "fallback", "lagged", "reconnect" or "lock_retry" ("" for a notice).
std::string wake_cause_name(const WakeMessage& message);

/// One portal event as a wake: "lagged" whatever its data; else an event whose kind is the data's
/// "kind" (else the event's type) and whose id is the data's "id" (text or number, else the
/// event's own id), both kept to letters, digits and "-.:_" and cut at 64 (an empty kind still
/// wakes a pass); none for a "message" whose data is no JSON value other than null.
std::optional<WakeMessage> parse_portal_event(const StreamEventView& event);

/// The wakes merged into the next pass.
struct PendingWake {
  /// The cause reported: the first, but a lock retry gives way to the first later other cause.
  WakeMessage representative;
  std::uint64_t count = 0;
  /// The earliest change time among its events.
  std::optional<std::uint64_t> earliest_at;
  /// When the pass is due (a monotonic time); the earliest of its wakes'.
  std::chrono::steady_clock::time_point fire_time;
};

/// Merges `message`, due at `fire_time`, into `pending`.
void coalesce_wake(std::optional<PendingWake>& pending, const WakeMessage& message,
                   std::chrono::steady_clock::time_point fire_time);
/// Merges the wakes `wakes` stands for, all due at `fire_time`, into `pending`: the same as
/// merging each of them in its order.
void coalesce_wake(std::optional<PendingWake>& pending, const PendingWake& wakes,
                   std::chrono::steady_clock::time_point fire_time);

/// The wakes of a run of portal events, merged as `coalesce_wake` merges them one by one: the
/// first made whole, the later ones only counted with their change time, which is all a merge
/// keeps of them.
class PortalWakeRun {
 public:
  /// Adds the wake `parse_portal_event` makes of `event`, when it makes one.
  void add(const StreamEventView& event);
  /// The run so far (none when no event made a wake), which starts over.
  std::optional<PendingWake> take();

 private:
  std::optional<PendingWake> run_;
  // The last change time read, as its text and its value: the events of a burst often share it.
  std::string at_text_;
  std::optional<std::uint64_t> at_;
};

/// The cause as the spool records it: a wake's name up to its first blank ("event").
std::string wake_record_cause(const WakeMessage& message);

/// Milliseconds from `at` (Unix seconds) to `now_ms` (Unix milliseconds), at least 0.
std::uint64_t wake_latency_ms(std::uint64_t now_ms, std::uint64_t at);

/// What one run of a pass left in its captured JSON lines.
struct PassOutcome {
  std::optional<std::string> error;
  nlohmann::json data;
  int code = 0;
  std::size_t warnings = 0;
};

/// Reads the lines a run wrote: the first result record's data and error, the warning count.
PassOutcome parse_pass_output(int code, std::string_view lines);
/// Whether the run found another run holding its lock (a "skipped" text beginning "another ").
bool pass_skipped_by_lock(const PassOutcome& outcome);
/// The lock holder's age in seconds, as a locked run reports it.
std::optional<std::uint64_t> lock_holder_age(const PassOutcome& outcome);
/// "failed (code N): …", "skipped: …", "merge requests N, merged N" (a gate pass) or
/// "reconciled N, claimed N, started N, failed N" (a dispatcher pass).
std::string pass_summary_line(const PassOutcome& outcome);

/// The wake record {"type": "wake", "job", "cause", "outcome", "causes", "latency_ms"} (null
/// without a latency), into the loop-metrics spool.
void append_wake_event(const Env& env, std::string_view job, std::string_view cause, std::string_view outcome,
                       std::uint64_t causes, std::optional<std::uint64_t> latency_ms);
/// The wake record of a finished pass and the rate-cap record, into the loop-metrics spool.
void record_wake(const Env& env, std::string_view job, const PendingWake& wake, std::uint64_t now_ms,
                 std::string_view outcome);
void append_rate_cap_event(const Env& env, std::string_view job);

/// Where the stream reader sends its wakes and notices, in stream order.
class WakeSink {
 public:
  virtual ~WakeSink() = default;
  /// False once the receiver is gone: the sender then ends.
  virtual bool send(WakeMessage message) = 0;
  /// Sends every message of `messages` in order, at once, and empties it; false as `send`.
  virtual bool send_all(std::vector<WakeMessage>& messages) = 0;
  /// Whether the sink keeps no more of wakes sent in a row than their merge: a sender may then
  /// send a run of them already merged, through `send_run`.
  virtual bool keeps_merged_wakes() const { return false; }
  /// Sends the wakes `run` stands for (see `PortalWakeRun`); false as `send`. Only for a sink
  /// that keeps merged wakes.
  virtual bool send_run(const PendingWake& run) = 0;
};

/// The one-way, unbounded, ordered channel from the stream reader to the watch loop. Sends never
/// wait; a send after the receiver closed fails. The wakes sent in a row are kept merged as the
/// loop would merge them (`coalesce_wake`), so that a burst during a long pass holds one entry
/// rather than one per event; a notice stays an entry of its own, in its place. It has one
/// receiver, which may wait for notices alone: a burst of wakes then rouses no one.
class WakeChannel : public WakeSink {
 public:
  bool send(WakeMessage message) override;
  bool send_all(std::vector<WakeMessage>& messages) override;
  bool keeps_merged_wakes() const override { return true; }
  bool send_run(const PendingWake& run) override;
  /// The oldest entry, without waiting: a notice (the representative's kind, count 1), or the
  /// wakes sent in a row since the entry before, merged in their order (its fire time unused).
  std::optional<PendingWake> try_receive();
  /// Waits up to `limit` (real time) for a message or the sender's end; for a notice or the
  /// sender's end alone when `for_wakes` is false (wakes still queue, merged, for the next take).
  void wait(std::chrono::milliseconds limit, bool for_wakes = true);
  /// The receiver's end: later sends fail.
  void close_receiver();
  /// The sender's end: once the queue is empty the receiver hears no more.
  void close_sender();
  bool sender_closed();

 private:
  void push(WakeMessage& message);
  // Whether what was just queued (a notice among it or not) is for the receiver now; called
  // under the lock.
  bool rouses(bool notice) const { return receiver_waiting_ && (notice || waiting_for_wakes_); }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<PendingWake> queue_;
  std::size_t notices_ = 0;  // how many entries of the queue are notices
  bool receiver_waiting_ = false;
  bool waiting_for_wakes_ = true;
  bool receiver_closed_ = false;
  bool sender_closed_ = false;
};

}  // namespace tavrel

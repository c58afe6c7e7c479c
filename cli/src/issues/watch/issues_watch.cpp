/*
 * Runs a job's passes when the portal reports an event, when a fallback time is reached, or when a
 * held lock is due to be tried again. A reader thread keeps the event stream open and puts wakes
 * and notices into a channel; the loop on the calling thread takes them out, merges wakes into one
 * pending wake and runs the pass once the spacing and the per-minute cap allow it. The two threads
 * share the channel, a stop flag and the pause that the flag interrupts. At the end the flag is
 * set and the receiver closed before the reader is joined. The dispatch and gate entry points
 * differ only in the job they hand over.
 */
#include "cli/src/issues/watch/issues_watch.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/host/supervised.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/http/http_status.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/plumbing/prompt_journal.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/issues/dispatch/issues_dispatch.hpp"
#include "cli/src/issues/watch/watch_promotion.hpp"
#include "cli/src/services/machine/machine_credentials.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyTime = std::chrono::steady_clock::time_point;

// Passes that started this long ago no longer count toward the cap.
constexpr seconds kRateWindow{60};
// Ceiling for the doubling wait after a held lock.
constexpr seconds kMaxLockRetry{60};
// The longest single wait: a stop request and a message are seen at least this often.
constexpr milliseconds kWaitSlice{200};
// The stream's watchdog looks at the silence, the renewal and a stop this often.
constexpr milliseconds kWatchdogPoll{50};

// A last event id goes back to the portal only as printable ASCII.
bool sendable_event_id(const std::optional<std::string>& id) {
  // The range from '!' to '~' leaves out the space and all control characters, so an id with a
  // line break in it can never end up inside a request header. Such an id is simply not sent.
  if (!id || id->empty()) return false;
  return std::all_of(id->begin(), id->end(), [](char c) { return c >= '!' && c <= '~'; });
}

// A system clock set before 1970 gives 0, as the negative count would otherwise turn into a huge
// unsigned number.
std::uint64_t system_unix_millis() {
  const auto since = std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

// Rounds down: 1,900 ms reads as 1s and 900 ms as 0s.
std::string whole_seconds(milliseconds duration) { return std::to_string(duration.count() / 1000) + "s"; }

// One connection of the reader, from the request to the end of its body.
struct Connection {
  bool answered = false;            // a 2xx head arrived
  bool receiver_gone = false;       // a send failed: the reader ends
  std::optional<std::string> failure;  // why no stream was opened
  // Set only together with answered, and later used to tell how long the stream lasted.
  SteadyTime started{};
};

}  // namespace

// Renews at 80% of the token's lifetime, held between 30 s and an hour: 300 s gives 240 s, 20 s
// gives 16 and is raised to 30 s, and 4,500 s gives exactly 3,600 s.
seconds stream_renewal_after(std::uint64_t lifetime_seconds) {
  // Past 4,500 s the cap holds anyway, and the product cannot overflow below it.
  const std::uint64_t at = lifetime_seconds >= 4500 ? 3600 : lifetime_seconds * 8 / 10;
  return seconds(std::clamp<std::uint64_t>(at, 30, 3600));
}

// Opens one connection after another until stop is set, a send to the channel fails or the pause
// is cut short. The token and the parser are new for each connection, while the retry delay, the
// last event id and the renewal mark carry over to the next one.
void read_portal_events(HttpClient& client, Clock& clock, const StreamTokenProvider& tokens,
                        const StreamReaderSettings& settings, WakeSink& channel, const ReaderPause& pause,
                        const std::atomic<bool>& stop) {
  milliseconds delay = settings.initial_retry;
  std::optional<std::string> last_event_id;
  // Set when the stream was ended on purpose to renew it, and cleared once a later connection is
  // answered. It keeps a planned renewal from causing a pass.
  bool renewing = false;
  while (!stop.load()) {
    Connection connection;
    EventStreamState parser;
    auto token = tokens();
    // Why the watchdog ended the body: a renewal, the silence, or a stop.
    enum class Cut { none, renewal, silence, stop };
    // Written by the watchdog thread and read here after the body has ended, hence atomic.
    std::atomic<Cut> cut{Cut::none};
    std::optional<TransportError> transport;
    if (!token) {
      connection.failure = "token: " + token.error();
    } else {
      HttpRequest request = secret_request("GET", settings.url, Credential::bearer(token->access_token));
      request.headers.push_back({"accept", "text/event-stream"});
      request.headers.push_back({"cache-control", "no-cache"});
      if (sendable_event_id(last_event_id)) request.headers.push_back({"last-event-id", *last_event_id});
      auto cancel = std::make_shared<std::atomic<bool>>(false);
      request.cancel = cancel;
      // Times are kept as plain tick counts of the steady clock, so the reader and the watchdog
      // can share them as atomics without a lock.
      std::atomic<std::int64_t> last_piece{0};
      std::atomic<std::int64_t> renew_at{0};
      std::atomic<bool> watching{true};
      std::thread watchdog;
      const auto ticks = [](SteadyTime t) { return t.time_since_epoch().count(); };
      auto on_head = [&](const HttpResponseHead& head) {
        // Returning false refuses the body. The status is kept as the failure here, so the generic
        // connect text further down does not replace it.
        if (head.status < 200 || head.status > 299) {
          connection.failure = "the portal answered " + std::to_string(head.status) + " " +
                               std::string(http_reason_phrase(head.status));
          return false;
        }
        connection.answered = true;
        connection.started = clock.steady_now();
        // Events may have been missed while no stream was open, so a new stream asks for a pass.
        // The first connection does so too, since renewing starts out false.
        if (!renewing && !channel.send(WakeMessage::of(WakeMessage::Kind::reconnect))) {
          connection.receiver_gone = true;
          return false;
        }
        renewing = false;
        // Both times have to be set before the watchdog starts: with the initial zeros it would
        // find the renewal overdue at its first look and cut the stream at once.
        last_piece = ticks(connection.started);
        renew_at = ticks(connection.started +
                         std::chrono::duration_cast<SteadyTime::duration>(stream_renewal_after(token->lifetime_seconds)));
        // The stream's id so far seeds the new parser, which then keeps it across events.
        if (last_event_id) split_event_stream(parser, "id: " + *last_event_id + "\n\n");
        watchdog = guarded_thread("the watchdog of the event stream", [&] {
          while (watching.load()) {
            const auto now = ticks(clock.steady_now());
            Cut reason = Cut::none;
            // The order settles ties: a stop wins over a renewal, and a renewal over silence, so a
            // stream that is due for both is reopened without a notice or a delay.
            if (stop.load()) {
              reason = Cut::stop;
            } else if (now >= renew_at.load()) {
              reason = Cut::renewal;
            } else if (now - last_piece.load() >= std::chrono::duration_cast<SteadyTime::duration>(settings.silence).count()) {
              reason = Cut::silence;
            }
            if (reason != Cut::none) {
              // The reason is stored before the cancel flag, so it is already there when the
              // cancelled request returns.
              cut = reason;
              cancel->store(true);
              return;
            }
            std::this_thread::sleep_for(kWatchdogPoll);
          }
        });
        return true;
      };
      // The wakes of one piece go to the loop together: merged already when that is all the
      // sink keeps of them.
      std::vector<WakeMessage> wakes;
      PortalWakeRun run;
      const bool merged = channel.keeps_merged_wakes();
      auto on_chunk = [&](std::string_view bytes) {
        // Any bytes count as a sign of life, even a piece that completes no event.
        last_piece = ticks(clock.steady_now());
        bool sent = true;
        if (merged) {
          split_event_stream_views(parser, bytes, [&](const StreamEventView& event) { run.add(event); });
          // A piece that holds no wake gives no run, and nothing is sent for it.
          if (auto wakes_of_piece = run.take()) sent = channel.send_run(*wakes_of_piece);
        } else {
          split_event_stream_views(parser, bytes, [&](const StreamEventView& event) {
            if (auto wake = parse_portal_event(event)) wakes.push_back(std::move(*wake));
          });
          sent = channel.send_all(wakes);
        }
        if (!sent) {
          // Returning false ends the body, and this mark then makes the whole function return
          // instead of reconnecting.
          connection.receiver_gone = true;
          return false;
        }
        return true;
      };
      auto head = client.stream(request, on_head, on_chunk);
      // The watchdog works on locals of this block by reference, so it has to be joined before
      // they go out of scope. It is joinable only if the head was accepted, and the join can take
      // up to one poll interval.
      watching = false;
      if (watchdog.joinable()) watchdog.join();
      if (!head) transport = head.error();
      if (!connection.answered && !connection.failure)
        connection.failure = "connect: " + (transport ? transport->text() : std::string("no answer"));
      // Only an answered connection has seeded its parser with the earlier id. Copying from an
      // unanswered one would lose the place in the stream.
      if (connection.answered) last_event_id = parser.last_event_id;
    }
    if (connection.receiver_gone || stop.load() || cut.load() == Cut::stop) return;
    std::string notice;
    if (!connection.answered) {
      // The failure has a value here: a missing token, a refused status and a failed connection
      // each set it, and a closed receiver has already returned.
      notice = "event stream: " + *connection.failure + "; retrying in " + whole_seconds(delay);
    } else if (cut.load() == Cut::renewal) {
      // A renewal reconnects at once, with no notice and no pause, and leaves the delay as it was.
      renewing = true;
      continue;
    } else {
      std::string reason = "closed by the portal";
      if (cut.load() == Cut::silence) {
        reason = "silent for " + std::to_string(settings.silence.count()) + "s";
      } else if (transport) {
        reason = transport->text();
      }
      // A stream that lasted 30 s counts as healthy and resets the delay. One that is accepted and
      // dropped sooner keeps the growing delay, so the portal is not asked again in a tight loop.
      if (clock.steady_now() - connection.started >= seconds(30)) delay = settings.initial_retry;
      notice = "event stream ended (" + reason + "); reconnecting in " + whole_seconds(delay);
    }
    if (!channel.send(WakeMessage::notice(notice))) return;
    if (!pause(delay)) return;
    // Doubled only after the wait: an initial 1 s with a maximum of 5 s would give waits of 1, 2,
    // 4, 5 and 5 s.
    delay = std::min<milliseconds>(delay * 2, settings.max_retry);
  }
}

// Returns the number of passes run, including those that found the lock held. It ends on a stop
// request, when after_pass asks for a reload, or at the pass limit. A stop is noticed between
// passes; a running pass is not interrupted by it.
std::uint64_t run_event_watch(const WatchJob& job, const WatchLoopSettings& settings, Output& out, const Env& env,
                              CommandRunner& runner, Clock& clock, WakeChannel& channel, const LoopIdle& idle,
                              const std::function<bool()>& stop_requested) {
  // A cap of 0 is raised to 1, because the cap also serves as an offset from the end of recent,
  // and 0 would index one past its last element.
  const std::uint64_t cap = std::max<std::uint64_t>(settings.max_passes_per_min, 1);
  // A run lock held elsewhere is asked again no faster than once a second, however short the
  // debounce.
  const milliseconds first_retry = std::max<milliseconds>(settings.debounce, seconds(1));
  // Start times of the passes that count toward the spacing and the cap, oldest first.
  std::deque<SteadyTime> recent;
  std::optional<PendingWake> pending;
  // The start wake is due immediately, so the first pass does not wait for the debounce or the
  // fallback.
  coalesce_wake(pending, WakeMessage::of(WakeMessage::Kind::start), clock.steady_now());
  SteadyTime fallback_at = clock.steady_now() + settings.fallback;
  milliseconds lock_retry = first_retry;
  bool cap_shown = false;
  bool reader_alive = true;
  std::uint64_t passes = 0;

  auto show = [&](const std::string& line) {
    out.emit_step(line);
    // Recognises the cap notice by its opening words, so the text built in the scheduling step
    // below has to keep them for the event to be recorded.
    if (line.starts_with("cap of ")) append_rate_cap_event(env, job.name);
  };
  // Takes what the reader sent; false when nothing was there.
  auto take_message = [&](SteadyTime fire) {
    // A notice is printed and leaves the pending wake alone; anything else is merged into it with
    // the given due time. The closed sender is looked at only when nothing was received, so
    // messages already queued are still taken.
    if (!reader_alive) return false;
    auto message = channel.try_receive();
    if (!message) {
      if (channel.sender_closed()) reader_alive = false;
      return false;
    }
    if (message->representative.kind == WakeMessage::Kind::notice) {
      show(message->representative.text);
    } else {
      coalesce_wake(pending, *message, fire);
    }
    return true;
  };

  while (true) {
    // Scheduling.
    SteadyTime now = clock.steady_now();
    while (!recent.empty() && now - recent.front() >= kRateWindow) recent.pop_front();
    SteadyTime wake = pending ? pending->fire_time : fallback_at;
    // The spacing runs from the start of the last counted pass, and applies to fallback passes and
    // lock retries as well.
    if (!recent.empty()) wake = std::max(wake, recent.back() + settings.debounce);
    if (recent.size() >= cap) {
      // The pass that lies cap places from the end has to leave the window first. With a cap of 3
      // and passes at 0, 10 and 20 s, the next may start at 60 s.
      const SteadyTime capped = recent[recent.size() - cap] + kRateWindow;
      if (capped > wake) {
        wake = capped;
        // The schedule is worked out again after every message, so the flag limits the notice to
        // one per pass.
        if (!cap_shown) {
          cap_shown = true;
          show("cap of " + std::to_string(cap) + " passes per minute reached: the next pass waits " +
               std::to_string(std::chrono::duration_cast<seconds>(wake - now).count()) + "s");
        }
      }
    }
    // Waiting: a stop first, then a message, then the wake time.
    bool message = false;
    while (true) {
      if (stop_requested()) return passes;
      now = clock.steady_now();
      if (take_message(now + settings.debounce)) {
        // A message may have changed the pending wake, so the wait is left and the schedule
        // computed anew.
        message = true;
        break;
      }
      if (now >= wake) break;
      // A wake taken later is due later: merged into a pending one due by then, it changes the
      // pass it joins but not its time, and every message is taken before that pass.
      const bool wakes_matter = !pending || pending->fire_time > now + settings.debounce;
      // With a debounce of 2 s and a pass due in 1 s, a new wake would not bring the pass forward,
      // so the idle need not react to it. With a lock retry due in 30 s it would.
      idle(std::min<milliseconds>(std::chrono::duration_cast<milliseconds>(wake - now), kWaitSlice), wakes_matter);
    }
    if (message) continue;

    // A pass.
    PendingWake taken = pending ? *pending : PendingWake{WakeMessage::of(WakeMessage::Kind::fallback), 1, std::nullopt, now};
    // Emptied before the pass runs, so wakes that arrive meanwhile build a new pending wake
    // instead of being counted with this one.
    pending.reset();
    cap_shown = false;
    recent.push_back(now);
    // The wall clock is used for what is recorded and compared with event times, the steady clock
    // for the duration, which a clock change must not distort.
    const std::uint64_t started_ms = settings.wall_millis ? settings.wall_millis() : system_unix_millis();
    const std::uint64_t started_s = started_ms / 1000;
    const std::optional<std::uint64_t> latency =
        taken.earliest_at ? std::optional(wake_latency_ms(started_ms, *taken.earliest_at)) : std::nullopt;
    ++passes;
    std::vector<PassOutcome> outcomes;
    // One pass can consist of several runs, as with one run per label, and each gives its own
    // outcome.
    for (const PassRun& run : job.run_pass()) outcomes.push_back(parse_pass_output(run.code, run.lines));
    const auto duration = std::chrono::duration_cast<milliseconds>(clock.steady_now() - now);

    bool locked = false;
    int code = 0;
    std::size_t warnings = 0;
    std::optional<std::uint64_t> holder_age;
    std::string summaries;
    for (const PassOutcome& o : outcomes) {
      if (pass_skipped_by_lock(o)) {
        locked = true;
        // With several locked runs the longest held lock is the one reported.
        if (auto age = lock_holder_age(o)) holder_age = std::max(holder_age.value_or(0), *age);
      }
      code = std::max(code, o.code);
      warnings += o.warnings;
      summaries += (summaries.empty() ? "" : "; ") + pass_summary_line(o);
    }
    // A single locked run marks the whole pass as locked, even if another run failed. The code
    // still carries the highest value, so outcomes 0 and 3 give 3.
    const std::string outcome = locked ? "locked" : code != 0 ? "failed" : "ok";
    record_wake(env, job.name, taken, started_ms, outcome);

    const bool is_event = taken.representative.kind == WakeMessage::Kind::event;
    // Fields that do not apply are written as null so that the record keeps its shape; only the
    // age of the lock holder is left out when unknown.
    json record{{"step", "pass"},
                {"cause", wake_cause_name(taken.representative)},
                {"causes", taken.count},
                {"event_kind", is_event ? json(taken.representative.event_kind) : json(nullptr)},
                {"event_id", is_event ? json(taken.representative.event_id) : json(nullptr)},
                {"event_at", taken.earliest_at ? json(format_unix_time(*taken.earliest_at)) : json(nullptr)},
                {"pass_started_at", format_unix_time(started_s)},
                {"wake_latency_ms", latency ? json(*latency) : json(nullptr)},
                {"duration_ms", std::max<std::int64_t>(duration.count(), 0)},
                {"outcome", outcome},
                {"code", code},
                {"warnings", warnings}};
    if (locked && holder_age) record["lock_holder_age_s"] = *holder_age;
    // Only the exact value "0" turns the journal off. The switch covers gate watches too, as both
    // kinds of job come through here.
    if (env.get("TAVREL_DISPATCH_JOURNAL") != std::optional<std::string_view>("0"))
      log_to_journal(env, runner, job.journal_tag, record);
    show("pass " + std::to_string(passes) + " (" + wake_cause_name(taken.representative) +
         (latency ? ", " + std::to_string(*latency) + " ms after the event" : std::string()) + ", " +
         std::to_string(taken.count) + " cause(s)): " + summaries);
    // The hook is called before the limit is checked, so it runs after the last allowed pass too.
    const bool reload = job.after_pass && job.after_pass();
    if (reload || (settings.pass_limit && passes >= *settings.pass_limit)) return passes;

    // Read again because the pass took time: the fallback counts from its end, and wakes taken
    // below are due at once rather than after another debounce.
    now = clock.steady_now();
    fallback_at = now + settings.fallback;
    if (!locked) {
      lock_retry = first_retry;
    } else {
      // The pass that found the lock held counts toward neither the spacing nor the cap.
      recent.pop_back();
      // With a debounce of 5 s the retries wait 5, 10, 20, 40 and then 60 s. The first pass that
      // gets the lock sets the wait back to 5 s.
      coalesce_wake(pending, WakeMessage::of(WakeMessage::Kind::lock_retry), now + lock_retry);
      lock_retry = std::min<milliseconds>(lock_retry * 2, kMaxLockRetry);
    }
    // What came during the pass makes one pass as soon as the spacing and the cap allow.
    while (take_message(now)) {
    }
  }
}

namespace {

// Runs both halves of a watch and prints its end.
Outcome run_watch(WatchJob job, const WatchSettings& settings, std::optional<std::uint64_t> pass_limit,
                  const MachineCredentials& credentials, RunContext& ctx) {
  // The address and both clients are settled before the reader thread exists, so a failure up to
  // here can simply return with nothing to stop or join.
  const SecretDestination portal = TAVREL_TRY(resolve_machine_portal_url(ctx.env, ctx.config_dir, credentials));
  const auto pem = ctx.config_dir.empty() ? std::nullopt : read_pinned_ca(ctx.config_dir);
  // This view points into pem, which therefore has to stay alive as long as the view is used.
  const auto pem_view = pem ? std::optional<std::string_view>(*pem) : std::nullopt;
  auto http = build_http_client(ctx.services.http, pem_view);
  if (!http) return fail(exit_code::kUnexpected, http.error().text());
  auto stream = build_stream_http_client(ctx.services.http, pem_view);
  if (!stream) return fail(exit_code::kUnexpected, stream.error().text());

  Clock& clock = ctx.services.clock;
  ctx.out.emit_step("watching (" + job.journal_tag + "): debounce " + std::to_string(settings.debounce.count()) +
                    "s, fallback " + std::to_string(settings.fallback.count()) + "s, at most " +
                    std::to_string(settings.max_passes_per_min) + " passes a minute, started at " +
                    format_unix_time(clock.unix_seconds()));

  // The running image is looked at before anything else can replace its file.
  WatchPromotion promotion = load_watch_promotion(ctx.env);
  StopWatcher stop_signal(StopSignals::kEnding);
  WakeChannel channel;
  std::atomic<bool> stop{false};
  std::mutex pause_mutex;
  std::condition_variable pause_wake;
  // Gives true once the full time has passed and false as soon as stop is set, which ends the
  // reader. It waits in slices, so even without a notification the flag is seen within about 200
  // ms.
  const ReaderPause pause = [&](milliseconds duration) {
    const SteadyTime until = clock.steady_now() + duration;
    std::unique_lock lock(pause_mutex);
    while (!stop.load()) {
      const SteadyTime now = clock.steady_now();
      if (now >= until) return true;
      pause_wake.wait_for(lock, std::min<milliseconds>(std::chrono::duration_cast<milliseconds>(until - now), kWaitSlice));
    }
    return false;
  };
  const StreamTokenProvider tokens = [&]() -> std::expected<MachineToken, std::string> {
    // Called by the reader before each connection and made through the ordinary client, not the
    // stream's. A failure comes back as text and ends up in a retry notice.
    auto token = fetch_machine_token(**http, credentials);
    if (!token) return std::unexpected(token.error().message);
    return std::move(*token);
  };
  const StreamReaderSettings reader{portal.joined("/api/events/stream")};
  auto reading = guarded_thread("the reader of the portal's events", [&] {
    // A reader that threw still closes its end, so the passes know no wake comes from it.
    (void)run_guarded_unit("the reader of the portal's events", [&] { read_portal_events(**stream, clock, tokens, reader, channel, pause, stop); });
    channel.close_sender();
  });
  const LoopIdle idle = [&](milliseconds limit, bool wakes_matter) {
    // Once the reader has closed its end no more wakes will come, so the loop just sleeps until
    // the next fallback or retry slice.
    if (channel.sender_closed()) {
      clock.sleep_for(limit);
    } else {
      channel.wait(limit, wakes_matter);
    }
  };
  // The job was passed by value, so setting the hook here does not touch the caller's. A requested
  // restart ends the loop after the current pass.
  job.after_pass = [&] {
    check_watch_promotion(ctx.out, ctx.env, ctx.services.runner, job.journal_tag, promotion);
    return promotion.restart_requested;
  };
  const WatchLoopSettings loop{settings.debounce, settings.fallback, settings.max_passes_per_min, pass_limit};
  const std::uint64_t passes = run_event_watch(job, loop, ctx.out, ctx.env, ctx.services.runner, clock, channel, idle,
                                               [&] { return stop_signal.requested(); });
  {
    // Setting the flag under the mutex keeps it from changing between the reader's check and its
    // wait, where the notification would be missed.
    std::lock_guard lock(pause_mutex);
    stop = true;
  }
  pause_wake.notify_all();
  // Closing the receiver makes a further send fail, another way for the reader to end. The join
  // has to come before the return, because the reader uses the channel, the flag and the pause of
  // this function by reference.
  channel.close_receiver();
  reading.join();

  const std::string stopped = "stopped after " + std::to_string(passes) + " pass(es)";
  ctx.out.emit_step(stopped);
  if (promotion.restart_requested)
    ctx.out.emit_step("verified CLI installation is ready; the supervisor can restart this watcher");
  return ctx.out.emit_result(json{{"watch", true},
                                  {"passes", passes},
                                  {"reload_requested", promotion.restart_requested},
                                  {"promotion", promotion.last_record ? *promotion.last_record : json(nullptr)}},
                             stopped + "\n");
}

// One run of a pass with its output kept in memory.
template <class Run>
PassRun captured_run(RunContext& ctx, Run&& run) {
  // The pass writes to an output of its own, so its lines can be parsed for the summary instead of
  // reaching the terminal.
  StringWriter out_text, err_text;
  Output capture(out_text, err_text, true);
  RunContext run_ctx{capture, ctx.env, ctx.config_dir, ctx.services};
  Outcome outcome = run(run_ctx);
  PassRun result;
  if (outcome) {
    result.code = *outcome;
  } else {
    // A failure is noted on the watch's own output and also written to the captured one, which
    // supplies the exit code. This happens before the text is read below, so the captured lines
    // can include it.
    ctx.out.capture_failure(outcome.error());
    result.code = capture.emit_failure(outcome.error());
  }
  result.lines = out_text.text();
  return result;
}

}  // namespace

// Runs dispatch as a watch. The job refers to args and ctx by reference, which holds because
// run_watch returns only after the loop has ended.
Outcome run_dispatch_watch(const DispatchArgs& args, const WatchSettings& settings,
                           const MachineCredentials& credentials, RunContext& ctx) {
  WatchJob job{"dispatch", "tavrel-dispatch", nullptr};
  job.run_pass = [&] {
    std::vector<DispatchArgs> runs;
    // No label means one run with the arguments as given; labels a and b mean two runs in that
    // order, each on a copy holding a single label. A failed run does not keep the next from
    // starting.
    if (args.label.empty()) runs.push_back(args);
    for (const std::string& label : args.label) {
      DispatchArgs one = args;
      one.label = {label};
      runs.push_back(std::move(one));
    }
    std::vector<PassRun> done;
    for (const DispatchArgs& one : runs) {
      done.push_back(captured_run(ctx, [&](RunContext& run_ctx) {
        // The outcome is kept while the telemetry is relayed, so the relay happens after a failed
        // dispatch too and does not alter the code reported for it.
        Outcome outcome = run_dispatch(one, run_ctx);
        relay_loop_telemetry(run_ctx.out, run_ctx.env, run_ctx.config_dir, nullptr, false,
                             PortalHost{run_ctx.services.clock, run_ctx.services.http});
        return outcome;
      }));
    }
    return done;
  };
  return run_watch(job, settings, args.watch.passes, credentials, ctx);
}

// Runs the gate as a watch with a single run per pass. The given pass function is called through
// run_gate_locked, with the arguments that function hands on rather than the ones captured here.
Outcome run_gate_watch(const GateArgs& args, const WatchSettings& settings, const MachineCredentials& credentials,
                       RunContext& ctx, const std::function<Outcome(const GateArgs&, RunContext&)>& pass) {
  WatchJob job{"gate", "tavrel-gate", nullptr};
  job.run_pass = [&] {
    return std::vector<PassRun>{captured_run(ctx, [&](RunContext& run_ctx) {
      return run_gate_locked(args, run_ctx.out, run_ctx.env, run_ctx.config_dir,
                             PortalHost{run_ctx.services.clock, run_ctx.services.http},
                             [&](const GateArgs& pass_args) { return pass(pass_args, run_ctx); });
    })};
  };
  return run_watch(job, settings, args.watch.passes, credentials, ctx);
}

}  // namespace tavrel

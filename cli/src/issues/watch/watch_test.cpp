// The watch mode: wakes and their merging, the portal's stream read across ends, silences and
// renewals (a loopback HTTPS stream, the waits on a fake clock), and the loop's passes over a
// stand-in pass on a fake clock.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/issues/watch/issues_watch.hpp"
#include "cli/src/issues/watch/watch_promotion.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/services/release/release_verify.hpp"
#include "testing/build_dirs.hpp"
#include "testing/release_signer.hpp"
#include "cli/src/services/dispatch_journal/loop_spool.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Reply;

// Builds an event message by hand, without the portal's parser. The time is in whole seconds since
// 1970, and none means that the event carried no time.
WakeMessage event(std::string kind, std::string id, std::optional<std::uint64_t> at = std::nullopt) {
  WakeMessage m = WakeMessage::of(WakeMessage::Kind::event);
  m.event_kind = std::move(kind);
  m.event_id = std::move(id);
  m.at = at;
  return m;
}

// Each case is read by two routes: parse_portal_event gives a wake of its own, and PortalWakeRun
// adds the same event to a run. Both must agree on whether it counts and on its time, so a change
// to one reading needs the same change in the other.
TEST(WatchWakes, PortalEventsBecomeWakesOfSafeNames) {
  struct Case {
    const char* name;
    StreamEvent event;
    std::optional<std::string> cause;  // none: no wake
    std::optional<std::uint64_t> at;
  };
  // A cause reads "event", the kind, then the id, so a trailing blank means that no id was found.
  // The data's kind wins over the event's type and the data's id over the event's own: id 42 beats
  // "7", while an id of true is no usable id and leaves "9".
  const Case cases[] = {
      {"lagged, whatever its data", {"lagged", R"({"kind":"x"})", std::nullopt}, "lagged", std::nullopt},
      {"a plain-text ping", {"message", "ping", std::nullopt}, std::nullopt, std::nullopt},
      {"a null message", {"message", "null", std::nullopt}, std::nullopt, std::nullopt},
      {"kind, numeric id and time", {"message", R"({"kind":"issue.updated","id":42,"at":"2026-01-01T00:00:00Z"})", "7"},
       "event issue.updated 42", 1767225600},
      {"a kind with blanks and slashes", {"message", R"({"kind":"issue updated/1","id":"a b"})", std::nullopt},
       "event issueupdated1 ab", std::nullopt},
      {"a kind of 100 letters", {"message", R"({"kind":")" + std::string(100, 'k') + R"("})", std::nullopt},
       "event " + std::string(64, 'k') + " ", std::nullopt},
      {"the type and the event's own id", {"mr.merged", "{}", "id-9"}, "event mr.merged id-9", std::nullopt},
      // An empty kind is a kind too: only a "message" that is not JSON is dropped.
      {"a kind that keeps nothing", {"message", R"({"kind":"///"})", std::nullopt}, "event  ", std::nullopt},
      {"an empty kind", {"message", R"({"kind": "", "id": "e1"})", std::nullopt}, "event  e1", std::nullopt},
      {"an empty type of text data", {"", "ping", "e2"}, "event  e2", std::nullopt},
      {"a time that does not parse", {"x", R"({"at":"yesterday"})", std::nullopt}, "event x ", std::nullopt},
      // The data's usual shape is read without building a tree; these hold that reading to the
      // strict parser's.
      {"a key given twice keeps its last value", {"message", R"({"kind":"a","id":"1","kind":"b","id":2})", std::nullopt},
       "event b 2", std::nullopt},
      {"a later kind that is no text", {"x", R"({"kind":"a","kind":5})", std::nullopt}, "event x ", std::nullopt},
      {"escapes decoded", {"message", R"({"kind":"issue\u002eupdated","id":"a\/b"})", std::nullopt},
       "event issue.updated ab", std::nullopt},
      {"blanks around the tokens", {"message", " {\t\"kind\" : \"k\" ,\r\n\"at\":\"2026-01-01T00:00:00Z\" } ", std::nullopt},
       "event k ", 1767225600},
      {"numbers printed as parsed", {"message", R"({"kind":"k","id":-0})", std::nullopt}, "event k 0", std::nullopt},
      {"a fraction", {"message", R"({"kind":"k","id":1.50})", std::nullopt}, "event k 1.5", std::nullopt},
      {"an exponent", {"message", R"({"kind":"k","id":1e2})", std::nullopt}, "event k 100.0", std::nullopt},
      {"a number past 64 bits", {"message", R"({"kind":"k","id":123456789012345678901})", std::nullopt},
       "event k 1.2345678901234568e20", std::nullopt},
      {"a nested value beside", {"message", R"({"kind":"k","labels":["a"],"id":"7"})", std::nullopt}, "event k 7",
       std::nullopt},
      {"a leading zero is no JSON", {"message", R"({"kind":"k","id":01})", std::nullopt}, std::nullopt, std::nullopt},
      {"a trailing comma is no JSON", {"x", R"({"kind":"k",})", "9"}, "event x 9", std::nullopt},
      {"text after the object", {"x", R"({"kind":"k"} {})", std::nullopt}, "event x ", std::nullopt},
      {"a raw line break in a string", {"x", "{\"kind\":\"a\nb\"}", std::nullopt}, "event x ", std::nullopt},
      {"ill-formed UTF-8 in a string", {"x", "{\"kind\":\"a\xff\"}", std::nullopt}, "event x ", std::nullopt},
      {"an unclosed string", {"x", R"({"kind":"k)", std::nullopt}, "event x ", std::nullopt},
      // The portal's own form is read at its fixed places; these are near it.
      {"the usual form, a key after it", {"x", R"({"kind":"a","id":"1","at":"2026-01-01T00:00:00Z","kind":"b"})", {}},
       "event b 1", 1767225600},
      {"the usual form, a blank after it", {"x", R"({"kind":"a","id":7,"at":"2026-01-01T00:00:00Z"} )", {}}, "event a 7",
       1767225600},
      {"the usual form, a fraction for its id", {"x", R"({"kind":"a","id":1.5,"at":"2026-01-01T00:00:00Z"})", {}},
       "event a 1.5", 1767225600},
      {"the usual form without its brace", {"x", R"({"kind":"a","id":"1","at":"2026-01-01T00:00:00Z")", "9"}, "event x 9",
       std::nullopt},
      {"the usual form, an id of another kind", {"x", R"({"kind":"a","id":true,"at":"2026-01-01T00:00:00Z"})", "9"},
       "event a 9", 1767225600},
  };
  // A run keeps of a later event only its count and time: after usual events of later times,
  // each case counts as its wake does and gives its time as the earliest.
  const StreamEvent first{"message", R"({"kind":"a","id":"1","at":"2027-01-01T00:00:00Z"})", std::nullopt};
  // Five seconds later than the first event, so the run's earliest time must stay the first one's,
  // 1798761600, until a case brings an earlier one.
  const StreamEvent second{"message", R"({"kind":"b","id":"2","at":"2027-01-01T00:00:05Z"})", std::nullopt};
  for (const Case& c : cases) {
    const auto wake = parse_portal_event(c.event);
    // Stops the test on a mismatch, since the lines below dereference both the wake and the
    // expected cause.
    ASSERT_EQ(wake.has_value(), c.cause.has_value()) << c.name;
    PortalWakeRun run;
    run.add(first);
    run.add(second);
    run.add(c.event);
    const auto merged = run.take();
    ASSERT_TRUE(merged) << c.name;
    // The first event names the run whatever follows it, even a "lagged" one.
    EXPECT_EQ(wake_cause_name(merged->representative), "event a 1") << c.name;
    // The two usual events give 2, and the case makes it 3 only when it is a wake; a ping must not
    // be counted.
    EXPECT_EQ(merged->count, wake ? 3u : 2u) << c.name;
    // The cases' times lie in 2026 and the first event's at the start of 2027, so a case with a
    // time must become the earliest. A wake without a time leaves 1798761600 in place.
    EXPECT_EQ(merged->earliest_at, wake && c.at ? *c.at : 1798761600) << c.name;
    // Taking a run empties it; otherwise the same wakes would be counted again with the next piece
    // of the stream.
    EXPECT_FALSE(run.take()) << c.name;
    if (!wake) continue;
    EXPECT_EQ(wake_cause_name(*wake), *c.cause) << c.name;
    EXPECT_EQ(wake->at, c.at) << c.name;
  }
  // The record's cause is the bare word "event", without kind or id, unlike the name shown to the
  // user.
  EXPECT_EQ(wake_record_cause(*parse_portal_event({"x", "{}", std::nullopt})), "event");
}

// A byte that the quick reading of a string must leave to the strict parser, wherever it falls in
// a long kind: an escape is decoded, DEL and a letter beyond ASCII are read and then dropped from
// the name, a control byte makes the data no JSON.
TEST(WatchWakes, ABytePastTheQuickReadingIsSeenAnywhereInALongString) {
  struct Case {
    const char* name;
    std::string byte;
    std::string cause;
    std::optional<std::uint64_t> at;
  };
  // The escape decodes to one more k, hence 41 letters, while DEL and the accented letter vanish
  // from the name and leave 40. With a control byte the whole data is refused, so the type "x"
  // becomes the kind, and the id and time inside the data are lost.
  const Case cases[] = {
      {"an escape", "\\u006b", "event " + std::string(41, 'k') + " 1", 1767225600},
      {"DEL", "\x7f", "event " + std::string(40, 'k') + " 1", 1767225600},
      {"a letter beyond ASCII", "\xc3\xa9", "event " + std::string(40, 'k') + " 1", 1767225600},
      {"a control byte", "\x01", "event x ", std::nullopt},
  };
  // The portal's own order of the members, read at fixed places, and another.
  const std::pair<std::string, std::string> forms[] = {{R"({"kind":")", R"(","id":"1","at":"2026-01-01T00:00:00Z"})"},
                                                       {R"({"id":"1","kind":")", R"(","at":"2026-01-01T00:00:00Z"})"}};
  for (const auto& [before, after] : forms) {
    for (const Case& c : cases) {
      // Position 40 is included, so the byte also lands after the last letter, right before the
      // closing quote. With two forms and four bytes this gives 2 x 4 x 41 = 328 readings.
      for (std::size_t at = 0; at <= 40; ++at) {
        SCOPED_TRACE(before + ": " + c.name + " at " + std::to_string(at));
        std::string kind(40, 'k');
        kind.insert(at, c.byte);
        const auto wake = parse_portal_event({"x", before + kind + after, {}});
        ASSERT_TRUE(wake);
        EXPECT_EQ(wake_cause_name(*wake), c.cause);
        EXPECT_EQ(wake->at, c.at);
      }
    }
  }
}

// A pending lock retry gives its place to the first other cause, here the fallback, and the events
// after it no longer change the name. Count, earliest time and fire time are kept apart from that:
// 4 messages, the smaller of 50 and 40, and the soonest of 5, 9, 1 and 3 seconds.
TEST(WatchWakes, MergingKeepsTheFirstCauseButALockRetry) {
  const auto t0 = std::chrono::steady_clock::time_point{} + seconds(100);
  std::optional<PendingWake> pending;
  coalesce_wake(pending, WakeMessage::of(WakeMessage::Kind::lock_retry), t0 + seconds(5));
  coalesce_wake(pending, WakeMessage::of(WakeMessage::Kind::fallback), t0 + seconds(9));
  coalesce_wake(pending, event("k", "1", 50), t0 + seconds(1));
  coalesce_wake(pending, event("k", "2", 40), t0 + seconds(3));
  EXPECT_EQ(wake_cause_name(pending->representative), "fallback");
  EXPECT_EQ(pending->count, 4u);
  EXPECT_EQ(pending->earliest_at, 40u);
  EXPECT_EQ(pending->fire_time, t0 + seconds(1));
  // The other order: a lock retry that arrives while an event is pending adds to the count but
  // does not take over the cause.
  pending.reset();
  coalesce_wake(pending, event("k", "1"), t0);
  coalesce_wake(pending, WakeMessage::of(WakeMessage::Kind::lock_retry), t0);
  EXPECT_EQ(wake_cause_name(pending->representative), "event k 1");
  EXPECT_EQ(pending->count, 2u);
  // The first argument is in milliseconds, the second in seconds: 10000 - 8 x 1000 = 2000. A
  // change time of 11 s lies ahead of the pass and must give 0, not an unsigned wrap to a huge
  // number.
  EXPECT_EQ(wake_latency_ms(10'000, 8), 2000u);
  EXPECT_EQ(wake_latency_ms(10'000, 11), 0u) << "a change time in the future";
}

TEST(WatchWakes, PassOutputsAreSummarised) {
  struct Case {
    const char* name;
    int code;
    std::string lines;
    std::string summary;
    bool locked;
    std::optional<std::uint64_t> age;
  };
  const std::string locked = R"({"type":"result","data":{"skipped":"another dispatch is running","holder":{"age_s":12}}})";
  // The skip's text decides what counts as a lock: "another ..." does, "disabled" does not, and
  // then the holder's age is left out even though the line has one. An error takes over the
  // summary but leaves the lock flag set. A line that is no JSON is passed over, and a member that
  // is no array, like "failed":"x", counts 0.
  const Case cases[] = {
      {"an error beats a skip", 4, R"({"type":"result","error":"gone","data":{"skipped":"another x"}})",
       "failed (code 4): gone", true, std::nullopt},
      {"a locked run", 0, "not json\n" + locked, "skipped: another dispatch is running", true, 12},
      {"another skip", 0, R"({"type":"result","data":{"skipped":"disabled","holder":{"age_s":3}}})", "skipped: disabled",
       false, std::nullopt},
      {"a gate pass", 0, R"({"type":"result","data":{"mrs":[1,2],"merged":[1]}})", "merge requests 2, merged 1", false,
       std::nullopt},
      {"a dispatcher pass", 0,
       R"({"type":"warning","message":"w"})" "\n" R"({"type":"result","data":{"reconciled":[1],"claimed":[1,2],"started":[],"failed":"x"}})",
       "reconciled 1, claimed 2, started 0, failed 0", false, std::nullopt},
      {"no result line", 0, R"({"type":"step"})", "reconciled 0, claimed 0, started 0, failed 0", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const PassOutcome outcome = parse_pass_output(c.code, c.lines);
    EXPECT_EQ(pass_summary_line(outcome), c.summary) << c.name;
    EXPECT_EQ(pass_skipped_by_lock(outcome), c.locked) << c.name;
    EXPECT_EQ(lock_holder_age(outcome), c.age) << c.name;
  }
  // Warnings are counted by line, and a run without a result line still has them.
  EXPECT_EQ(parse_pass_output(0, R"({"type":"warning"})" "\n" R"({"type":"warning"})").warnings, 2u);
}

// 300 x 8 / 10 = 240 lies within the bounds, 20 gives 16 and is raised to 30, and 7200 gives 5760
// and is lowered to 3600. The largest 64-bit lifetime guards the arithmetic: multiplying it by 8
// would wrap and could give a short renewal.
TEST(WatchStream, RenewalComesAtEightTenthsOfTheTokensLife) {
  EXPECT_EQ(stream_renewal_after(300), seconds(240));
  EXPECT_EQ(stream_renewal_after(20), seconds(30));
  EXPECT_EQ(stream_renewal_after(7200), seconds(3600));
  EXPECT_EQ(stream_renewal_after(UINT64_MAX), seconds(3600));
}

// The channel keeps the wakes sent in a row merged: what the loop takes from it is what it would
// have made of each message in turn, a notice in its place between them.
TEST(WatchWakes, TheChannelMergesWakesInARowAsTheLoopWould) {
  const auto t0 = std::chrono::steady_clock::time_point{} + seconds(100);
  const auto lock_retry = WakeMessage::of(WakeMessage::Kind::lock_retry);
  const auto notice = WakeMessage::notice("event stream ended (closed by the portal); reconnecting in 1s");
  struct Case {
    const char* name;
    std::optional<PendingWake> before;  // what the loop had pending
    std::vector<std::vector<WakeMessage>> sends;  // one send_all each (a single one: send)
    std::string cause;
    std::uint64_t count;
    std::optional<std::uint64_t> earliest_at;
  };
  // Counts include the wakes that lose their name: in the third case the pending lock retry plus
  // two sent wakes make 3, under the name "lagged". A wake without a time leaves the earliest time
  // alone, so times 9, 4 and none give 4.
  const Case cases[] = {
      {"a burst of events, the earliest time kept",
       std::nullopt,
       {{WakeMessage::of(WakeMessage::Kind::reconnect)}, {event("a", "1", 9), event("b", "2", 4), event("c", "3")}},
       "reconnect",
       4,
       4},
      {"a notice between wakes",
       std::nullopt,
       {{event("a", "1", 9), WakeMessage::of(WakeMessage::Kind::lagged)}, {notice}, {event("b", "2", 3)}},
       "event a 1",
       3,
       3},
      {"a pending lock retry gives way to the first wake sent",
       PendingWake{lock_retry, 1, std::nullopt, t0},
       {{WakeMessage::of(WakeMessage::Kind::lagged), event("a", "1", 5)}},
       "lagged",
       3,
       5},
      {"lock retries in a row give way to the first other",
       std::nullopt,
       {{lock_retry}, {lock_retry, event("a", "1"), WakeMessage::of(WakeMessage::Kind::reconnect)}},
       "event a 1",
       4,
       std::nullopt},
      {"only notices",
       PendingWake{event("k", "7", 2), 2, 2, t0},
       {{notice}, {notice}},
       "event k 7",
       2,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One message at a time, as the loop took them before the channel merged them.
    std::optional<PendingWake> each = c.before;
    std::vector<std::string> each_notices;
    WakeChannel channel;
    // Copied, since send_all takes its vector by mutable reference and the table is const.
    for (std::vector<WakeMessage> sent : c.sends) {
      for (const WakeMessage& m : sent) {
        if (m.kind == WakeMessage::Kind::notice) {
          each_notices.push_back(m.text);
        } else {
          // The same fire time is used on both routes, so the final comparison of fire times shows
          // only a difference in merging. Where the loop already had a wake due at t0, that sooner
          // time must win on both.
          coalesce_wake(each, m, t0 + seconds(5));
        }
      }
      // A single message goes through send and several through send_all, so that the table covers
      // both entrances to the channel.
      ASSERT_TRUE(sent.size() == 1 ? channel.send(sent.front()) : channel.send_all(sent));
    }
    std::optional<PendingWake> merged = c.before;
    std::vector<std::string> notices;
    // One entry may stand for many wakes here, so its count and time are merged into the loop's
    // pending wake as a whole.
    while (auto entry = channel.try_receive()) {
      if (entry->representative.kind == WakeMessage::Kind::notice) {
        // A notice stays an entry of its own: merging two would lose one of the texts the user is
        // to see.
        EXPECT_EQ(entry->count, 1u);
        notices.push_back(entry->representative.text);
      } else {
        coalesce_wake(merged, *entry, t0 + seconds(5));
      }
    }
    EXPECT_EQ(notices, each_notices);
    ASSERT_TRUE(merged && each);
    EXPECT_EQ(wake_cause_name(merged->representative), c.cause);
    EXPECT_EQ(wake_cause_name(each->representative), c.cause);
    EXPECT_EQ(merged->count, c.count);
    EXPECT_EQ(each->count, c.count);
    EXPECT_EQ(merged->earliest_at, c.earliest_at);
    EXPECT_EQ(each->earliest_at, c.earliest_at);
    EXPECT_EQ(merged->fire_time, each->fire_time);
  }
  WakeChannel closed;
  // A false answer from a send is how the stream reader learns that the loop is gone, so both
  // kinds of send must give it.
  closed.close_receiver();
  std::vector<WakeMessage> late{event("a", "1")};
  EXPECT_FALSE(closed.send(event("a", "1")));
  EXPECT_FALSE(closed.send_all(late));
}

// What the reader sent, one message at a time in order, for a test to read as it comes.
class MessageLog : public WakeSink {
 public:
  // Goes through send_all, so that the closed check, the locking and the notification are in one
  // place.
  bool send(WakeMessage message) override {
    std::vector<WakeMessage> one;
    one.push_back(std::move(message));
    return send_all(one);
  }
  bool send_all(std::vector<WakeMessage>& messages) override {
    {
      std::lock_guard lock(mutex_);
      // The caller's messages stay untouched when the receiver is closed; they are emptied only
      // after they were taken.
      if (receiver_closed_) return false;
      for (WakeMessage& m : messages) queue_.push_back(std::move(m));
    }
    // Clears the moved-from messages, so that a caller which reuses the vector does not send them
    // a second time.
    messages.clear();
    ready_.notify_all();
    return true;
  }
  // It keeps each message: a merged run is not for it.
  bool send_run(const PendingWake&) override {
    // Fails the test by itself: the reader must ask what kind of sink it has before it merges, and
    // a log of single messages would otherwise lose their order and names without a word.
    ADD_FAILURE() << "a run was sent to a sink that keeps each message";
    return false;
  }
  std::optional<WakeMessage> try_receive() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    WakeMessage m = std::move(queue_.front());
    queue_.pop_front();
    return m;
  }
  // Waits in real time, not on the fake clock. The predicate is checked under the lock, so a
  // message that came before the call ends the wait at once, and so does a sender that has closed.
  void wait(milliseconds limit) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, limit, [this] { return !queue_.empty() || sender_closed_; });
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
  }
  void close_sender() {
    {
      std::lock_guard lock(mutex_);
      sender_closed_ = true;
    }
    ready_.notify_all();
  }
  // True only once the queue is empty too, so that the messages a reader sent just before it ended
  // are still read.
  bool sender_closed() {
    std::lock_guard lock(mutex_);
    return sender_closed_ && queue_.empty();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<WakeMessage> queue_;
  bool receiver_closed_ = false;
  bool sender_closed_ = false;
};

// The reader against a loopback stream: its waits go to the fake clock, its wakes to a log the
// test reads message by message.
class StreamReaderTest : public ::testing::Test {
 protected:
  StreamReaderTest() : server_(ca_) {
    // The client is built to trust the test's own certificate authority, without which the
    // loopback server's HTTPS connection would be refused.
    auto client = build_stream_http_client(curl_client_factory(), ca_.ca_pem());
    EXPECT_TRUE(client);
    client_ = *client;
  }
  // The stop flag and both closed receivers come before the join, so a reader that is still
  // running has a reason to end. The join itself is needed: destroying a std::thread that is still
  // joinable terminates the program.
  ~StreamReaderTest() override {
    stop_ = true;
    channel_.close_receiver();
    merging_.close_receiver();
    if (reader_.joinable()) reader_.join();
  }
  // To the log, or to the watch's own channel, which keeps wakes merged (`merged`).
  void start(std::uint64_t lifetime = 300, std::size_t pauses = 3, bool merged = false) {
    settings_.url = *SecretDestination::check(server_.url() + "/api/events/stream");
    // The lifetime and the number of pauses are captured by value because start returns while the
    // thread is still running.
    reader_ = std::thread([this, lifetime, pauses, merged] {
      // The two sinks have different types, so one branch is cast to their common base for the
      // conditional to compile.
      WakeSink& sink = merged ? static_cast<WakeSink&>(merging_) : channel_;
      read_portal_events(
          *client_, clock_, [lifetime] { return std::expected<MachineToken, std::string>(MachineToken{"tok", lifetime}); },
          settings_, sink,
          [this, pauses](milliseconds d) {
            // Called by the reader in place of a real sleep: the wait is noted, the fake clock
            // moves on by it, and the last allowed wait answers false, which ends the reader. With
            // 3 pauses the first two waits lead to a reconnection and the third does not.
            std::lock_guard lock(mutex_);
            waits_.push_back(d);
            clock_.advance(d);
            return waits_.size() < pauses;
          },
          stop_);
      // Closed only after the reader has returned, which tells a waiting test that nothing more
      // will come.
      channel_.close_sender();
      merging_.close_sender();
    });
  }
  // A stream that sends `first` and then stays open and silent.
  void serve_open_stream(std::string first) {
    Reply open{200};
    open.content_type = "text/event-stream";
    open.chunks = {std::move(first)};
    // Keeps the response from ending, so that the connection can be ended only by the reader's own
    // silence or renewal limit.
    open.hold_open = true;
    server_.on("GET", "/api/events/stream", open);
  }
  // Every message until the reader ends; a reader that never ends fails the test after a minute.
  std::vector<WakeMessage> until_the_reader_ends() {
    std::vector<WakeMessage> seen;
    // Measured on the real clock, since the fake one stands still unless a test or a pause moves
    // it, and a hanging reader would then never reach the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      if (auto m = channel_.try_receive()) {
        seen.push_back(*m);
      } else if (channel_.sender_closed()) {
        return seen;
      } else if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "the reader did not end within 60 s (" << seen.size() << " messages so far)";
        return seen;
      } else {
        // A short wait, so that the deadline above is looked at again even when no message
        // arrives.
        channel_.wait(milliseconds(100));
      }
    }
  }
  std::vector<std::string> messages() {
    std::vector<std::string> seen;
    for (const auto& m : until_the_reader_ends())
      seen.push_back(m.kind == WakeMessage::Kind::notice ? "notice: " + m.text : wake_cause_name(m));
    return seen;
  }
  // Waits for the next wake or notice.
  std::string next() {
    // At most 200 waits of 50 ms, about 10 s, after which the text "nothing" makes the caller's
    // comparison fail instead of hanging.
    for (int i = 0; i < 200; ++i) {
      if (auto m = channel_.try_receive())
        return m->kind == WakeMessage::Kind::notice ? "notice: " + m->text : wake_cause_name(*m);
      channel_.wait(milliseconds(50));
    }
    return "nothing";
  }

  testing::TestCa ca_;
  testing::LoopbackServer server_;
  std::shared_ptr<HttpClient> client_;
  testing::FakeClock clock_;
  // The address only fills a member that needs a checked value; start puts the loopback server's
  // address in its place before the reader runs.
  StreamReaderSettings settings_{*SecretDestination::check("https://127.0.0.1")};
  MessageLog channel_;
  WakeChannel merging_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<milliseconds> waits_;
  std::thread reader_;
};

TEST_F(StreamReaderTest, EndsAndRefusalsAreRetriedAfterDoublingDelaysAndTheIdIsSentBack) {
  Reply ended{200};
  ended.content_type = "text/event-stream";
  // One comment, one event with the id 7 and one ping. Only the event gives a wake, and the 7 must
  // be kept for the next connection although the ping after it has no id.
  ended.chunks = {": hello\n\n", "id: 7\nevent: issue\ndata: {\"id\":3,\"kind\":\"issue.updated\"}\n\n",
                  "data: ping\n\n"};
  int calls = 0;
  server_.on("GET", "/api/events/stream", [&](const testing::RecordedRequest&) {
    // The second of the three connections is refused, so that the delay and the remembered id are
    // seen across both a plain end and an error status.
    return ++calls == 2 ? Reply{401, "{}"} : ended;
  });
  start(300, 3);
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "reconnect", "event issue.updated 3",
                            "notice: event stream ended (closed by the portal); reconnecting in 1s",
                            "notice: event stream: the portal answered 401 Unauthorized; retrying in 2s",
                            "reconnect", "event issue.updated 3",
                            "notice: event stream ended (closed by the portal); reconnecting in 4s"}));
  // The fake clock moves only by these waits, so no connection lasts the 30 s that would take the
  // delay back to 1 s, and it doubles even after the one that delivered events.
  EXPECT_EQ(waits_, (std::vector<milliseconds>{seconds(1), seconds(2), seconds(4)}));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].header("accept"), "text/event-stream");
  EXPECT_EQ(requests[0].header("cache-control"), "no-cache");
  EXPECT_FALSE(requests[0].header("last-event-id"));
  EXPECT_EQ(requests[1].header("last-event-id"), "7");
  EXPECT_EQ(requests[2].header("last-event-id"), "7") << "a refused connection keeps the id";
}

TEST_F(StreamReaderTest, ASilentStreamEndsAfterNinetySecondsAndALongOneResetsTheDelay) {
  serve_open_stream("id: a b\ndata: {\"kind\":\"k\"}\n\n");
  // A lifetime of 3600 s puts the renewal at 2880 s, well past the 90 s of silence, so silence is
  // what ends each connection here. The second pause ends the reader.
  start(3600, 2);
  EXPECT_EQ(next(), "reconnect");
  // The data has no id, so the event's own id "a b" is used, and the blank is dropped from the
  // name.
  EXPECT_EQ(next(), "event k ab");
  // The request must have reached the server before the clock moves, since the silence is measured
  // on that clock.
  ASSERT_TRUE(server_.wait_for_requests(1, seconds(5)));
  clock_.advance(seconds(89));
  // A real sleep, which gives the reader's thread time to look at the fake clock at 89 s before
  // the last second is added.
  std::this_thread::sleep_for(milliseconds(300));
  clock_.advance(seconds(1));
  EXPECT_EQ(next(), "notice: event stream ended (silent for 90s); reconnecting in 1s");
  EXPECT_EQ(next(), "reconnect");
  EXPECT_EQ(next(), "event k ab");
  ASSERT_TRUE(server_.wait_for_requests(2, seconds(5)));
  // An id with a blank is not sent back, but seeds the next reading.
  EXPECT_FALSE(server_.requests()[1].header("last-event-id"));
  // The first connection also lasted 90 s, more than the 30 s needed for a reset. Without the
  // reset, the notice below would say 2s.
  clock_.advance(seconds(90));
  EXPECT_EQ(next(), "notice: event stream ended (silent for 90s); reconnecting in 1s")
      << "a connection of 90 s takes the delay back to 1 s";
}

TEST_F(StreamReaderTest, ARenewalReconnectsAtOnceWithoutAReconnectWake) {
  serve_open_stream(": keep\n\n");
  // A lifetime of 20 s gives 16 s, raised to the least renewal time of 30 s. With one pause
  // allowed, a mistaken retry wait would end the reader and no second request would arrive.
  start(20, 1);
  EXPECT_EQ(next(), "reconnect");
  ASSERT_TRUE(server_.wait_for_requests(1, seconds(5)));
  clock_.advance(seconds(29));
  std::this_thread::sleep_for(milliseconds(300));
  // At 29 s the first connection must still be the only one, which shows that the 30 s floor
  // holds.
  EXPECT_EQ(server_.requests().size(), 1u);
  clock_.advance(seconds(1));
  ASSERT_TRUE(server_.wait_for_requests(2, seconds(5)));
  std::this_thread::sleep_for(milliseconds(300));
  // A renewal loses no events the loop should know of, so it must not cause a pass; the first
  // connection's "reconnect" was already read above.
  EXPECT_FALSE(channel_.try_receive()) << "no notice, no wake";
  EXPECT_TRUE(waits_.empty());
}

// However the stream's bytes are cut into pieces, the reader gives the same wakes in stream order:
// CRLF lines, comments, multi-line data, a lagged notice and a keep-alive among the usual events.
const std::string kCutStream =
    ": hello\r\nid: 1\r\ndata: {\"kind\":\"issue.updated\",\"id\":\"1\",\"at\":\"2026-12-28T10:00:02Z\"}\r\n\r\n"
    "event: mr.merged\ndata: {\"kind\":\ndata: \"multi\", \"id\": 2}\n\n:keep-alive\n\n"
    "event: lagged\ndata: x\n\n"
    "id: 3\ndata: {\"kind\":\"issue.updated\",\"id\":\"3\",\"at\":\"2026-12-28 10:00:01z\"}\n\n"
    "data: ping\n\nid: 4\ndata: {\"kind\":\"k\"}\n\n";
// From single bytes, which split every CRLF and every field name, up to the whole stream in one
// piece. The number of sizes is also the number of connections that the tests below allow.
const std::size_t kCuts[] = {1, 2, 7, 64, kCutStream.size()};

// The stream above, cut into pieces of the next size of `kCuts` on each connection.
void serve_cut_stream(testing::LoopbackServer& server, std::atomic<std::size_t>& connection) {
  server.on("GET", "/api/events/stream", [&connection](const testing::RecordedRequest&) {
    // The index is held at the last size, so a connection beyond the fifth would get the whole
    // stream instead of reading past the array.
    const std::size_t size = kCuts[std::min(connection++, std::size(kCuts) - 1)];
    Reply reply{200};
    reply.content_type = "text/event-stream";
    // The last piece may be shorter, as substr stops at the end of the text.
    for (std::size_t at = 0; at < kCutStream.size(); at += size) reply.chunks.push_back(kCutStream.substr(at, size));
    return reply;
  });
}

TEST_F(StreamReaderTest, PiecesCutAnywhereGiveTheSameWakesInOrder) {
  std::atomic<std::size_t> connection{0};
  serve_cut_stream(server_, connection);
  // Each connection ends with one pause, so allowing as many pauses as there are sizes ends the
  // reader after the last size was served.
  start(300, std::size(kCuts));
  std::vector<std::string> seen;
  for (const auto& m : until_the_reader_ends()) {
    // Notices are left out because their delay grows from one connection to the next, while the
    // wakes must be the same each time.
    if (m.kind == WakeMessage::Kind::notice) continue;
    seen.push_back(wake_cause_name(m) + (m.at ? " at " + std::to_string(*m.at) : ""));
  }
  std::vector<std::string> expected;
  // Six wakes for each connection. In the second event the data's kind "multi" beats the type
  // "mr.merged", and its two data lines are joined first. A time with a blank and a small z is
  // still read, and the ping gives nothing.
  for (std::size_t i = 0; i < std::size(kCuts); ++i)
    expected.insert(expected.end(), {"reconnect", "event issue.updated 1 at 1798452002", "event multi 2", "lagged",
                                     "event issue.updated 3 at 1798452001", "event k 4"});
  EXPECT_EQ(seen, expected);
}

// To the watch's channel the reader sends each piece's wakes merged: the loop takes from it what
// it would make of the wakes above one by one, however the pieces fall.
TEST_F(StreamReaderTest, PiecesSentMergedGiveTheLoopTheSameWakes) {
  std::atomic<std::size_t> connection{0};
  serve_cut_stream(server_, connection);
  start(300, std::size(kCuts), true);
  // What the loop has pending at each notice, taken as it comes.
  std::vector<std::string> seen;
  std::optional<PendingWake> pending;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!merging_.sender_closed() && std::chrono::steady_clock::now() < deadline) {
    if (auto entry = merging_.try_receive()) {
      if (entry->representative.kind != WakeMessage::Kind::notice) {
        // The fire time is left at its default because this test compares only the cause, the
        // count and the earliest time.
        coalesce_wake(pending, *entry, {});
      } else if (pending) {
        seen.push_back(wake_cause_name(pending->representative) + " x" + std::to_string(pending->count) + " from " +
                       std::to_string(pending->earliest_at.value_or(0)));
        // Starts afresh at each notice, which stands between two connections, so that every size
        // of piece gives a line of its own.
        pending.reset();
      }
    } else {
      merging_.wait(milliseconds(100));
    }
  }
  std::vector<std::string> expected;
  // One "reconnect" and five events make 6. The earliest time comes from the event with id 3, one
  // second before that of id 1, so the run must compare times and not just keep the first.
  for (std::size_t i = 0; i < std::size(kCuts); ++i) expected.push_back("reconnect x6 from 1798452001");
  EXPECT_EQ(seen, expected);
}

// A receiver waiting for notices alone sleeps through wakes and merged runs, not through a notice;
// one waiting for wakes too is roused by the first.
TEST(WatchWakes, AWaitForNoticesAloneSleepsThroughWakes) {
  for (const bool for_wakes : {false, true}) {
    SCOPED_TRACE(for_wakes ? "for wakes too" : "for notices alone");
    WakeChannel channel;
    std::atomic<bool> woke{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread receiver([&] {
      channel.wait(seconds(30), for_wakes);
      woke = true;
    });
    // Gives the receiver's thread time to be asleep in its wait before the first wakes are sent.
    std::this_thread::sleep_for(milliseconds(100));
    std::vector<WakeMessage> burst{event("a", "1", 5), event("b", "2", 4)};
    ASSERT_TRUE(channel.send_all(burst));
    // A run that already stands for 40 wakes, with an earlier time than the two events: its count
    // must be added as a whole, not as one.
    ASSERT_TRUE(channel.send_run(PendingWake{event("c", "3"), 40, 3, {}}));
    std::this_thread::sleep_for(milliseconds(300));
    // Only the receiver that waits for wakes too may be awake by now; the other must have slept
    // through both sends.
    EXPECT_EQ(woke.load(), for_wakes);
    ASSERT_TRUE(channel.send(WakeMessage::notice("event stream ended (closed by the portal); reconnecting in 1s")));
    receiver.join();
    // Well under the wait's own limit of 30 s, so it was the notice that ended the wait and not
    // the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
    const auto wakes = channel.try_receive();
    ASSERT_TRUE(wakes);
    // 2 events and the run of 40 make 42, the least of the times 5, 4 and 3 is 3, and the first
    // event keeps the name. The notice follows as the second entry, and then the channel is empty.
    EXPECT_EQ(wakes->count, 42u);
    EXPECT_EQ(wakes->earliest_at, 3u);
    EXPECT_EQ(wake_cause_name(wakes->representative), "event a 1");
    ASSERT_TRUE(channel.try_receive());
    EXPECT_FALSE(channel.try_receive());
  }
}

// The loop on a fake clock: the stand-in pass says what each pass's runs answered, and may send
// wakes as if they came during the pass.
class WatchLoopTest : public ::testing::Test {
 protected:
  // The journal path points into the test's own folder, which is where journal() reads the records
  // back.
  WatchLoopTest() {
    env_.set("TAVREL_TEST_EVENT_ISOLATION", "1").set("TAVREL_TEST_JOURNAL_PATH", env_.temp().file("journal").string());
  }
  // Runs the whole loop in the calling thread. Time passes only when the loop waits, so a pass
  // takes no time at all and the starts come out as exact seconds.
  std::uint64_t run(WatchLoopSettings settings, std::function<std::vector<PassRun>(int)> pass) {
    const Env env = env_.build();
    LocalRunner runner(env);
    int n = 0;
    WatchJob job{"dispatch", "tavrel-dispatch", [&] {
                   starts_.push_back(std::chrono::duration_cast<seconds>(clock_.steady_now() - origin_).count());
                   return pass(++n);
                 }};
    // The fake clock's wall time, which moves with its steady time.
    settings.wall_millis = [this] {
      // The base must agree with what the fake clock gives as unix_seconds() at its origin,
      // because the tests stamp events from that clock and compare the latencies to the
      // millisecond.
      return std::uint64_t{1'700'000'000'000} +
             static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(clock_.steady_now() - origin_).count());
    };
    return run_event_watch(job, settings, output_, env, runner, clock_, channel_,
                           [this](milliseconds limit, bool wakes_matter) {
                             idles_.push_back({std::chrono::duration_cast<milliseconds>(clock_.steady_now() - origin_),
                                               wakes_matter});
                             // Sleeps for the full limit on the fake clock, whether or not a wake
                             // is queued; wakes sent during a pass are found when the loop looks
                             // at its channel.
                             clock_.sleep_for(limit);
                           }, [] { return false; });
  }
  static std::vector<PassRun> ok() { return {PassRun{0, R"({"type":"result","data":{"claimed":[1]}})"}}; }
  std::vector<json> journal() {
    std::vector<json> lines;
    // No file means that nothing was logged, which the test with the journal turned off relies on.
    if (!env_.temp().exists("journal")) return lines;
    std::istringstream in(env_.temp().read("journal"));
    // Each record comes after the line that names its tag.
    for (std::string line; std::getline(in, line);)
      if (!line.starts_with("ARGS ")) lines.push_back(json::parse(line));
    return lines;
  }
  std::vector<std::string> steps() const {
    std::vector<std::string> found;
    std::istringstream in(err_.text() + out_.text());
    for (std::string line; std::getline(in, line);) {
      // Parsed without exceptions: a line that is no JSON comes back as a discarded value, which
      // is no object and is skipped.
      const json record = json::parse(line, nullptr, false);
      if (record.is_object() && record.value("type", "") == "step") found.push_back(record.value("message", ""));
    }
    return found;
  }

  testing::EnvBuilder env_;
  testing::FakeClock clock_;
  // Declared after the clock, since members are initialised in the order of their declaration and
  // this one reads it.
  const std::chrono::steady_clock::time_point origin_ = clock_.steady_now();
  WakeChannel channel_;
  StringWriter out_, err_;
  Output output_{out_, err_, true};
  std::vector<std::int64_t> starts_;
  // When the loop waited, and whether a wake would have ended the wait.
  std::vector<std::pair<milliseconds, bool>> idles_;
};

TEST_F(WatchLoopTest, EventsDuringAPassMakeOneDebouncedPassAndFallbacksFollow) {
  // A debounce of 5 s, a fallback of 300 s, a cap of 6 a minute and a limit of 4 passes. The stop
  // request in run() is always false, so the limit is what ends the loop.
  const std::uint64_t passes = run({seconds(5), seconds(300), 6, 4}, [&](int n) {
    if (n == 1)
      for (int i = 1; i <= 5; ++i) channel_.send(event("issue.updated", std::to_string(i), clock_.unix_seconds() - 2));
    return ok();
  });
  EXPECT_EQ(passes, 4u);
  // The events sent during pass 1 at 0 s fire once, 5 s later, and each fallback is counted from
  // the pass before it: 5 + 300 = 305, then 605.
  EXPECT_EQ(starts_, (std::vector<std::int64_t>{0, 5, 305, 605}));
  // Waiting for the debounced pass, a later wake could not bring it forward; waiting for a
  // fallback, it would.
  ASSERT_FALSE(idles_.empty());
  // The waits before 5 s have a pass pending already, so wakes must not matter in them; from 5 s
  // on only fallbacks are ahead, and an event could bring the next pass forward.
  for (const auto& [at, wakes_matter] : idles_) EXPECT_EQ(wakes_matter, at >= seconds(5)) << at.count() << " ms";
  const auto lines = journal();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["cause"], "start");
  EXPECT_EQ(lines[1]["cause"], "event issue.updated 1");
  // All five events share this pass, and the first of them gives it its name.
  EXPECT_EQ(lines[1]["causes"], 5);
  EXPECT_EQ(lines[1]["event_kind"], "issue.updated");
  EXPECT_EQ(lines[1]["wake_latency_ms"], 7000) << "changed 2 s before the first pass, run 5 s after it";
  EXPECT_EQ(lines[2]["cause"], "fallback");
  EXPECT_EQ(lines[2]["event_kind"], nullptr);
  EXPECT_EQ(lines[3]["outcome"], "ok");
  // Each pass's wake in the loop-metrics spool.
  const auto spool = resolve_loop_metrics_spool_path(env_.build());
  ASSERT_TRUE(spool);
  // The spool keeps one JSON object on each line; only those of type "wake" are compared, by cause
  // and job. An event appears there without its kind and id.
  std::ifstream wakes(*spool / "events.jsonl");
  std::vector<std::string> causes;
  for (std::string line; std::getline(wakes, line);) {
    const json record = json::parse(line);
    if (record["type"] == "wake") causes.push_back(record["cause"].get<std::string>() + "/" + record["job"].get<std::string>());
  }
  EXPECT_EQ(causes, (std::vector<std::string>{"start/dispatch", "event/dispatch", "fallback/dispatch", "fallback/dispatch"}));
  const auto shown = steps();
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[0], "pass 1 (start, 1 cause(s)): reconciled 0, claimed 1, started 0, failed 0");
  EXPECT_EQ(shown[1], "pass 2 (event issue.updated 1, 7000 ms after the event, 5 cause(s)): reconciled 0, claimed 1, "
                      "started 0, failed 0");
}

TEST_F(WatchLoopTest, TheWakeLatencyCountsTheMillisecondsOfThePassStart) {
  // The first pass starts 100 ms into a second, the event is stamped with that second.
  clock_.advance(milliseconds(100));
  run({seconds(5), seconds(300), 6, 2}, [&](int n) {
    // The event's time is a whole second while the pass runs 100 ms into it. The next pass starts
    // 5 s later, so the latency is 5000 + 100 = 5100 ms, and a clock of whole seconds would have
    // given 5000.
    if (n == 1) channel_.send(event("issue.updated", "1", clock_.unix_seconds()));
    return ok();
  });
  const auto lines = journal();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["wake_latency_ms"], 5100) << "an event of a whole second, the pass 5.1 s after it";
  const auto shown = steps();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_NE(shown[1].find(", 5100 ms after the event,"), std::string::npos) << shown[1];
  std::ifstream wakes(*resolve_loop_metrics_spool_path(env_.build()) / "events.jsonl");
  std::vector<json> latencies;
  for (std::string line; std::getline(wakes, line);) latencies.push_back(json::parse(line)["latency_ms"]);
  // The first pass has no event behind it, so its latency is null and not 0.
  EXPECT_EQ(latencies, (std::vector<json>{nullptr, 5100}));
}

TEST_F(WatchLoopTest, TheRateCapHoldsAThirdPassAndSaysSoOnce) {
  // Each pass queues a new wake, so without the cap of 2 the passes would run one second apart.
  run({seconds(1), seconds(300), 2, 3}, [&](int) {
    channel_.send(WakeMessage::of(WakeMessage::Kind::reconnect));
    return ok();
  });
  // The third pass would be due at 2 s, but two have started within the last minute. It waits
  // until the first is 60 s old, and from 1 s that is the 59 s named in the message.
  EXPECT_EQ(starts_, (std::vector<std::int64_t>{0, 1, 60}));
  const auto shown = steps();
  EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](const std::string& s) { return s.starts_with("cap of "); }), 1);
  EXPECT_NE(std::find(shown.begin(), shown.end(), "cap of 2 passes per minute reached: the next pass waits 59s"),
            shown.end());
}

TEST_F(WatchLoopTest, ALockedPassIsRetriedAfterDoublingDelaysAndTwoRunsShareALine) {
  env_.set("TAVREL_DISPATCH_JOURNAL", "1");
  run({seconds(5), seconds(300), 2, 5}, [&](int n) {
    const PassRun locked{0, R"({"type":"result","data":{"skipped":"another dispatch is running","holder":{"age_s":12}}})"};
    // The first three passes meet a lock in one run while the other succeeds; the later ones fail
    // with code 3.
    if (n <= 3) return std::vector<PassRun>{locked, ok().front()};
    return std::vector<PassRun>{PassRun{3, R"({"type":"result","error":"down"})"}};
  });
  // Locked passes count toward neither the spacing nor the cap of two a minute.
  EXPECT_EQ(starts_, (std::vector<std::int64_t>{0, 5, 15, 35, 335}));
  const auto lines = journal();
  ASSERT_EQ(lines.size(), 5u);
  // One locked run is enough to make the whole pass "locked", although the other run finished;
  // otherwise the retry would not be made.
  EXPECT_EQ(lines[0]["outcome"], "locked");
  EXPECT_EQ(lines[0]["lock_holder_age_s"], 12);
  EXPECT_EQ(lines[1]["cause"], "lock_retry");
  EXPECT_EQ(lines[3]["outcome"], "failed");
  EXPECT_EQ(lines[3]["code"], 3);
  EXPECT_FALSE(lines[3].contains("lock_holder_age_s"));
  const auto shown = steps();
  EXPECT_EQ(shown[0],
            "pass 1 (start, 1 cause(s)): skipped: another dispatch is running; reconciled 0, claimed 1, started 0, failed 0");
}

TEST_F(WatchLoopTest, NoticesAreShownAndTheJournalCanBeTurnedOff) {
  env_.set("TAVREL_DISPATCH_JOURNAL", "0");
  channel_.send(WakeMessage::notice("event stream: connect: refused; retrying in 1s"));
  // A closed sender, as after the reader has ended, must neither stop the loop nor keep it from
  // making the fallback pass at 10 s.
  channel_.close_sender();
  EXPECT_EQ(run({seconds(5), seconds(10), 6, 2}, [](int) { return ok(); }), 2u);
  EXPECT_TRUE(journal().empty());
  // The notice was queued before the loop began, so it is shown ahead of the first pass's own
  // line.
  EXPECT_EQ(steps().front(), "event stream: connect: refused; retrying in 1s");
  EXPECT_EQ(starts_, (std::vector<std::int64_t>{0, 10})) << "a gone reader leaves the fallback";
}

// Promotion after each pass: an installed program beside its signed receipt, the pinned key,
// the watcher's unit answered by the worker's stand-in systemctl, the state in XDG_STATE_HOME.
struct PromotionScene {
  PromotionScene() {
    // The folder with the test's systemctl comes first in PATH, so it is found before the host's
    // own and no real unit is asked.
    env.set("PATH", testing::source_dir() + "/testing/fake_programs/worker:/usr/bin:/bin")
        .set("FAKE_WORKER_DIR", env.temp().mkdir("systemctl").string())
        .set("XDG_STATE_HOME", env.temp().file("state").string())
        .set("TAVREL_TEST_EVENT_ISOLATION", "1")
        .set("TAVREL_TEST_JOURNAL_PATH", env.temp().file("journal").string())
        .set("TAVREL_WATCH_RELOAD_UPDATES", "1")
        .set("TAVREL_CLI_SIGNING_KEY", env.temp().write("key.pem", key.public_pem()).string());
    install("the newer build", key);
    unit("enabled", "active");
  }

  // The installed program's bytes and a receipt for them signed by `signer`.
  void install(std::string_view bytes, const testing::TestKey& signer) {
    testing::ManifestFields fields;
    // The manifest names the asset for the platform the test runs on, with the digest of exactly
    // these bytes; verification compares the installed file with it.
    fields.assets = {{std::string(platform_asset()), sha256_hex(bytes)}};
    const testing::ReleaseFiles files = testing::sign_release(signer, fields);
    installed = env.temp().write("bin/tavrel", bytes);
    // 0755 passes the check of the installed file: the owner may execute it, and neither group nor
    // others may write it.
    std::filesystem::permissions(installed, std::filesystem::perms(0755));
    env.temp().write("bin/tavrel.promotion.json", testing::receipt_text(files, files, fields));
    installed_sha256 = sha256_hex(bytes);
  }
  // The answers of the next two is-enabled and is-active calls each.
  void unit(const char* enabled, const char* active) {
    // Two answers for each question, since a scene is often checked twice and a deferred restart
    // asks systemctl again on the second check.
    env.temp().write("systemctl/is-enabled.tavrel-dispatch-watch.service", std::string(enabled) + "\n" + enabled + "\n");
    env.temp().write("systemctl/is-active.tavrel-dispatch-watch.service", std::string(active) + "\n" + active + "\n");
  }

  // The default running digest differs from that of the installed bytes, so the installation
  // counts as a newer one unless a test passes its digest.
  WatchPromotion load(std::string running = std::string(64, '0')) {
    // The environment is built at this point, so settings changed after load() do not reach the
    // checks that follow.
    env_value = env.build();
    return load_watch_promotion(env_value, RunningImage{installed, std::move(running)});
  }
  // One pass's check: the record it reported, none when it reported nothing.
  std::optional<json> check(WatchPromotion& promotion) {
    // Without clearing both writers, a second check that reports nothing would find the first
    // check's record again.
    out.clear();
    err.clear();
    LocalRunner runner(env_value);
    check_watch_promotion(output, env_value, runner, "tavrel-dispatch", promotion);
    for (const std::string& text : {err.text(), out.text()}) {
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
        const json record = json::parse(line, nullptr, false);
        // The step's message is itself JSON text, so the record needs a second parse.
        if (record.is_object() && record.value("type", "") == "step") return json::parse(record.value("message", ""));
      }
    }
    return std::nullopt;
  }

  testing::EnvBuilder env;
  Env env_value;
  testing::TestKey key;
  std::filesystem::path installed;
  std::string installed_sha256;
  StringWriter out, err;
  Output output{out, err, true};
};

TEST(WatchPromotion, AVerifiedNewerInstallationAsksForOneRestartAndIsRememberedAcrossWatchers) {
  PromotionScene scene;
  WatchPromotion promotion = scene.load();
  auto record = scene.check(promotion);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["state"], "reload_ready") << *record;
  EXPECT_EQ((*record)["reason"], nullptr);
  EXPECT_EQ((*record)["installed_sha256"], scene.installed_sha256);
  EXPECT_EQ((*record)["running_sha256"], std::string(64, '0'));
  EXPECT_EQ((*record)["installed_source"], std::string(40, 'a'));
  EXPECT_EQ((*record)["installed_pipeline_iid"], 7);
  EXPECT_EQ((*record)["high_water_source"], std::string(40, 'a'));
  EXPECT_EQ((*record)["promotion_action"], "promote");
  EXPECT_TRUE(promotion.restart_requested);
  // One compact object without a final line feed, replaced whole.
  EXPECT_EQ(scene.env.temp().read("state/tavrel/watch-reload.json"),
            R"({"requested_sha256":")" + scene.installed_sha256 + R"("})");
  // The record went to the system journal under the watcher's tag too.
  EXPECT_NE(scene.env.temp().read("journal").find(R"("state":"reload_ready")"), std::string::npos);

  // A watcher restarted onto the old program again does not ask a second time.
  scene.unit("enabled", "active");
  // A new state that knows of the earlier request only through watch-reload.json, as after a
  // restart of the process.
  WatchPromotion again = scene.load();
  record = scene.check(again);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["state"], "reload_suppressed");
  EXPECT_EQ((*record)["reason"], "a restart onto this installed digest was already requested");
  EXPECT_FALSE(again.restart_requested);
  EXPECT_FALSE(scene.check(again)) << "the same record is reported once";

  // Once the watcher runs the installed program it is current.
  WatchPromotion current = scene.load(scene.installed_sha256);
  record = scene.check(current);
  ASSERT_TRUE(record);
  // The state file still names this digest, so the result also shows that the running image is
  // compared before the remembered request.
  EXPECT_EQ((*record)["state"], "current");
}

TEST(WatchPromotion, WhatStandsInTheWayIsReportedOnceAndNoRestartIsAsked) {
  const std::string unit = "tavrel-dispatch-watch.service";
  // A second key pair: the receipt it signs is well formed but does not match the pinned key in
  // the scene.
  const testing::TestKey other;
  struct Case {
    std::string name;
    std::function<void(PromotionScene&)> arrange;
    std::string state;
    std::string reason;  // ending in "…": what the reason starts with
  } cases[] = {
      {"a receipt of another key", [&](PromotionScene& s) { s.install("the newer build", other); }, "pending",
       "…"},
      {"a relative key path", [](PromotionScene& s) { s.env.set("TAVREL_CLI_SIGNING_KEY", "key.pem"); }, "pending",
       "set TAVREL_CLI_SIGNING_KEY to the existing pinned signing key's absolute path"},
      {"a key that is not there",
       [](PromotionScene& s) { s.env.set("TAVREL_CLI_SIGNING_KEY", s.env.temp().file("none.pem").string()); },
       "pending", "none.pem: …"},
      {"the unit not enabled", [](PromotionScene& s) { s.unit("disabled", "active"); }, "reload_deferred",
       unit + " is not enabled under systemd (is-enabled: disabled); no restart requested"},
      {"the unit not active", [](PromotionScene& s) { s.unit("enabled", "failed"); }, "reload_deferred",
       unit + " is not active under systemd (is-active: failed); no restart requested"},
      {"systemctl out of reach", [](PromotionScene& s) { s.env.set("PATH", "/nonexistent"); }, "reload_deferred",
       unit + " is not enabled under systemd (is-enabled: unreadable); no restart requested"},
      {"a program others may write",
       [](PromotionScene& s) { std::filesystem::permissions(s.installed, std::filesystem::perms(0777)); },
       "reload_deferred", "tavrel: writable by group or others; no restart requested"},
      {"no state folder", [](PromotionScene& s) { s.env.unset("XDG_STATE_HOME").unset("HOME"); }, "reload_deferred",
       "no state directory to remember the restart request"},
      {"a state folder that cannot be made",
       [](PromotionScene& s) { s.env.set("XDG_STATE_HOME", s.env.temp().write("flat", "a file").string()); },
       "reload_deferred", "flat/tavrel…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh scene for each case, so that no remembered digest or changed permission reaches the
    // next one.
    PromotionScene scene;
    c.arrange(scene);
    // Loaded only after the case has made its changes, since load() builds the environment that
    // the check uses.
    WatchPromotion promotion = scene.load();
    const auto record = scene.check(promotion);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["state"], c.state) << *record;
    const std::string reason = (*record)["reason"];
    if (c.reason.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its size is measured and not taken as 1. A
      // reason of the ellipsis alone leaves an empty text, which is found anywhere, so that case
      // checks only the state.
      const std::string start = c.reason.substr(0, c.reason.size() - std::string("…").size());
      EXPECT_NE(reason.find(start), std::string::npos) << reason;
    } else if (c.reason.starts_with("tavrel: ")) {
      // Drops the six letters "tavrel" and puts the full installed path in front, because the
      // temporary folder differs on each run.
      EXPECT_EQ(reason, scene.installed.string() + c.reason.substr(6));
    } else {
      EXPECT_EQ(reason, c.reason);
    }
    EXPECT_FALSE(promotion.restart_requested);
    // A refused restart must leave no remembered digest behind, or the same program would be
    // suppressed once the obstacle is gone.
    EXPECT_FALSE(scene.env.temp().exists("state/tavrel/watch-reload.json"));
    EXPECT_FALSE(scene.check(promotion)) << "reported once";
  }
}

TEST(WatchPromotion, OffUnlessAskedForExactlyAndReasonsAreCutAt512Characters) {
  PromotionScene scene;
  // Only the exact text "1" turns promotion on: a leading blank, an empty value and other words
  // for yes all leave it off, and a check then reports nothing.
  for (const char* value : {"true", "yes", " 1", ""}) {
    SCOPED_TRACE(value);
    scene.env.set("TAVREL_WATCH_RELOAD_UPDATES", value);
    WatchPromotion promotion = scene.load();
    EXPECT_FALSE(scene.check(promotion));
    EXPECT_FALSE(scene.check(promotion));
  }
  // A host whose running image cannot be inspected gives only that reason, once.
  scene.env.set("TAVREL_WATCH_RELOAD_UPDATES", "1").set("TAVREL_CLI_SIGNING_KEY", "relative.pem");
  // Built by hand because load() supplies a running image, and this case needs the one without
  // any.
  scene.env_value = scene.env.build();
  WatchPromotion blind = load_watch_promotion(scene.env_value, std::nullopt);
  // The key path is relative as well, but with no image to inspect that reason comes first and is
  // the only one given.
  EXPECT_EQ(scene.check(blind),
            pending_promotion_record("automatic watcher reload requires Linux process-image inspection"));
  EXPECT_FALSE(scene.check(blind));

  std::string accented;
  // Each of the 600 letters takes two bytes. The cut at 512 characters therefore leaves 1024
  // bytes, and a cut by bytes would give only 256 letters.
  for (int i = 0; i < 600; ++i) accented += "\xc3\xa9";
  EXPECT_EQ(pending_promotion_record(accented)["reason"], accented.substr(0, 1024));
  EXPECT_EQ(pending_promotion_record("short"),
            json({{"step", "cli_promotion"}, {"state", "pending"}, {"reason", "short"}}));
}

// The loop asks after every pass and ends after the one whose check asks for a restart.
TEST_F(WatchLoopTest, AReloadAskedForEndsTheWatchAfterItsPass) {
  const Env env = env_.build();
  LocalRunner runner(env);
  int checks = 0;
  // The fourth member is asked after each pass and answers true the second time, as a watcher does
  // once its promotion check has asked for a restart.
  WatchJob job{"dispatch", "tavrel-dispatch", [&] { return ok(); }, [&] { return ++checks == 2; }};
  const std::uint64_t passes = run_event_watch(job, {seconds(5), seconds(300), 6, 10}, output_, env, runner, clock_,
                                               channel_, [this](milliseconds limit, bool) { clock_.sleep_for(limit); },
                                               [] { return false; });
  // The limit is 10 passes, so ending at 2 is the check's doing, and the equal number of checks
  // shows that it was asked exactly once for each pass.
  EXPECT_EQ(passes, 2u);
  EXPECT_EQ(checks, 2);
}

}  // namespace
}  // namespace tavrel

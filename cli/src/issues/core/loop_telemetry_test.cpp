// The telemetry relay to a loopback collector under the dispatcher's machine token, the event
// isolation that keeps isolated runs' events from any other portal, and the gate pass wrapper.

#include "cli/src/issues/core/loop_telemetry.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/dispatch_journal/loop_metrics.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/loopback_server.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;
using testing::Reply;

// A fixture whose isolated environment makes one loopback collector the relay, the portal, the
// token endpoint and the identity's portal, so that a relay runs end to end against it. A test
// queues events, relays them, then reads what arrived through batches() and what was warned
// through out_.
class LoopTelemetryTest : public ::testing::Test {
 protected:
  LoopTelemetryTest() {
    // Relay and portal end in a slash here while the portal in the credentials does not, so each
    // permitted relay also depends on the slash trimming. XDG_RUNTIME_DIR is unset so that a test
    // has a runtime folder only when it sets one.
    env_.set("TAVREL_TEST_EVENT_ISOLATION", "1")
        .set("TAVREL_TEST_RELAY_URL", collector_.url() + "/")
        .set("TAVREL_PORTAL", collector_.url() + "/")
        .unset("XDG_RUNTIME_DIR");
    env_.temp().write("config/dispatcher.json",
                      json{{"client_id", "dispatcher"}, {"client_secret", "s3cret"},
                           {"token_url", collector_.url() + "/token"}, {"portal", collector_.url()}}
                          .dump(),
                      0600);
    collector_.on("POST", "/token", Reply{200, R"({"access_token":"machine-access","expires_in":300})"});
    // With no replies listed, each batch is answered with an empty object, which means none
    // rejected.
    answer({});
  }

  // The collector answers the n-th batch with `replies[n]`, later ones with an empty object.
  void answer(std::vector<Reply> replies) {
    // The replies are captured by value because the handler outlives this call. The batch counter
    // is not set back here, so a test that has already relayed must zero it to start again at
    // replies[0].
    collector_.on("POST", "/api/observability/events", [this, replies](const testing::RecordedRequest&) {
      const std::size_t n = batches_seen_++;
      return n < replies.size() ? replies[n] : Reply{200, "{}"};
    });
  }
  // The numbers start at 0 in each call and give the place in the queue, which lets a test check
  // both order and loss.
  void queue(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) queue_telemetry_event(out_, {{"n", i}});
  }
  // No client is passed, so the relay builds its own from the machine credentials. The environment
  // is built anew on each call, so variables set just before it take effect.
  void relay(bool gate = false) {
    const Env env = env_.build();
    relay_loop_telemetry(out_, env, env_.config_dir(), nullptr, gate, PortalHost{clock_, curl_client_factory()});
  }
  // The events of each batch the collector received, by their "n".
  std::vector<std::vector<std::uint64_t>> batches() const {
    // Covers the requests since the fixture was made, not just the last relay, so tests that relay
    // repeatedly compare the size before and after.
    std::vector<std::vector<std::uint64_t>> found;
    for (const auto& r : collector_.requests()) {
      // The token requests arrive at the same server and are no batches.
      if (r.path != "/api/observability/events") continue;
      EXPECT_EQ(r.header("Authorization"), "Bearer machine-access");
      std::vector<std::uint64_t> ns;
      const json body = json::parse(r.body);
      for (const json& e : body.at("events")) ns.push_back(e.at("n"));
      found.push_back(std::move(ns));
    }
    return found;
  }
  // The upper end is left out: range(200, 250) ends in 249.
  static std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = from; i < to; ++i) out.push_back(i);
    return out;
  }

  testing::LoopbackServer collector_;
  testing::EnvBuilder env_;
  testing::FakeClock clock_;
  // Atomic so that the count holds even if the handler runs on another thread than the test.
  std::atomic<std::size_t> batches_seen_{0};
  // Members are built in the order of declaration, so both writers must stand before out_, which
  // is constructed on them.
  StringWriter out_text_, err_text_;
  Output out_{out_text_, err_text_, true};
};

// Two full batches and one of 50 show that no event is lost, doubled or moved across a batch edge.
TEST_F(LoopTelemetryTest, SendsBatchesOfAHundredInQueueOrder) {
  queue(250);
  relay();
  EXPECT_EQ(batches(), (std::vector<std::vector<std::uint64_t>>{range(0, 100), range(100, 200), range(200, 250)}));
  EXPECT_TRUE(out_.telemetry_events().empty());
  EXPECT_TRUE(out_.warnings().empty());
}

// The queue holds 500 events. The 501st, whose n is 500, is gone before the relay starts, so the
// last one sent is 499 and there is no sixth batch.
TEST_F(LoopTelemetryTest, AFullQueueDropsTheRestAndSendsFiveBatches) {
  queue(501);
  relay();
  EXPECT_EQ(batches().size(), 5u);
  EXPECT_EQ(batches().back().back(), 499u);
}

TEST_F(LoopTelemetryTest, RejectedEventsAddUpToOneWarning) {
  // The answers count 2, 0 and 1: entries of any shape count, a "rejected" that is no list does
  // not, and the sum of 3 is told once.
  answer({Reply{200, R"({"rejected":[{"i":0},{"i":1}]})"}, Reply{200, R"({"rejected":2})"},
          Reply{200, R"({"rejected":["x"]})"}});
  queue(300);
  relay();
  EXPECT_EQ(out_.warnings(), std::vector<std::string>{"the portal rejected 3 telemetry events"});
}

// A refusal, and a success that is no object or only the portal's error, fail the batch.
TEST_F(LoopTelemetryTest, AFailingBatchStopsTheRestWithOneWarning) {
  const Reply failures[] = {Reply{500, R"({"detail":"down"})"}, Reply{200, ""}, Reply{200, "null"},
                            Reply{200, "[]"}, Reply{200, R"({"error":"over quota"})"}};
  std::size_t sent_before = 0;
  for (const Reply& failure : failures) {
    SCOPED_TRACE(failure.body);
    // Set back so that this round's first batch gets replies[0] again.
    batches_seen_ = 0;
    const std::size_t warned_before = out_.warnings().size();
    // The first batch succeeds with one event rejected and the second fails, so the third must not
    // be sent.
    answer({Reply{200, R"({"rejected":[1]})"}, failure});
    queue(300);
    relay();
    EXPECT_EQ(batches().size() - sent_before, 2u);
    sent_before = batches().size();
    // One more warning, not two: the rejection in the first batch is not reported once the second
    // has failed.
    ASSERT_EQ(out_.warnings().size(), warned_before + 1);
    EXPECT_TRUE(out_.warnings().back().starts_with("the telemetry was not relayed through the portal: "))
        << out_.warnings().back();
  }
}

TEST_F(LoopTelemetryTest, IsolationKeepsEventsFromAnyOtherPortal) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> vars;
    bool sent;
  } cases[] = {
      {"the relay itself", {}, true},
      {"another portal", {{"TAVREL_PORTAL", "http://127.0.0.2:1/"}}, false},
      {"a relay path other than /", {{"TAVREL_TEST_RELAY_URL", collector_.url() + "/x"}}, false},
      {"an HTTPS relay", {{"TAVREL_TEST_RELAY_URL", "https://127.0.0.1:1/"}}, false},
      {"a relay with a user", {{"TAVREL_TEST_RELAY_URL", "http://u@127.0.0.1:1/"}}, false},
      {"a relay with a query", {{"TAVREL_TEST_RELAY_URL", collector_.url() + "/?a"}}, false},
      {"isolation spelled true", {{"TAVREL_TEST_EVENT_ISOLATION", "true"}, {"TAVREL_PORTAL", collector_.url()}}, true},
      {"isolation 0", {{"TAVREL_TEST_EVENT_ISOLATION", "0"}, {"TAVREL_TEST_RELAY_URL", "https://x/"}}, true},
  };
  std::size_t sent_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // env_ keeps what the case before it set, so the three variables return to the permitted setup
    // before this case overrides some of them.
    env_.set("TAVREL_TEST_EVENT_ISOLATION", "1")
        .set("TAVREL_TEST_RELAY_URL", collector_.url() + "/")
        .set("TAVREL_PORTAL", collector_.url() + "/");
    for (const auto& [name, value] : c.vars) env_.set(name, value);
    queue(3);
    relay();
    const std::size_t sent = batches().size();
    EXPECT_EQ(sent - sent_before, c.sent ? 1u : 0u);
    sent_before = sent;
    // Events held back by the isolation are dropped without a warning, so queue and warnings are
    // empty whether or not the case sends.
    EXPECT_TRUE(out_.telemetry_events().empty());
    EXPECT_TRUE(out_.warnings().empty());
  }
}

TEST_F(LoopTelemetryTest, IsolationAlsoChecksTheIdentitysPortal) {
  // TAVREL_PORTAL still names the relay here; only the portal in the dispatcher's credentials
  // differs, and that alone must stop the events.
  env_.temp().write("config/dispatcher.json",
                    json{{"client_id", "d"}, {"client_secret", "s"}, {"token_url", collector_.url() + "/token"},
                         {"portal", "http://127.0.0.9:9"}}
                        .dump(),
                    0600);
  queue(3);
  relay();
  EXPECT_TRUE(batches().empty());
  // An IPv6 loopback relay without a path is accepted, and both trailing slashes of the portal are
  // cut before the two are compared.
  EXPECT_TRUE(telemetry_relay_permitted(Env({{"TAVREL_TEST_EVENT_ISOLATION", "1"},
                                             {"TAVREL_TEST_RELAY_URL", "http://[::1]:8080"},
                                             {"TAVREL_PORTAL", "http://[::1]:8080//"}},
                                            "."),
                                        nullptr, false));
}

TEST_F(LoopTelemetryTest, TheGatePassKeepsItsResultRelaysAndLeavesTheLockEmpty) {
  // Gives the merging pass a runtime folder, without which it could not take its lock.
  env_.set("XDG_RUNTIME_DIR", env_.temp().file("run").string());
  const Env env = env_.build();
  GateArgs args;
  args.merge = true;
  bool ran = false;
  Outcome result = run_gate_locked(args, out_, env, env_.config_dir(), PortalHost{clock_, curl_client_factory()},
                                   [&](const GateArgs&) -> Outcome {
                                     ran = true;
                                     // Read inside the pass, the lock file has content; the last
                                     // check of this test finds it empty after the release.
                                     EXPECT_NE(env_.temp().read("run/tavrel/gate.lock"), "");
                                     queue_telemetry_event(out_, {{"n", 0}});
                                     // The pass fails on purpose: its error must come back
                                     // unchanged although the relay after it succeeds.
                                     return fail(exit_code::kUnavailable, "GitLab answered 502");
                                   });
  EXPECT_TRUE(ran);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "GitLab answered 502");
  // The event was queued inside the pass, so its arrival shows that the relay runs after the pass,
  // even a failed one.
  EXPECT_EQ(batches().size(), 1u);
  EXPECT_EQ(env_.temp().read("run/tavrel/gate.lock"), "");
}

// Without a runtime folder a merging pass never runs, and the hint names the dry run this very
// command line can make: a watching gate only merges, so its way is to leave out both flags.
TEST_F(LoopTelemetryTest, AMergingPassWithNoLockNamesTheDryRunOfItsCommandLine) {
  struct Case {
    bool watch;
    const char* way;
  } cases[] = {{false, "leave out --merge for a dry run"}, {true, "leave out --watch and --merge for a dry run"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    // The fixture leaves XDG_RUNTIME_DIR unset, so no lock can be taken and the pass must not be
    // called.
    GateArgs args;
    args.merge = true;
    args.watch.watch = c.watch;
    bool ran = false;
    Outcome result = run_gate_locked(args, out_, env_.build(), env_.config_dir(),
                                     PortalHost{clock_, curl_client_factory()}, [&](const GateArgs&) -> Outcome {
                                       ran = true;
                                       return 0;
                                     });
    EXPECT_FALSE(ran);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, 2);
    EXPECT_EQ(result.error().next,
              std::string("run it in a login session (XDG_RUNTIME_DIR set to a folder of this user), or ") + c.way);
  }
}

}  // namespace
}  // namespace tavrel

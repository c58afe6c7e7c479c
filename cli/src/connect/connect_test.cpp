// The attach loop with a scripted runner and clock, the workspace's choice and readiness against
// the fake portal, and the herdr install from a manifest served on loopback.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/src/connect/attach.hpp"
#include "cli/src/connect/herdr_install.hpp"
#include "cli/src/services/connect_ssh/workspace_ready.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/services/ws_core/ws_portal.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/fake_workspaces.hpp"
#include "testing/loopback_server.hpp"
#include "testing/signed_in.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;

// Successive calls share one state, so each list is the delays of a single outage. With the
// defaults, 1000 doubles to 16000 and the next step, 32000, is cut to 30000; with base 100 and cap
// 250, the third step would be 400 and becomes 250.
TEST(ReconnectPolicy, DelaysDoubleUpToTheCapAndOddValuesFallBack) {
  struct Case {
    testing::EnvBuilder::Vars vars;
    std::vector<std::int64_t> delays;
  } cases[] = {
      {{}, {1000, 2000, 4000, 8000, 16000, 30000, 30000}},
      {{{"TAVREL_RECONNECT_BASE_MS", "100"}, {"TAVREL_RECONNECT_CAP_MS", "250"}}, {100, 200, 250, 250}},
  };
  for (const auto& c : cases) {
    testing::EnvBuilder env(c.vars);
    const ReconnectPolicy policy = reconnect_backoff(env.build());
    ReconnectState state;
    for (std::int64_t want : c.delays) EXPECT_EQ(next_reconnect_delay(state, policy).count(), want);
  }
  // After 200 attempts, doubling 1000 ms that often has long passed what 64 bits hold, so the
  // delay must come out as the cap and not as an overflowed product.
  ReconnectState many{200};
  EXPECT_EQ(next_reconnect_delay(many, ReconnectPolicy{}).count(), 30000);
  // A negative, a word, a value that parses as a number but is none, and one too large for a
  // millisecond count: each gives the default of ten minutes.
  for (const char* odd : {"-5", "abc", "nan", "1e300"}) {
    testing::EnvBuilder env({{"TAVREL_RECONNECT_GIVE_UP_SECS", odd}});
    EXPECT_EQ(reconnect_backoff(env.build()).give_up, milliseconds(600000)) << odd;
  }
  // Zero is a usable setting and must not be mistaken for a missing or odd one.
  testing::EnvBuilder zero({{"TAVREL_RECONNECT_GIVE_UP_SECS", "0"}});
  EXPECT_EQ(reconnect_backoff(zero.build()).give_up, milliseconds(0));
}

// Runs attach_loop without a real ssh or real waiting: the runner plays back scripted endings, the
// clock moves only when told to and records each sleep, and marker_seen_ notes whether the connect
// record existed while each ssh was running.
class AttachTest : public ::testing::Test {
 protected:
  // One attach of `ssh` that lasts `lasts` and ends with `code`, in the order added.
  void attach(milliseconds lasts, int code) {
    // The match callback doubles as the body of the fake ssh. It runs while the loop waits for the
    // program, so it can look at the marker at that moment and move the clock on, which is how the
    // loop comes to see an attach that lasted `lasts`.
    runner_.on_match(
        "ssh",
        [this, lasts](const testing::FakeCall&) {
          marker_seen_.push_back(fs::exists(env_.config_dir() / "connect-active.json"));
          clock_.advance(lasts);
          return true;
        },
        testing::FakeAnswer::exit(code), 1);
  }
  Outcome run(testing::EnvBuilder::Vars vars = {}) {
    // Variables go in before env_.build(), which the loop reads. They stay in env_ afterwards, so
    // a second run() in the same test still has them.
    for (const auto& [k, v] : vars) env_.set(k, v);
    const Env env = env_.build();
    Output out(out_, err_, false);
    const fs::path config = env_.config_dir();
    return attach_loop(AttachRun{out, env, config, runner_, clock_, {}}, "ssh",
                       {"-t", "tavrel-dev", "herdr", "session", "attach", "dev"}, "tavrel-dev", "dev");
  }

  testing::EnvBuilder env_;
  testing::FakeRunner runner_;
  testing::FakeClock clock_;
  StringWriter out_, err_;
  std::vector<bool> marker_seen_;
};

// ssh exits with 255 for its own connection errors. Here that comes after 200 ms with no earlier
// stable attach, so retrying could only repeat a refusal: the loop returns an error without one
// sleep.
TEST_F(AttachTest, AFirstAttachThatNeverHeldIsNotRetried) {
  attach(milliseconds(200), 255);
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 7);
  EXPECT_EQ(outcome.error().message,
            "ssh could not connect to tavrel-dev (exit 255: key refused, host key changed, host unknown or "
            "unreachable): not retrying");
  EXPECT_TRUE(clock_.sleeps().empty());
  // The record is there while ssh runs and gone afterwards, also when the loop ends in an error.
  EXPECT_EQ(marker_seen_, std::vector<bool>{true});
  EXPECT_FALSE(fs::exists(env_.config_dir() / "connect-active.json"));
}

// Once one attach has held, short failures are retried too, unlike a first attach that never held.
// The drops after 10000, 100 and 100 ms wait 1000, 2000 and 4000; the fourth attach holds, so its
// drop waits 1000 again, and exit 0 ends the loop without a sleep.
TEST_F(AttachTest, ADropAfterAStableAttachReconnectsWithBackOff) {
  attach(milliseconds(10000), 255);  // held the stable time, then the link dropped
  attach(milliseconds(100), 255);
  attach(milliseconds(100), 255);
  attach(milliseconds(10000), 255);  // held again: the count starts over
  attach(milliseconds(100), 0);       // the person detached
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, 0);
  EXPECT_EQ(clock_.sleeps(), (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                                        milliseconds(1000)}));
  // The delay is shown in seconds with one decimal: 1000 ms reads as 1.0 s.
  EXPECT_NE(err_.text().find("· connection to tavrel-dev lost: reconnecting to your session dev in 1.0 s\n"),
            std::string::npos)
      << err_.text();
  // One entry for each of the five attaches, all true: the record must also be in place during
  // reconnects, not just during the first attach.
  EXPECT_EQ(marker_seen_, std::vector<bool>(5, true));
  EXPECT_FALSE(fs::exists(env_.config_dir() / "connect-active.json"));
}

// Only a lost link is worth reconnecting. A signal is an ending of the program itself, so the
// outcome holds a value, exit code 1, and is not an error.
TEST_F(AttachTest, AProgramEndedByASignalEndsTheLoopWithExitCode1) {
  runner_.on_any("ssh", testing::FakeAnswer::killed(9));
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, 1);
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_FALSE(fs::exists(env_.config_dir() / "connect-active.json"));
}

// The outage is timed from the drop and includes the waiting: 1 s of back-off plus a 3 s attempt
// that fails makes 4 s, past the limit of 3. The one retry is the single attempt in the message.
TEST_F(AttachTest, GivesUpWhenTheLinkStaysDownAndReportsAMissingProgram) {
  attach(milliseconds(10000), 255);
  attach(milliseconds(3000), 255);
  auto outcome = run({{"TAVREL_RECONNECT_GIVE_UP_SECS", "3"}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 7);
  EXPECT_EQ(outcome.error().message,
            "the connection to tavrel-dev stayed down for 4 s (1 attempts): giving up; your session dev keeps "
            "running in the workspace");

  // Both scripted attaches are used up by now, so this answer serves the second run. A program
  // that cannot be started is no link failure: it gets code 1 and an install hint instead of code
  // 7.
  runner_.on_any("ssh", testing::FakeAnswer::not_started());
  auto missing = run();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 1);
  EXPECT_EQ(missing.error().next, "install the OpenSSH client");
  EXPECT_FALSE(fs::exists(env_.config_dir() / "connect-active.json"));
}

// Two connects side by side: the one that ends first leaves the other still seen as open, so a
// third one does not renew the Netbird login under it; the last one to end takes the record.
TEST_F(AttachTest, AConnectEndingBesideAnotherLeavesItSeenAsOpen) {
  std::vector<bool> open_beside;
  // The second connect runs inside the callback of the first one's ssh, so it starts and ends
  // while the first is still attached. It has its own runner, clock and output, and shares only
  // the config folder.
  runner_.on_match(
      "ssh",
      [&](const testing::FakeCall&) {
        testing::FakeRunner second_runner;
        second_runner.on_any("ssh", testing::FakeAnswer::exit(0));
        testing::FakeClock second_clock;
        StringWriter second_out, second_err;
        Output second(second_out, second_err, false);
        const Env env = env_.build();
        const fs::path config = env_.config_dir();
        auto ended = attach_loop(AttachRun{second, env, config, second_runner, second_clock, {}}, "ssh",
                                 {"-t", "tavrel-dev", "herdr", "session", "attach", "dev"}, "tavrel-dev", "dev");
        EXPECT_TRUE(ended) << ended.error().message;
        // Asked after the second loop has returned: the file must still be there, and the question
        // a third connect would ask must still be answered with yes.
        open_beside.push_back(fs::exists(config / "connect-active.json"));
        open_beside.push_back(connect_session_open(runner_, config, false));
        return true;
      },
      testing::FakeAnswer::exit(0), 1);
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(open_beside, (std::vector<bool>{true, true}));
  // Now the first loop has ended as well, and with nobody left attached the record has to go.
  EXPECT_FALSE(fs::exists(env_.config_dir() / "connect-active.json"));
  EXPECT_FALSE(connect_session_open(runner_, env_.config_dir(), false));
}

// Covers the three answers that mean "not open": no record, a record naming this very process, and
// a record naming a process that cannot exist.
TEST(ConnectSession, OnlyAnotherRunningProcessCounts) {
  testing::EnvBuilder env;
  testing::FakeRunner runner;
  const fs::path config = env.config_dir();
  EXPECT_FALSE(connect_session_open(runner, config, false));
  mark_connect_active(config, env.build());
  EXPECT_EQ(json::parse(env.temp().read("config/connect-active.json"))["pid"], current_process_id());
  EXPECT_FALSE(connect_session_open(runner, config, false));  // this very process
  // Process 1 is running on any Unix system and is not this test. 4294967296 is 2^32, which would
  // turn into 0 if cut to 32 bits, so it has to count as no process at all.
  for (const auto& [pid, open] : std::vector<std::pair<std::uint64_t, bool>>{{1, true}, {4294967296, false}}) {
    env.temp().write("config/connect-active.json", json{{"pid", pid}, {"since", 1}}.dump());
    EXPECT_EQ(connect_session_open(runner, config, false), open) << pid;
  }
}

json listing(std::vector<json> workspaces) { return json{{"workspaces", workspaces}}; }

// The record's id joins the user and the name: user u1 and name old give ws-u1-old, the id the
// tests below ask for.
json ws(std::string name, std::string state) { return testing::FakeWorkspacePortal::workspace_record("u1", name, state); }

// The order of choice is the argument, a non-empty variable, the setting, the only running
// workspace, then the only workspace there is. Being stopped does not rule a workspace out here;
// readiness is judged later by wait_workspace_ready.
TEST(SelectWorkspace, ChoosesTheSameWayForEveryCaller) {
  testing::EnvBuilder env;
  env.temp().write("config/config.json", R"({"default_workspace":"exp"})");
  // Two of the three run, so without an argument or a default neither the "only running" nor the
  // "only one" rule can decide.
  const auto three = listing({ws("main", "running"), ws("exp", "running"), ws("old", "stopped")});
  // States are compared with their exact case: in the "only running one" case, "Running" does not
  // count as running, which leaves exp as the single match.
  struct Case {
    std::string what;
    std::optional<std::string> argument;
    testing::EnvBuilder::Vars vars;
    bool config;
    json list;
    // Exactly one of name and message is filled in per case; an empty name tells the loop below to
    // expect a step instead of a workspace.
    std::string name;     // chosen name, or empty
    std::string message;  // the step's message when none is chosen
  } cases[] = {
      {"argument wins", "main", {{"TAVREL_DEFAULT_WORKSPACE", "old"}}, true, three, "main", ""},
      {"variable before the setting", std::nullopt, {{"TAVREL_DEFAULT_WORKSPACE", "old"}}, true, three, "old", ""},
      {"empty variable is unset", std::nullopt, {{"TAVREL_DEFAULT_WORKSPACE", ""}}, true, three, "exp", ""},
      {"by id, named as asked", "ws-u1-old", {}, false, three, "ws-u1-old", ""},
      {"several running", std::nullopt, {}, false, three, "",
       "you have several workspaces (main, exp, old) and no default: say which one"},
      {"the only running one", std::nullopt, {}, false,
       listing({ws("main", "stopped"), ws("exp", "running"), ws("old", "Running")}), "exp", ""},
      {"the only one, stopped", std::nullopt, {}, false, listing({ws("main", "stopped")}), "main", ""},
      {"unknown", "nope", {}, false, three, "", "no accessible workspace nope"},
      {"no usable array", std::nullopt, {}, false, json{{"workspaces", nullptr}}, "",
       "no accessible workspace: ask an administrator for access or use your local dev machine"},
      {"blank id", std::nullopt, {}, false, listing({json{{"name", "x"}, {"id", "   "}}}), "", "invalid workspace listing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets an environment and config folder of its own, so a variable or setting from
    // one case cannot decide the next.
    testing::EnvBuilder e(c.vars);
    if (c.config) e.temp().write("config/config.json", R"({"default_workspace":"exp"})");
    auto chosen = select_workspace(e.build(), e.config_dir(), c.argument, c.list);
    if (c.name.empty()) {
      ASSERT_TRUE(std::holds_alternative<ConnectStep>(chosen));
      EXPECT_EQ(std::get<ConnectStep>(chosen).message, c.message);
      EXPECT_EQ(std::get<ConnectStep>(chosen).state, "needs_you");
    } else {
      ASSERT_TRUE(std::holds_alternative<SelectedWorkspace>(chosen));
      // The name is the one the person used: asking by id gives back ws-u1-old, not old, so later
      // hints repeat what was typed.
      EXPECT_EQ(std::get<SelectedWorkspace>(chosen).name, c.name);
    }
  }
  // The folder `none` does not exist, so the default exp written above is not found and the choice
  // stays open. The hint uses the first listed workspace, main, as its example.
  auto several = select_workspace(env.build(), env.temp().file("none"), std::nullopt, three);
  EXPECT_EQ(std::get<ConnectStep>(several).next,
            "tavrel connect --workspace main (or: tavrel config set default_workspace main)");
}

// The connect time-out is a plain unsigned number of seconds: "+" and digits, nothing around
// them; anything else, a number past 64 bits among them, is the default 900.
TEST(ConnectTimeout, TakesOnlyAPlainUnsignedNumber) {
  // Zero is a valid answer and not a missing one. A sign needs at least one digit after it, and
  // 18446744073709551616 is 2^64, the first number that no longer fits.
  const struct {
    const char* value;
    std::uint64_t secs;
  } cases[] = {{"0", 0},        {"+60", 60},      {"abc", 900},     {"-5", 900},
               {"1.5", 900},    {"", 900},        {" 60", 900},     {"60 ", 900},
               {"+", 900},      {"18446744073709551616", 900},     {"99999999999999999999999", 900}};
  for (const auto& c : cases) {
    testing::EnvBuilder env({{"TAVREL_CONNECT_TIMEOUT", c.value}});
    EXPECT_EQ(connect_timeout_secs(env.build()), c.secs) << '"' << c.value << '"';
  }
  testing::EnvBuilder unset;
  EXPECT_EQ(connect_timeout_secs(unset.build()), 900u);
  // The largest value reads; the wait it asks for is the longest the program makes.
  testing::EnvBuilder largest({{"TAVREL_CONNECT_TIMEOUT", "18446744073709551615"}});
  EXPECT_EQ(connect_timeout_secs(largest.build()), kLongestWaitSeconds);
}

// Checks wait_workspace_ready against the fake portal through the real HTTP client. Polling runs
// on the fake clock.
class ReadyTest : public ::testing::Test {
 protected:
  ReadyTest() : server_(ca_), portal_(server_) {
    // The sign-in is dated by the fake clock, the same one portal_client gets, so both agree on
    // what time it is.
    testing::sign_in_for_test(env_.config_dir(), ca_, server_.url(), clock_.unix_seconds());
    env_.set("TAVREL_POLL_SECONDS", "1");
  }
  ReadyWorkspace ready(std::string_view id, bool may_fix) {
    // Emptied on each call, so a test that reads the first line of out_ gets the first message of
    // its latest call.
    out_.clear();
    Output out(out_, err_, true);
    const Env env = env_.build();
    auto client = portal_client(env_.config_dir(), env, PortalHost{clock_, curl_client_factory()});
    EXPECT_TRUE(client);
    // The portal's current record is handed in as the record a caller already holds, so the
    // function may answer from it before sending anything.
    return wait_workspace_ready(out, env, clock_, *client, "main", portal_.record(id), may_fix);
  }

  // Members are built in the order declared: the server needs the certificate authority and the
  // portal needs the server, so these three must keep their order.
  testing::TestCa ca_;
  testing::LoopbackServer server_;
  testing::FakeWorkspacePortal portal_;
  testing::EnvBuilder env_;
  testing::FakeClock clock_;
  StringWriter out_, err_;
};

// Walks one workspace through three calls: looking only, starting it, then finding it running.
TEST_F(ReadyTest, StartsAStoppedWorkspaceOnlyWhenAllowed) {
  portal_.add("main", "stopped");
  auto looked = ready("ws-u1-main", false);
  EXPECT_EQ(looked.step, ConnectStep::needs_you("workspace", "ws-u1-main is stopped", "tavrel ws start ws-u1-main"));
  // With may_fix false the answer comes from the record alone; not a single request may reach the
  // portal, let alone a start.
  EXPECT_TRUE(server_.requests().empty());

  auto started = ready("ws-u1-main", true);
  EXPECT_EQ(started.step, ConnectStep::fixed("workspace", "ws-u1-main is running and ready"));
  EXPECT_TRUE(started.changed);
  // Output is made with JSON on, one object per line, so the first line by itself parses as the
  // first message.
  EXPECT_EQ(json::parse(out_.text().substr(0, out_.text().find('\n')))["message"], "starting ws-u1-main");

  // The start from the call before is now in the portal's record, so nothing is left to do: the
  // state is ok instead of fixed, and changed stays false.
  auto again = ready("ws-u1-main", true);
  EXPECT_EQ(again.step.state, "ok");
  EXPECT_FALSE(again.changed);
}

TEST_F(ReadyTest, WaitsForACreatingWorkspaceAndReportsWhatStopsIt) {
  // The list scripts the states the portal goes through while it is polled: creating, then
  // running. Waiting for that counts as a change although no start was needed.
  portal_.add("main", "creating", {"creating", "running"});
  auto waited = ready("ws-u1-main", true);
  EXPECT_EQ(waited.step.state, "fixed");
  EXPECT_TRUE(waited.changed);

  portal_.add("main", "creating", {"creating"});
  // With a time-out of 0 the wait gives up on a workspace that stays in creating. That is a step
  // for the person, with a command to run again, and not an error.
  env_.set("TAVREL_CONNECT_TIMEOUT", "0");
  auto late = ready("ws-u1-main", true);
  EXPECT_EQ(late.step, ConnectStep::needs_you("workspace", "ws-u1-main is not ready yet (creating)",
                                              "tavrel connect --workspace main"));

  // failed is a final state, so waiting cannot help. The record carries no reason, and the message
  // says so instead of leaving a gap.
  portal_.add("main", "failed");
  auto failed = ready("ws-u1-main", true);
  EXPECT_EQ(failed.step, ConnectStep::needs_you("workspace", "creating ws-u1-main failed: no reason recorded",
                                                "tavrel ws describe ws-u1-main --json"));
}

// Serves a manifest and a small file on loopback and installs into a temporary home. The platform
// is pinned, so the result does not depend on the machine running the test.
class HerdrInstallTest : public ::testing::Test {
 protected:
  HerdrInstallTest() {
    // Setting the manifest's address also lifts the demand that the download be https, since
    // install_workspace_herdr asks for that only with the built-in address.
    env_.set("TAVREL_HERDR_MANIFEST", server_.url() + "/latest.json").set("TAVREL_HERDR_PLATFORM", "linux-x86_64");
    server_.on("GET", "/herdr-0.5.2", testing::Reply{200, kBody, "application/octet-stream"});
  }
  void manifest(const json& sha) {
    // The top-level version is 0.6.0, so 0.5.2 can be found only under `releases`. The digests are
    // passed in as JSON, which lets a test leave the platform out altogether.
    server_.on("GET", "/latest.json",
               testing::Reply{200, json{{"version", "0.6.0"},
                                        {"releases", {{"0.5.2", {{"assets", {{"linux-x86_64", server_.url() + "/herdr-0.5.2"}}},
                                                                 {"sha256", sha}}}}}}
                                       .dump()});
  }
  std::expected<HerdrInstall, CommandError> install(std::string_view version = "0.5.2") {
    return install_workspace_herdr(version, env_.build(), curl_client_factory());
  }

  static constexpr const char* kBody = "#!/bin/sh\necho herdr\n";
  testing::LoopbackServer server_;
  testing::EnvBuilder env_;
};

TEST_F(HerdrInstallTest, InstallsAnExecutableOnlyAfterItsDigestMatched) {
  // Upper case, leading spaces and a final newline: the comparison ignores letter case and
  // surrounding space, so this still matches.
  manifest({{"linux-x86_64", "  " + ascii_upper(sha256_hex(kBody)) + "\n"}});
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_TRUE(installed->downloaded);
  EXPECT_EQ(installed->path, env_.home() / ".local/bin/herdr-0.5.2");
  EXPECT_EQ(env_.temp().read("home/.local/bin/herdr-0.5.2"), kBody);
  EXPECT_EQ(env_.temp().mode("home/.local/bin/herdr-0.5.2"), 0755u);
  // The second install must stop at the file already there, before it asks for the manifest; the
  // unchanged request count shows that.
  const auto asked = server_.requests().size();
  auto again = install();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->downloaded);
  EXPECT_EQ(server_.requests().size(), asked);
}

TEST_F(HerdrInstallTest, AWriteThatFailsSaysWhatTheSystemSaid) {
  manifest({{"linux-x86_64", sha256_hex(kBody)}});
  // A folder where the file goes: the checked file cannot take its name.
  const auto path = env_.home() / ".local/bin/herdr-0.5.2";
  // A folder is not a regular file, so the early look does not take it for an installed herdr. The
  // download and digest check go through, and only the final rename fails.
  std::filesystem::create_directories(path);
  auto blocked = install();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, 1);
#ifndef _WIN32
  EXPECT_EQ(blocked.error().message, path.string() + ": " + std::generic_category().message(EISDIR));
#else
  EXPECT_TRUE(blocked.error().message.starts_with(path.string() + ": ")) << blocked.error().message;
#endif
  EXPECT_TRUE(std::filesystem::is_empty(path));
  // Nothing of the write is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

// Installs at once write the file once and each finds it whole: a file another run is still
// writing, or one a killed run cut short, never gets the installed name.
TEST_F(HerdrInstallTest, InstallsAtOnceLeaveOneWholeFile) {
  const std::string body(4 << 20, 'h');
  // The pause keeps all three runs in their download at the same time, so each has passed its
  // first look before any file exists and the look under the lock has to settle it.
  server_.on("GET", "/herdr-0.5.2", [&](const testing::RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return testing::Reply{200, body, "application/octet-stream"};
  });
  manifest({{"linux-x86_64", sha256_hex(body)}});
  std::vector<std::expected<HerdrInstall, CommandError>> results(3);
  {
    // Leaving this block joins the threads, so every result is complete before it is read. Each
    // thread writes only its own element, which needs no lock.
    std::vector<std::jthread> runs;
    for (auto& result : results) runs.emplace_back([&] { result = install(); });
  }
  int wrote = 0;
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().message;
    wrote += result->downloaded ? 1 : 0;
  }
  // All three may have fetched the bytes, but `downloaded` is true only for the run that wrote the
  // file; the others found it once they had the lock.
  EXPECT_EQ(wrote, 1);
  EXPECT_EQ(env_.temp().read("home/.local/bin/herdr-0.5.2"), body);
  EXPECT_EQ(env_.temp().mode("home/.local/bin/herdr-0.5.2"), 0755u);
}

TEST_F(HerdrInstallTest, RefusesWhatCannotBeChecked) {
  // Sixty-four zeros have the right form for a digest, so this tests the comparison and not the
  // reading of the manifest.
  manifest({{"linux-x86_64", std::string(64, '0')}});
  auto mismatch = install();
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message, "sha256 of herdr 0.5.2 (linux-x86_64) is " + sha256_hex(kBody) +
                                          ", the manifest says " + std::string(64, '0') + ": nothing installed");
  // Not even the folder is made: the digest is compared before anything is created on disk.
  EXPECT_FALSE(env_.temp().exists("home/.local/bin"));

  // A release without a digest for this platform is refused with code 12 before its file is
  // fetched.
  manifest(json::object());
  auto unchecked = install();
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(unchecked.error().code, 12);
  EXPECT_EQ(unchecked.error().next, "install herdr 0.5.2 yourself, or connect without a local herdr: tavrel connect");

  // 0.4.0 is neither under `releases` nor the manifest's own 0.6.0.
  auto unknown = install("0.4.0");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "herdr's manifest has no release 0.4.0");

  const auto asked = server_.requests().size();
  // A character outside the allowed set, no version at all, and 33 characters, one more than the
  // limit of 32.
  for (const std::string& odd : {std::string("0.5.2+build"), std::string(), std::string(33, '1')}) {
    auto strange = install(odd);
    ASSERT_FALSE(strange);
    EXPECT_EQ(strange.error().message, "the workspace reports a strange herdr version " + odd);
  }
  env_.set("TAVREL_HERDR_PLATFORM", "windows-x86_64");
  auto zip = install();
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error().code, 12);
  // The odd versions and the Windows platform are all turned down before a client is made, so the
  // count has not moved.
  EXPECT_EQ(server_.requests().size(), asked);
}

}  // namespace
}  // namespace tavrel

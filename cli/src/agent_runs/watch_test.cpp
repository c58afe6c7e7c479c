// `agent-runs watch`: its argument rules, the reading of one observation, the spool's rules,
// and whole watches against a loopback portal that look at a fake host through the local shell
// and through a real OpenSSH server, on a fake clock.

#include "cli/src/agent_runs/watch.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/services/portal/session_store.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_clock.hpp"
#include "testing/loopback_server.hpp"
#include "testing/signed_in.hpp"
#include "testing/ssh_server.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

// Tests the watch from its parts up to whole runs. Tables of cases cover the argument rules, the
// reading of one output and the loading of a spool; they call those functions directly. The
// WatchRunTest cases run the complete command with a real shell, a loopback portal and a fake
// clock, and then look at the result, the requests the portal recorded and the spool left on disk.
// The helpers below build one consistent run, and each case changes only the part it is about.
constexpr const char* kWatchedRun = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kRunPath = "/api/agent-runs/0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kInvocation(32, 'a');
// Valid in form but of another start, for the cases in which the unit or the status file belongs
// to a different invocation.
const std::string kOtherInvocation(32, 'b');

// A valid local watch without issue or SSH target. The length of the watch keeps the struct's own
// default unless a test sets it.
AgentRunsWatchArgs base_args() {
  AgentRunsWatchArgs args;
  args.id = kWatchedRun;
  args.host = "pc";
  args.agent = "codex";
  args.unit = "agent-7.service";
  args.invocation_id = kInvocation;
  return args;
}

// `result` is put in as raw JSON, so it can be null or an object. An empty `invocation` stands for
// kInvocation.
std::string status_text(std::string_view state, std::string_view result = "null", std::string_view run = kWatchedRun,
                        std::string_view invocation = "") {
  return R"({"run_id":")" + std::string(run) + R"(","invocation_id":")" +
         std::string(invocation.empty() ? std::string_view(kInvocation) : invocation) +
         R"(","phase":"working","state":")" + std::string(state) + R"(","result":)" + std::string(result) + "}";
}

std::string unit_text(std::string_view active, std::string_view invocation, std::string_view load = "loaded") {
  return "ActiveState=" + std::string(active) + "\nInvocationID=" + std::string(invocation) + "\nLoadState=" +
         std::string(load) + "\n";
}

// Must stay below kInvocation: globals of one file are initialised in the order they are written,
// and this one reads the other.
const std::string kRunningUnit = unit_text("active", kInvocation);

// An empty `failure` means the arguments pass. The case with both a bad id and a bad agent pins
// the order, as the error for the id must win.
TEST(WatchArguments, AreCheckedInTheirOrder) {
  struct Case {
    std::string name;
    void (*change)(AgentRunsWatchArgs&);
    std::string failure;  // empty when the arguments pass
  };
  // Limits are tested on both sides: a host of 63 and 64 characters, 1200 and 1201 seconds, and
  // issue 9007199254740991, which is 2^53 - 1, against the number one higher.
  const Case cases[] = {
      {"upper-case id", [](AgentRunsWatchArgs& a) { a.id = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }, ""},
      {"id without hyphens", [](AgentRunsWatchArgs& a) { a.id = "0f8fad5bd9cb469fa16570867728950e"; }, "Invalid agent run ID"},
      {"id and agent bad", [](AgentRunsWatchArgs& a) { a.id = "x", a.agent = "Codex"; }, "Invalid agent run ID"},
      {"agent capital", [](AgentRunsWatchArgs& a) { a.agent = "Claude"; }, "Invalid watch arguments"},
      {"agent claude", [](AgentRunsWatchArgs& a) { a.agent = "claude"; }, ""},
      {"host capital", [](AgentRunsWatchArgs& a) { a.host = "Pc"; }, "Invalid watch arguments"},
      {"host 63", [](AgentRunsWatchArgs& a) { a.host = std::string(63, 'h'); }, ""},
      {"host 64", [](AgentRunsWatchArgs& a) { a.host = std::string(64, 'h'); }, "Invalid watch arguments"},
      {"host dash first", [](AgentRunsWatchArgs& a) { a.host = "-pc"; }, "Invalid watch arguments"},
      {"template unit", [](AgentRunsWatchArgs& a) { a.unit = "agent@7.service"; }, ""},
      {"scope unit", [](AgentRunsWatchArgs& a) { a.unit = "Run_1.scope"; }, ""},
      {"timer unit", [](AgentRunsWatchArgs& a) { a.unit = "agent.timer"; }, "Invalid watch arguments"},
      {"dash unit", [](AgentRunsWatchArgs& a) { a.unit = "-agent.service"; }, "Invalid watch arguments"},
      {"unit with space", [](AgentRunsWatchArgs& a) { a.unit = "a b.service"; }, "Invalid watch arguments"},
      {"invocation upper", [](AgentRunsWatchArgs& a) { a.invocation_id = std::string(32, 'A'); }, "Invalid watch arguments"},
      {"invocation 31", [](AgentRunsWatchArgs& a) { a.invocation_id = std::string(31, 'a'); }, "Invalid watch arguments"},
      {"ssh alias", [](AgentRunsWatchArgs& a) { a.ssh = "lab-host.example_1"; }, ""},
      {"ssh user", [](AgentRunsWatchArgs& a) { a.ssh = "me@lab"; }, "Invalid watch arguments"},
      {"ssh option", [](AgentRunsWatchArgs& a) { a.ssh = "-oProxyCommand=x"; }, "Invalid watch arguments"},
      {"seconds 0", [](AgentRunsWatchArgs& a) { a.seconds = 0; }, "Invalid watch arguments"},
      {"seconds 1200", [](AgentRunsWatchArgs& a) { a.seconds = 1200; }, ""},
      {"seconds 1201", [](AgentRunsWatchArgs& a) { a.seconds = 1201; }, "Invalid watch arguments"},
      {"issue", [](AgentRunsWatchArgs& a) { a.project = "g/sub.p", a.issue = 9007199254740991ull; }, ""},
      {"issue past 2^53", [](AgentRunsWatchArgs& a) { a.project = "g/p", a.issue = 9007199254740992ull; }, "Invalid watch arguments"},
      {"issue 0", [](AgentRunsWatchArgs& a) { a.project = "g/p", a.issue = 0; }, "Invalid watch arguments"},
      {"project alone", [](AgentRunsWatchArgs& a) { a.project = "g/p"; }, "Invalid watch arguments"},
      {"issue alone", [](AgentRunsWatchArgs& a) { a.issue = 3; }, "Invalid watch arguments"},
      {"dot-dot segment", [](AgentRunsWatchArgs& a) { a.project = "g/../p", a.issue = 1; }, "Invalid watch arguments"},
      {"empty segment", [](AgentRunsWatchArgs& a) { a.project = "g//p", a.issue = 1; }, "Invalid watch arguments"},
      {"long project", [](AgentRunsWatchArgs& a) { a.project = std::string(201, 'p'), a.issue = 1; }, "Invalid watch arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh copy, so no change reaches the next case.
    AgentRunsWatchArgs args = base_args();
    c.change(args);
    auto valid = validate_watch_args(args);
    if (c.failure.empty()) {
      ASSERT_TRUE(valid.has_value()) << valid.error().message;
      // This also holds for the upper-case id, which must come out in lower case.
      EXPECT_EQ(valid->run_id, kWatchedRun);
    } else {
      ASSERT_FALSE(valid.has_value());
      EXPECT_EQ(valid.error().message, c.failure);
      // Both messages share exit code 2, so only the text tells a bad id from other bad arguments.
      EXPECT_EQ(valid.error().code, 2);
    }
  }
}

TEST(WatchObservation, TheScriptAndItsCommand) {
  // The length pins the script's text: an edit that changes its size must change this number too.
  EXPECT_EQ(kWatchScript.size(), 330u);
  EXPECT_EQ(kWatchScript.front(), '\n');
  AgentRunsWatchArgs args = base_args();
  args.ssh = "lab";
  // More time is left than one look may take, so the limit expected below is 10 s and not 60 s.
  const RunRequest over_ssh = observation_request(args, kWatchedRun, std::chrono::seconds(60));
  EXPECT_EQ(over_ssh.program, "ssh");
  EXPECT_EQ(over_ssh.args, (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "--", "lab", "sh",
                                                     "-s", "--", "agent-7.service", kWatchedRun}));
  EXPECT_EQ(over_ssh.time_limit, std::chrono::seconds(10));
  EXPECT_EQ(over_ssh.max_output, 8192u);
  EXPECT_EQ(over_ssh.stdin_bytes, std::string(kWatchScript));
  EXPECT_TRUE(over_ssh.input_must_arrive);
  // Here less time is left than one look may take, and the 3 s are passed on unchanged.
  const RunRequest local = observation_request(base_args(), kWatchedRun, std::chrono::seconds(3));
  EXPECT_EQ(local.program, "sh");
  EXPECT_EQ(local.args, (std::vector<std::string>{"-s", "--", "agent-7.service", kWatchedRun}));
  EXPECT_EQ(local.time_limit, std::chrono::seconds(3));
}

// Each case joins a host line, the unit's properties and a status file, and compares the written
// report as text, so the order of its fields is checked too.
TEST(WatchObservation, UnitAndStatusTogetherMakeTheReport) {
  struct Case {
    std::string name;
    std::string output;
    std::optional<std::string> report;  // the report written in field order; none for no report
  };
  const std::string head = "pc\n" + kRunningUnit + "--STATUS--\n";
  // A unit that systemd no longer knows: inactive, not found and with an empty invocation. With a
  // file that says the run ended, this is the normal end of a run.
  const std::string ended_unit = "pc\n" + unit_text("inactive", "", "not-found") + "--STATUS--\n";
  // seq is 0 because read_observation does not number its reports; that happens on delivery.
  const std::string prefix = R"({"seq":0,"host":"pc","agent":"codex","issue":null,"phase":"working",)";
  // Spaces after the JSON do not change its meaning, so the cases of 4096 and 4097 bytes differ in
  // size alone.
  const std::string padded_ok = status_text("running") + std::string(4096 - status_text("running").size(), ' ');
  // The first case has a result in a file that still says running, and the report must drop it.
  // The two passes differ only in their counts: without them the outcome becomes not_run, while
  // the exit code 0 stays.
  const Case cases[] = {
      {"running", head + status_text("running", R"({"outcome":"failed"})"),
       prefix + R"("state":"running","result":null})"},
      {"host with carriage return", "pc\r\n" + kRunningUnit + "--STATUS--\n" + status_text("running"),
       prefix + R"("state":"running","result":null})"},
      {"host in another case", "PC\n" + kRunningUnit + "--STATUS--\n" + status_text("running"), std::nullopt},
      {"systemd error", "pc\n--SYSTEMD-ERROR--\n--STATUS--\n" + status_text("running"), std::nullopt},
      {"restarted unit", "pc\n" + unit_text("active", kOtherInvocation) + "--STATUS--\n" + status_text("running"),
       std::nullopt},
      {"restarted and ended", "pc\n" + unit_text("inactive", kOtherInvocation) + "--STATUS--\n" + status_text("failed"),
       std::nullopt},
      {"running unit, ended file", head + status_text("succeeded"), std::nullopt},
      {"unloaded unit, failed file", ended_unit + status_text("failed"),
       prefix + R"("state":"failed","result":{"outcome":"not_run","exit_code":null,"verification":null}})"},
      {"unloaded unit, running file", ended_unit + status_text("running"), std::nullopt},
      {"failed unit", "pc\n" + unit_text("failed", kInvocation) + "--STATUS--\n" +
                          status_text("failed", R"({"outcome":"failed","exit_code":3})"),
       prefix + R"("state":"failed","result":{"outcome":"failed","exit_code":3,"verification":null}})"},
      {"pass without counts", ended_unit + status_text("succeeded", R"({"outcome":"passed","exit_code":0})"),
       prefix + R"("state":"succeeded","result":{"outcome":"not_run","exit_code":0,"verification":null}})"},
      {"pass with counts",
       ended_unit + status_text("succeeded", R"({"outcome":"passed","verification":{"passed":2,"failed":0}})"),
       prefix + R"("state":"succeeded","result":{"outcome":"passed","exit_code":null,"verification":{"passed":2,"failed":0}}})"},
      {"deactivating", "pc\n" + unit_text("deactivating", kInvocation) + "--STATUS--\n" + status_text("failed"),
       std::nullopt},
      {"no status file", head, std::nullopt},
      {"status of 4096 bytes", head + padded_ok, prefix + R"("state":"running","result":null})"},
      {"status of 4097 bytes", head + padded_ok + " ", std::nullopt},
      {"status without result", head + R"({"run_id":")" + kWatchedRun + R"(","invocation_id":")" + kInvocation +
                                    R"(","phase":"working","state":"running"})",
       std::nullopt},
      {"status of another run", head + status_text("running", "null", "1f8fad5b-d9cb-469f-a165-70867728950e"),
       std::nullopt},
      {"status of another start", head + status_text("running", "null", kWatchedRun, kOtherInvocation), std::nullopt},
      {"no separator", "pc\n" + kRunningUnit + status_text("running"), std::nullopt},
      {"not UTF-8", "pc\n" + kRunningUnit + "X=\xff\n--STATUS--\n" + status_text("running"), std::nullopt},
  };
  // Built by hand, so that these cases do not depend on the argument checks.
  ValidWatch valid{kWatchedRun, AgentRunAgent::kCodex, std::nullopt};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = read_observation(c.output, base_args(), kWatchedRun, valid);
    // Stops the case when only one side has a report; the comparison below reads both.
    ASSERT_EQ(report.has_value(), c.report.has_value());
    if (report) {
      EXPECT_EQ(write_agent_run_report(*report), *c.report);
    }
  }
}

// Two failures are kept apart: text that does not decode is "Invalid private watch state", and a
// sound spool made for something else, or with a number out of range, is one that does not match
// this session.
TEST(WatchSpool, OnlyAMatchingValidSpoolIsUsed) {
  testing::TempDir dir;
  // The portal's address ends in a slash here, and the case "another portal" leaves it out:
  // addresses are compared as text, without bringing them to one form.
  const Session session{"https://portal/", Tokens{"tok", std::nullopt, 1, std::nullopt, "t", std::nullopt, "c"}, "u"};
  const std::string identity = watch_session_identity(session).value();
  const Spool good{"https://portal/", kWatchedRun, kInvocation, "agent-7.service", identity, 1, std::nullopt};
  // Leaves out issue and result, which the reader of reports accepts: the case that has this
  // report at next_seq 2 must load.
  const std::string pending2 = R"({"seq":2,"host":"pc","agent":"codex","phase":"working","state":"running"})";
  struct Case {
    std::string name;
    std::string text;  // empty: no file
    std::string failure;
  };
  // Replaces or adds one key of a good spool. `raw` is JSON text, so a string needs its own
  // quotes.
  auto with = [&](const std::string& key, const std::string& raw) {
    json j = json::parse(encode_spool(good));
    j[key] = json::parse(raw);
    return j.dump();
  };
  // The cases with a pending report replace the 14 characters of `"pending":null` in the compact
  // text. Report 2 then stands beside next_seq 3, which is refused, or next_seq 2, which passes.
  const Case cases[] = {
      {"no file", "", ""},
      {"as written", encode_spool(good), ""},
      {"eighth key", with("extra", "1"), "Invalid private watch state"},
      {"no pending key", [&] { json j = json::parse(encode_spool(good)); j.erase("pending"); return j.dump(); }(),
       "Invalid private watch state"},
      {"pending report with an extra key", with("pending", R"({"seq":1,"host":"pc","agent":"codex","phase":"working","state":"running","x":1})"),
       "Invalid private watch state"},
      {"pending report as an array of its values", with("pending", R"([1,"pc","codex",null,"working","running",null])"),
       "Invalid private watch state"},
      {"pending report with its state as a map", with("pending", R"({"seq":1,"host":"pc","agent":"codex","phase":"working","state":{"running":null}})"),
       "Invalid private watch state"},
      {"too large", encode_spool(good) + std::string(16385 - encode_spool(good).size(), ' '), "Invalid private watch state"},
      {"largest size", encode_spool(good) + std::string(16384 - encode_spool(good).size(), ' '), ""},
      {"next_seq 0", with("next_seq", "0"), "Watch state does not match this session"},
      {"next_seq past 2^53", with("next_seq", "9007199254740992"), "Watch state does not match this session"},
      {"next_seq 2^53-1", with("next_seq", "9007199254740991"), ""},
      {"pending one below", with("next_seq", "3").replace(with("next_seq", "3").find("\"pending\":null"), 14,
                                                          "\"pending\":" + pending2),
       "Watch state does not match this session"},
      {"pending at next_seq", with("next_seq", "2").replace(with("next_seq", "2").find("\"pending\":null"), 14,
                                                            "\"pending\":" + pending2),
       ""},
      {"upper-case session", with("session", "\"" + ascii_upper(identity) + "\""),
       "Watch state does not match this session"},
      {"another portal", with("portal", R"("https://portal")"), "Watch state does not match this session"},
      {"another unit", with("unit", R"("other.service")"), "Watch state does not match this session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.file("spool.json");
    // The file of the case before must go, or the case without a file would read it.
    std::filesystem::remove(path);
    if (!c.text.empty()) dir.write("spool.json", c.text);
    auto spool = load_watch_state(path, base_args(), kWatchedRun, session);
    if (c.failure.empty()) {
      EXPECT_TRUE(spool.has_value()) << spool.error().message;
    } else {
      ASSERT_FALSE(spool.has_value());
      EXPECT_EQ(spool.error().message, c.failure);
      // A refused spool is left byte for byte as it was; loading neither repairs nor replaces it.
      EXPECT_EQ(dir.read("spool.json"), c.text);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("spool.json.tmp")));
}

// Without tokens the identity rests on the name alone, so a name that is unset, empty or only
// blanks must give an error and not a hash.
TEST(WatchSpool, SessionIdentity) {
  Session dev{"https://portal", std::nullopt, "ann"};
  // SHA-256 of ["dev","ann"].
  EXPECT_EQ(watch_session_identity(dev).value(), "11bcb89a57ff4295c568370b9d0eaa878fc3e2fbbc8b918ea86f6f02be39e3f2");
  for (std::optional<std::string> user : {std::optional<std::string>(), std::optional<std::string>(""),
                                          std::optional<std::string>(" \t")}) {
    dev.username = user;
    auto identity = watch_session_identity(dev);
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error().message, "Development session has no identity");
  }
}

// Whole watches: the fake host's `hostname` and `systemctl` answer from files the test writes,
// the run's status file lies in the watch's own cache (or the SSH server's), the clock is fake.
class WatchRunTest : public ::testing::Test {
 protected:
  // Sets up a run that can be watched with success: the right host name, a running unit, a
  // matching status file, a signed-in session and a portal that answers 204. Each test then spoils
  // or changes one of these.
  WatchRunTest() : server_(ca_) {
    testing::require_program("dash");  // Debian's /bin/sh, which runs the watch's script
    testing::require_program("head");
    host_ = env_.temp().mkdir("host");
    cache_ = env_.temp().mkdir("cache");
    env_.set("XDG_CACHE_HOME", cache_.string());
    env_.set("TAVREL_FAKE_HOST", host_.string());
    // The fake programs stand first in PATH, so they are found before the real `hostname` and
    // `systemctl`, while `sh` and `head` come from the system.
    env_.set("PATH", fake_host_programs() + ":/usr/bin:/bin");
    env_.temp().write("host/hostname", "pc\n");
    set_unit(kRunningUnit);
    set_status(status_text("running"));
    // Signed in by the fake clock's time, since the watch compares the token's expiry with that
    // clock.
    testing::sign_in_for_test(env_.config_dir(), ca_, server_.url(), clock_.unix_seconds());
    server_.on("PUT", kRunPath, Reply{204, ""});
  }

  static std::string fake_host_programs() { return testing::source_dir() + "/testing/fake_programs/agent_host"; }
  // The same path as the watch and its script build from XDG_CACHE_HOME; status file, spool and
  // lock all lie in it.
  std::filesystem::path run_dir() const { return cache_ / "tavrel/agent-runs" / kWatchedRun; }
  void set_unit(const std::string& text) { env_.temp().write("host/unit", text); }
  void set_status(const std::string& text) const {
    std::filesystem::create_directories(run_dir());
    env_.temp().write("cache/tavrel/agent-runs/" + std::string(kWatchedRun) + "/status.json", text);
  }
  void set_spool(const Spool& spool) const {
    std::filesystem::create_directories(run_dir());
    env_.temp().write("cache/tavrel/agent-runs/" + std::string(kWatchedRun) + "/spool.json", encode_spool(spool));
  }
  // Reads the spool from disk, so it shows what the next watch would find. A missing or malformed
  // spool makes the test fail.
  Spool spool() const { return decode_spool(env_.temp().read("cache/tavrel/agent-runs/" + std::string(kWatchedRun) + "/spool.json")).value(); }
  Session session() const { return load_session(env_.config_dir()).value().value(); }
  // Whether another open file holds the run's lock (a watch lets it go when it ends).
  bool locked() const { return try_lock_file(run_dir() / "watch.lock").take == LockTake::kBusy; }

  // Each call acts as a new start of the program: output, environment and runner are made afresh,
  // and what carries over is on disk, in the portal's record or in the fake clock.
  Outcome watch(const AgentRunsWatchArgs& args) {
    out_.clear();
    Output output(out_, err_, true);
    const Env env = env_.build();
    LocalRunner runner(env);
    Services services{clock_, runner, curl_client_factory()};
    const auto config = env_.config_dir();
    RunContext ctx{output, env, config, services};
    return run_agent_runs_watch(args, ctx);
  }
  // The result's data: the last line on standard output.
  json result() const {
    std::string text = out_.text();
    // The final newline goes first, so that rfind finds the one before the last line. With a
    // single line rfind gives npos, and npos + 1 is 0, which takes the whole text.
    text.pop_back();
    return json::parse(text.substr(text.rfind('\n') + 1)).at("data");
  }
  // These are the reports that reached the portal, whatever it answered: a PUT refused with 500 is
  // in the list too.
  std::vector<AgentRunReport> sent() const {
    std::vector<AgentRunReport> reports;
    for (const auto& request : server_.requests())
      if (request.method == "PUT") reports.push_back(parse_agent_run_report(request.body).value());
    return reports;
  }

  // The order of these members matters: server_ is built from ca_, so ca_ must be declared before
  // it.
  testing::TestCa ca_;
  testing::LoopbackServer server_;
  testing::EnvBuilder env_;
  testing::FakeClock clock_;
  StringWriter out_;
  StringWriter err_;
  std::filesystem::path host_;
  std::filesystem::path cache_;
};

TEST_F(WatchRunTest, OneLookAtARunningRunReportsItUnderTheFirstNumber) {
  AgentRunsWatchArgs args = base_args();
  args.once = true;
  // Given in upper case; the path of the request below must still have the lower-case id.
  args.id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  args.project = "g/p";
  args.issue = 7;
  ASSERT_EQ(watch(args), 0);
  EXPECT_EQ(result(), json::parse(R"({"outcome":"observed","reports":1})"));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, kRunPath);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer access-secret");
  EXPECT_EQ(requests[0].body,
            R"({"seq":1,"host":"pc","agent":"codex","issue":{"project":"g/p","iid":7},"phase":"working",)"
            R"("state":"running","result":null})");
  // Acceptance raised the number from 1 to 2 and cleared the pending report.
  EXPECT_EQ(spool().next_seq, 2u);
  EXPECT_FALSE(spool().pending);
  EXPECT_FALSE(locked());
  // One line in the log means one look, as `once` asks for, and it shows the exact arguments that
  // `systemctl` got.
  EXPECT_EQ(env_.temp().read("host/systemctl.log"),
            "--user show agent-7.service --property=ActiveState --property=InvocationID --property=LoadState\n");
}

// An observation that does not fit the run is no failure of the command: it ends with exit code 0,
// outcome "unknown" and no report.
TEST_F(WatchRunTest, WhatIsSeenDecidesTheOutcome) {
  struct Case {
    std::string name;
    std::string hostname;
    std::string unit;
    std::string status;
    std::string outcome;
    int reports;
  };
  const Case cases[] = {
      {"ended run", "pc\n", unit_text("failed", kInvocation), status_text("failed"), "terminal", 1},
      {"restarted unit", "pc\n", unit_text("active", kOtherInvocation), status_text("running"), "unknown", 0},
      {"ended file on a running unit", "pc\n", kRunningUnit, status_text("succeeded"), "unknown", 0},
      {"another host", "other\n", kRunningUnit, status_text("running"), "unknown", 0},
      {"no systemd", "pc\n", "", status_text("running"), "unknown", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.temp().write("host/hostname", c.hostname);
    if (c.unit.empty()) {
      // Takes away the file the fake `systemctl` answers from, so the unit's state cannot be read.
      std::filesystem::remove(host_ / "unit");
    } else {
      set_unit(c.unit);
    }
    set_status(c.status);
    // Each case starts as a first watch. A spool from the case before would bring its own number
    // along.
    std::filesystem::remove(run_dir() / "spool.json");
    ASSERT_EQ(watch(base_args()), 0);
    EXPECT_EQ(result(), json({{"outcome", c.outcome}, {"reports", c.reports}}));
    EXPECT_FALSE(locked());
    // A watch that stored nothing leaves no spool behind.
    EXPECT_EQ(std::filesystem::exists(run_dir() / "spool.json"), c.reports > 0);
  }
}

// The looks fall at 0 s and 20 s. The third would be at 40 s, past the 30 s, so the second sleep
// is cut to the 10 s that are left and no look follows it.
TEST_F(WatchRunTest, LooksEveryTwentySecondsUntilTheDeadline) {
  AgentRunsWatchArgs args = base_args();
  args.seconds = 30;
  ASSERT_EQ(watch(args), 0);
  EXPECT_EQ(result(), json::parse(R"({"outcome":"observed","reports":2})"));
  EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(20), std::chrono::seconds(10)}));
  const auto reports = sent();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].seq, 1u);
  EXPECT_EQ(reports[1].seq, 2u);
}

// These failures come after the run's lock was taken, so each return must also have let the lock
// go. The codes tell them apart: 2 for the look and the spool, 4 for a missing session, 7 for the
// portal.
TEST_F(WatchRunTest, FailuresAfterTheLockLeaveNoLock) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
    int code;
  };
  const Case cases[] = {
      {"hostname fails", [&] { std::filesystem::remove(host_ / "hostname"); }, "Observation unavailable", 2},
      {"output over 8192 bytes", [&] { set_unit(kRunningUnit + std::string(8200, 'x') + "\n"); }, "Observation unavailable", 2},
      {"invalid spool", [&] { env_.temp().write("cache/tavrel/agent-runs/" + std::string(kWatchedRun) + "/spool.json", "{}"); },
       "Invalid private watch state", 2},
      {"not signed in", [&] { std::filesystem::remove(env_.config_dir() / "session.json"); }, "", 4},
      {"portal refuses", [&] { server_.on("PUT", kRunPath, Reply{409, "{}"}); }, "Watch report unavailable", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back what an earlier case took away. The portal's answer is not put back, so the case
    // that changes it stands last.
    env_.temp().write("host/hostname", "pc\n");
    set_unit(kRunningUnit);
    std::filesystem::remove(run_dir() / "spool.json");
    testing::sign_in_for_test(env_.config_dir(), ca_, server_.url(), clock_.unix_seconds());
    c.arrange();
    auto outcome = watch(base_args());
    ASSERT_FALSE(outcome.has_value());
    // For a missing session only the code is checked, not the text.
    if (!c.message.empty()) {
      EXPECT_EQ(outcome.error().message, c.message);
    }
    EXPECT_EQ(outcome.error().code, c.code);
    EXPECT_FALSE(locked());
  }
}

TEST_F(WatchRunTest, AReportThatWasNotAcceptedGoesFirstUnderItsNumber) {
  server_.on("PUT", kRunPath, Reply{500, ""});
  auto failed = watch(base_args());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Watch report unavailable");
  EXPECT_EQ(failed.error().code, 7);
  // The refused report stays in the spool, and next_seq stays at 1 with it, so the number is not
  // used up.
  ASSERT_TRUE(spool().pending);
  EXPECT_EQ(spool().pending->seq, 1u);
  EXPECT_EQ(spool().next_seq, 1u);

  // The run has ended meanwhile: the old running report goes first, then the new one.
  server_.on("PUT", kRunPath, Reply{200, "{}"});
  set_unit(unit_text("inactive", "", "not-found"));
  set_status(status_text("failed"));
  ASSERT_EQ(watch(base_args()), 0);
  // Both reports were accepted by this one watch, so it counts 2, although it looked only once.
  EXPECT_EQ(result(), json::parse(R"({"outcome":"terminal","reports":2})"));
  const auto reports = sent();
  // Three requests: the first one refused with 500, the same report again, and the new one.
  ASSERT_EQ(reports.size(), 3u);
  // The repeat still says running and has number 1, although the run had ended by then; what is
  // pending is sent as it was stored.
  EXPECT_EQ(reports[1].seq, 1u);
  EXPECT_EQ(reports[1].state, AgentRunState::kRunning);
  EXPECT_EQ(reports[2].seq, 2u);
  EXPECT_EQ(reports[2].state, AgentRunState::kFailed);
  EXPECT_EQ(spool().next_seq, 3u);
}

TEST_F(WatchRunTest, AStoredReportIsNeverReplacedByAnother) {
  const std::string identity = watch_session_identity(session()).value();
  // The result is not_run with nothing else, which is what read_observation makes of an ended
  // status file without a result. So the later look that says succeeded gives an equal report.
  AgentRunReport pending{4, "pc", AgentRunAgent::kCodex, std::nullopt, AgentRunPhase::kWorking,
                         AgentRunState::kSucceeded, AgentRunResult{AgentRunOutcome::kNotRun, std::nullopt, std::nullopt}};
  // The pending report and next_seq are both 4; load_watch_state would refuse the spool if they
  // differed.
  set_spool(Spool{session().portal, kWatchedRun, kInvocation, "agent-7.service", identity, 4, pending});
  set_unit(unit_text("inactive", "", "not-found"));
  set_status(status_text("failed"));
  // The run is now seen as failed while the stored report says succeeded. The watch must stop
  // before it sends either of them.
  auto changed = watch(base_args());
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message, "Pending terminal report cannot change");

  // The same ended report is sent again once, under its number.
  set_status(status_text("succeeded"));
  ASSERT_EQ(watch(base_args()), 0);
  EXPECT_EQ(result(), json::parse(R"({"outcome":"terminal","reports":1})"));
  // One request in all: the refused watch before this one sent nothing.
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0], pending);

  // Now the stored report is of a running run, which may be followed by a different one, but only
  // for the same host, agent and issue. Issue 7 is stored and issue 8 is watched.
  pending.state = AgentRunState::kRunning;
  pending.result.reset();
  pending.issue = AgentRunIssue{"g/p", 7};
  set_spool(Spool{session().portal, kWatchedRun, kInvocation, "agent-7.service", identity, 4, pending});
  AgentRunsWatchArgs other_issue = base_args();
  other_issue.project = "g/p";
  other_issue.issue = 8;
  auto other = watch(other_issue);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message, "Pending report does not match observation");
  // Still the one request from before, so the mismatch was found before anything was sent.
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(WatchRunTest, ATokenAboutToExpireIsRenewedUnderTheSessionLock) {
  Session stored = session();
  // Still valid for 20 s, but within the margin in which the watch renews a token before it uses
  // it.
  stored.tokens->expires_at = clock_.unix_seconds() + 20;
  ASSERT_TRUE(save_session(env_.config_dir(), stored));
  server_.on("POST", "/token", Reply{200, R"({"access_token":"renewed","expires_in":300})"});
  AgentRunsWatchArgs args = base_args();
  args.once = true;
  ASSERT_EQ(watch(args), 0);
  EXPECT_EQ(session().tokens->access_token, "renewed");
  // The spool must follow the new token, or the next watch would refuse it as made for another
  // session.
  EXPECT_EQ(spool().session, watch_session_identity(session()).value());
  // The last request is the report, and it already carries the renewed token.
  EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer renewed");
}

// The report's renewal meets the secrets rule like every other: a portal or a token endpoint off
// this computer (127.0.0.2, which fails the test on any request) in clear gets nothing, the
// renewal is not asked for, and the stored session stays.
TEST_F(WatchRunTest, ARenewalTheSecretsRuleRefusesSendsNothing) {
  testing::LoopbackServer off_computer("127.0.0.2", testing::free_tcp_port());
  server_.on("POST", "/token", Reply{200, R"({"access_token":"renewed","expires_in":300})"});
  const std::string off = "http://127.0.0.2:" + std::to_string(off_computer.port());
  struct Case {
    const char* what;
    std::string portal;
    std::string token_endpoint;
    std::string error;
  };
  // The two cases stop at different places. The portal's address is checked before a renewal is
  // tried, and the error names it; the token endpoint is refused within the renewal, which the
  // watch shows as an unavailable session.
  const Case cases[] = {
      {"a portal off this computer", off, server_.url() + "/token", "the portal at " + off},
      {"a token endpoint off this computer", server_.url(), off + "/token", "Watch session unavailable"},
  };
  const Session signed_in = session();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The report is stored before it is sent, so the first case leaves a spool. It is bound to
    // that case's portal and would not match in the second.
    std::filesystem::remove(run_dir() / "spool.json");
    Session stored = signed_in;
    stored.portal = c.portal;
    stored.tokens->token_endpoint = c.token_endpoint;
    stored.tokens->expires_at = clock_.unix_seconds() + 20;
    ASSERT_TRUE(save_session(env_.config_dir(), stored));
    AgentRunsWatchArgs args = base_args();
    args.once = true;
    auto outcome = watch(args);
    ASSERT_FALSE(outcome.has_value());
    // Only the start is compared, because the reason for the refusal follows the portal's address.
    EXPECT_TRUE(outcome.error().message.starts_with(c.error)) << outcome.error().message;
    EXPECT_TRUE(server_.requests().empty()) << "neither the token endpoint nor the portal is asked";
    // The stored session is compared as a whole, so neither its tokens nor its expiry may have
    // changed.
    EXPECT_EQ(session(), stored);
  }
  EXPECT_TRUE(off_computer.requests().empty());
}

// The renewal is part of the delivery: a token service that answers only after the deadline ends
// the watch at the deadline as an unavailable report, and no report is sent.
TEST_F(WatchRunTest, ARenewalThatOutlastsTheDeadlineEndsTheWatchAtIt) {
  Session stored = session();
  stored.tokens->expires_at = clock_.unix_seconds() + 20;
  ASSERT_TRUE(save_session(env_.config_dir(), stored));
  server_.on("POST", "/token", [&](const testing::RecordedRequest&) {
    // Moves the fake clock past the watch's deadline of 1 s while the renewal is still waiting for
    // its answer.
    clock_.advance(std::chrono::seconds(2));
    Reply late{200, R"({"access_token":"renewed","expires_in":300})"};
    // Longer than the 15 s of real time allowed below, so the test passes only if the watch gives
    // up the request instead of waiting for the answer.
    late.delay = std::chrono::seconds(30);
    return late;
  });
  AgentRunsWatchArgs args = base_args();
  args.seconds = 1;
  // Real time, not the fake clock, since the wait for the answer is a real one.
  const auto started = std::chrono::steady_clock::now();
  auto outcome = watch(args);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "Watch report unavailable");
  EXPECT_EQ(outcome.error().code, 7);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  // The old expiry is still stored, so the late token was not taken over.
  EXPECT_EQ(session().tokens->expires_at, stored.tokens->expires_at);
  for (const auto& request : server_.requests()) EXPECT_NE(request.method, "PUT");
  EXPECT_FALSE(locked());
}

// Another program holds the session lock past the deadline: the watch waits for it only until the
// deadline and ends there as an unavailable report, without sending anything.
TEST_F(WatchRunTest, ASessionLockHeldPastTheDeadlineEndsTheWatchAtIt) {
  // Kept in a variable until the test ends; a temporary would let the lock go before the watch
  // starts.
  auto held = wait_session_lock(env_.config_dir());
  ASSERT_TRUE(held.has_value());
  AgentRunsWatchArgs args = base_args();
  args.seconds = 1;
  const auto started = std::chrono::steady_clock::now();
  auto outcome = watch(args);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "Watch report unavailable");
  EXPECT_EQ(outcome.error().code, 7);
  // A bound in real time, to show that the wait ended with the watch's 1 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(locked());
}

TEST_F(WatchRunTest, ASessionChangedByAnotherProgramStopsTheWatch) {
  const std::string file = (env_.config_dir() / "session.json").string();
  // The change to the stored token happens during the look, after the watch has loaded its session
  // and before it delivers. The comparison under the session lock must notice it.
  env_.temp().write("host/on_observe", "sed -i 's/access-secret/other-secret/' '" + file + "'\n");
  auto outcome = watch(base_args());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "Watch session changed");
  // The report is not sent with the old token nor with the new one.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(locked());
}

// A watch killed with SIGKILL runs no destructor: its lock file stays, but its lock goes with the
// process. The next watch of the run goes on; only a live holder keeps it out.
TEST_F(WatchRunTest, OnlyALiveHolderOfTheLockKeepsAWatchOut) {
  AgentRunsWatchArgs args = base_args();
  args.once = true;
  // An empty lock file that nobody holds, as a dead watch leaves it; the file alone must not count
  // as a lock.
  env_.temp().write("cache/tavrel/agent-runs/" + std::string(kWatchedRun) + "/watch.lock", "");
  ASSERT_EQ(watch(args), 0);
  EXPECT_EQ(result(), json::parse(R"({"outcome":"observed","reports":1})"));
  EXPECT_FALSE(locked());

  // The test itself is now the live holder. `other` must outlast the next watch, since the lock
  // goes when it is destroyed.
  LockAttempt other = try_lock_file(run_dir() / "watch.lock");
  ASSERT_EQ(other.take, LockTake::kHeld);
  auto outcome = watch(args);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code, 2);
  EXPECT_EQ(outcome.error().message, "Watch state is locked");
  // Only the first watch sent a report; the second stopped at the lock.
  EXPECT_EQ(sent().size(), 1u);
}

// The remote side has its own host name, unit and cache, all different from the local ones that
// the fixture wrote. The local files say "pc" and running, so an outcome of "terminal" can only
// come from the remote files.
TEST_F(WatchRunTest, OverSshTheHostsOwnFilesAreRead) {
  testing::require_program("ssh");
  const auto remote_host = env_.temp().mkdir("remote/host");
  const auto remote_cache = env_.temp().mkdir("remote/cache");
  testing::LoopbackSshd::Options options;
  options.run_commands = true;
  options.remote_path = fake_host_programs();
  options.remote_env = {"TAVREL_FAKE_HOST=" + remote_host.string(), "XDG_CACHE_HOME=" + remote_cache.string()};
  testing::LoopbackSshd sshd(options);
  const auto wrapper = env_.temp().mkdir("wrapper");
  // Puts an `ssh` in front of the real one in PATH for the names "labhost" and "deadhost"; the
  // watch itself still just calls `ssh` with a plain name.
  sshd.write_ssh_wrapper(wrapper, "labhost", "deadhost");
  env_.set("PATH", wrapper.string() + ":" + fake_host_programs() + ":/usr/bin:/bin");

  env_.temp().write("remote/host/hostname", "lab-pc\n");
  env_.temp().write("remote/host/unit", unit_text("inactive", "", "not-found"));
  env_.temp().write("remote/cache/tavrel/agent-runs/" + std::string(kWatchedRun) + "/status.json",
                    status_text("succeeded", R"({"outcome":"passed","verification":{"passed":5,"failed":0}})"));
  AgentRunsWatchArgs args = base_args();
  // The name must be the one the remote `hostname` prints, not the SSH alias.
  args.host = "lab-pc";
  args.ssh = "labhost";
  ASSERT_EQ(watch(args), 0) << err_.text();
  EXPECT_EQ(result(), json::parse(R"({"outcome":"terminal","reports":1})"));
  ASSERT_EQ(sent().size(), 1u);
  // The counts exist only in the remote status file, so they show that its result came through
  // whole.
  EXPECT_EQ(sent()[0].result->verification, (AgentRunVerification{5, 0}));

  // When ssh cannot reach the host, the command itself fails. That is an error, unlike an output
  // that was read and does not fit.
  args.ssh = "deadhost";
  std::filesystem::remove(run_dir() / "spool.json");
  auto unreachable = watch(args);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().message, "Observation unavailable");
  EXPECT_EQ(unreachable.error().code, 2);
  EXPECT_FALSE(locked());
}

}  // namespace
}  // namespace tavrel

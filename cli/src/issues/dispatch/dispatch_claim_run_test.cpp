// The select and claim phases inside whole `issues dispatch` passes against the fake GitLab on
// loopback HTTPS (the machine identity, its Vault login, the person signed in for the capacity
// reading): questions relayed over passes, the candidates and their order, the brake and the
// caps, the capacity and session refusals, and the limits a claim meets before its author.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <filesystem>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/issues/dispatch/dispatch_claim.hpp"
#include "cli/src/issues/housekeeping/issues_housekeeping.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/work/work.hpp"
#include "cli/src/services/loop_gitlab/hardening_ledger.hpp"
#include "testing/build_dirs.hpp"
#include "testing/issues_lab_fixture.hpp"
#include "testing/program_driver.hpp"
#include "testing/ready_issue.hpp"
#include "testing/signed_in.hpp"
#include "testing/external_programs.hpp"
#include "testing/git_fixture.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;
using issues_lab::Args;
using testing::Reply;

constexpr std::uint64_t kBot = testing::kLoopBotId;
constexpr std::uint64_t kPerson = 7;
using testing::loop_user;

json user(std::uint64_t id) { return loop_user(id); }

class DispatchSelectTest : public issues_lab::IssuesLab {
 protected:
  DispatchSelectTest() {
    env_.set("XDG_RUNTIME_DIR", env_.temp().file("run").string())
        .set("TAVREL_TEST_EVENT_ISOLATION", "1")
        .set("TAVREL_TEST_JOURNAL_PATH", env_.temp().file("system-journal").string())
        .set("TAVREL_QUOTAS_URL", gateway_.url() + "/quotas")
        .set("TAVREL_AGENTS_MANIFEST", env_.temp().file("no-agents.json").string())
        .set("TAVREL_WORKSPACE_DIR", env_.temp().file("no-workspace").string())
        .set("TAVREL_DISPATCH_PROJECT", "g/p")
        .set("TAVREL_DISPATCH_HUMAN_IDS", std::to_string(kPerson))
        .set("TAVREL_MEMINFO_FILE", env_.temp().write("meminfo", "MemAvailable: 33554432 kB\n").string())
        .set("TAVREL_DISK_FILE",
             env_.temp().write("df", "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/sda1 1000 420 580 42% /\n").string());
    gateway_.on("GET", "/quotas", Reply{200, "[]"});
    install_machine();
    testing::sign_in_for_test(env_.config_dir(), ca_, server_.url(), clock_.unix_seconds());
    set_capacity(900);
    for (auto [id, level] : {std::pair<std::uint64_t, int>{kPerson, 40}, {kBot, 40}}) {
      json member = user(id);
      member["access_level"] = level;
      gitlab_.add_member("g/p", member);
    }
  }

  void set_capacity(std::int64_t headroom) {
    server_.on("GET", "/api/ops/capacity",
               Reply{200, json{{"hosts", {{{"role", "platform"}, {"host", "p1"}, {"reachable", true},
                                           {"headroom_mib", headroom}}}}}.dump()});
  }

  // A ready issue a listed Maintainer approved.
  void add_ready(std::uint64_t iid, std::vector<std::string> labels = {"agent::ready", "owner::portal"},
                 std::optional<std::string> milestone = std::nullopt) {
    json extra{{"id", 1000 + iid}};
    if (milestone) extra["milestone"] = {{"title", *milestone}};
    testing::add_ready_issue(gitlab_, "g/p", iid, kPerson, std::move(labels), "work " + std::to_string(iid),
                             testing::kReadyIssueBody, extra);
  }

  Outcome dispatch(Args extra = {}, bool json_output = true) {
    Args args{"dispatch"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_issues(std::move(args), "", json_output);
  }

  std::vector<std::string> records(std::string_view type) const {
    std::vector<std::string> found;
    for (const json& record : parse_journal_text(out_text_.text()))
      if (record.value("type", "") == type) found.push_back(record.value("message", ""));
    return found;
  }
  bool has_record(std::string_view type, std::string_view message) const {
    const auto found = records(type);
    return std::find(found.begin(), found.end(), message) != found.end();
  }

  std::vector<json> journal_events(std::string_view name) const {
    const auto path = env_.temp().file("state/tavrel/dispatch.jsonl");
    std::vector<json> found;
    if (!std::filesystem::exists(path)) return found;
    for (const json& e : parse_journal_text(env_.temp().read("state/tavrel/dispatch.jsonl")))
      if (e.value("event", "") == name) found.push_back(e);
    return found;
  }
  void journal(json event) {
    const std::string line = event.dump() + "\n";
    const auto path = env_.temp().file("state/tavrel/dispatch.jsonl");
    const std::string before = std::filesystem::exists(path) ? env_.temp().read("state/tavrel/dispatch.jsonl") : "";
    env_.temp().write("state/tavrel/dispatch.jsonl", before + line);
  }

  // The GitLab writes since the test began, as "<method> <path>".
  std::vector<std::string> gitlab_writes() const {
    std::vector<std::string> writes;
    for (const auto& r : gitlab_requests())
      if (r.method != "GET") writes.push_back(r.method + " " + r.path.substr(r.path.find("/issues")));
    return writes;
  }

  static std::vector<std::uint64_t> iids(const json& list) {
    std::vector<std::uint64_t> found;
    for (const json& entry : list) found.push_back(entry.at("iid").get<std::uint64_t>());
    return found;
  }
  static std::optional<std::string> reason_of(const json& skipped, std::uint64_t iid) {
    for (const json& entry : skipped)
      if (entry.at("iid") == iid) return entry.at("reason").get<std::string>();
    return std::nullopt;
  }

  testing::LoopbackServer gateway_;
};

TEST_F(DispatchSelectTest, ExplicitIssuesAreReadOnceEachOrderedAndJudgedAndADryRunOnlyReads) {
  add_ready(3);
  add_ready(7);
  add_ready(9, {"owner::portal"});
  ASSERT_TRUE(dispatch({"--issue", "7", "--issue", "3", "--issue", "7", "--issue", "99", "--issue", "9", "--label",
                        "agent::ready", "--max", "2", "--dry-run"}));
  const json data = result();
  EXPECT_EQ(iids(data["claimed"]), (std::vector<std::uint64_t>{3, 7}));
  EXPECT_EQ(data["claimed"][0]["paths"][0], "portal/");
  EXPECT_EQ(data["claimed"][0]["contract"], "v12");
  EXPECT_EQ(reason_of(data["skipped"], 99), "no such issue");
  EXPECT_EQ(reason_of(data["skipped"], 9), "does not carry agent::ready");
  EXPECT_TRUE(has_record("step", "#3: would claim for portal with claude")) << out_text_.text();
  EXPECT_TRUE(gitlab_writes().empty());
  EXPECT_TRUE(journal_events("claim").empty());
  // No brake is read for explicit issues.
  for (const auto& r : gitlab_requests()) EXPECT_EQ(r.query.find("labels=hardening"), std::string::npos) << r.path;
}

TEST_F(DispatchSelectTest, TheBrakeHoldsAllButHardeningAndUrgentIssuesOverItsThreshold) {
  gitlab_.add_milestone("g/p", {{"title", "M01"}, {"due_date", "2027-01-01"}});
  add_ready(3, {"agent::ready", "owner::portal"}, "M01");
  add_ready(4, {"agent::ready", "owner::portal", "severity::P1"}, "M01");
  for (const std::uint64_t survivors : {50u, 51u}) {
    SCOPED_TRACE(survivors);
    HardeningLedger ledger;
    for (std::uint64_t i = 0; i < survivors; ++i) ledger.survivors.push_back({"portal/a.py", i + 1, "m"});
    ledger.count = survivors;
    gitlab_.add_issue("g/p", 40, {{"title", "Hardening M01"}, {"labels", {"hardening"}}, {"milestone", {{"title", "M01"}}},
                                  {"author", user(kBot)}, {"description", format_hardening_block(ledger)}});
    ASSERT_TRUE(dispatch({"--label", "agent::ready", "--max", "2", "--dry-run"}));
    const json data = result();
    if (survivors == 50) {
      EXPECT_EQ(iids(data["claimed"]), (std::vector<std::uint64_t>{4, 3}));
    } else {
      EXPECT_EQ(iids(data["claimed"]), (std::vector<std::uint64_t>{4}));
      EXPECT_EQ(reason_of(data["skipped"], 3),
                "hardening brake: ledger #40 of milestone M01 has 51 survivors (over TAVREL_HARDENING_BRAKE 50); only "
                "hardening and urgent issues are claimed");
      EXPECT_TRUE(has_record("step", "hardening brake on: ledger #40 of M01 has 51 survivors (over "
                                     "TAVREL_HARDENING_BRAKE 50): claiming only hardening and urgent issues"));
    }
  }
}

// This machine's half-done claim is a working issue too: the pass that finishes it and starts its
// author leaves it out of the room, never one author past --concurrent.
TEST_F(DispatchSelectTest, AHalfDoneClaimTakesItsShareOfConcurrent) {
  add_ready(3);
  add_ready(11, {"agent::working", "author::claude", "owner::portal"});
  gitlab_.add_label_event("g/p", 11, {{"id", 111}, {"action", "add"}, {"label", {{"name", "author::claude"}}}, {"user", user(kBot)},
                                      {"created_at", "2027-01-15T08:00:00Z"}});
  journal({{"event", "claim_intent"}, {"project", "g/p"}, {"iid", 11}, {"add", {"agent::working", "author::claude"}},
           {"claim", {{"kind", "claude"}, {"owner", "portal"}}}, {"note", "Dispatcher: claimed by the dispatcher"},
           {"branch", "11-work-11"}, {"ts", clock_.unix_seconds() - 30}, {"label_event_floor", 110}});
  ASSERT_TRUE(dispatch({"--label", "agent::ready", "--max", "2", "--concurrent", "1", "--dry-run"}));
  EXPECT_EQ(iids(result()["claimed"]), (std::vector<std::uint64_t>{11}));
  EXPECT_EQ(reason_of(result()["skipped"], 3), "cap: 1 issues already agent::working (--concurrent 1)");
}

// A half-done claim is proved by GitLab's order of its label events, not by GitLab's clock against
// this machine's: with this machine a day ahead, the bot's add after the intent's floor is its own.
TEST_F(DispatchSelectTest, AHalfDoneClaimIsProvedByGitlabsOrderWhateverTheClocks) {
  add_ready(11, {"agent::working", "author::claude", "owner::portal"});
  gitlab_.add_label_event("g/p", 11, {{"id", 111}, {"action", "add"}, {"label", {{"name", "author::claude"}}}, {"user", user(kBot)},
                                      {"created_at", "2027-01-15T08:00:00Z"}});
  journal({{"event", "claim_intent"}, {"project", "g/p"}, {"iid", 11}, {"add", {"agent::working", "author::claude"}},
           {"claim", {{"kind", "claude"}, {"owner", "portal"}}}, {"note", "Dispatcher: claimed by the dispatcher"},
           {"branch", "11-work-11"}, {"ts", *parse_rfc3339_seconds("2027-01-16T08:00:00Z")}, {"label_event_floor", 110}});
  ASSERT_TRUE(dispatch({"--label", "agent::ready", "--dry-run"}));
  EXPECT_EQ(iids(result()["claimed"]), (std::vector<std::uint64_t>{11})) << result().dump();
}

TEST_F(DispatchSelectTest, CapsSkipWhatIsPastTheRoom) {
  add_ready(3);
  add_ready(4);
  ASSERT_TRUE(dispatch({"--label", "agent::ready", "--dry-run"}));
  EXPECT_EQ(iids(result()["claimed"]), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(reason_of(result()["skipped"], 4), "cap: --max 1 claims per run reached");

  // The working issues that the pass reconciled take their share of --concurrent first.
  add_ready(9, {"agent::working", "owner::portal"});
  journal({{"event", "claim"}, {"project", "g/p"}, {"iid", 9}, {"kind", "claude"}, {"ts", clock_.unix_seconds() - 60}});
  ASSERT_TRUE(dispatch({"--label", "agent::ready", "--max", "2", "--concurrent", "2", "--dry-run"}));
  EXPECT_EQ(iids(result()["claimed"]), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(reason_of(result()["skipped"], 4), "cap: --max 2 claims per run reached");
  ASSERT_TRUE(dispatch({"--label", "agent::ready", "--max", "2", "--concurrent", "1", "--dry-run"}));
  EXPECT_TRUE(result()["claimed"].empty());
  EXPECT_EQ(reason_of(result()["skipped"], 3), "cap: 1 issues already agent::working (--concurrent 1)");
  const std::size_t asked = server_.requests().size();

  for (std::uint64_t mr = 1; mr <= 2; ++mr)
    gitlab_.add_merge_request("g/p", {{"source_branch", "x" + std::to_string(mr)}, {"author", user(kBot)}});
  ASSERT_TRUE(dispatch({"--label", "agent::ready", "--max-open-mrs", "2", "--dry-run"}));
  EXPECT_TRUE(result()["claimed"].empty());
  EXPECT_EQ(reason_of(result()["skipped"], 3), "cap: 2 agent merge requests already open (--max-open-mrs 2)");
  // Nothing to claim: no capacity request.
  const auto requests = server_.requests();
  for (std::size_t i = asked; i < requests.size(); ++i) EXPECT_NE(requests[i].path, "/api/ops/capacity");
}

TEST_F(DispatchSelectTest, RefusedCapacityEndsARealPassBeforeAnyClaimAndADryRunSaysSo) {
  add_ready(3);
  set_capacity(0);
  ASSERT_TRUE(dispatch({"--label", "agent::ready", "--dry-run"}, false));
  EXPECT_NE(out_text_.text().find("a real run would refuse: host capacity: p1 has no headroom (0 MiB); nothing is "
                                  "started"),
            std::string::npos)
      << out_text_.text();
  EXPECT_NE(out_text_.text().find("would claim #3 work 3"), std::string::npos) << out_text_.text();

  Outcome real = dispatch({"--label", "agent::ready"});
  ASSERT_FALSE(real);
  EXPECT_EQ(real.error().code, 7);
  EXPECT_EQ(real.error().message, "host capacity: p1 has no headroom (0 MiB); nothing is started");
  EXPECT_EQ(real.error().next, "tavrel ops capacity; start nothing until the platform host can afford it");
  EXPECT_EQ(real.error().data->at("identity"), "machine");
  EXPECT_TRUE(real.error().data->at("claimed").empty());
  EXPECT_TRUE(gitlab_writes().empty());

  // With room but no herdr session a real pass refuses too.
  set_capacity(900);
  Outcome no_session = dispatch({"--label", "agent::ready"});
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().code, 7);
  EXPECT_EQ(no_session.error().message, "no herdr session here: the dispatcher starts agents in a workspace's herdr");
  EXPECT_EQ(no_session.error().next, "run it in the operator workspace (ws-<you>-ops)");
  EXPECT_TRUE(gitlab_writes().empty());
}

// A failure to ask (no session, the portal refusing or down) is that failure, with its own exit code
// and next; only an answer that gives no headroom is the capacity refusal.
TEST_F(DispatchSelectTest, ACapacityThatCannotBeAskedPassesItsOwnFailure) {
  struct Case {
    const char* name;
    bool signed_in;
    Reply reply;
    int code;
    std::string message;
    std::string next_prefix;
  };
  const std::vector<Case> cases{
      {"an operations refusal says so", true, Reply{403, "{}"}, 5,
       "the portal refused: tavrel ops needs an admin or operator", "ask an admin"},
      {"the portal down", true, Reply{503, R"({"error":"ops is down"})"}, 7, "ops is down", "try again in a minute"},
      {"not signed in", false, Reply{200, "{}"}, 4, "", "tavrel login --portal "},
      {"an answer that is no capacity", true, Reply{200, R"({"hosts":[]})"}, 7,
       "host capacity: the capacity reading has no hosts; nothing is started", "tavrel ops capacity; start nothing"},
  };
  add_ready(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(env_.config_dir() / "session.json");
    if (c.signed_in) testing::sign_in_for_test(env_.config_dir(), ca_, server_.url(), clock_.unix_seconds());
    server_.on("GET", "/api/ops/capacity", c.reply);
    Outcome real = dispatch({"--label", "agent::ready"});
    ASSERT_FALSE(real);
    EXPECT_EQ(real.error().code, c.code) << real.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(real.error().message, c.message);
    }
    const std::string next = real.error().next.value_or("");
    EXPECT_EQ(next.rfind(c.next_prefix, 0), 0u) << next;
    ASSERT_TRUE(real.error().data);
    EXPECT_TRUE(real.error().data->at("claimed").empty());
    EXPECT_TRUE(gitlab_writes().empty());

    ASSERT_TRUE(dispatch({"--label", "agent::ready", "--dry-run"}, false));
    EXPECT_NE(out_text_.text().find("a real run would refuse: " + real.error().message + "\n"), std::string::npos)
        << out_text_.text();
  }
}

TEST_F(DispatchSelectTest, MemoryUnreadableEndsARealPassAndADryRunNotesItOnce) {
  add_ready(3);
  add_ready(4);
  env_.set("TAVREL_MEMINFO_FILE", env_.temp().file("no-meminfo").string());
  ASSERT_TRUE(dispatch({"--label", "agent::ready", "--max", "2", "--dry-run"}));
  const auto warnings = records("warning");
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "a real run would refuse: memory (MemAvailable) cannot be read"), 1)
      << out_text_.text();
  EXPECT_EQ(iids(result()["claimed"]), (std::vector<std::uint64_t>{3, 4}));

  env_.set("TAVREL_HERDR_SESSION", "s1").set("TAVREL_HERDR_BIN", "/bin/true");
  Outcome real = dispatch({"--label", "agent::ready"});
  ASSERT_FALSE(real);
  EXPECT_EQ(real.error().code, 7);
  EXPECT_EQ(real.error().message, "memory (MemAvailable) cannot be read; nothing is started");
  EXPECT_EQ(real.error().next, "check /proc/meminfo; start nothing until the host's memory can be read");
  EXPECT_TRUE(gitlab_writes().empty());
}

TEST_F(DispatchSelectTest, AMemoryDeferralSkipsAndListsTheReading) {
  add_ready(3);
  env_.set("TAVREL_MEMINFO_FILE", env_.temp().write("meminfo", "MemAvailable: 1024 kB\n").string());
  ASSERT_TRUE(dispatch({"--label", "agent::ready", "--dry-run"}));
  const json data = result();
  ASSERT_EQ(data["deferred"].size(), 1u);
  EXPECT_EQ(data["deferred"][0]["iid"], 3);
  EXPECT_TRUE(data["deferred"][0]["reason"].get<std::string>().starts_with("deferred: memory: "));
  EXPECT_EQ(data["deferred"][0]["memory"]["available_mib"], 1);
  EXPECT_EQ(data["skipped"][0]["deferred"], true);
  EXPECT_TRUE(data["claimed"].empty());
  EXPECT_TRUE(journal_events("deferred_memory").empty());

  // A real pass journals the deferral once, with the reading that refused it.
  env_.set("TAVREL_HERDR_SESSION", "s1").set("TAVREL_HERDR_BIN", "/bin/true");
  ASSERT_TRUE(dispatch({"--label", "agent::ready"}));
  const std::vector<json> deferred = journal_events("deferred_memory");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0]["project"], "g/p");
  EXPECT_EQ(deferred[0]["available_mib"], 1);
  EXPECT_EQ(deferred[0]["running"], 0);
}

// An earlier claim's open merge request: a running pipeline waits, a draft or a green head with
// failing or unreadable mutation jobs gets a new author (here refused, as herdr cannot say
// whether the earlier one, named by the request's branch, still runs), and a finished green one
// goes to the merge gate; the dry run before the real one decides the same and writes nothing.
TEST_F(DispatchSelectTest, AnEarlierClaimsMergeRequestDecidesWaitingTheGateOrANewAuthorNeverASecondOne) {
  const std::string gone = "herdr could not say whether the author p-";
  struct Case {
    std::uint64_t iid;
    json merge_request;
    std::string step;  // what the pass says of the request, when anything ("…" ends a prefix)
    std::string reason;
  } cases[] = {
      {3, {{"head_pipeline", {{"id", 5}, {"status", "pending"}}}}, "",
       "waiting: the open merge request's head pipeline is pending; no new author started"},
      {4, {{"draft", true}, {"head_pipeline", {{"id", 6}, {"status", "success"}}}}, "",
       gone + "4-work is still running; no second author is started"},
      {5, {{"head_pipeline", {{"id", 7}, {"status", "success"}}}}, "", ""},
      {6, {{"head_pipeline", {{"status", "success"}}}},
       "#6: cannot verify mutation jobs for the finished merge request; starting an author",
       gone + "6-work is still running; no second author is started"},
      {7, {{"head_pipeline", {{"id", 9}, {"status", "success"}}}},
       "#7: finished merge request has failed mutation jobs; starting an author",
       gone + "7-work is still running; no second author is started"},
      {8, {{"head_pipeline", {{"id", 10}, {"status", "success"}}}}, "#8: mutation job verification failed (…",
       gone + "8-work is still running; no second author is started"},
  };
  for (auto& c : cases) {
    add_ready(c.iid, {"agent::ready", "owner::portal", "author::codex", "model::gpt-5"});
    journal({{"event", "claim"}, {"project", "g/p"}, {"iid", c.iid}, {"kind", "claude"}, {"ts", 1}});
    if (c.iid != 6)
      journal({{"event", "start"}, {"project", "g/p"}, {"iid", c.iid}, {"agent_name", "app-" + std::to_string(c.iid)}, {"ts", 2}});
    c.merge_request["iid"] = 10 + c.iid;
    c.merge_request["source_branch"] = std::to_string(c.iid) + "-work";
    c.merge_request["author"] = user(kBot);
    gitlab_.add_merge_request("g/p", c.merge_request);
  }
  // #7's failed mutation job covers a critical path it changes, and main passes that job.
  gitlab_.add_job("g/p", 9, {{"id", 91}, {"name", "portal-mutants"}, {"status", "failed"}}, "");
  gitlab_.set_merge_request_changes("g/p", 17, {{"diffs", {{{"new_path", "portal/cli/src/issues/gate.rs"}}}}});
  gitlab_.add_pipeline("g/p", {{"id", 80}, {"status", "success"}, {"ref", "main"}});
  gitlab_.add_job("g/p", 80, {{"id", 81}, {"name", "portal-mutants"}, {"status", "success"}}, "");
  gitlab_.fault("GET", "/pipelines/10/jobs", Reply{502, "{}"});
  env_.set("TAVREL_HERDR_SESSION", "s1").set("TAVREL_HERDR_BIN", "/bin/true");
  const auto step_given = [&](const std::string& step) {
    const auto steps = records("step");
    if (!step.ends_with("…")) return std::find(steps.begin(), steps.end(), step) != steps.end();
    const std::string prefix = step.substr(0, step.size() - std::string("…").size());
    return std::any_of(steps.begin(), steps.end(), [&](const std::string& s) {
      return s.starts_with(prefix) && s.ends_with("); starting an author");
    });
  };
  const json handed{{{"iid", 5}, {"action", "would_review"}, {"mr", 15},
                     {"reason", "the merge request is finished and green; no new author started"}}};

  ASSERT_TRUE(dispatch({"--label", "agent::ready", "--max", "6", "--concurrent", "6", "--dry-run"}));
  json data = result();
  EXPECT_EQ(data["reconciled"], handed);
  EXPECT_TRUE(has_record("step", "#5: would hand the finished green merge request to the merge gate"));
  EXPECT_TRUE(gitlab_writes().empty()) << ::testing::PrintToString(gitlab_writes());
  EXPECT_EQ(journal_events("claim").size(), 6u);

  ASSERT_TRUE(dispatch({"--label", "agent::ready", "--max", "6", "--concurrent", "6"}));
  data = result();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iid);
    if (c.reason.empty())
      EXPECT_FALSE(reason_of(data["skipped"], c.iid));
    else
      EXPECT_EQ(reason_of(data["skipped"], c.iid), c.reason);
    if (!c.step.empty()) {
      EXPECT_TRUE(step_given(c.step)) << out_text_.text();
    }
  }
  json review = handed;
  review[0]["action"] = "review";
  EXPECT_EQ(data["reconciled"], review);
  EXPECT_TRUE(data["claimed"].empty());
  // The handover takes the ready, author and model labels away in one update, then says so once.
  EXPECT_EQ(gitlab_writes(), (std::vector<std::string>{"PUT /issues/5", "POST /issues/5/notes"}));
  json labels = gitlab_.issue_now("g/p", 5)["labels"];
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, json({"agent::review", "owner::portal"}));
  EXPECT_EQ(gitlab_.notes("g/p", 5).back()["body"],
            "Dispatcher: the merge request !15 is finished and green; handed to the merge gate instead of a new "
            "author.");
}

// The weekly debt pass runs with the refill over the project's checkout in HOME/src: a dry
// run lists what it would file from that history; without the checkout the pass says so and
// goes on.
TEST_F(DispatchSelectTest, TheDebtPassReadsTheProjectsCheckoutAndNeverStopsThePass) {
  env_.inherit("PATH");
  testing::set_git_identity(env_);
  ASSERT_TRUE(dispatch({"--label", "agent::ready", "--dry-run"}));
  json debt = result()["debt"];
  EXPECT_EQ(debt["action"], "error");
  // The refill's own report comes with it.
  EXPECT_EQ(result()["refill"]["min_ready"], 4) << result()["refill"];
  EXPECT_EQ(result()["refill"]["ready"], 0) << result()["refill"];
  EXPECT_EQ(debt["error"], "no checkout of the project at " + env_.temp().file("home/src/p").string());

  const auto made = testing::ProgramDriver(testing::require_program("dash"))
                        .run({testing::source_dir() + "/testing/fixtures/debt_repo.sh",
                              env_.temp().file("home/src/p").string()},
                             env_.build(), {}, std::chrono::seconds(60));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ASSERT_TRUE(dispatch({"--label", "agent::ready", "--dry-run"}));
  debt = result()["debt"];
  EXPECT_EQ(debt["action"], "would_file") << debt;
  EXPECT_FALSE(debt["would_file"].empty()) << debt;
  EXPECT_TRUE(gitlab_writes().empty());

  // --min-ready 0 turns it off with the refill.
  ASSERT_TRUE(dispatch({"--label", "agent::ready", "--dry-run", "--min-ready", "0"}));
  EXPECT_TRUE(result()["debt"].is_null());
  EXPECT_TRUE(result()["refill"].is_null());
}

// An author's question over passes: it waits, the person's answer is acknowledged once even when
// the label write after it fails, and the next pass changes the labels without a second note.
TEST_F(DispatchSelectTest, AQuestionWaitsThenItsAnswerIsRelayedOnceOverPasses) {
  auto note = [](std::uint64_t author, std::string body, bool system = false) {
    return json{{"author", user(author)}, {"body", std::move(body)}, {"system", system}, {"created_at", "2026-12-20T10:00:00Z"}};
  };
  gitlab_.add_issue("g/p", 20, {{"title", "asks"}, {"labels", {"agent::question", "author::codex", "owner::portal"}}});
  gitlab_.add_note("g/p", 20, note(kBot, "\n  Question: which port?"));
  // Another issue's question is a person's, not the agent's: a person decides.
  gitlab_.add_issue("g/p", 21, {{"title", "no agent question"}, {"labels", {"agent::question"}}});
  gitlab_.add_note("g/p", 21, note(kPerson, "Question: why?"));
  // One on hold is left alone, one with a note missing its fields only warned about.
  gitlab_.add_issue("g/p", 22, {{"title", "held"}, {"labels", {"agent::question", "agent::hold"}}});
  gitlab_.add_issue("g/p", 23, {{"title", "odd"}, {"labels", {"agent::question"}}});
  gitlab_.add_note("g/p", 23, {{"author", user(kBot)}, {"body", "Question: x"}});

  ASSERT_TRUE(dispatch({"--label", "agent::ready"}));
  EXPECT_EQ(result()["reconciled"],
            json::array({{{"iid", 21}, {"action", "needs_human"}, {"applied", true},
                          {"reason", "`agent::question` without a `Question:` note of the agent: nothing to answer, a "
                                     "person decides"}}}));
  EXPECT_TRUE(has_record("warning", "#23: question history has incomplete fields; leaving it waiting"));
  EXPECT_EQ(gitlab_.notes("g/p", 21).back()["body"],
            "Dispatcher: `agent::question` without a `Question:` note of the agent: nothing to answer, a person decides.");
  EXPECT_EQ(journal_events("needs_human").size(), 1u);
  EXPECT_EQ(gitlab_.notes("g/p", 20).size(), 1u);

  const std::uint64_t answer = gitlab_.add_note("g/p", 20, note(kPerson, "8080"));
  gitlab_.add_note("g/p", 20, note(99, "not a listed person"));
  gitlab_.fault("PUT", "/issues/20", Reply{500, "{}"});
  Outcome failed = dispatch({"--label", "agent::ready"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, 7);
  EXPECT_EQ(gitlab_.notes("g/p", 20).back()["body"],
            "Dispatcher: answer received, restarting the agent with it. ack:" + std::to_string(answer));
  EXPECT_TRUE(journal_events("answered").empty());

  gitlab_.clear_fault("PUT", "/issues/20");
  const std::size_t notes = gitlab_.notes("g/p", 20).size();
  ASSERT_TRUE(dispatch({"--label", "agent::ready", "--dry-run"}));
  EXPECT_EQ(result()["reconciled"][0],
            json({{"iid", 20}, {"action", "answered"}, {"applied", false}, {"note", answer}, {"acked", json::array()}}));
  ASSERT_TRUE(dispatch({"--label", "agent::ready"}));
  const auto relayed = gitlab_.notes("g/p", 20);
  EXPECT_EQ(std::count_if(relayed.begin() + static_cast<std::ptrdiff_t>(notes) - 1, relayed.end(),
                          [](const json& n) { return n["body"].get<std::string>().starts_with("Dispatcher: answer"); }),
            1);
  const json labels = gitlab_.issue_now("g/p", 20)["labels"];
  EXPECT_NE(std::find(labels.begin(), labels.end(), "agent::ready"), labels.end()) << labels;
  EXPECT_EQ(std::find(labels.begin(), labels.end(), "agent::question"), labels.end()) << labels;
  EXPECT_EQ(std::find(labels.begin(), labels.end(), "author::codex"), labels.end()) << labels;
  ASSERT_EQ(journal_events("answered").size(), 1u);
  EXPECT_EQ(journal_events("answered")[0]["note"], answer);
  EXPECT_EQ(journal_events("answered")[0]["acked"], json::array());
}

TEST_F(DispatchSelectTest, AWaitingQuestionWarnsEveryPassWhileNoPersonIsConfigured) {
  env_.unset("TAVREL_DISPATCH_HUMAN_IDS");
  gitlab_.add_issue("g/p", 20, {{"title", "asks"}, {"labels", {"agent::question"}}});
  gitlab_.add_note("g/p", 20, {{"author", user(kBot)}, {"body", "Question: which port?"}, {"system", false},
                               {"created_at", "2026-12-20T10:00:00Z"}});
  gitlab_.add_note("g/p", 20, {{"author", user(kPerson)}, {"body", "8080"}, {"system", false},
                               {"created_at", "2026-12-20T11:00:00Z"}});
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(dispatch({"--label", "agent::ready"}));
    EXPECT_TRUE(has_record("warning", "#20: no human reply IDs are configured; TAVREL_DISPATCH_HUMAN_IDS is required"));
    EXPECT_TRUE(result()["reconciled"].empty());
  }
  EXPECT_TRUE(gitlab_writes().empty());
}

// The claim phase alone, with the earlier author observed by the test (as the review rounds'
// observation of herdr will): a restart waits out its backoff, and at the cap the issue goes to a
// person; an earlier author that is gone lets a green merge request's issue start anew.
class ClaimPhaseTest : public DispatchSelectTest {
 protected:
  struct Run {
    Outcome outcome;
    json reconciled = json::array(), skipped = json::array(), claimed = json::array(), started = json::array(),
         failed = json::array(), deferred = json::array(), planners = json::array();
    std::vector<std::string> notes;
    std::string text;
  };

  // The claim phase over `issue_iids`, or (`finish`) the finishing of this machine's half-done
  // claims that a pass does before it.
  Run claim(std::vector<std::uint64_t> issue_iids, EarlierAuthorObservation seen, bool live = true,
            bool finish = false) {
    Run run;
    const Env env = env_.build();
    LocalRunner runner(env);
    Services services{clock_, runner, curl_client_factory()};
    out_text_.clear();
    out_.emplace(out_text_, err_text_, true);
    RunContext ctx{*out_, env, env_.config_dir(), services};
    JournalContext journal_out{*out_, env, runner, clock_};
    const auto pem = read_pinned_ca(env_.config_dir());
    auto http = build_http_client(services.http, pem ? std::optional<std::string_view>(*pem) : std::nullopt);
    const GitLabApi api = *new_gitlab_api(server_.url(), "g/p", "glpat-bot-Vq3", *http);
    const AuthorityIds ids = read_authority_ids(env);
    DispatchArgs args;
    DispatchSetup setup;
    setup.author_kind = "claude";
    setup.author_model = author_model_;
    const std::vector<json> journal = read_pass_journal(env, "g/p").all();
    PortalClientSlot portal;
    AgentAdmission admission = build_agent_admission_probe(runner, env, 0);
    const OperatorLabel machine = OperatorLabel::machine_identity();
    DispatchPassContext pass{ctx, journal_out, args, "g/p", api, ids, setup, "machine", machine, kBot,
                             "tavrel-agent", nullptr, live, local_delivery_, journal, clock_.unix_seconds(),
                             {run.reconciled, run.skipped, run.claimed, run.started, run.failed, run.deferred,
                              run.planners, run.notes, run.text},
                             portal, admission,
                             [&](std::uint64_t, std::string_view, const std::optional<std::string>&) { return seen; }};
    std::vector<ReadyCandidate> candidates;
    for (const std::uint64_t iid : issue_iids) {
      IssueRecord issue;
      issue.iid = iid;
      issue.title = "work " + std::to_string(iid);
      issue.labels = {"agent::ready", "owner::portal"};
      candidates.push_back({issue, "portal"});
    }
    std::expected<void, CommandError> done;
    if (!finish) done = claim_issue(pass, std::move(candidates));
    else if (auto finished = finish_half_claims(pass); !finished) done = std::unexpected(finished.error());
    run.outcome = done ? Outcome(0) : Outcome(std::unexpected(done.error()));
    return run;
  }

  void restarted(std::uint64_t iid, std::uint64_t seconds_ago) {
    journal({{"event", "author_restarted"}, {"project", "g/p"}, {"iid", iid}, {"ts", clock_.unix_seconds() - seconds_ago}});
  }
  void claimed_before(std::uint64_t iid) {
    add_ready(iid);
    journal({{"event", "claim"}, {"project", "g/p"}, {"iid", iid}, {"kind", "claude"}, {"ts", 1}});
    journal({{"event", "blocked"}, {"project", "g/p"}, {"iid", iid}, {"error", "tests hang"}, {"ts", 2}});
  }
  // The earlier claim's author was started on `branch`.
  void started_on(std::uint64_t iid, const std::string& branch) {
    journal({{"event", "start"}, {"project", "g/p"}, {"iid", iid}, {"branch", branch}, {"ts", 2}});
  }

  bool local_delivery_ = false;
  ModelChoice author_model_{"claude-sonnet", "sonnet", std::nullopt};
};

// A claim labels its author with the kind and the model exactly as it names them (a model name
// keeps its dots and capitals), and a claim cut short after its labels is finished on those very
// labels by the next pass.
// The claim's labels are slugs of the kind and the model, as the review rounds write them: one
// model carries one label across issues; the journal keeps the model as named.
TEST_F(ClaimPhaseTest, TheClaimsAuthorAndModelLabelsAreSlugsOfTheKindAndTheModel) {
  const struct {
    const char* model;
    std::uint64_t iid;
    const char* label;
  } cases[] = {{"claude-sonnet-4.5", 3, "model::claude-sonnet-4-5"}, {"claude-Opus_4", 4, "model::claude-opus-4"}};
  env_.set("TAVREL_HERDR_SESSION", "s1").set("TAVREL_HERDR_BIN", "/bin/true");
  gitlab_.stamp_label_events();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    author_model_ = {c.model, std::nullopt, std::nullopt};
    add_ready(c.iid);
    const std::string notes = "/issues/" + std::to_string(c.iid) + "/notes";
    gitlab_.fault("POST", notes, testing::Reply{502, "{}"});
    ASSERT_FALSE(claim({c.iid}, std::optional<EarlierAuthor>()).outcome);
    gitlab_.clear_fault("POST", notes);
    json labels = gitlab_.issue_now("g/p", c.iid)["labels"];
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, json({"agent::working", "author::claude", c.label, "owner::portal"}));
    const auto claims_before = journal_events("claim").size();
    Run finished = claim({}, std::optional<EarlierAuthor>(), true, true);
    ASSERT_TRUE(finished.outcome) << finished.outcome.error().message;
    EXPECT_EQ(journal_events("claim").size(), claims_before + 1);
    EXPECT_EQ(journal_events("claim").back()["model"], c.model);
  }
}

// A half-done claim's notes are read as a list before its note is posted: a success that is no
// list fails the finishing as GitLab away does, where it was read as no note and the claim's note
// was posted a second time.
TEST_F(ClaimPhaseTest, NotesThatAreNoListPostNoSecondClaimNote) {
  env_.set("TAVREL_HERDR_SESSION", "s1").set("TAVREL_HERDR_BIN", "/bin/true");
  gitlab_.stamp_label_events();
  add_ready(3);
  gitlab_.fault("POST", "/issues/3/notes", testing::Reply{502, "{}"});
  ASSERT_FALSE(claim({3}, std::optional<EarlierAuthor>()).outcome);
  gitlab_.clear_fault("POST", "/issues/3/notes");
  // The note reached GitLab; its answer did not.
  const auto intents = journal_events("claim_intent");
  ASSERT_FALSE(intents.empty());
  gitlab_.add_note("g/p", 3, {{"body", intents.back()["note"]}, {"author", user(kBot)}});
  const auto writes = gitlab_writes();
  for (const char* body : {R"({"message":"rate limited"})", "3", R"("notes")"}) {
    SCOPED_TRACE(body);
    gitlab_.fault("GET", "/issues/3/notes", testing::Reply{200, body});
    Run finished = claim({}, std::optional<EarlierAuthor>(), true, true);
    gitlab_.clear_fault("GET", "/issues/3/notes");
    EXPECT_FALSE(finished.outcome);
    EXPECT_EQ(gitlab_writes(), writes);
    EXPECT_EQ(gitlab_.notes("g/p", 3).size(), 1u);
    EXPECT_TRUE(journal_events("claim").empty());
  }
}

TEST_F(ClaimPhaseTest, ARestartWaitsOutItsBackoffAndTheThirdGoesToAPerson) {
  const EarlierAuthor earlier{"w1:t1", "claude-sonnet"};
  claimed_before(3);
  restarted(3, 240);
  Run backoff = claim({3}, earlier);
  ASSERT_TRUE(backoff.outcome);
  EXPECT_EQ(backoff.skipped, json::array({{{"iid", 3}, {"reason", "restart backoff: the author is not restarted for 1 more min"}}}));
  EXPECT_TRUE(backoff.claimed.empty());

  // Five minutes after it the restart goes on. The earlier tab must close first: while herdr
  // refuses, the issue is claimed and then blocked rather than given a second author.
  env_.set("TAVREL_HERDR_SESSION", "s1")
      .set("TAVREL_HERDR_BIN", testing::source_dir() + "/testing/fake_herdr/herdr")
      .set("FAKE_HERDR_STATE", env_.temp().file("herdr.json").string());
  const auto herdr_state = [&](const char* close) {
    env_.temp().write("herdr.json", json{{"agents", {{{"name", "app-3"}, {"tab_id", "w1:t1"}, {"agent_status", "working"}}}},
                                         {"workspaces", json::array()}, {"modes", {{"tab_close", close}}}}
                                        .dump());
  };
  const std::string stale =
      "the author of an earlier claim is still running and its tab could not be closed; a stale session is not reused";
  clock_.advance(std::chrono::seconds(60));
  herdr_state("fail");
  Run refused = claim({3}, earlier);
  ASSERT_TRUE(refused.outcome);
  EXPECT_TRUE(refused.skipped.empty()) << refused.skipped;
  ASSERT_EQ(refused.failed.size(), 1u);
  EXPECT_EQ(refused.failed[0]["error"], stale);
  EXPECT_EQ(journal_events("claim").size(), 2u);
  EXPECT_EQ(journal_events("author_restarted").size(), 1u);

  // Nor is a closed tab while herdr still lists an agent under the worktree's name.
  env_.temp().write("herdr.json",
                    json{{"agents",
                          {{{"name", "app-3"}, {"tab_id", "w1:t1"}, {"agent_status", "working"}},
                           {{"name", worktree_label("p", make_issue_branch_name(3, "work 3"))},
                            {"tab_id", "w1:t2"},
                            {"agent_status", "working"}}}},
                         {"workspaces", json::array()},
                         {"modes", {{"tab_close", "ok"}}}}
                        .dump());
  Run still_listed = claim({3}, earlier);
  ASSERT_TRUE(still_listed.outcome);
  ASSERT_EQ(still_listed.failed.size(), 1u);
  EXPECT_EQ(still_listed.failed[0]["error"], stale);
  EXPECT_EQ(journal_events("author_restarted").size(), 1u);

  // A tab herdr closes makes this a restart: journaled for the gate with what the earlier author
  // left in /tmp since its start, and the brief says earlier work.
  journal({{"event", "start"}, {"project", "g/p"}, {"iid", 3}, {"tmp_before", list_tmp_entries()}, {"ts", 3}});
  char left_dir[] = "/tmp/tavrel-left-XXXXXX";
  ASSERT_NE(::mkdtemp(left_dir), nullptr);
  const std::string left = std::filesystem::path(left_dir).filename().string();
  // The earlier tab's pane runs a real process that outlives the close: it is ended and
  // journaled under the worktree's name.
  const std::filesystem::path sleeper = env_.temp().file("bin/claude");
  std::filesystem::create_directories(sleeper.parent_path());
  std::filesystem::copy_file("/usr/bin/sleep", sleeper);
  pid_t pid = 0;
  char name[] = "claude", seconds[] = "1000";
  char* argv[] = {name, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&pid, sleeper.c_str(), nullptr, nullptr, argv, environ), 0);
  for (int i = 0; i < 200; ++i) {
    const auto identity = read_process_identity(static_cast<std::uint32_t>(pid));
    if (identity && std::filesystem::path(identity->executable) == std::filesystem::canonical(sleeper)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const json busy{{"shell_pid", 1}, {"foreground_process_group_id", pid}, {"foreground_processes", {{{"pid", pid}}}}};
  env_.set("TAVREL_KILL_GRACE_MILLIS", "0");
  env_.temp().write("herdr.json",
                    json{{"agents", {{{"name", "app-3"}, {"tab_id", "w1:t1"}, {"agent_status", "working"}}}},
                         {"workspaces", {{{"workspace_id", "w1"}, {"label", "agents"},
                                          {"tabs", {{{"tab_id", "w1:t1"}, {"pane_id", "w1:t1p"}, {"label", "w1:t1"},
                                                     {"process_info", busy}}}}}}},
                         {"modes", {{"tab_close", "ok"}}}}
                        .dump());
  Run restarted_run = claim({3}, earlier);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove(left_dir);
  ASSERT_TRUE(restarted_run.outcome);
  const auto stopped = journal_events("agent_process_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["pid"], pid);
  EXPECT_EQ(stopped[0]["agent_name"], worktree_label("p", make_issue_branch_name(3, "work 3")));
  const json closes = json::parse(env_.temp().read("herdr.json"))["calls"];
  EXPECT_TRUE(std::any_of(closes.begin(), closes.end(),
                          [](const json& call) { return call["args"] == json({"tab", "close", "w1:t1"}); }))
      << closes;
  const auto restarts = journal_events("author_restarted");
  ASSERT_EQ(restarts.size(), 2u);
  EXPECT_EQ(restarts[1]["from_model"], "claude-sonnet");
  EXPECT_EQ(restarts[1]["to_model"], "claude-sonnet");
  EXPECT_EQ(restarts[1]["reason"], "reclaim");
  const json tmp = restarts[1]["tmp_entries"];
  EXPECT_NE(std::find(tmp.begin(), tmp.end(), left), tmp.end()) << tmp;
  const auto warnings = records("warning");
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
    return w.starts_with("#3: author left top-level /tmp entries: ") && w.find(left) != std::string::npos;
  })) << out_text_.text();
  for (const json& failure : restarted_run.failed) EXPECT_NE(failure["error"], stale);
  EXPECT_EQ(journal_events("claim").size(), 4u);

  claimed_before(4);
  for (std::uint64_t ago : {80000u, 3000u, 1200u}) restarted(4, ago);
  Run capped = claim({4}, earlier);
  ASSERT_TRUE(capped.outcome);
  const std::string reason = "restart cap: the author was restarted 3 times in 24 h; last error: tests hang";
  EXPECT_EQ(capped.skipped, json::array({{{"iid", 4}, {"reason", reason}}}));
  const json labels = gitlab_.issue_now("g/p", 4)["labels"];
  EXPECT_NE(std::find(labels.begin(), labels.end(), "agent::blocked"), labels.end()) << labels;
  EXPECT_EQ(std::find(labels.begin(), labels.end(), "agent::ready"), labels.end()) << labels;
  EXPECT_EQ(gitlab_.notes("g/p", 4).back()["body"], format_restart_block_note(3, "tests hang"));
  ASSERT_EQ(journal_events("restart_capped").size(), 1u);
  EXPECT_EQ(journal_events("restart_capped")[0]["restarts"], 3);
  EXPECT_EQ(journal_events("restart_capped")[0]["reason"], reason);

  // A dry run decides the same and writes nothing.
  const std::size_t puts = gitlab_.issue_puts().size();
  Run dry = claim({4}, earlier, false);
  EXPECT_EQ(gitlab_.issue_puts().size(), puts);
  EXPECT_EQ(journal_events("restart_capped").size(), 1u);
}

// A claim that GitLab holds in part (its answer lost, or refused as busy) is this machine's own:
// its intent was journaled before the first write, the next pass names it so and finishes it with
// the note only when GitLab lacks it, one claim event and the author's start.
// Each restart is journaled just before the claim that follows it: the next pass's gate still
// counts it, so restarts back off and the third in a day goes to a person.
TEST_F(ClaimPhaseTest, RestartsEachFollowedByTheirClaimStillBackOffAndReachTheCap) {
  const EarlierAuthor earlier{"w1:t1", "claude-sonnet"};
  claimed_before(5);
  auto restarted_and_claimed = [&](std::uint64_t seconds_ago) {
    restarted(5, seconds_ago);
    journal({{"event", "claim"}, {"project", "g/p"}, {"iid", 5}, {"kind", "claude"}, {"ts", clock_.unix_seconds() - seconds_ago}});
  };
  restarted_and_claimed(60);
  Run backoff = claim({5}, earlier);
  ASSERT_TRUE(backoff.outcome);
  EXPECT_EQ(backoff.skipped, json::array({{{"iid", 5}, {"reason", "restart backoff: the author is not restarted for 4 more min"}}}));
  EXPECT_TRUE(backoff.claimed.empty());

  restarted_and_claimed(40);
  restarted_and_claimed(20);
  Run capped = claim({5}, earlier);
  ASSERT_TRUE(capped.outcome);
  EXPECT_EQ(capped.skipped,
            json::array({{{"iid", 5}, {"reason", "restart cap: the author was restarted 3 times in 24 h; last error: none logged"}}}));
  EXPECT_EQ(journal_events("restart_capped").size(), 1u);
}

TEST_F(ClaimPhaseTest, AHalfDoneClaimIsFinishedByTheNextPassWithOneNoteAndOneClaim) {
  testing::Reply busy{429, "{}"};
  busy.headers.push_back({"Retry-After", "30"});
  testing::Reply cut{201, ""};
  cut.chunks = {"{\"id\":"};
  cut.cut = true;
  struct Case {
    const char* name;
    std::string method, route;
    testing::Reply reply;
    bool applied;           // GitLab carried the request out before the answer went wrong
    std::string message;    // the failed pass's error, at its start
    bool note_in_first;     // the claim note is on the issue after the failed pass
    int code;               // the failed pass's exit code
  } cases[] = {
      {"429 on the note", "POST", "/notes", busy, false, "GitLab answered 429 for /issues/", false, 5},
      {"502 after the labels were set", "PUT", "", testing::Reply{502, "{}"}, true, "GitLab answered 502 for /issues/",
       false, 7},
      {"the note posted, its answer cut", "POST", "/notes", cut, true, "GitLab (", true, 7},
  };
  env_.set("TAVREL_HERDR_SESSION", "s1").set("TAVREL_HERDR_BIN", "/bin/true");
  gitlab_.stamp_label_events();
  std::uint64_t iid = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    add_ready(iid);
    const std::string route = "/issues/" + std::to_string(iid) + c.route;
    if (c.applied) gitlab_.fault_after_applying(c.method, route, c.reply);
    else gitlab_.fault(c.method, route, c.reply);
    Run failed = claim({iid}, std::optional<EarlierAuthor>());
    ASSERT_FALSE(failed.outcome);
    EXPECT_EQ(failed.outcome.error().code, c.code);
    EXPECT_TRUE(failed.outcome.error().message.starts_with(c.message)) << failed.outcome.error().message;
    ASSERT_TRUE(failed.outcome.error().data);
    EXPECT_EQ(failed.outcome.error().data->at("claiming").at("iid"), iid);
    // What the person reads of the labels: a label write whose answer went wrong may or may not
    // have been taken, so the next pass may claim afresh rather than finish.
    const bool labels_known = c.method == "POST";
    EXPECT_EQ(failed.outcome.error().data->at("claiming").at("labels"), labels_known ? "changed" : "unknown");
    EXPECT_EQ(failed.outcome.error().data->at("claiming").at("next"),
              labels_known ? "the next pass finishes this machine's claim"
                           : "the next pass finishes this machine's claim if GitLab holds its labels, and claims "
                             "the issue afresh if it does not");
    gitlab_.clear_fault(c.method, route);
    const json labels = gitlab_.issue_now("g/p", iid)["labels"];
    EXPECT_NE(std::find(labels.begin(), labels.end(), "agent::working"), labels.end()) << labels;
    EXPECT_EQ(gitlab_.notes("g/p", iid).size(), c.note_in_first ? 1u : 0u);
    const auto claims_before = journal_events("claim").size();

    // The reconciliation names it as this machine's own.
    ASSERT_TRUE(dispatch({"--label", "agent::ready", "--dry-run"}));
    const json dry = result();
    json row;
    for (const json& r : dry["reconciled"])
      if (r["iid"] == iid) row = r;
    ASSERT_TRUE(row.is_object()) << dry.dump();
    EXPECT_EQ(row.value("action", ""), "half_claimed") << dry["reconciled"];

    Run finished = claim({}, std::optional<EarlierAuthor>(), true, true);
    ASSERT_TRUE(finished.outcome) << finished.outcome.error().message;
    const auto notes = gitlab_.notes("g/p", iid);
    ASSERT_EQ(notes.size(), 2u);  // the claim note once, then the block of the author's failed start here
    EXPECT_TRUE(notes[0]["body"].get<std::string>().starts_with("Dispatcher: claimed by the dispatcher run by "));
    EXPECT_EQ(journal_events("claim").size(), claims_before + 1);
    ASSERT_EQ(finished.failed.size(), 1u) << finished.failed;  // the start was made, and failed here
    EXPECT_EQ(finished.failed[0]["iid"], iid);
    // Finished once: a later pass has nothing left to finish.
    Run again = claim({}, std::optional<EarlierAuthor>(), true, true);
    ASSERT_TRUE(again.outcome);
    EXPECT_TRUE(again.failed.empty());
    ++iid;
  }
}

// A half-done claim is finished only on GitLab's evidence that it is this machine's (the intent's
// own labels added by the bot after the intent) and on the claim's own checks: a person's
// `agent::working`, labels a person or another machine gave, and a line forged into the journal
// each close the intent, with nothing written to GitLab and no author started.
TEST_F(ClaimPhaseTest, AHalfClaimIsFinishedOnlyOnTheBotsLabelsAfterItAndTheClaimsChecks) {
  constexpr std::uint64_t kStranger = 55;  // no member of the project
  const std::string after = "2027-01-15T08:00:00Z", before = "2027-01-15T07:00:00Z";
  struct Case {
    const char* name;
    std::uint64_t iid;
    std::uint64_t author;
    std::vector<std::string> labels;                  // the issue's labels now
    std::vector<std::pair<std::uint64_t, std::string>> adds;  // who added the claim's labels, when
    std::string owner, branch;
    std::string reason;  // the closing reason, at its start
  };
  const std::vector<std::string> own{"author::claude", "model::claude-sonnet"};
  auto with = [](std::vector<std::string> labels, std::vector<std::string> more) {
    labels.insert(labels.end(), more.begin(), more.end());
    return labels;
  };
  const Case cases[] = {
      {"labels not applied, a person set agent::working", 3, kPerson, {"agent::working", "owner::portal"}, {}, "portal",
       "3-work-3", "started elsewhere: the issue does not carry author::claude"},
      {"applied by a person", 4, kPerson, with({"agent::working", "owner::portal"}, own),
       {{kPerson, after}, {kPerson, after}}, "portal", "4-work-4",
       "started elsewhere: author::claude was added by u7, not by the bot"},
      {"applied by another machine before the intent", 5, kPerson, with({"agent::working", "owner::portal"}, own),
       {{kBot, before}, {kBot, before}}, "portal", "5-work-5",
       "started elsewhere: author::claude was added by the bot before this machine's intent (another claim)"},
      {"the model label by a person", 6, kPerson, with({"agent::working", "owner::portal"}, own),
       {{kBot, after}, {kPerson, after}}, "portal", "6-work-6",
       "started elsewhere: model::claude-sonnet was added by u7, not by the bot"},
      {"a forged line on its own branch", 9, kStranger, with({"agent::working", "owner::corvexa"}, own),
       {{kBot, after}, {kBot, after}}, "corvexa", "9-planted",
       "its branch 9-planted is neither 9-work-9 nor one a start of this machine journaled"},
      {"a forged line on a non-member's unapproved issue", 10, kStranger,
       with({"agent::working", "owner::corvexa"}, own), {{kBot, after}, {kBot, after}}, "corvexa", "10-work-10",
       "not trusted: untrusted author: needs triage ("},
      {"a forged line whose owner area the issue's labels do not give", 12, kPerson,
       with({"agent::working", "owner::portal"}, own), {{kBot, after}, {kBot, after}}, "corvexa", "12-work-12",
       "its owner area corvexa is not the one the issue's trusted labels give (portal)"},
  };
  env_.set("TAVREL_HERDR_SESSION", "s1").set("TAVREL_HERDR_BIN", "/bin/true");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::add_ready_issue(gitlab_, "g/p", c.iid, c.author, c.labels, "work " + std::to_string(c.iid));
    for (std::size_t i = 0; i < c.adds.size(); ++i)
      gitlab_.add_label_event("g/p", c.iid, {{"id", 1000 + 10 * c.iid + i}, {"action", "add"}, {"label", {{"name", own[i]}}},
                                             {"user", user(c.adds[i].first)}, {"created_at", c.adds[i].second}});
    journal({{"event", "claim_intent"}, {"project", "g/p"}, {"iid", c.iid},
             {"add", with({"agent::working"}, own)}, {"remove", {"agent::ready"}},
             {"claim", {{"event", "claim"}, {"project", "g/p"}, {"iid", c.iid}, {"kind", "claude"},
                        {"model", "claude-sonnet"}, {"owner", c.owner}, {"person", "the machine identity"}}},
             {"note", "Dispatcher: claimed by the dispatcher run by the machine identity with claude"},
             {"branch", c.branch}, {"ts", clock_.unix_seconds() - 30},
             // GitLab held the adds made before the intent, and none made after it.
             {"label_event_floor", !c.adds.empty() && c.adds[0].second == before ? 9999 : 0}});
    const auto writes = gitlab_writes();
    Run run = claim({}, std::optional<EarlierAuthor>(), true, true);
    ASSERT_TRUE(run.outcome) << run.outcome.error().message;
    EXPECT_TRUE(run.claimed.empty()) << run.claimed;
    EXPECT_TRUE(run.failed.empty()) << run.failed;
    EXPECT_EQ(gitlab_writes(), writes);
    const auto closed = journal_events("half_claim_closed");
    ASSERT_FALSE(closed.empty());
    EXPECT_EQ(closed.back()["iid"], c.iid);
    EXPECT_TRUE(closed.back()["reason"].get<std::string>().starts_with(c.reason)) << closed.back()["reason"];
    const auto skipped = reason_of(run.skipped, c.iid);
    ASSERT_TRUE(skipped);
    EXPECT_TRUE(skipped->starts_with("this machine's half-done claim is not finished: " + c.reason)) << *skipped;
    EXPECT_TRUE(journal_events("claim").empty());
    // Closed: the next pass finds nothing of this machine's on the issue, and calls it started elsewhere.
    Run again = claim({}, std::optional<EarlierAuthor>(), true, true);
    EXPECT_FALSE(reason_of(again.skipped, c.iid)) << again.skipped;
    ASSERT_TRUE(dispatch({"--label", "agent::ready", "--dry-run"}));
    const json dry = result();
    for (const json& row : dry["reconciled"]) {
      if (row["iid"] != c.iid) continue;
      EXPECT_EQ(row.value("action", ""), "ignored") << row;
    }
  }
}

// An intent that cannot be journaled writes nothing to GitLab and says why.
TEST_F(ClaimPhaseTest, AClaimWhoseIntentCannotBeJournaledWritesNothing) {
  add_ready(3);
  std::filesystem::create_directories(env_.temp().file("state/tavrel/dispatch.jsonl"));
  Run run = claim({3}, std::optional<EarlierAuthor>());
  ASSERT_FALSE(run.outcome);
  EXPECT_TRUE(run.outcome.error().message.starts_with("#3: the claim's intent could not be journaled: "))
      << run.outcome.error().message;
  EXPECT_TRUE(gitlab_writes().empty()) << ::testing::PrintToString(gitlab_writes());
}

TEST_F(ClaimPhaseTest, AGreenMergeRequestWithFailedMutationJobsGetsANewAuthorOnItsBranch) {
  claimed_before(5);
  started_on(5, "5-work");
  gitlab_.add_merge_request("g/p", {{"iid", 15}, {"source_branch", "5-work"}, {"author", user(kBot)},
                                    {"head_pipeline", {{"id", 7}, {"status", "success"}}}});
  gitlab_.add_job("g/p", 7, {{"id", 71}, {"name", "portal-mutants"}, {"status", "failed"}}, "");
  gitlab_.set_merge_request_changes("g/p", 15, {{"diffs", {{{"new_path", "portal/api/src/auth.rs"}}}}});
  // Main's newest finished pipeline has no such job, so this failure is the request's own.
  gitlab_.add_pipeline("g/p", {{"id", 80}, {"status", "failed"}, {"ref", "main"}});
  Run run = claim({5}, std::optional<EarlierAuthor>());
  ASSERT_TRUE(run.outcome);
  EXPECT_NE(out_text_.text().find("#5: finished merge request has failed mutation jobs; starting an author"),
            std::string::npos)
      << out_text_.text();
  ASSERT_EQ(run.claimed.size(), 1u);
  EXPECT_EQ(run.claimed[0]["branch"], "5-work");
  ASSERT_EQ(journal_events("claim").size(), 2u);
  EXPECT_TRUE(run.reconciled.empty());
}

// A new author of an issue with an open merge request works on the request's branch only when a
// claim of the issue named it: a bot merge request on any other branch that starts with the
// issue's number (here one made to run a command) is refused before anything is written.
TEST_F(ClaimPhaseTest, ANewAuthorTakesAMergeRequestsBranchOnlyWhenAClaimNamedIt) {
  struct Case {
    std::uint64_t iid;
    std::string branch;                   // the merge request's source branch
    std::optional<std::string> journaled;  // the branch an earlier start of the issue journaled
    bool started;
  } cases[] = {
      {3, "3-$(touch${IFS}pwned)", std::nullopt, false},
      {4, "4-work-4", "4-work-4", true},  // the branch made from the issue's number and title
      {5, "5-an-older-title", "5-an-older-title", true},
      {6, "6-other", "6-work-6", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    claimed_before(c.iid);
    if (c.journaled) started_on(c.iid, *c.journaled);
    gitlab_.add_merge_request("g/p", {{"iid", 10 + c.iid}, {"source_branch", c.branch}, {"author", user(kBot)},
                                      {"draft", true}, {"head_pipeline", {{"id", 7}, {"status", "success"}}}});
    const auto writes = gitlab_writes().size();
    const auto intents = journal_events("claim_intent").size();
    Run run = claim({c.iid}, std::optional<EarlierAuthor>());
    ASSERT_TRUE(run.outcome);
    if (c.started) {
      ASSERT_EQ(run.claimed.size(), 1u) << run.skipped;
      EXPECT_EQ(run.claimed[0]["branch"], c.branch);
      continue;
    }
    EXPECT_TRUE(run.claimed.empty()) << run.claimed;
    EXPECT_EQ(run.skipped, json::array({{{"iid", c.iid},
                                         {"reason", "the open merge request's branch " + c.branch +
                                                        " is not a branch this issue's claims named (" +
                                                        make_issue_branch_name(c.iid, "work " + std::to_string(c.iid)) +
                                                        "); no author is started on it, a person decides"}}}));
    EXPECT_EQ(gitlab_writes().size(), writes);
    EXPECT_EQ(journal_events("claim_intent").size(), intents);
  }
}

// A first claim makes its branch from the project's head: a branch of the issue's name already on
// GitLab (pushed by someone else before the claim, or an open merge request's) that no start of
// this machine journaled is refused before anything is claimed, and the issue goes to a person.
TEST_F(ClaimPhaseTest, AFirstClaimOverABranchNoStartOfThisMachineMadeIsRefused) {
  struct Case {
    const char* name;
    std::uint64_t iid;
    bool merge_request;  // the branch is an open merge request's, not just pushed
    bool started_here;   // an author of this machine was started on it
  } cases[] = {
      {"pushed before the first claim", 3, false, false},
      {"an open merge request's, never started here", 4, true, false},
      {"pushed by this machine's author", 5, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string branch = make_issue_branch_name(c.iid, "work " + std::to_string(c.iid));
    if (c.merge_request) {
      claimed_before(c.iid);
      gitlab_.add_merge_request("g/p", {{"iid", 10 + c.iid}, {"source_branch", branch}, {"author", user(kBot)},
                                        {"draft", true}, {"head_pipeline", {{"id", 7}, {"status", "success"}}}});
    } else {
      add_ready(c.iid);
      gitlab_.set_branch("g/p", branch, {{"name", branch}, {"commit", {{"id", std::string(40, 'b')}}}});
    }
    if (c.started_here) started_on(c.iid, branch);
    const auto intents = journal_events("claim_intent").size();
    Run run = claim({c.iid}, std::optional<EarlierAuthor>());
    ASSERT_TRUE(run.outcome) << run.outcome.error().message;
    if (c.started_here) {
      ASSERT_EQ(run.claimed.size(), 1u) << run.skipped;
      EXPECT_EQ(run.claimed[0]["branch"], branch);
      continue;
    }
    EXPECT_TRUE(run.claimed.empty()) << run.claimed;
    const std::string reason = "the branch " + branch +
                               " is already on GitLab and no author of this machine was started on it; a first "
                               "claim makes its branch from the project's head";
    EXPECT_EQ(reason_of(run.skipped, c.iid), reason + "; a person decides");
    EXPECT_EQ(journal_events("claim_intent").size(), intents);
    const json labels = gitlab_.issue_now("g/p", c.iid)["labels"];
    EXPECT_NE(std::find(labels.begin(), labels.end(), "agent::blocked"), labels.end()) << labels;
    EXPECT_EQ(std::find(labels.begin(), labels.end(), "agent::ready"), labels.end()) << labels;
    EXPECT_NE(gitlab_.notes("g/p", c.iid).back()["body"].get<std::string>().find(reason), std::string::npos);
  }
}

// With local delivery the head's verify stamp (here the CI verification of the head itself)
// decides, and no job list is read: proven goes to the gate, unproven gets a new author.
TEST_F(ClaimPhaseTest, WithLocalDeliveryTheHeadsStampDecidesAndNoJobIsRead) {
  local_delivery_ = true;
  const std::string head(40, 'a');
  struct Case {
    std::uint64_t iid;
    const char* ci_verify;
    bool to_gate;
  } cases[] = {{5, "1", true}, {6, "0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iid);
    env_.set("TAVREL_CI_VERIFY", c.ci_verify).set("TAVREL_VERIFY_DIR", env_.temp().file("no-stamps").string());
    claimed_before(c.iid);
    started_on(c.iid, std::to_string(c.iid) + "-work");
    gitlab_.add_merge_request("g/p", {{"iid", 10 + c.iid}, {"source_branch", std::to_string(c.iid) + "-work"},
                                      {"author", user(kBot)}, {"sha", head},
                                      {"head_pipeline", {{"id", 7}, {"sha", head}, {"status", "success"}}}});
    Run run = claim({c.iid}, std::optional<EarlierAuthor>());
    ASSERT_TRUE(run.outcome);
    EXPECT_EQ(run.reconciled.size(), c.to_gate ? 1u : 0u) << run.reconciled;
    EXPECT_EQ(run.claimed.size(), c.to_gate ? 0u : 1u) << run.claimed;
  }
  for (const auto& r : server_.requests()) EXPECT_FALSE(r.path.ends_with("/jobs")) << r.path;
}

// The planning list over passes: one planner per pass (counted in a dry run too), the cooldown
// and the run limit from the journal, and a parent the bot wrote goes to a person.
TEST_F(DispatchSelectTest, APassStartsAtMostOnePlannerAndHandsWhatNoAgentPlansToAPerson) {
  auto split = [&](std::uint64_t iid, std::uint64_t author) {
    gitlab_.add_issue("g/p", iid, {{"title", "big " + std::to_string(iid)}, {"state", "opened"},
                                   {"labels", {"plan::split", "owner::portal"}}, {"author", user(author)},
                                   {"description", "all of it"}, {"project_id", 4}});
  };
  split(30, kPerson);
  split(31, kPerson);
  split(32, kBot);
  split(33, kPerson);
  split(34, kPerson);
  const std::uint64_t now = clock_.unix_seconds();
  journal({{"event", "planner_start"}, {"project", "g/p"}, {"iid", 33}, {"ts", now - 1800}});
  for (std::uint64_t ago : {30000u, 20000u, 10000u})
    journal({{"event", "planner_start"}, {"project", "g/p"}, {"iid", 34}, {"ts", now - ago}});

  ASSERT_TRUE(dispatch({"--label", "agent::ready", "--dry-run"}));
  const json planners = result()["planners"];
  ASSERT_EQ(planners.size(), 5u) << planners;
  EXPECT_EQ(planners[0], json({{"action", "would_plan"}, {"iid", 30}, {"title", "big 30"}, {"agent", "claude"},
                               {"mode", "claude-sonnet"}, {"planner_contract", "v1"}, {"max_children", 5}}));
  EXPECT_EQ(planners[1], json({{"action", "skipped"}, {"iid", 31}, {"reason", "one planner per pass"}}));
  EXPECT_EQ(planners[2], json({{"action", "would_need_human"}, {"iid", 32}, {"reason", "its author is the dispatcher bot"}}));
  EXPECT_EQ(planners[3], json({{"action", "skipped"}, {"iid", 33}, {"reason", "a planner started 30 min ago (cooldown 120 min)"}}));
  EXPECT_EQ(planners[4], json({{"action", "would_need_human"}, {"iid", 34},
                               {"reason", "3 planner runs did not split it or hand it to a person"}}));
  EXPECT_TRUE(has_record("step", "#30: would start a planner with claude"));
  EXPECT_TRUE(gitlab_writes().empty());
  EXPECT_TRUE(journal_events("planner_start").size() == 4u);

  // A real pass without a session starts nothing but hands the bot's parent to a person.
  ASSERT_TRUE(dispatch({"--label", "agent::ready"}));
  const json real = result()["planners"];
  EXPECT_EQ(real[0], json({{"action", "skipped"}, {"iid", 30}, {"reason", "no herdr session here"}}));
  EXPECT_EQ(real[1], json({{"action", "skipped"}, {"iid", 31}, {"reason", "no herdr session here"}}));
  EXPECT_EQ(real[2], json({{"action", "needs_human"}, {"iid", 32}, {"reason", "its author is the dispatcher bot"}}));
  const json labels = gitlab_.issue_now("g/p", 32)["labels"];
  EXPECT_NE(std::find(labels.begin(), labels.end(), "needs::human"), labels.end()) << labels;
  EXPECT_EQ(std::find(labels.begin(), labels.end(), "plan::split"), labels.end()) << labels;
  EXPECT_EQ(gitlab_.notes("g/p", 32).back()["body"],
            "Dispatcher (planner): not planned by an agent, its author is the dispatcher bot. Labelled `needs::human`.");
}

// The reviewers a pass starts while it reconciles and the authors it claims for are admitted by
// one memory gate, which counts the agents herdr runs: a reviewer the memory holds back is the
// pass's deferral, with the agents that were running.
TEST_F(DispatchSelectTest, AReviewerIsAdmittedByThePasssOneMemoryGate) {
  testing::require_program("git");
  testing::require_program("git-http-backend");
  testing::require_program("bwrap");
  testing::set_git_identity(env_);
  env_.set("HOME", env_.home().string())
      .set("GIT_SSL_CAINFO", ca_.ca_path().string())
      .set("PATH", testing::source_dir() + "/testing/fake_programs/watches:" + testing::tavrel_program().parent_path().string() +
                       ":/usr/bin:/bin")
      .set("TAVREL_AGENTS_MANIFEST",
           env_.temp().write("agents.json", R"({"agents":[{"kind":"claude"},{"kind":"codex"}]})").string())
      .set("TAVREL_HERDR_SESSION", "s1")
      .set("TAVREL_HERDR_BIN", testing::source_dir() + "/testing/fake_herdr/herdr")
      .set("FAKE_HERDR_STATE", env_.temp().file("herdr.json").string())
      .set("TAVREL_MEMINFO_FILE", env_.temp().write("meminfo", "MemAvailable: 1048576 kB\n").string());
  env_.temp().write("herdr.json",
                    json{{"workspaces", {{{"workspace_id", "w1"}, {"label", "p"}, {"tabs", json::array()}}}},
                         {"agents", {{{"name", "other-1"}, {"tab_id", "w1:t8"}, {"agent_status", "working"}},
                                     {{"name", "other-2"}, {"tab_id", "w1:t9"}, {"agent_status", "working"}}}}}
                        .dump());
  // The project's checkout in HOME/src, a clone of the repository GitLab serves with issue 12's head.
  const Env env = env_.build();
  const auto work = testing::make_issue_work(env_, env_.home(), server_.url() + "/g/p.git", "12-fix", "the fix");
  const std::string& head = work.head;
  gitlab_.serve_repository("g/p", work.bare);
  // Issue 12, claimed for a codex author, has a green merge request that closes it: a claude
  // reviewer is due.
  vault_.set_secret("tavrel/agents/tavrel-reviewer-anthropic",
                    {{"token", "glpat-anthropic"}, {"username", "tavrel-reviewer-anthropic"},
                     {"email", "reviewer-anthropic@example.test"}});
  gitlab_.add_user({{"id", 302}, {"username", "tavrel-reviewer-anthropic"}});
  gitlab_.add_issue("g/p", 12, {{"title", "t"}, {"state", "opened"}, {"labels", {"agent::working", "owner::portal"}}});
  gitlab_.add_merge_request("g/p", {{"iid", 45},
                                    {"sha", head},
                                    {"source_branch", "12-fix"},
                                    {"target_branch", "main"},
                                    {"web_url", "https://gl.example/g/p/-/merge_requests/45"},
                                    {"description", "Closes #12"},
                                    {"labels", json::array()},
                                    {"author", {{"id", kBot}, {"username", "tavrel-agent"}}},
                                    {"head_pipeline", {{"id", 900}, {"sha", head}, {"status", "success"}}}});
  journal({{"event", "claim"}, {"project", "g/p"}, {"iid", 12}, {"kind", "codex"}, {"owner", "portal"},
           {"ts", clock_.unix_seconds()}});

  ASSERT_TRUE(dispatch({"--label", "agent::ready"})) << err_text_.text() << out_text_.text();
  const json data = result();
  ASSERT_EQ(data["reconciled"].size(), 1u) << data.dump();
  const std::string reason = data["reconciled"][0].value("reason", "");
  EXPECT_NE(reason.find("deferred: memory: "), std::string::npos) << reason;
  EXPECT_NE(reason.find("; 2 agents running;"), std::string::npos) << reason;
  const std::vector<json> deferred = journal_events("deferred_memory");
  ASSERT_EQ(deferred.size(), 1u) << out_text_.text();
  EXPECT_EQ(deferred[0]["running"], 2);
}

}  // namespace
}  // namespace tavrel

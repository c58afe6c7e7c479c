// `issues dispatch` as whole runs against the fake GitLab on loopback HTTPS, the fake Vault, a
// plain-HTTP quota gateway and private state, runtime and configuration folders: the refusals
// and where they stop, the person's and the machine's identity, the run lock, the kill switch,
// the vendors' quotas and choice, and the main-red issue over several passes.

#include <map>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "cli/src/issues/dispatch/dispatch_pass.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/issues/dispatch/main_red.hpp"
#include "cli/src/services/portal/session_store.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "testing/fake_replies.hpp"
#include "testing/file_reads.hpp"
#include "testing/build_dirs.hpp"
#include "testing/issues_lab_fixture.hpp"
#include "testing/ready_issue.hpp"
#include "testing/output_records.hpp"
#include "testing/program_driver.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;
using issues_lab::Args;
using testing::Reply;

const std::string kSha = "0123456789abcdef0123456789abcdef01234567";
constexpr std::uint64_t kNow = 1'800'000'000;  // the fixture's clock

class DispatchRunTest : public issues_lab::IssuesLab {
 protected:
  DispatchRunTest() {
    env_.set("XDG_RUNTIME_DIR", env_.temp().file("run").string())
        .set("XDG_CONFIG_HOME", env_.temp().file("xdg-config").string())
        .set("TAVREL_TEST_EVENT_ISOLATION", "1")
        .set("TAVREL_TEST_JOURNAL_PATH", env_.temp().file("system-journal").string())
        .set("TAVREL_QUOTAS_URL", quotas_url())
        .set("TAVREL_AGENTS_MANIFEST", env_.temp().file("no-agents.json").string())
        .set("TAVREL_WORKSPACE_DIR", env_.temp().file("no-workspace").string())
        .set("TAVREL_DISPATCH_PROJECT", "g/p");
    gateway_.on("GET", "/quotas", Reply{200, "[]"});
  }

  std::string quotas_url() const { return gateway_.url() + "/quotas"; }

  Outcome dispatch(Args extra = {}, bool json_output = true) {
    Args args{"dispatch", "--label", "agent::ready"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_issues(std::move(args), "", json_output);
  }

  // The records of one type that the run printed, by message.
  std::vector<std::string> messages(std::string_view type) const {
    return testing::output_messages({out_text_.text()}, type);
  }

  std::filesystem::path lock_path() const { return env_.temp().file("run/tavrel/dispatch.lock"); }
  std::string journal() const {
    const auto path = env_.temp().file("state/tavrel/dispatch.jsonl");
    return std::filesystem::exists(path) ? env_.temp().read("state/tavrel/dispatch.jsonl") : "";
  }
  std::vector<json> journal_events(std::string_view name) const {
    std::vector<json> found;
    for (const json& e : parse_journal_text(journal()))
      if (e.value("event", "") == name) found.push_back(e);
    return found;
  }

  // Whether another process could take the lock now (it exists, is empty and nobody holds it).
  bool lock_free_and_empty() const {
    const int fd = ::open(lock_path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free && std::filesystem::file_size(lock_path()) == 0;
  }

  testing::LoopbackServer gateway_;
};

TEST_F(DispatchRunTest, RefusalsStopBeforeAnyRequestAndLeaveTheLockAsTheirStepFoundIt) {
  const std::string missing = env_.temp().file("missing-routes.yaml").string();
  const std::string broken = env_.temp().write("broken-routes.yaml", "routes: {a: {model: m}}\nroutes: {}\n").string();
  enum class Lock { kNever, kFree };
  struct Case {
    Args args;
    std::vector<std::pair<std::string, std::string>> vars;
    std::string message;
    Lock lock;
  } cases[] = {
      {{"dispatch"}, {}, "selection is explicit: name the issues (--issue IID, repeatable) or a label (--label agent::ready)", Lock::kNever},
      {{"dispatch", "--label", "agent::ready", "--max", "0"}, {}, "--max and --concurrent must be at least 1", Lock::kNever},
      {{"dispatch", "--issue", "4", "--concurrent", "0"}, {}, "--max and --concurrent must be at least 1", Lock::kNever},
      {{"dispatch", "--label", "agent::ready"}, {{"TAVREL_DISPATCH_BACKEND", "headless"}}, "headless author requires Linux", Lock::kNever},
      {{"dispatch", "--label", "agent::ready", "--agent", "codex claude"}, {},
       "--agent codex claude: \"codex claude\" is not an agent kind", Lock::kFree},
      {{"dispatch", "--label", "agent::ready", "--agent", " , "}, {},
       "--agent \" , \": name an agent kind, a list like codex,claude, or auto", Lock::kFree},
      {{"dispatch", "--label", "agent::ready", "--reviewer-model", "a/b"}, {},
       "--reviewer-model a/b: not a model name (Claude alias or model id)", Lock::kFree},
      {{"dispatch", "--label", "agent::ready", "--reviewer", "codex", "--reviewer-model", "claude-x"}, {},
       "--reviewer-model claude-x: Codex needs a Codex model id, not a Claude alias", Lock::kFree},
      {{"dispatch", "--label", "agent::ready", "--reviewer-model", " claude-opus "}, {{"TAVREL_DISPATCH_AUTHOR_MODEL", "opus"}},
       "--reviewer-model claude-opus: the author runs on claude-opus and a same-vendor review needs the other model",
       Lock::kFree},
      {{"dispatch", "--label", "agent::ready"}, {{"TAVREL_DISPATCH_ROUTES", missing}},
       "TAVREL_DISPATCH_ROUTES " + missing + ": No such file or directory", Lock::kFree},
      {{"dispatch", "--label", "agent::ready", "--gateway", "litellm"}, {},
       "TAVREL_DISPATCH_GATEWAY currently supports only pellow with a claude author", Lock::kFree},
      {{"dispatch", "--label", "agent::ready", "--agent", "codex", "--gateway", "pellow"}, {{"TAVREL_DISPATCH_GATEWAY_MODEL", "m"}},
       "TAVREL_DISPATCH_GATEWAY currently supports only pellow with a claude author", Lock::kFree},
  };
  install_machine();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::filesystem::remove(lock_path());
    for (const auto& [name, value] : c.vars) env_.set(name, value);
    Outcome outcome = run_issues(c.args);
    for (const auto& [name, value] : c.vars) env_.unset(name);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_EQ(std::filesystem::exists(lock_path()), c.lock == Lock::kFree);
    if (c.lock == Lock::kFree) {
        EXPECT_TRUE(lock_free_and_empty()) << env_.temp().read("run/tavrel/dispatch.lock");
    }
  }
  // The selection refusal shows the dry run that would work.
  Outcome bare = run_issues({"dispatch"});
  EXPECT_EQ(bare.error().next, "tavrel issues dispatch --label agent::ready --dry-run");

  // A repeated key is refused by the YAML reader itself.
  env_.set("TAVREL_DISPATCH_ROUTES", broken);
  Outcome outcome = dispatch();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 2);
  EXPECT_TRUE(outcome.error().message.starts_with("TAVREL_DISPATCH_ROUTES " + broken + ": duplicate field `routes`"))
      << outcome.error().message;
  EXPECT_TRUE(lock_free_and_empty());

  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(gateway_.requests().empty());
  EXPECT_EQ(vault_.logins(), 0);
}

TEST_F(DispatchRunTest, APersonsDryRunReadsNoSecretAndFindsTheBotByNameWithThePersonsToken) {
  sign_in_person();
  env_.temp().write("state/tavrel/dispatch.jsonl", "{\"event\":\"claim\",\"iid\":3,\"project\":\"g/p\",\"ts\":1}\n");
  const std::string before = journal();
  ASSERT_EQ(dispatch({"--dry-run"}), 0) << err_text_.text() << out_text_.text();
  const json data = result();
  EXPECT_EQ(data["identity"], "person");
  EXPECT_TRUE(data["dry_run"].get<bool>());
  EXPECT_TRUE(data["vault_revoked"].is_null());
  EXPECT_EQ(data["project"], "g/p");
  EXPECT_EQ(data["contract"], "v12");
  EXPECT_TRUE(messages("step").empty());  // not even the Vault step
  EXPECT_EQ(vault_.logins(), 0);
  EXPECT_FALSE(std::filesystem::exists(lock_path()));
  EXPECT_EQ(journal(), before);

  bool asked_for_bot = false;
  for (const auto& r : gitlab_requests()) {
    SCOPED_TRACE(r.path + "?" + r.query);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("Authorization"), "Bearer glpat-person-7Yt");
    EXPECT_NE(r.path, "/api/v4/user");
    if (r.path == "/api/v4/users") {
      EXPECT_EQ(r.query, "username=tavrel-agent");
      asked_for_bot = true;
    }
  }
  EXPECT_TRUE(asked_for_bot);
}

TEST_F(DispatchRunTest, ReviewerAutoIsTheAutomaticChoiceAndAKindNotStartableHereIsRefused) {
  install_machine();
  struct Case {
    const char* reviewer;
    int code;
    std::string message;
  } cases[] = {{"auto", 0, ""}, {"nosuchkind", 2, "--reviewer \"nosuchkind\": not an agent kind startable here"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reviewer);
    Outcome outcome = dispatch({"--dry-run", "--reviewer", c.reviewer});
    if (c.code == 0) {
      EXPECT_EQ(outcome, 0) << (outcome ? "" : outcome.error().message);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().code, c.code);
      EXPECT_EQ(outcome.error().message, c.message);
    }
  }
}

TEST_F(DispatchRunTest, AMachineDryRunLogsInOnceRevokesAndAsksGitLabAsTheBot) {
  install_machine();
  env_.temp().write("state/tavrel/dispatch.jsonl", "{\"event\":\"claim\",\"iid\":3,\"project\":\"g/p\",\"ts\":1}\n");
  const std::string before = journal();
  ASSERT_EQ(dispatch({"--dry-run", "--agent", "auto"}), 0) << err_text_.text() << out_text_.text();
  const json data = result();
  EXPECT_EQ(data["identity"], "machine");
  EXPECT_EQ(data["vault_revoked"], true);
  EXPECT_EQ(messages("step").front(), "reading the bot's token from Vault (one login, revoked at once)");
  EXPECT_EQ(vault_.logins(), 1);
  EXPECT_EQ(vault_.revocations(), 1);
  EXPECT_EQ(journal(), before);  // not even the vendor choice is journaled
  EXPECT_FALSE(std::filesystem::exists(lock_path()));
  bool asked_user = false;
  for (const auto& r : gitlab_requests()) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("Authorization"), "Bearer glpat-bot-Vq3");
    EXPECT_NE(r.path, "/api/v4/users");
    asked_user = asked_user || r.path == "/api/v4/user";
  }
  EXPECT_TRUE(asked_user);
  // Without an automerge secret every policy key is asked on its own: the three the rounds use,
  // never the gate's merge switch.
  std::size_t policy_reads = 0;
  for (const auto& r : server_.requests()) policy_reads += r.path == "/v1/kv/data/tavrel/agents/automerge";
  EXPECT_EQ(policy_reads, 3u);

  // A login that could not be given back is said, and the result tells it; so is a merge policy
  // value that is ignored.
  vault_.set_secret("tavrel/agents/automerge", {{"reviewer_policy", "other-vendor"}, {"max_tier", "7"}});
  vault_.set_revoke_status(500);
  ASSERT_EQ(dispatch({"--dry-run"}), 0) << err_text_.text();
  EXPECT_EQ(result()["vault_revoked"], false);
  const auto warnings = messages("warning");
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                          [](const std::string& w) { return w.starts_with("Vault token not revoked: "); }));
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "max_tier of the automerge secret is not an integer from 0 to 3: ignored (tier 1)"),
            warnings.end())
      << ::testing::PrintToString(warnings);
}

TEST_F(DispatchRunTest, APersonsRealRunReadsTheBotsTokenFromVaultWithThePersonsSession) {
  install_machine();
  std::filesystem::remove(env_.temp().file("config/dispatcher.json"));
  vault_.accept("tavrel-dispatcher", "person-access");
  Tokens tokens{"person-access", "r", clock_.unix_seconds() + 3600, std::nullopt, "https://kc/t", std::nullopt, "c"};
  ASSERT_TRUE(save_session(env_.config_dir(), Session{server_.url(), tokens, "ann"}));
  ASSERT_EQ(dispatch(), 0) << err_text_.text() << out_text_.text();
  const json data = result();
  EXPECT_EQ(data["identity"], "person");
  EXPECT_EQ(data["vault_revoked"], true);
  EXPECT_EQ(vault_.logins(), 1);
  EXPECT_EQ(vault_.last_role(), "tavrel-dispatcher");
  for (const auto& r : gitlab_requests()) EXPECT_EQ(r.header("Authorization"), "Bearer glpat-bot-Vq3") << r.path;
  EXPECT_TRUE(lock_free_and_empty());
}

TEST_F(DispatchRunTest, ABusyLockSkipsTheLiveRunWithoutReadingAnythingWhileADryRunGoesOn) {
  install_machine();
  std::filesystem::create_directories(lock_path().parent_path());
  testing::BackgroundProgram holder(testing::require_program("flock"),
                                    {"-o", lock_path().string(), "-c", "echo ready; exec cat >/dev/null"},
                                    Env({{"PATH", "/usr/bin:/bin"}}, "."));
  ASSERT_EQ(holder.read_line(), "ready");

  ASSERT_EQ(dispatch(), 0);
  const json data = result();
  EXPECT_EQ(data["skipped"], "another dispatch is running");
  EXPECT_EQ(data["dry_run"], false);
  EXPECT_EQ(data["project"], "g/p");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(gateway_.requests().empty());
  EXPECT_EQ(vault_.logins(), 0);

  ASSERT_EQ(dispatch({"--dry-run"}), 0) << err_text_.text();
  EXPECT_EQ(result()["identity"], "machine");
  holder.close_stdin();
  holder.wait();

  // Once free, a live run takes it and leaves it empty and free behind it.
  ASSERT_EQ(dispatch(), 0) << err_text_.text();
  EXPECT_EQ(result()["skipped"], json::array()) << out_text_.text();
  EXPECT_TRUE(lock_free_and_empty()) << env_.temp().read("run/tavrel/dispatch.lock");

  // A pass that fails half-way gives the lock back all the same.
  gitlab_.fault("GET", "/issues", Reply{500, "{}"});
  Outcome failed = dispatch();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, 7);
  EXPECT_TRUE(lock_free_and_empty()) << env_.temp().read("run/tavrel/dispatch.lock");
}

// A live run with no lock to take refuses before it reads or claims anything and names what is
// missing; two such runs would claim the same issue side by side. A dry run takes none.
TEST_F(DispatchRunTest, ALiveRunWithNoLockToTakeRefusesBeforeItClaims) {
  install_machine();
  testing::add_ready_issue(gitlab_, "g/p", 3, 7, {"agent::ready", "owner::portal"}, "work 3");
  struct Case {
    const char* name;
    std::optional<std::string> runtime;  // XDG_RUNTIME_DIR, unset when none
    std::string missing;
  } cases[] = {
      {"no XDG_RUNTIME_DIR", std::nullopt, "XDG_RUNTIME_DIR is not set"},
      {"a file where the folder goes", env_.temp().write("not-a-folder", "x").string(), "the runtime folder "},
      {"a folder where the lock goes", env_.temp().file("run2").string(), "the lock file "},
  };
  std::filesystem::create_directories(env_.temp().file("run2/tavrel/dispatch.lock"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.runtime) env_.set("XDG_RUNTIME_DIR", *c.runtime);
    else env_.unset("XDG_RUNTIME_DIR");
    Outcome refused = dispatch();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 2);
    EXPECT_TRUE(refused.error().message.starts_with("no run lock: " + c.missing)) << refused.error().message;
    EXPECT_EQ(refused.error().next,
              "run it in a login session (XDG_RUNTIME_DIR set to a folder of this user), or give --dry-run");
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(vault_.logins(), 0);
  }
  // A watch's pass is refused alike, but a watch takes no --dry-run: its dry run is a single pass.
  {
    env_.unset("XDG_RUNTIME_DIR");
    const Env env = env_.build();
    LocalRunner runner(env);
    Services services{clock_, runner, curl_client_factory()};
    RunContext ctx{*out_, env, env_.config_dir(), services};
    DispatchArgs watching;
    watching.issues = {3};
    watching.watch.watch = true;
    Outcome refused = run_dispatch(watching, ctx);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().next, "run it in a login session (XDG_RUNTIME_DIR set to a folder of this user), or "
                                    "leave out --watch and give --dry-run");
    EXPECT_TRUE(server_.requests().empty());
  }
  ASSERT_EQ(dispatch({"--dry-run"}), 0) << err_text_.text();
}

TEST_F(DispatchRunTest, ARealPassPushesTheDispatchersFamiliesAndADryRunNothing) {
  install_machine();
  testing::LoopbackServer store;
  store.on("POST", "/api/v1/import/prometheus", Reply{204, ""});
  env_.set("TAVREL_LOOP_METRICS_PUSH", store.url() + "/api/v1/import/prometheus");
  env_.temp().write("state/tavrel/loop-metrics/events.jsonl",
                    "{\"type\":\"wake\",\"job\":\"dispatch\",\"cause\":\"event\",\"outcome\":\"ok\",\"ts\":5}\n");
  ASSERT_EQ(dispatch({"--dry-run"}), 0) << err_text_.text();
  EXPECT_TRUE(store.requests().empty());
  ASSERT_EQ(dispatch(), 0) << err_text_.text();
  const auto pushes = store.requests();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].query, "");
  EXPECT_NE(pushes[0].body.find("tavrel_loop_wake_passes_total{job=\"dispatch\",cause=\"event\",outcome=\"ok\"} 1\n"),
            std::string::npos)
      << pushes[0].body;
  EXPECT_EQ(pushes[0].body.find("tavrel_loop_merges_total"), std::string::npos);
}

TEST_F(DispatchRunTest, TheKillSwitchLetsThePassRunUpToCredentialsThenEndsDisabled) {
  install_machine();
  env_.set("TAVREL_DISPATCH", "Off");
  ASSERT_EQ(dispatch(), 0) << err_text_.text();
  const json data = result();
  EXPECT_EQ(data["disabled"], "TAVREL_DISPATCH=off");
  for (const char* list : {"reconciled", "cleanup", "refreshed", "claimed", "skipped", "started", "failed"})
    EXPECT_EQ(data[list], json::array()) << list;
  EXPECT_EQ(vault_.logins(), 1);
  EXPECT_FALSE(gateway_.requests().empty());
  EXPECT_EQ(messages("warning").back(), "dispatch is disabled: TAVREL_DISPATCH=off; nothing is claimed or started");
  const auto disabled = journal_events("disabled");
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_EQ(disabled[0]["reason"], "TAVREL_DISPATCH=off");
  EXPECT_EQ(disabled[0]["project"], "g/p");
  EXPECT_TRUE(lock_free_and_empty());
  // The pass reads main's state and the live agents before it moves the working issues.
  const auto asked = gitlab_requests();
  auto first = [&](std::string_view part) {
    return std::find_if(asked.begin(), asked.end(), [&](const auto& r) { return r.target.find(part) != std::string::npos; });
  };
  ASSERT_NE(first("/pipelines"), asked.end());
  EXPECT_LT(first("/pipelines"), first("agent%3A%3Aworking"));

  // A dry run says so in words and journals nothing.
  const std::string before = journal();
  const std::string off_file = env_.temp().write("config/dispatch.off", "").string();
  ASSERT_EQ(dispatch({"--dry-run"}, false), 0) << err_text_.text();
  EXPECT_EQ(out_text_.text(), "dry run: nothing was changed\nnothing to do\ndisabled: the kill switch file " + off_file + " exists\n");
  EXPECT_EQ(journal(), before);
}

TEST_F(DispatchRunTest, TheGatewaysAnswerWarnsOnlyWhenAChoiceDependsOnItAndNeverFailsThePass) {
  install_machine();
  struct Case {
    Reply reply;
    std::string failure;  // empty: the quotas were read
  } cases[] = {
      {Reply{200, "[]"}, ""},
      {Reply{200, R"({"data":[]})"}, ""},
      {Reply{200, R"({"data":{}})"}, quotas_url() + ": not a list of quotas"},
      {Reply{503, "{}"}, quotas_url() + ": HTTP 503"},
      {Reply{200, "<html>", "text/html"}, quotas_url() + ": "},
      {[] { Reply late{200, "[]"}; late.delay = std::chrono::milliseconds(3500); return late; }(), quotas_url() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body + " " + std::to_string(c.reply.status));
    gateway_.on("GET", "/quotas", c.reply);
    for (bool choice : {false, true}) {
      ASSERT_EQ(dispatch({"--dry-run", "--agent", choice ? "auto" : "claude"}), 0) << err_text_.text();
      std::vector<std::string> warnings;
      for (const auto& w : messages("warning"))
        if (w.starts_with("vendor quotas not read")) warnings.push_back(w);
      if (c.failure.empty() || !choice) {
        EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);
      } else {
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].starts_with("vendor quotas not read (" + c.failure)) << warnings[0];
        EXPECT_TRUE(warnings[0].ends_with("): the vendors' logged usage limits alone decide")) << warnings[0];
      }
      EXPECT_FALSE(result().contains("paused_until"));
    }
  }
}

TEST_F(DispatchRunTest, TheVendorChoiceFollowsTheQuotasAndIsJournaledInLiveRunsOnly) {
  install_machine();
  env_.set("TAVREL_QUOTA_LOW", "+20");
  const std::string later = "2027-01-15T10:00:00Z";  // after the fixture's clock
  const std::string passed = "2027-01-14T00:00:00Z";
  auto window = [](std::string name, double remaining, std::string resets) {
    return json{{"name", name}, {"remaining", remaining}, {"resetsAt", resets}};
  };
  struct Case {
    std::string name;
    json quotas;
    std::string step;                       // the vendor choice line
    std::optional<std::uint64_t> paused;    // the pause's end
  } cases[] = {
      {"codex has room", json::array({{{"provider", "codex"}, {"windows", {window("5h", 80, later)}}}}),
       "vendor choice: codex (preferred; preferred codex,claude)", std::nullopt},
      {"codex low at 15 of 20", json::array({{{"provider", "codex"}, {"windows", {window("5h", 15, later)}}}}),
       "vendor choice: claude (next_with_room; preferred codex,claude)", std::nullopt},
      {"both low, claude with more",
       json::array({{{"provider", "codex"}, {"windows", {window("5h", 4, later)}}},
                    {{"provider", "claude"}, {"windows", {window("5h", 12, later), window("weekly \u00b7 opus", 0, later)}}}}),
       "vendor choice: claude (most_room; preferred codex,claude)", std::nullopt},
      {"both out, one past its reset",
       json::array({{{"provider", "codex"}, {"windows", {window("5h", 2, later), window("1h", 0, passed)}}},
                    {{"provider", "claude"}, {"windows", {window("5h", 1.9, later)}}}}),
       "vendor choice: none (no_vendor_with_quota; preferred codex,claude)", kNow + 7200},
      {"both out, no reset times",
       json::array({{{"provider", "codex"}, {"windows", {{{"name", "5h"}, {"remaining", 0}}}}},
                    {{"provider", "claude"}, {"until", passed}, {"windows", {{{"name", "5h"}, {"remaining", 2}}}}}}),
       "vendor choice: none (no_vendor_with_quota; preferred codex,claude)", kNow + 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.on("GET", "/quotas", Reply{200, c.quotas.dump()});
    for (bool live : {false, true}) {
      const std::size_t journaled = journal_events("vendor_choice").size();
      const std::size_t asked = gateway_.requests().size();
      Args args{"--agent", "auto"};
      if (!live) args.push_back("--dry-run");
      ASSERT_EQ(dispatch(args), 0) << err_text_.text();
      EXPECT_EQ(gateway_.requests().size(), asked + 1);  // one quota read a pass
      const auto steps = messages("step");
      EXPECT_NE(std::find(steps.begin(), steps.end(), c.step), steps.end()) << ::testing::PrintToString(steps);
      const json data = result();
      if (c.paused) {
        EXPECT_EQ(data["paused_until"], *c.paused);
        EXPECT_EQ(data["paused_reason"], "no_vendor_with_quota: none of codex, claude has quota left");
      } else {
        EXPECT_FALSE(data.contains("paused_until")) << data.dump();
      }
      EXPECT_EQ(journal_events("vendor_choice").size(), journaled + (live ? 1 : 0));
    }
  }
  const json last = journal_events("vendor_choice").back();
  EXPECT_EQ(last["chosen"], nullptr);
  EXPECT_EQ(last["reason"], "no_vendor_with_quota");
  EXPECT_TRUE(last["until"].is_null());
  EXPECT_EQ(last["preferred"], json::array({"codex", "claude"}));
  EXPECT_EQ(last["quotas_read"], true);
  EXPECT_EQ(last["quotas"]["claude"], (json{{"room", "exhausted"}, {"remaining", 0}, {"until", nullptr}}));
}

TEST_F(DispatchRunTest, TheVendorsAreThePreferenceThenTheManifestsKnownKindsThatHerdrMayStart) {
  install_machine();
  env_.temp().write("no-agents.json",
                    json{{"agents", {{{"kind", "aider"}}, {{"kind", "gemini"}}, {{"kind", "claude"}}, {{"kind", "codex"}, {"herdr", false}}}}}
                        .dump());
  ASSERT_EQ(dispatch({"--agent", "claude,codex"}), 0) << err_text_.text();
  const json choice = journal_events("vendor_choice").back();
  std::vector<std::string> vendors;
  for (const auto& [name, status] : choice["quotas"].items()) vendors.push_back(name);
  EXPECT_EQ(vendors, (std::vector<std::string>{"claude", "codex", "gemini"}));  // sorted keys
  EXPECT_EQ(choice["chosen"], "claude");
  EXPECT_EQ(choice["reason"], "preferred");
}

TEST_F(DispatchRunTest, SwitchingToClaudeReadsTheGatewayAgainAndItsRefusalEndsThePass) {
  install_machine();
  // codex first, so the set-up does not read the gateway; the switch to claude does.
  env_.set("TAVREL_DISPATCH_GATEWAY", "pellow").set("TAVREL_DISPATCH_GATEWAY_MODEL", "a/b/c");
  gateway_.on("GET", "/quotas",
              Reply{200, json::array({{{"provider", "codex"}, {"windows", {{{"name", "5h"}, {"remaining", 1}}}}}}).dump()});
  Outcome outcome = dispatch({"--agent", "codex,claude"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message,
            "TAVREL_DISPATCH_GATEWAY_MODEL must be a Pellow provider/model, group/name, or model identifier");
  EXPECT_TRUE(lock_free_and_empty());
  env_.set("TAVREL_DISPATCH_GATEWAY_MODEL", "deepseek/v3");
  ASSERT_EQ(dispatch({"--agent", "codex,claude"}), 0) << err_text_.text();
}

class MainRedTest : public DispatchRunTest {
 protected:
  MainRedTest() {
    install_machine();
    gitlab_.add_pipeline("g/p", {{"id", 811}, {"sha", "old"}, {"status", "success"}, {"source", "push"}});
    gitlab_.add_pipeline("g/p", {{"id", 812}, {"sha", kSha}, {"status", "failed"}, {"source", "push"}});
    gitlab_.add_pipeline("g/p", {{"id", 900}, {"sha", "mr"}, {"status", "success"}, {"source", "merge_request_event"}});
    gitlab_.add_job("g/p", 812, {{"id", 1}, {"name", "tofu"}, {"status", "failed"}, {"allow_failure", false}}, "");
    gitlab_.add_job("g/p", 812, {{"id", 2}, {"name", "check"}, {"status", "failed"}, {"allow_failure", false}}, "");
    gitlab_.add_job("g/p", 812, {{"id", 3}, {"name", "lint"}, {"status", "failed"}, {"allow_failure", true}}, "");
    gitlab_.add_commit_merge_request("g/p", kSha, {{"iid", 40}, {"web_url", "https://gitlab.lab.test/g/p/-/merge_requests/40"}});
  }

  std::vector<testing::RecordedRequest> writes() const {
    std::vector<testing::RecordedRequest> found;
    for (const auto& r : gitlab_requests())
      if (r.method != "GET") found.push_back(r);
    return found;
  }

  std::vector<json> incidents() const {
    std::vector<json> found;
    for (const json& issue : gitlab_.issues_of("g/p"))
      if (issue.value("title", "") == "main is red") found.push_back(issue);
    return found;
  }
};

TEST_F(MainRedTest, TheP0IssueIsFiledOnceKeptInShapeAndClosedWhenMainIsGreen) {
  const std::string body =
      "Main pipeline #812 failed on commit `" + kSha + "`.\n\nBlocking jobs: `tofu`, `check`.\n\n"
      "Merge request: !40 (https://gitlab.lab.test/g/p/-/merge_requests/40)\n\n"
      "The dispatcher pauses claims in the affected owner areas until main is green again.\n\n"
      "## Goal\nRestore a green `main` pipeline and verify the failing jobs.\n## Non-goals\nNo unrelated changes.\n"
      "## Allowed paths\nOnly paths in the affected owner areas.\n## Verification plan\n"
      "Run the failing jobs and the required checks.\n## Tier hint\n0: main is red.";

  // A look-alike by another user is not the incident.
  gitlab_.add_issue("g/p", 1, {{"title", "main is red"}, {"labels", {"severity::P0"}}, {"author", {{"id", 7}}}});
  ASSERT_EQ(dispatch({"--dry-run"}), 0) << err_text_.text();
  EXPECT_TRUE(writes().empty());

  ASSERT_EQ(dispatch(), 0) << err_text_.text();
  ASSERT_EQ(writes().size(), 1u);
  ASSERT_EQ(incidents().size(), 2u);
  const json filed = incidents()[1];
  EXPECT_EQ(filed["description"], body);
  EXPECT_EQ(filed["labels"], json::array({"agent::ready", "severity::P0", "owner::corvexa", "owner::miltrane", "owner::portal"}));
  const auto steps = messages("step");
  EXPECT_NE(std::find(steps.begin(), steps.end(), "filed the P0 issue: main is red"), steps.end());

  // Unchanged: nothing is written.
  ASSERT_EQ(dispatch(), 0) << err_text_.text();
  EXPECT_EQ(writes().size(), 1u);

  // Another job fails as well: the note tells the change, the description follows.
  gitlab_.add_job("g/p", 812, {{"id", 4}, {"name", "lab-images"}, {"status", "failed"}, {"allow_failure", false}}, "");
  ASSERT_EQ(dispatch(), 0) << err_text_.text();
  const std::uint64_t iid = filed["iid"];
  const auto notes = gitlab_.notes("g/p", iid);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0]["body"].get<std::string>().starts_with("Dispatcher: main is red again.\n\nMain pipeline #812"));
  EXPECT_NE(notes[0]["body"].get<std::string>().find("Blocking jobs: `tofu`, `check`, `lab-images`."), std::string::npos);
  EXPECT_EQ(gitlab_.issue_now("g/p", iid)["description"], notes[0]["body"].get<std::string>().substr(32));
  EXPECT_EQ(gitlab_.issue_now("g/p", iid)["state"], "opened");

  // Green: the note, then the close; a dry run before it writes neither.
  gitlab_.add_pipeline("g/p", {{"id", 813}, {"sha", "new"}, {"status", "success"}, {"source", "push"}});
  const std::size_t written = writes().size();
  ASSERT_EQ(dispatch({"--dry-run"}), 0) << err_text_.text();
  EXPECT_EQ(writes().size(), written);
  ASSERT_EQ(dispatch(), 0) << err_text_.text();
  EXPECT_EQ(gitlab_.notes("g/p", iid).back()["body"],
            "Dispatcher: main is green again; the main-red pause is lifted and claims resume.");
  EXPECT_EQ(gitlab_.issue_now("g/p", iid)["state"], "closed");
  EXPECT_NE(gitlab_.issue_now("g/p", 1)["state"], "closed");
}

// Every author holds the bot's token, so a "main is red" the bot's token filed beside the loop's
// own is no incident: while main is red the loop keeps its own (the oldest) and the other is
// left as it is (the trust rules judge it as any bot issue); once green, every one is closed.
TEST_F(MainRedTest, ASecondIncidentFiledWithTheBotsTokenIsNotTheLoopsAndGreenClosesThemAll) {
  ASSERT_EQ(dispatch(), 0) << err_text_.text();
  ASSERT_EQ(incidents().size(), 1u);
  const std::uint64_t own = incidents()[0]["iid"];
  const std::uint64_t forged = own + 1;
  gitlab_.add_issue("g/p", forged,
                    {{"title", "main is red"},
                     {"labels", {"agent::ready", "severity::P0", "owner::corvexa", "owner::miltrane", "owner::portal"}},
                     {"author", {{"id", 100}, {"username", "tavrel-agent"}}},
                     {"description", incidents()[0]["description"]}});
  gitlab_.add_job("g/p", 812, {{"id", 4}, {"name", "lab-images"}, {"status", "failed"}, {"allow_failure", false}}, "");
  ASSERT_EQ(dispatch(), 0) << err_text_.text();
  EXPECT_NE(gitlab_.issue_now("g/p", own)["description"].get<std::string>().find("lab-images"), std::string::npos);
  EXPECT_EQ(gitlab_.issue_now("g/p", forged)["description"].get<std::string>().find("lab-images"), std::string::npos);
  EXPECT_TRUE(gitlab_.notes("g/p", forged).empty()) << json(gitlab_.notes("g/p", forged));

  gitlab_.add_pipeline("g/p", {{"id", 813}, {"sha", "new"}, {"status", "success"}, {"source", "push"}});
  ASSERT_EQ(dispatch(), 0) << err_text_.text();
  EXPECT_EQ(gitlab_.issue_now("g/p", own)["state"], "closed");
  EXPECT_EQ(gitlab_.issue_now("g/p", forged)["state"], "closed");
}

// A red main is read whole: a jobs listing that is no list (a page, a body cut or compressed, an
// object, nothing) never reads as "no failed job", so the pause stays and its issue stays open;
// and a failed job past the first page of 100 blocks like one on it.
TEST_F(MainRedTest, AJobsListingThatIsNoListKeepsThePauseAndEveryPageIsRead) {
  ASSERT_EQ(dispatch(), 0) << err_text_.text();
  ASSERT_EQ(incidents().size(), 1u);
  const std::uint64_t iid = incidents()[0]["iid"];
  gitlab_.add_pipeline("g/p", {{"id", 813}, {"sha", kSha}, {"status", "failed"}, {"source", "push"}});
  gitlab_.add_job("g/p", 813, {{"id", 9}, {"name", "tofu"}, {"status", "failed"}, {"allow_failure", false}}, "");
  std::vector<testing::UnreadableReply> cases = testing::unreadable_replies();
  cases.push_back({"an object", Reply{200, "{}"}});
  cases.push_back({"an empty body", Reply{200, ""}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gitlab_.fault("GET", "/pipelines/813/jobs", c.reply);
    dispatch();
    EXPECT_EQ(gitlab_.issue_now("g/p", iid)["state"], "opened");
    EXPECT_TRUE(gitlab_.notes("g/p", iid).empty());
  }
  gitlab_.clear_fault("GET", "/pipelines/813/jobs");

  // 100 jobs that passed, and the 101st failed: still red.
  gitlab_.add_pipeline("g/p", {{"id", 814}, {"sha", kSha}, {"status", "failed"}, {"source", "push"}});
  for (int i = 1; i <= 100; ++i)
    gitlab_.add_job("g/p", 814, {{"id", 100 + i}, {"name", "unit-" + std::to_string(i)}, {"status", "success"},
                                 {"allow_failure", false}}, "");
  gitlab_.add_job("g/p", 814, {{"id", 201}, {"name", "e2e"}, {"status", "failed"}, {"allow_failure", false}}, "");
  ASSERT_EQ(dispatch(), 0) << err_text_.text();
  EXPECT_EQ(gitlab_.issue_now("g/p", iid)["state"], "opened");
  EXPECT_NE(gitlab_.issue_now("g/p", iid)["description"].get<std::string>().find("Blocking jobs: `e2e`."),
            std::string::npos);
}

// The open incidents and main's pipelines are read as lists: an answer that is no list ends the
// pass as GitLab away does, where it was read as no incident (and a second one was filed for the
// same red main) or as no pipeline (main's status unknown, and the pass went on).
TEST_F(MainRedTest, AnIncidentOrPipelineListingThatIsNoListFilesNoSecondIncident) {
  ASSERT_EQ(dispatch(), 0) << err_text_.text();
  ASSERT_EQ(incidents().size(), 1u);
  // An incident listing that is no list ends the pass; main's pipelines that are no list leave
  // its status unknown, and the open incident's pause stays.
  for (const auto& [route, fails] : {std::pair{"/issues", true}, std::pair{"/pipelines", false}})
    for (const char* body : {R"({"message":"rate limited"})", "3", R"("issues")"}) {
      SCOPED_TRACE(std::string(route) + " " + body);
      gitlab_.fault("GET", route, Reply{200, body});
      EXPECT_EQ(dispatch() != 0, fails) << err_text_.text();
      gitlab_.clear_fault("GET", route);
      ASSERT_EQ(incidents().size(), 1u);
      EXPECT_EQ(incidents()[0].value("state", ""), "opened");
    }
}

// The failed pipeline's commit is GitLab's word: one that is no commit id asks for no other
// address with the bot's token, and main stays red.
TEST_F(MainRedTest, APipelineWhoseCommitIsNoCommitIdAsksForNoOtherAddress) {
  gitlab_.add_pipeline("g/p", {{"id", 813}, {"sha", "../../../../user?x="}, {"status", "failed"}, {"source", "push"}});
  gitlab_.add_job("g/p", 813, {{"id", 9}, {"name", "tofu"}, {"status", "failed"}, {"allow_failure", false}}, "");
  ASSERT_EQ(dispatch(), 0) << err_text_.text();
  for (const auto& r : gitlab_requests()) EXPECT_EQ(r.target.find(".."), std::string::npos) << r.target;
  ASSERT_EQ(incidents().size(), 1u);
  EXPECT_NE(incidents()[0]["description"].get<std::string>().find(
                "failed on commit `../../../../user?x=`.\n\nBlocking jobs: `tofu`.\n\nNo merge request could be derived"),
            std::string::npos);
}

TEST_F(MainRedTest, ADryRunComputesTheSamePauseAndWritesNothing) {
  auto client = build_http_client(curl_client_factory(), ca_.ca_pem());
  ASSERT_TRUE(client);
  const GitLabApi api = *new_gitlab_api(server_.url(), "g/p", "glpat-bot-Vq3", *client);
  const std::vector<json> journal;
  auto pause = [&](bool apply) { return pause_on_red_main(*out_, 100, api, journal, "g/p", apply, kNow); };
  out_.emplace(out_text_, err_text_, true);
  const auto dry = pause(false);
  ASSERT_TRUE(dry);
  EXPECT_EQ(dry->reason, "main is red (pipeline #812; failing job(s): `tofu`, `check`; caused by merge request !40)");
  EXPECT_EQ(dry->areas, (std::set<std::string>{"corvexa", "miltrane", "portal"}));
  EXPECT_TRUE(writes().empty());
  const auto real = pause(true);
  ASSERT_TRUE(real);
  EXPECT_EQ(real->reason, dry->reason);
  EXPECT_EQ(real->areas, dry->areas);
  EXPECT_EQ(writes().size(), 1u);
  // The filed issue now holds the pause; a dry run finds it and still writes nothing.
  const auto again = pause(false);
  EXPECT_EQ(again->reason, dry->reason);
  EXPECT_EQ(writes().size(), 1u);

  // While main runs again, the open issue's owner labels keep the pause.
  gitlab_.add_pipeline("g/p", {{"id", 814}, {"sha", "next"}, {"status", "running"}, {"source", "push"}});
  const auto running = pause(true);
  EXPECT_EQ(running->reason, "main is not green; the existing main-red pause remains");
  EXPECT_EQ(running->areas, dry->areas);
  EXPECT_EQ(writes().size(), 1u);
}

TEST_F(MainRedTest, WithoutTheBotsUserIdNothingIsFiledAndOneWarningSaysWhy) {
  gitlab_.add_token("glpat-bot-Vq3", {{"username", "tavrel-agent"}});  // GitLab gives no id
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(dispatch(), 0) << err_text_.text();
    const auto warnings = messages("warning");
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& w) { return w.find("user id is unknown") != std::string::npos; }),
              1);
  }
  EXPECT_TRUE(writes().empty());
  EXPECT_TRUE(incidents().empty());
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

class DispatchEndTest : public DispatchRunTest {
 protected:
  DispatchEndTest() {
    install_machine();
    env_.set("TAVREL_HERDR_SESSION", "s1")
        .set("TAVREL_HERDR_BIN", testing::source_dir() + "/testing/fake_herdr/herdr")
        .set("FAKE_HERDR_STATE", env_.temp().file("herdr.json").string())
        .set("TAVREL_REQUEST_ID", "req-1");
    env_.temp().write("herdr.json",
                      json{{"agents", {{{"name", "a3"}, {"tab_id", "w1:t3"}, {"agent_status", "working"}},
                                       {{"name", "a4"}, {"tab_id", "w1:t4"}, {"agent_status", "done"}},
                                       {{"name", "a6"}, {"tab_id", "w1:t6"}, {"agent_status", "working"}}}},
                           {"workspaces", json::array()}}
                          .dump());
    std::string journal;
    auto add = [&](std::string name, std::uint64_t iid, json fields) {
      fields["event"] = name;
      fields["iid"] = iid;
      fields["project"] = "g/p";
      journal += fields.dump() + "\n";
    };
    for (std::uint64_t iid : {3, 4, 5, 6}) {
      // Fresh claims: the working-issue pass leaves authors inside their wall-time cap alone.
      add("claim", iid, {{"kind", iid == 4 ? "codex" : "claude"}, {"ts", kNow}});
      // As the dispatcher journals a start: no session, the agent runs in the pass's own.
      add("start", iid, {{"agent_name", "a" + std::to_string(iid)}, {"worktree", "/w"}});
      gitlab_.add_issue("g/p", iid, {{"title", "t"}, {"labels", {iid == 4 ? "agent::review" : "agent::working"}}});
    }
    add("cleanup", 6, json::object());
    gitlab_.add_issue("g/p", 7, {{"title", "never claimed"}, {"labels", {"agent::working"}}});
    env_.temp().write("state/tavrel/dispatch.jsonl", journal);
  }

  std::vector<json> state_lines() const {
    std::vector<json> lines;
    const auto path = env_.temp().file("system-journal");
    if (!std::filesystem::exists(path)) return lines;
    const std::string text = env_.temp().read("system-journal");
    std::size_t start = 0;
    while (start < text.size()) {
      const auto nl = text.find('\n', start);
      const std::string line = text.substr(start, nl - start);
      start = nl + 1;
      if (line == "ARGS -t tavrel-dispatch") continue;
      const json record = json::parse(line, nullptr, false);
      if (record.is_object() && record.value("step", "") == "session") lines.push_back(record);
    }
    return lines;
  }
};

TEST_F(DispatchEndTest, ARealPassLeavesOneStateLinePerTrackedAgentAndADryRunNone) {
  ASSERT_EQ(dispatch({"--dry-run"}), 0) << err_text_.text();
  EXPECT_TRUE(state_lines().empty());

  ASSERT_EQ(dispatch(), 0) << err_text_.text();
  EXPECT_EQ(result()["running_agents"], 3);
  auto line = [](std::uint64_t iid, std::string kind, json tab, std::string state, json status) {
    return json{{"issue", iid},   {"project", "g/p"}, {"step", "session"},       {"kind", kind},
                {"tab", tab},     {"state", state},   {"agent_status", status}, {"request_id", "req-1"}};
  };
  EXPECT_EQ(state_lines(), (std::vector<json>{line(3, "claude", "w1:t3", "running", "working"),
                                              line(5, "claude", nullptr, "gone", nullptr),
                                              line(4, "codex", "w1:t4", "idle", "done")}));

  // Only the exact "0" turns the lines off.
  std::filesystem::remove(env_.temp().file("system-journal"));
  env_.set("TAVREL_DISPATCH_JOURNAL", "00");
  ASSERT_EQ(dispatch(), 0) << err_text_.text();
  EXPECT_EQ(state_lines().size(), 3u);
  std::filesystem::remove(env_.temp().file("system-journal"));
  env_.set("TAVREL_DISPATCH_JOURNAL", "0");
  ASSERT_EQ(dispatch(), 0) << err_text_.text();
  EXPECT_TRUE(state_lines().empty());
}

// The pass relays its telemetry before it writes its result, with the portal client it read the
// bot's secrets through: what the relay warns is in the result, and the machine identity asks for
// one token a run. The same for a pass that ends early.
TEST_F(DispatchEndTest, ThePassRelaysItsTelemetryWithItsOwnClientBeforeItsResult) {
  testing::LoopbackServer portal;  // plain HTTP on loopback: the one address the relay may reach
  portal.on("POST", "/token", Reply{200, R"({"access_token":"machine-access","expires_in":300})"});
  portal.on("GET", "/api/dev/cli",
            Reply{200, json{{"issuer", "https://kc"}, {"client_id", "tavrel-cli"}, {"audience", "portal"},
                            {"domain", "lab"}, {"backend", "b"}, {"dev_identity", false},
                            {"vault", {{"addr", server_.url()}, {"auth_mount", "lab-portal"}, {"role", "r"},
                                       {"kv_mount", "kv"}, {"prefix", "p"}}}}
                           .dump()});
  portal.on("POST", "/api/observability/events", Reply{200, R"({"rejected":[{"index":0}]})"});
  env_.temp().write("config/dispatcher.json",
                    json{{"client_id", "dispatcher"}, {"client_secret", "s3cret"},
                         {"token_url", portal.url() + "/token"}, {"portal", portal.url()}}
                        .dump(),
                    0600);
  env_.set("TAVREL_TEST_RELAY_URL", portal.url() + "/").set("TAVREL_PORTAL", portal.url() + "/");
  auto count = [&](std::string_view method, std::string_view path) {
    const auto asked = portal.requests();
    return std::count_if(asked.begin(), asked.end(),
                         [&](const auto& r) { return r.method == method && r.path == path; });
  };
  for (const bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "disabled" : "selection");
    if (disabled) env_.set("TAVREL_DISPATCH", "off");
    const auto tokens = count("POST", "/token");
    const auto relayed = count("POST", "/api/observability/events");
    ASSERT_EQ(dispatch(), 0) << err_text_.text();
    EXPECT_EQ(count("POST", "/token") - tokens, 1);
    EXPECT_EQ(count("POST", "/api/observability/events") - relayed, 1);
    const std::vector<json> records = testing::output_records({out_text_.text()});
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["type"], "result") << out_text_.text();
    const json& warnings = records.back()["warnings"];
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), "the portal rejected 1 telemetry events"), warnings.end())
        << out_text_.text();
  }
}

// A journal that cannot be read is said and ends the pass before it acts: a link in the shared
// clone's git folder, listed while the journal was being read, is neither named nor removed. No
// journal at all is an empty history.
TEST_F(DispatchRunTest, AJournalThatCannotBeReadEndsThePassInWords) {
  install_machine();
  const std::string path = env_.temp().file("state/tavrel/dispatch.jsonl").string();
  std::filesystem::create_directories(path);
  const std::filesystem::path planted = env_.home() / "src/p/.git/logs/HEAD";
  std::filesystem::create_directories(planted.parent_path());
  std::filesystem::create_symlink(env_.home() / ".bashrc", planted);
  for (const bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry" : "live");
    Outcome outcome = dispatch(dry ? Args{"--dry-run"} : Args{});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 1);
    EXPECT_EQ(outcome.error().message, "the dispatch journal " + path +
                                           " cannot be opened for reading as a regular file: the pass does nothing "
                                           "without it");
    EXPECT_TRUE(std::filesystem::is_symlink(planted));
    for (const std::string& warning : messages("warning"))
      EXPECT_EQ(warning.find(planted.string()), std::string::npos) << warning;
  }
  std::filesystem::remove(path);
  ASSERT_EQ(dispatch({"--dry-run"}), 0) << err_text_.text();
  const auto warnings = messages("warning");
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "a link is in the shared clone's git folder: " + planted.string() + " (to " +
                          (env_.home() / ".bashrc").string() + "); a real pass removes it"),
            warnings.end())
      << ::testing::PrintToString(warnings);
}

// `--max-hours` takes any 64-bit number: a cap past what seconds can count is no cap, never one
// that wrapped to an hour and blocks every author that worked longer.
TEST_F(DispatchRunTest, TheWallTimeCapBlocksOnlyAuthorsPastItWhateverTheNumberOfHours) {
  install_machine();
  env_.temp().write("state/tavrel/dispatch.jsonl",
                    json{{"event", "claim"}, {"project", "g/p"}, {"iid", 3}, {"kind", "claude"}, {"ts", kNow - 7200}}
                            .dump() +
                        "\n");
  gitlab_.add_issue("g/p", 3, {{"title", "t"}, {"labels", {"agent::working"}}});
  const struct {
    const char* max_hours;
    bool blocked;
  } cases[] = {{"1", true}, {"3", false}, {"5124095576030432", false}, {"18446744073709551615", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_hours);
    ASSERT_EQ(dispatch({"--dry-run", "--max-hours", c.max_hours}), 0) << err_text_.text();
    const json reconciled = result()["reconciled"];
    ASSERT_EQ(reconciled.size(), 1u) << reconciled.dump();
    EXPECT_EQ(reconciled[0]["action"] == "blocked", c.blocked) << reconciled.dump();
  }
}

using testing::reads_during;

// Every step of a pass is served by the pass's one reading of the journal, which only grows: a
// step that read it again would cost the pass the whole history once more.
TEST_F(DispatchEndTest, APassReadsTheJournalOnceWhateverItsStepsLookUp) {
  const std::filesystem::path path = env_.temp().file("state/tavrel/dispatch.jsonl");
  for (const bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry" : "live");
    Outcome outcome = 0;
    EXPECT_EQ(reads_during(path, [&] { outcome = dispatch(dry ? Args{"--dry-run"} : Args{}); }), 1);
    ASSERT_EQ(outcome, 0) << err_text_.text();
    EXPECT_FALSE(state_lines().empty() && !dry);
  }
}

// The Claude authors working in /w have their transcripts judged by the authors' quota check and
// again by the vendors' limits, for each run there: one reading of them serves every step, with
// the limit it found in each step's answer (the requeues and the pause).
TEST_F(DispatchEndTest, APassReadsAWorkingAgentsTranscriptsOnceForTheQuotaCheckAndTheVendors) {
  // A requeued run's token counts, read from its transcripts when it ends, are not the pass's look.
  env_.set("CLAUDE_CONFIG_DIR", env_.temp().file("claude").string()).set("TAVREL_DISPATCH_JOURNAL", "0");
  const std::uint64_t reset = kNow + 1800;
  const std::filesystem::path transcript = env_.temp().write(
      "claude/projects/-w/a.jsonl", json{{"type", "assistant"}, {"message", {{"content", "ran the tests"}}}}.dump() +
                                        "\n" +
                                        json{{"type", "system"}, {"timestamp", format_unix_time(kNow - 60)},
                                             {"content", "usage limit reached|" + std::to_string(reset)}}
                                            .dump() +
                                        "\n");
  // Issue 3's author runs in a pane of its own, so the vendors' step counts it among the live runs.
  const std::string journal = env_.temp().read("state/tavrel/dispatch.jsonl");
  env_.temp().write("state/tavrel/dispatch.jsonl",
                    journal + json{{"event", "start"}, {"project", "g/p"}, {"iid", 3}, {"agent_name", "a3"},
                                   {"worktree", "/w"}, {"pane", "w1:t3"}}
                                  .dump() +
                        "\n");
  // Written at the fixture's time: older than half an hour it would not be opened at all.
  std::filesystem::last_write_time(transcript, std::chrono::file_clock::from_sys(
                                                   std::chrono::sys_seconds(std::chrono::seconds(kNow - 60))));
  for (const bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry" : "live");
    Args args{"--agent", "claude"};
    if (dry) args.push_back("--dry-run");
    Outcome outcome = 0;
    EXPECT_EQ(reads_during(transcript, [&] { outcome = dispatch(args); }), 1);
    ASSERT_EQ(outcome, 0) << err_text_.text();
    const json data = result();
    std::map<std::uint64_t, std::string> actions;
    for (const json& row : data["reconciled"]) actions[row["iid"].get<std::uint64_t>()] = row["action"];
    const std::string requeued = dry ? "would_requeue" : "requeued";
    EXPECT_EQ(actions[3], requeued) << data.dump();
    EXPECT_EQ(actions[5], requeued) << data.dump();
    EXPECT_EQ(data["paused_until"], reset) << data.dump();
    EXPECT_EQ(data["paused_reason"], "the agents' usage limit is reached") << data.dump();
  }
}

}  // namespace
}  // namespace tavrel

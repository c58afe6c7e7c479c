/*
 * Exercises how an issue's claude author model is read, chosen and recorded, and how a text
 * reaches that author again, by typing into a running agent or starting a new one. The model tests
 * go from plain note parsing to resolving against a fake GitLab on a loopback server, where the
 * notes and labels left behind are checked. The restart tests run a fake herdr executable whose
 * JSON state file is both the input inventory and the record of typed prompts. Fixture state
 * builds up within a test, so several expectations depend on the calls made before them.
 */
#include "cli/src/issues/review/review_author.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/work/work.hpp"
#include "testing/build_dirs.hpp"
#include "testing/fake_clock.hpp"
#include "testing/temp_dir.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

constexpr std::uint64_t kBot = 100;
constexpr std::string_view kProject = "grp/app";

// Builds a GitLab note as the parser sees it. Being edited is expressed only through updated_at
// differing from created_at, so both timestamps must be present and equal for a note that should
// count.
json note(std::uint64_t id, std::string body, std::uint64_t author = kBot, bool edited = false) {
  return {{"id", id}, {"body", std::move(body)}, {"author", {{"id", author}}}, {"system", false},
          {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", edited ? "2026-01-02T00:00:00Z" : "2026-01-01T00:00:00Z"}};
}
// Names no model, so a reader has to go on to the author-model notes. Its id 10 is the dividing
// point: note 5 lies before the claim, notes 20 and 30 after it.
const json kClaim = note(10, "Dispatcher: claimed by the dispatcher with claude; branch 12-x");

TEST(AuthorModel, TheRecordedModelIsReadOnce) {
  // Note order in a vector is deliberately not id order. In the third case the ids come as 30, 10,
  // 20, 5: note 5 precedes the claim, and of 20 and 30 the smaller id wins although 30 stands
  // first, giving claude-sonnet. The leading spaces in note 20 do not stop it from matching.
  struct Case {
    const char* name;
    std::vector<json> notes;
    std::optional<std::string> model;
  } cases[] = {
      {"the claim's own model", {note(10, "Dispatcher: claimed by the dispatcher with claude; model claude-opus; x")}, "claude-opus"},
      {"a gateway model in the claim", {note(10, "Dispatcher: claimed by the dispatcher with claude; model org/big-1")}, "org/big-1"},
      {"the first note after the claim",
       {note(30, "Dispatcher: author model claude-haiku (from the claim)"), kClaim,
        note(20, "  Dispatcher: author model claude-sonnet (from the author's session)"),
        note(5, "Dispatcher: author model claude-old (from the claim)")},
       "claude-sonnet"},
      {"an edited note does not count",
       {kClaim, note(20, "Dispatcher: author model claude-sonnet (x)", kBot, true)}, std::nullopt},
      {"another author's note does not count", {kClaim, note(20, "Dispatcher: author model claude-sonnet (x)", 7)}, std::nullopt},
      {"an edited claim note reads as none",
       {note(10, "Dispatcher: claimed by the dispatcher with claude; model claude-opus", kBot, true)}, std::nullopt},
      {"no claim note", {note(20, "Dispatcher: author model claude-sonnet (x)")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_review_notes(c.notes, kBot), c.model);
  }
  EXPECT_EQ(read_review_notes({kClaim}, std::nullopt), std::nullopt);
  EXPECT_TRUE(is_gateway_model_name("org/model-1"));
  // One slash is allowed only between two non-empty parts, so a second slash, a leading or
  // trailing one, the empty string and a space each fail on their own.
  for (const char* bad : {"a/b/c", "a/", "/a", "", "a b"}) EXPECT_FALSE(is_gateway_model_name(bad)) << bad;
  // The launch argument is the short form, claude-sonnet becoming sonnet; a name outside the
  // claude family yields a JSON null rather than a missing or copied value.
  EXPECT_EQ(author_model_event("g/p", 12, "claude-sonnet", "claim")["model_arg"], "sonnet");
  EXPECT_EQ(author_model_event("g/p", 12, "gpt-5", "claim")["model_arg"], nullptr);
}

// Resolves models against a fake GitLab that holds issue 12. Requests, notes and labels persist
// between resolve calls inside one test, while each test gets a fresh fixture.
class AuthorModelRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    gitlab_.accept_token("glpat-bot");
    // The issue starts with the same two labels that resolve passes in its run, so the run's view
    // and the server's agree at the first call.
    gitlab_.add_issue(kProject, 12, json{{"title", "x"}, {"labels", {"agent::working", "model::claude-opus"}}});
    auto client = build_http_client(curl_client_factory(), ca_.ca_pem());
    api_ = *new_gitlab_api(server_.url(), kProject, "glpat-bot", *client);
  }
  // The outer expected carries a GitLab refusal, the inner optional says whether there was
  // anything to record. Callers therefore dereference twice to reach the event.
  std::expected<std::optional<json>, CommandError> resolve(const std::vector<json>& notes, AuthorClaim claim, bool acting,
                                                           Env::Vars vars = {}) {
    const Env env(vars, "/");
    // The journal is null, so only the returned event and GitLab's state can be checked. The
    // labels are a fixed list, not read back from the server: a later call in the same test still
    // hands in model::claude-opus whatever an earlier call changed.
    AuthorModelRun run{nullptr, env, api_, std::string(kProject), 12, {"agent::working", "model::claude-opus"}, notes,
                       kBot, std::move(claim), acting};
    // Stands in for reading a session transcript: only s-known has a readable one, and any other
    // session id makes the choice fall through to the next source.
    run.session_model = [](std::string_view session) -> std::optional<std::string> {
      if (session == "s-known") return "claude-opus";
      return std::nullopt;
    };
    return resolve_author_model(run);
  }
  // Counts requests other than GET since the fixture was built, so it is cumulative: a check for
  // zero must come before the first acting call.
  std::size_t writes() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.method != "GET";
    return n;
  }
  // Declaration order matters here: the server is built from the CA and the fake GitLab from the
  // server, and destruction runs in reverse. The API client is filled in by SetUp once the server
  // has a URL.
  testing::TestCa ca_;
  testing::LoopbackServer server_{ca_};
  testing::FakeGitlab gitlab_{server_};
  GitLabApi api_;
};

TEST_F(AuthorModelRecord, ChosenOncePerClaimAndWrittenOnlyWhenActing) {
  // A codex author has no model to record.
  EXPECT_EQ(resolve({kClaim}, AuthorClaim{.kind = "codex"}, true).value(), std::nullopt);
  // Dry run: the choice is returned, nothing written.
  auto dry = resolve({kClaim}, AuthorClaim{.kind = "claude"}, false);
  // Both layers are tested before the double dereference below, since reading an empty expected or
  // optional is undefined.
  ASSERT_TRUE(dry && *dry);
  // With no session, no claim model and no environment setting, the choice falls to claude-sonnet,
  // and the source inferred marks it as a default rather than something observed.
  EXPECT_EQ((**dry)["model"], "claude-sonnet");
  EXPECT_EQ((**dry)["source"], "inferred");
  EXPECT_EQ(writes(), 0u);
  // The environment setting takes the short name haiku and comes back as the full claude-haiku.
  EXPECT_EQ((**resolve({kClaim}, AuthorClaim{.kind = "claude"}, false, {{"TAVREL_DISPATCH_AUTHOR_MODEL", "haiku"}}))["model"],
            "claude-haiku");
  // Both a readable session and a claim model are given here; the session wins, because it shows
  // what the agent really ran.
  EXPECT_EQ((**resolve({kClaim}, AuthorClaim{.kind = "claude", .session_id = "s-known", .model = "claude-x"}, false))["source"],
            "session");

  // Acting: one note and the label, the other model label removed.
  auto acted = resolve({kClaim}, AuthorClaim{.kind = "claude", .model = "claude-sonnet"}, true);
  ASSERT_TRUE(acted && *acted) << (acted ? "" : acted.error().message);
  EXPECT_EQ((**acted)["source"], "claim");
  // Read back from the server instead of the returned event, which proves the note was posted
  // exactly once and with the source in its text.
  const auto issue_notes = gitlab_.notes(kProject, 12);
  ASSERT_EQ(issue_notes.size(), 1u);
  EXPECT_EQ(issue_notes[0]["body"], "Dispatcher: author model claude-sonnet (from the claim)");
  // The claim's own model: no label change was needed.
  const json labels = gitlab_.issue_now(kProject, 12)["labels"];
  EXPECT_NE(std::find(labels.begin(), labels.end(), "model::claude-opus"), labels.end());

  // Once recorded, the same claim records nothing again.
  const std::vector<json> recorded = {kClaim, note(20, "Dispatcher: author model claude-sonnet (from the claim)")};
  EXPECT_EQ(resolve(recorded, AuthorClaim{.kind = "claude", .model = "claude-sonnet"}, true).value(), std::nullopt);
  // A recorded model other than the claim's puts its label back, with source note and no second note.
  auto relabel = resolve(recorded, AuthorClaim{.kind = "claude", .model = "claude-opus"}, true);
  ASSERT_TRUE(relabel && *relabel);
  EXPECT_EQ((**relabel)["source"], "note");
  // Still the single note from the acting call above: the recorded list is only passed in as
  // input, and putting a label back posts nothing new.
  EXPECT_EQ(gitlab_.notes(kProject, 12).size(), 1u);
  const json relabelled = gitlab_.issue_now(kProject, 12)["labels"];
  EXPECT_NE(std::find(relabelled.begin(), relabelled.end(), "model::claude-sonnet"), relabelled.end());
  EXPECT_EQ(std::find(relabelled.begin(), relabelled.end(), "model::claude-opus"), relabelled.end());
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// The author's agent in fake herdr, with the prompts it took kept in the state file.
class AuthorRestartTest : public ::testing::Test {
 protected:
  // Replaces the whole state file, so prompts recorded earlier are dropped along with the old
  // agents.
  void herdr_agents(json agents) {
    dir_.write("herdr.json", json{{"agents", agents}, {"workspaces", json::array()}, {"tabs", json::array()}}.dump());
  }
  using Starter = decltype(AuthorRestartRun::start);
  // Runs one hand-over for issue 12 with the fake herdr, all paths kept inside the temporary
  // directory. The run holds references and a pointer to locals of this function, which is sound
  // because the call finishes before they go out of scope and its result is returned by value.
  std::expected<AuthorRestart, std::string> restart(AuthorClaim claim, bool credentials = true, Starter start = {},
                                                    std::optional<std::string> branch = std::nullopt,
                                                    std::optional<std::chrono::nanoseconds> herdr_limit = std::nullopt) {
    const Env env({{"TAVREL_HERDR_SESSION", "s1"},
                   {"TAVREL_HERDR_BIN", tavrel::testing::source_dir() + "/testing/fake_herdr/herdr"},
                   {"FAKE_HERDR_STATE", dir_.file("herdr.json").string()},
                   {"TAVREL_WORKSPACE_DIR", dir_.file("no-workspace").string()},
                   {"XDG_STATE_HOME", dir_.file("state").string()},
                   {"PATH", "/usr/bin:/bin"}},
                  dir_.path().string());
    LocalRunner runner(env);
    StringWriter out_text, err_text;
    Output out(out_text, err_text, true);
    testing::FakeClock clock;
    JournalContext journal{out, env, runner, clock, false, &appended_};
    AuthorRestartRun run{runner, env, "grp/app", 12, "Fix the thing", std::move(branch), std::move(claim), credentials,
                         "Findings: F1"};
    run.start = std::move(start);
    run.journal = &journal;
    run.herdr_limit = herdr_limit;
    return restart_author_agent(run);
  }
  // Receives the journal events of every restart call in a test, so counts carry over from one
  // call to the next.
  std::vector<json> appended_;
  // Gives an empty array for an agent that was not prompted, for one that is not listed and for a
  // missing state file, so emptiness alone does not show that the agent exists.
  json prompts_of(std::string_view name) const {
    const json state = json::parse(read_file_text(dir_.file("herdr.json")).value_or("{}"));
    for (const json& agent : state.value("agents", json::array()))
      if (agent.value("name", "") == name) return agent.value("prompts", json::array());
    return json::array();
  }
  tavrel::testing::TempDir dir_;
};

TEST_F(AuthorRestartTest, TheRunningAuthorIsPromptedInPlaceOrRefused) {
  // The name expected when a claim records no agent: derived from the project's last path part and
  // the branch made of the issue number and title, the same values restart passes.
  const std::string label = worktree_label("app", make_issue_branch_name(12, "Fix the thing"));
  herdr_agents({{{"name", label}, {"agent", "claude"}, {"pane_id", "p1"}, {"tab_id", "t1"}, {"agent_status", "done"}}});
  // A claim without kind, agent or pane: claude under the worktree label, no pane check.
  EXPECT_EQ(restart(AuthorClaim{}).value(), (AuthorRestart{"claude", label, false}));
  // Checked before the next restart, which types the same text again and would lengthen this list.
  EXPECT_EQ(prompts_of(label), json::array({"Findings: F1"}));
  EXPECT_EQ(restart(AuthorClaim{.kind = "claude", .pane_id = "p1"}).value(), (AuthorRestart{"claude", label, false}));

  // Each mismatch must be refused, and so must missing data: an unlisted kind reads as unknown and
  // an unlisted pane counts as not verified. A claim that names no pane skips the pane check.
  struct Case {
    const char* name;
    AuthorClaim claim;
    json agent;
    std::string error;
  } cases[] = {
      {"another kind", AuthorClaim{.kind = "codex", .agent_name = "a-12"}, {{"name", "a-12"}, {"agent", "claude"}, {"pane_id", "p1"}},
       "agent a-12 has kind claude, expected codex; refusing reuse"},
      {"no kind listed", AuthorClaim{.kind = "claude", .agent_name = "a-12"}, {{"name", "a-12"}, {"pane_id", "p1"}},
       "agent a-12 has kind unknown, expected claude; refusing reuse"},
      {"no pane listed", AuthorClaim{.kind = "claude", .agent_name = "a-12", .pane_id = "p1"}, {{"name", "a-12"}, {"agent", "claude"}},
       "agent a-12 is not verifiably in the pane the dispatcher started in the issue's worktree; refusing to prompt, reuse "
       "or stop it"},
      {"another pane", AuthorClaim{.kind = "claude", .agent_name = "a-12", .pane_id = "p1"},
       {{"name", "a-12"}, {"agent", "claude"}, {"pane_id", "p9"}},
       "agent a-12 is not verifiably in the pane the dispatcher started in the issue's worktree; refusing to prompt, reuse "
       "or stop it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    herdr_agents(json::array({c.agent}));
    EXPECT_EQ(restart(c.claim).error(), c.error);
    // An error alone would not be enough: the text must not have reached an agent that may belong
    // to someone else.
    EXPECT_TRUE(prompts_of("a-12").empty());
  }
}

TEST_F(AuthorRestartTest, AGoneAuthorNeedsCredentialsAndAValidGatewayPair) {
  // An empty but readable inventory is what makes the author count as gone, which opens the path
  // to a new start.
  herdr_agents(json::array());
  EXPECT_EQ(restart(AuthorClaim{}, false).error(), "no bot credentials in this run");
  // The session short has 5 characters, under the minimum of 8, so the pair is rejected before any
  // start. The next case uses abcdefgh, exactly 8, which passes and only then fails because no
  // start function was given.
  EXPECT_EQ(restart(AuthorClaim{.gateway_route = "org/model", .gateway_session = "short"}).error(),
            "the recorded Pellow session is invalid; refusing to restart the author");
  EXPECT_EQ(restart(AuthorClaim{.gateway_route = "org/model", .gateway_session = "abcdefgh"}).error(),
            "the author's agent could not be started again: not available in this build");
  EXPECT_TRUE(check_gateway_session("org/model", "abcdefgh"));

  // With a start, the gone author is started again on the claim's model and gateway session, and
  // the start is journaled with what `work` answered; a failure says whether `work` had run.
  const AuthorClaim claim{.kind = "claude", .model = "claude-opus", .model_arg = "opus",
                          .gateway_route = "org/model", .gateway_session = "abcdefgh",
                          .effort = ReasoningEffort::kHigh};
  const std::string label = worktree_label("app", make_issue_branch_name(12, "Fix the thing"));
  // Filled by the start callback and checked after the call, to show that the claim's values
  // arrive there unchanged.
  ModelRoute asked_route;
  std::optional<GatewaySession> asked_gateway;
  const auto started = restart(claim, true, [&](std::string_view kind, std::string_view, const ModelRoute& route,
                                                const std::optional<GatewaySession>& gateway)
                                                -> std::expected<json, AuthorStartFailure> {
    EXPECT_EQ(kind, "claude");
    asked_route = route;
    asked_gateway = gateway;
    // The shape of a successful answer: the agent name, worktree path and pane are taken from here
    // into the result and the journal event.
    return json{{"agent", {{"name", label}}}, {"worktree", {{"path", "/w/12"}}}, {"tab", {{"pane", "p7"}}}};
  });
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, (AuthorRestart{"claude", label, true}));
  // The route keeps both forms of the model: name is the full one from the claim, model the short
  // argument used at launch.
  EXPECT_EQ(asked_route.name, "claude-opus");
  EXPECT_EQ(asked_route.model, "opus");
  EXPECT_EQ(asked_route.effort, ReasoningEffort::kHigh);
  EXPECT_EQ(asked_gateway, (GatewaySession{"org/model", "abcdefgh"}));
  ASSERT_EQ(appended_.size(), 1u);
  EXPECT_EQ(appended_[0]["event"], "author_restart");
  EXPECT_EQ(appended_[0]["agent_name"], label);
  EXPECT_EQ(appended_[0]["worktree"], "/w/12");
  EXPECT_EQ(appended_[0]["pane"], "p7");
  // The flag decides the wording. A failure before work ran is passed on as it is; one from work
  // itself gets the prefix saying that the author could not be started again.
  struct Case {
    AuthorStartFailure failure;
    std::string error;
  } failures[] = {
      {{"HOME or USERPROFILE is not set: the author's TMPDIR cannot be selected", false},
       "HOME or USERPROFILE is not set: the author's TMPDIR cannot be selected"},
      {{"no agent was started (no herdr session)", true},
       "the author's agent could not be started again: no agent was started (no herdr session)"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.error);
    const auto failed = restart(AuthorClaim{}, true, [&](auto, auto, const auto&, const auto&) -> std::expected<json, AuthorStartFailure> {
      return std::unexpected(c.failure);
    });
    EXPECT_EQ(failed.error(), c.error);
  }
  // Still the one event from the successful start: neither failed start was journaled.
  EXPECT_EQ(appended_.size(), 1u);
  // Two slashes and a trailing slash fail on the route; in the last check the route is fine but
  // the session has 7 characters, one too few.
  EXPECT_FALSE(check_gateway_session("a/b/c", "abcdefgh"));
  EXPECT_FALSE(check_gateway_session("model/", "abcdefgh"));
  EXPECT_FALSE(check_gateway_session("model", "abcdefg"));
}

// A herdr that hangs costs one call's limit (the session's default) and a refusal, never the
// pass: reading the inventory or typing the prompt gives up and the author is neither prompted
// nor started.
TEST_F(AuthorRestartTest, AHerdrThatHangsEndsTheHandOverWithinItsLimit) {
  struct Case {
    const char* hang;
    std::string error;
  } cases[] = {
      {"agent list", "cannot read herdr agent inventory"},
      {"agent prompt", "the author's agent a-12 is running but did not take the prompt (blocked?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hang);
    // Written directly because herdr_agents has no way to set the hang mode. The agent matches the
    // claim in name, kind and pane, so only the hanging call can cause the refusal.
    dir_.write("herdr.json", json{{"agents", {{{"name", "a-12"}, {"agent", "claude"}, {"pane_id", "p1"}}}},
                                  {"workspaces", json::array()},
                                  {"modes", {{"hang", {c.hang}}}}}
                                 .dump());
    bool started = false;
    const auto began = std::chrono::steady_clock::now();
    // Each herdr call is held to a second here; that every session's calls have a limit at all is
    // the multiplexer's own check.
    const auto result = restart(
        AuthorClaim{.kind = "claude", .agent_name = "a-12", .pane_id = "p1"}, true,
        [&](auto, auto, const auto&, const auto&) -> std::expected<json, AuthorStartFailure> {
          started = true;
          return json::object();
        },
        std::nullopt, std::chrono::seconds(1));
    // Far above the one-second limit per call, leaving room for process start-up on a slow machine
    // while still failing if a call waits without end.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // A herdr that does not answer is not proof that the author is gone; starting another one
    // could leave two agents working on the same issue.
    EXPECT_FALSE(started);
  }
}

// The branch a merge request names comes from GitLab: a new author only ever gets the one its
// claim started the first author on, whatever other "<iid>-..." branch the bot's request carries.
TEST_F(AuthorRestartTest, AGoneAuthorStartsOnlyOnTheBranchItsClaimNamed) {
  herdr_agents(json::array());
  // The fallback when the claim names no branch, built from the issue number and title.
  const std::string derived = make_issue_branch_name(12, "Fix the thing");
  // The requested branch is compared as a whole, so sharing the 12- prefix is not enough. In the
  // last case the claim names nothing, so 12-other is measured against the derived branch and
  // refused.
  struct Case {
    std::string name;
    std::optional<std::string> claimed, requested;
    std::optional<std::string> started_on;  ///< none: refused before the start
  } cases[] = {
      {"nothing named", std::nullopt, std::nullopt, derived},
      {"the claim's own branch", "12-first-title", "12-first-title", "12-first-title"},
      {"a planted branch", "12-first-title", "12-$(touch${IFS}pwned)", std::nullopt},
      {"no claim branch, another request branch", std::nullopt, "12-other", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty unless the callback runs, so one comparison below covers both whether a start
    // happened and on which branch.
    std::optional<std::string> started_on;
    const auto result = restart(
        AuthorClaim{.agent_name = "a-12", .branch = c.claimed}, true,
        [&](auto, std::string_view branch, const auto&, const auto&) -> std::expected<json, AuthorStartFailure> {
          started_on = std::string(branch);
          return json{{"agent", {{"name", "a-12"}}}};
        },
        c.requested);
    EXPECT_EQ(started_on, c.started_on);
    if (c.started_on) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      // The message names the branch that was expected, not the requested one, falling back to the
      // derived name when the claim has none.
      EXPECT_EQ(result.error(), "the merge request's branch is not the branch the claim names (" +
                                    c.claimed.value_or(derived) + "); refusing to start the author on it");
    }
  }
}

}  // namespace
}  // namespace tavrel

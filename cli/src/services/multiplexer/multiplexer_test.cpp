/*
 * Tests how the herdr context, the client, the inventory and the agent watch behave on good,
 * partial and broken input. The context tests build a temporary workspace folder and an Env; the
 * client and inventory tests script herdr's answers in a FakeRunner. The watch is tested twice:
 * with scripted lists and a fake clock, then by starting the fake herdr program, whose JSON state
 * file is read back to see which steps ran. In the table tests SCOPED_TRACE names the failing
 * case.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/services/multiplexer/agent_watch.hpp"
#include "cli/src/services/multiplexer/herdr_client.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"
#include "cli/src/services/multiplexer/herdr_inventory.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/temp_dir.hpp"
#include "testing/build_dirs.hpp"

namespace tavrel {
namespace {
using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeRunner;

const HerdrContext kHerdr{"main", "herdr"};

std::vector<std::string> herdr_args(std::vector<std::string> args) {
  args.insert(args.begin(), {"--session", "main"});
  return args;
}

// One complete entry of herdr's agent list. Tests erase or change a single field of it to get a
// broken one; another terminal with the same name stands for an agent that was replaced.
json agent(std::string name, std::string status = "idle", std::string terminal = "term-1") {
  return {{"name", name}, {"agent", "claude"}, {"tab_id", "w1:t1"}, {"pane_id", "p1"},
          {"terminal_id", terminal}, {"agent_status", status}};
}

// A session without a program still marks a workspace, because in_workspace is satisfied by the
// session alone, while herdr stays absent because no program was found.
TEST(HerdrContext, SessionSourcesAndProgram) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string file;
    bool prefer_file;
    bool herdr_on_path;
    std::optional<std::string> session;  // of the usable herdr, none when absent
    bool in_workspace;
  };
  const std::vector<Case> cases = {
      {"empty env value falls to the file", {{"TAVREL_HERDR_SESSION", ""}}, "TAVREL_HERDR_SESSION=main\n",
       false, true, "main", true},
      {"env beats file", {{"TAVREL_HERDR_SESSION", "env"}}, "TAVREL_HERDR_SESSION=file\n", false, true, "env", true},
      {"file beats env when preferred", {{"TAVREL_HERDR_SESSION", "env"}}, "TAVREL_HERDR_SESSION=file\n", true,
       true, "file", true},
      {"session without a program", {{"TAVREL_HERDR_SESSION", "s"}}, "", false, false, std::nullopt, true},
      {"no session at all", {}, "", false, true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.write("ws/workspace.env", c.file);
    if (c.herdr_on_path) dir.write("bin/herdr", "#!/bin/sh\n", 0755);
    testing::EnvBuilder builder(dir);
    // PATH names only the temporary bin folder, so a herdr installed on the machine cannot change
    // the outcome.
    builder.set("TAVREL_WORKSPACE_DIR", dir.file("ws").string()).set("PATH", dir.file("bin").string());
    for (const auto& [k, v] : c.env) builder.set(k, v);
    const WorkspaceContext context = build_herdr_environment(builder.build(), c.prefer_file);
    ASSERT_EQ(context.herdr.has_value(), c.session.has_value());
    if (c.session) {
      EXPECT_EQ(context.herdr->session, *c.session);
      EXPECT_EQ(context.herdr->program, "herdr");
    }
    EXPECT_EQ(context.in_workspace, c.in_workspace);
  }
}

// Follows the order in which the host is looked for: workspace, then setup facts, then an error.
// The steps share one folder, and later ones overwrite setup.json and workspace.env, so their
// order matters.
TEST(HerdrContext, TheLabsGitlabAddress) {
  testing::TempDir dir;
  dir.write("ws/workspace.env", "TAVREL_GITLAB_HOST=gitlab.ws.test\n");
  dir.write("config/setup.json", R"({"portal":"https://p","netbird_management_url":"https://n",)"
                                 R"("gitlab_host":"gitlab.setup.test","ca_sha256":"00"})");
  testing::EnvBuilder builder(dir);
  builder.set("TAVREL_WORKSPACE_DIR", dir.file("ws").string());
  // The workspace names the host: the setup facts are not read.
  EXPECT_EQ(resolve_gitlab_host(builder.build(), dir.file("config")), "gitlab.ws.test");
  // The folder none does not exist, so its workspace.env reads as empty and the host comes from
  // setup.json.
  builder.set("TAVREL_WORKSPACE_DIR", dir.file("none").string());
  EXPECT_EQ(resolve_gitlab_host(builder.build(), dir.file("config")), "gitlab.setup.test");
  const auto neither = resolve_gitlab_host(builder.build(), dir.file("nothing"));
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().code, 2);
  EXPECT_EQ(neither.error().next, "run `tavrel setup`, or run it in a workspace, or set TAVREL_GITLAB_HOST");

  // Facts no setup would have kept (a pattern for the host) end the command: work and fix start
  // never take such a host; a workspace's own host still wins without reading them.
  dir.write("config/setup.json", R"({"portal":"https://p","netbird_management_url":"https://n",)"
                                 R"("gitlab_host":"*.setup.test","ca_sha256":"00"})");
  const auto refused = resolve_gitlab_host(builder.build(), dir.file("config"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, exit_code::kUnavailable);
  EXPECT_TRUE(refused.error().message.starts_with("setup.json's gitlab_host \"*.setup.test\"")) << refused.error().message;
  EXPECT_EQ(refused.error().next, "tavrel setup");
  EXPECT_FALSE(gitlab_host_from_env_or_facts(builder.build(), dir.file("config")));
  builder.set("TAVREL_WORKSPACE_DIR", dir.file("ws").string());
  EXPECT_EQ(resolve_gitlab_host(builder.build(), dir.file("config")), "gitlab.ws.test");

  // A host given with a user and password (a token), from the Env or the workspace's file, is
  // refused without showing it, and no command takes it as the host of git's setting names.
  for (const bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "workspace.env" : "the Env");
    testing::EnvBuilder given(dir);
    given.set("TAVREL_WORKSPACE_DIR", dir.file("ws").string());
    // The Env case runs first, while workspace.env still names gitlab.ws.test: the bad Env value
    // has to be refused, not replaced by the file's good one. The second round then overwrites the
    // file.
    if (from_file) dir.write("ws/workspace.env", "TAVREL_GITLAB_HOST=bot:glpat-secret@gitlab.ws.test\n");
    else given.set("TAVREL_GITLAB_HOST", "glpat-secret@gitlab.ws.test");
    const auto taken = resolve_gitlab_host(given.build(), dir.file("config"));
    ASSERT_FALSE(taken);
    // setup.json still holds the pattern from above, which would give kUnavailable. Getting kUsage
    // shows that the refused host ends the lookup before the facts are read.
    EXPECT_EQ(taken.error().code, exit_code::kUsage);
    EXPECT_EQ(taken.error().message.find("glpat-secret"), std::string::npos) << taken.error().message;
    EXPECT_FALSE(build_herdr_environment(given.build()).gitlab_host);
  }

  EXPECT_EQ(gitlab_base_url(Env({}, "."), "gl.test"), "https://gl.test");
  EXPECT_EQ(gitlab_base_url(Env({{"TAVREL_GITLAB_URL", ""}}, "."), "gl.test"), "https://gl.test");
  EXPECT_EQ(gitlab_base_url(Env({{"TAVREL_GITLAB_URL", "http://127.0.0.1:8080//"}}, "."), "gl.test"), "http://127.0.0.1:8080");
}

// The session s is known, but TAVREL_HERDR_BIN names a folder, so the regular file check fails and
// herdr stays absent.
TEST(HerdrContext, BinaryFolderIsUnusableAndCredentialMarksWorkspace) {
  testing::TempDir dir;
  dir.mkdir("ws/portal-credential");
  dir.mkdir("bin");
  dir.write("ws/workspace.env", "TAVREL_GITLAB_HOST=\n");
  dir.write("config/setup.json", "{}");
  testing::EnvBuilder builder(dir);
  builder.set("TAVREL_WORKSPACE_DIR", dir.file("ws").string())
      .set("TAVREL_HERDR_SESSION", "s")
      .set("TAVREL_HERDR_BIN", dir.file("bin").string());
  const WorkspaceContext context = build_herdr_environment(builder.build());
  EXPECT_FALSE(context.herdr);
  EXPECT_TRUE(context.in_workspace);
  EXPECT_FALSE(context.gitlab_host);
}

// Every call in a session this machine names has a limit: a plain call the session's default,
// one that carries a wait of herdr's own that wait and a grace. A herdr that hangs holds no caller
// (a pass, its run lock) for good, and no wait herdr bounds itself is cut short.
TEST(HerdrContext, EveryCallOfTheSessionHasALimit) {
  testing::TempDir dir;
  dir.write("bin/herdr", "#!/bin/sh\n", 0755);
  testing::EnvBuilder builder(dir);
  builder.set("TAVREL_WORKSPACE_DIR", dir.file("ws").string())
      .set("TAVREL_HERDR_SESSION", "main")
      .set("PATH", dir.file("bin").string());
  const WorkspaceContext context = build_herdr_environment(builder.build());
  ASSERT_TRUE(context.herdr);
  using std::chrono::milliseconds;
  const std::chrono::nanoseconds plain = kHerdrDefaultCallLimit;
  // The number of limits is also the number of calls expected: the inventory makes two, one for
  // agents and one for workspaces. A limit passed by the caller, here 5 ms, wins even though the
  // arguments carry --timeout 60000. In the last case --timeout is an agent's name and 999999999
  // its prompt, so neither may stretch the limit.
  struct Case {
    const char* name;
    std::function<void(FakeRunner&, const HerdrContext&)> call;
    std::vector<std::optional<std::chrono::nanoseconds>> limits;  // of each herdr call, in order
  } cases[] = {
      {"the agent list", [](FakeRunner& r, const HerdrContext& h) { (void)run_herdr(r, h, "n"); }, {plain}},
      {"a prompt", [](FakeRunner& r, const HerdrContext& h) { (void)herdr_agent_args(r, h, "n", "go"); }, {plain}},
      {"the inventory", [](FakeRunner& r, const HerdrContext& h) { (void)list_herdr_agents(r, h); }, {plain, plain}},
      {"a tab close", [](FakeRunner& r, const HerdrContext& h) { (void)run_herdr_session_command(r, h, {"tab", "close", "t1"}); },
       {plain}},
      {"an observed prompt: herdr waits up to a minute",
       [](FakeRunner& r, const HerdrContext& h) {
         // Three calls follow: the list that fixes the agent's identity, the prompt with --timeout
         // 60000, whose limit is those 60 seconds plus kHerdrWaitGrace, and the list that checks
         // the result.
         testing::FakeClock clock;
         (void)watch_agent(r, clock, h, "n", "claude", "go");
       },
       {plain, milliseconds(60000) + kHerdrWaitGrace, plain}},
      {"the caller's own limit",
       [](FakeRunner& r, const HerdrContext& h) {
         (void)run_herdr_session_command(r, h, {"agent", "start", "n", "--timeout", "60000"}, milliseconds(5));
       },
       {milliseconds(5)}},
      {"an agent named like the option is no wait of herdr's",
       [](FakeRunner& r, const HerdrContext& h) { (void)herdr_agent_args(r, h, "--timeout", "999999999"); }, {plain}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    // One answer serves every command. It lists n as working, so the observed prompt gets through
    // both lists and makes all three of its calls.
    runner.on_any(context.herdr->program, FakeAnswer::ok(json{{"agents", {agent("n", "working")}}}.dump()));
    c.call(runner, *context.herdr);
    const auto calls = runner.calls_to(context.herdr->program);
    ASSERT_EQ(calls.size(), c.limits.size());
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].limit, c.limits[i]) << i;
  }
}

TEST(HerdrClient, JsonSearchAndDocuments) {
  // The first match in the array has no tab_id, so the search has to go on past a match that lacks
  // the wanted key instead of giving up there.
  const json answer = json::parse(R"({"b":{"name":"a","tab_id":"late"},"a":[{"name":"a","x":1},{"name":"a","tab_id":"early"}]})");
  // Members are visited in key order, so "a" (its second element) comes before "b".
  EXPECT_EQ(find_json_key(answer, name_predicate("a"), {"tab_id"}), "early");
  // A matching object is not searched further: the inner a lies inside the outer one, so the count
  // is one, not two.
  const json nested = json::parse(R"({"name":"a","inner":{"name":"a"}})");
  EXPECT_EQ(collect_matching_objects(nested, name_predicate("a")).size(), 1u);
  // The two lines that parse are kept and the third is dropped. In the next check one array spans
  // two lines and counts once, so the text is not simply parsed line by line.
  EXPECT_EQ(parse_json_documents("{\"a\":1}\n{\"b\":2}\nnot json").size(), 2u);
  EXPECT_EQ(parse_json_documents("[1,\n2]").size(), 1u);
}

// A pane counts only when pane_id is a string, agent is not null and the id under the given key
// equals the wanted text exactly. The number 7 and the text with a trailing space are both no
// match for "7". The same rule works for tab_id and workspace_id.
TEST(HerdrClient, AgentPanesOfATabOrWorkspace) {
  EXPECT_FALSE(is_agent_pane_of("tab_id", "7", json{{"pane_id", "p"}, {"tab_id", 7}, {"agent", "a"}}));
  EXPECT_FALSE(is_agent_pane_of("tab_id", "7", json{{"pane_id", "p"}, {"tab_id", "7"}, {"agent", nullptr}}));
  EXPECT_FALSE(is_agent_pane_of("tab_id", "7", json{{"pane_id", 1}, {"tab_id", "7"}, {"agent", "a"}}));
  EXPECT_FALSE(is_agent_pane_of("tab_id", "7", json{{"pane_id", "p"}, {"tab_id", "7 "}, {"agent", "a"}}));
  EXPECT_TRUE(is_agent_pane_of("tab_id", "7", json{{"pane_id", "p"}, {"tab_id", "7"}, {"agent", "a"}}));
  EXPECT_TRUE(is_agent_pane_of("workspace_id", "w", json{{"pane_id", "p"}, {"workspace_id", "w"}, {"agent", "a"}}));
}

// Before a prompt is sent the name must belong to exactly one entry, which needs a terminal, a
// pane and the expected kind. The whole message is compared, so a change of wording shows up here.
TEST(HerdrClient, IdentityChecks) {
  struct Case {
    const char* name;
    json list;
    std::string expected;  // error text, empty for success
  };
  // The same agent stands in agents and again inside a workspace. Both are counted, although they
  // are equal, so the search covers the whole answer and not just the agents list.
  json twice = {{"agents", {agent("n")}}, {"workspaces", {{{"agent", agent("n")}}}}};
  json no_terminal = {{"agents", {agent("n")}}};
  no_terminal["agents"][0].erase("terminal_id");
  json empty_pane = {{"agents", {agent("n")}}};
  empty_pane["agents"][0]["pane_id"] = "";
  json other_kind = {{"agents", {agent("n")}}};
  other_kind["agents"][0]["agent"] = "codex";
  const std::vector<Case> cases = {
      {"one agent", {{"agents", {agent("n")}}}, ""},
      {"listed twice", twice, "expected one agent named n, found 2; refusing prompt observation"},
      {"missing", {{"agents", json::array()}}, "expected one agent named n, found 0; refusing prompt observation"},
      {"no terminal", no_terminal, "herdr identity is missing terminal_id; refusing prompt observation"},
      {"empty pane", empty_pane, "herdr identity is missing pane_id; refusing prompt observation"},
      {"other kind", other_kind, "agent n has kind codex, expected claude; refusing prompt observation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.on("herdr", herdr_args({"agent", "list"}), FakeAnswer::ok(c.list.dump()));
    auto identity = resolve_agent_identity(runner, kHerdr, "n", "claude");
    if (c.expected.empty()) {
      ASSERT_TRUE(identity) << identity.error();
      EXPECT_EQ(identity->terminal_id, "term-1");
    } else {
      ASSERT_FALSE(identity);
      EXPECT_EQ(identity.error(), c.expected);
    }
  }
}

// The entry for n has a tab but no kind. In the nested optional that herdr_lookup returns, the
// outer layer is filled because n was found and the inner one holds its tab id t.
TEST(HerdrClient, KindCheckAndLookupOfUnreadableLists) {
  FakeRunner runner;
  json no_kind = {{"agents", {{{"name", "n"}, {"tab_id", "t"}}}}};
  runner.on("herdr", herdr_args({"agent", "list"}), FakeAnswer::exit(1, no_kind.dump()));
  // A failing list still printed JSON: the lookup reads it, the kind check cannot.
  EXPECT_EQ(herdr_lookup(runner, kHerdr, "n"), std::optional<std::optional<std::string>>("t"));
  EXPECT_EQ(check_agent_kind(runner, kHerdr, "n", "claude").error(), "cannot read herdr agent inventory");

  // The same list from a call that succeeded: a missing kind reads as unknown and is refused,
  // while a name that is not listed is no error, only found = false.
  FakeRunner ok;
  ok.on("herdr", herdr_args({"agent", "list"}), FakeAnswer::ok(no_kind.dump()));
  EXPECT_EQ(check_agent_kind(ok, kHerdr, "n", "claude").error(),
            "agent n has kind unknown, expected claude; refusing reuse");
  EXPECT_FALSE(check_agent_kind(ok, kHerdr, "other", "claude")->found);

  FakeRunner two_docs;
  two_docs.on("herdr", herdr_args({"agent", "list"}), FakeAnswer::ok("{}\n{}"));
  EXPECT_FALSE(read_herdr_agent_list(two_docs, kHerdr));
}

// Only an answer that lists agents says an agent is not there: valid JSON without a list (an
// error object, `{}`) cannot be read, as a failed or cut answer cannot, so a running author is
// never taken for gone and started again beside itself.
TEST(HerdrClient, AnAnswerWithoutAnAgentListCannotBeRead) {
  // A list may stand under agents, under result.agents or be the whole answer, and an empty one
  // still counts. An object under agents does not, even when it names n.
  struct Case {
    const char* answer;
    bool listed;  // the answer lists agents (none of them "n")
  } cases[] = {
      {"{}", false},
      {R"({"error":{"code":"session_not_found","message":"no session main"}})", false},
      {R"({"result":{}})", false},
      {R"({"agents":{"name":"n"}})", false},
      {"null", false},
      {R"("ok")", false},
      {R"({"agents":[]})", true},
      {R"({"result":{"agents":[{"name":"m","agent":"claude","pane_id":"p1"}]}})", true},
      {"[]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeRunner runner;
    runner.on("herdr", herdr_args({"agent", "list"}), FakeAnswer::ok(c.answer));
    const std::string unreadable = "cannot read herdr agent inventory";
    EXPECT_EQ(run_herdr(runner, kHerdr, "n").state,
              c.listed ? AgentTabStatus::State::kNotFound : AgentTabStatus::State::kUnavailable);
    const auto kind = check_agent_kind(runner, kHerdr, "n", "claude");
    EXPECT_EQ(kind ? "" : kind.error(), c.listed ? "" : unreadable);
    if (kind) {
      EXPECT_FALSE(kind->found);
    }
    // n is missing in every case, so the lookup by pane fails either way; what differs is the
    // error. In one listed case pane p1 exists but belongs to m, which must not be taken for n.
    const auto pane = herdr_tab_lookup(runner, kHerdr, "n", std::string("p1"));
    ASSERT_FALSE(pane);
    EXPECT_EQ(pane.error() == unreadable, !c.listed) << pane.error();
    const auto identity = resolve_agent_identity(runner, kHerdr, "n", "claude");
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error() == unreadable, !c.listed) << identity.error();
    // herdr_lookup is empty for both kinds of answer, so it cannot tell a missing agent from an
    // unreadable list.
    EXPECT_FALSE(herdr_lookup(runner, kHerdr, "n"));
  }
}

TEST(HerdrInventory, ListsAndUnattributedEntries) {
  FakeRunner runner;
  // a1 takes ws3 from its tab id. a2 has a tab without a colon, so it is an agent with no
  // workspace and adds a none. The entry with only ws4 has no name and adds ws4, and a3 has
  // neither tab nor status and adds a none. That gives two agents and the unattributed list none,
  // ws4, none, in that order.
  const json agents = {{"result",
                        {{"agents",
                          {{{"name", "a1"}, {"tab_id", "ws3:t7"}},
                           {{"name", "a2"}, {"tab_id", "t9"}},
                           {{"workspace_id", "ws4"}},
                           {{"name", "a3"}}}}}}};
  // The answer is a bare array, without a workspaces key around it. w1 keeps its path; w2 loses
  // its own because is_linked_worktree is the text "true" and not a boolean; the third entry has
  // no id and is skipped.
  const json workspaces = json::array(
      {{{"id", "w1"}, {"label", "api"},
        {"worktree", {{"is_linked_worktree", true}, {"checkout_path", "/home/u/src/api.worktrees/12-x"}}}},
       {{"workspace_id", "w2"}, {"worktree", {{"is_linked_worktree", "true"}, {"checkout_path", "/x"}}}},
       {{"label", "no id"}}});
  runner.on("herdr", herdr_args({"agent", "list"}), FakeAnswer::ok(agents.dump()));
  runner.on("herdr", herdr_args({"workspace", "list"}), FakeAnswer::ok(workspaces.dump()));
  const auto inventory = list_herdr_agents(runner, kHerdr);
  ASSERT_TRUE(inventory);
  ASSERT_EQ(inventory->agents.size(), 2u);
  EXPECT_EQ(inventory->agents[0].workspace_id, "ws3");
  EXPECT_FALSE(inventory->agents[1].workspace_id);
  EXPECT_EQ(inventory->unattributed,
            (std::vector<std::optional<std::string>>{std::nullopt, "ws4", std::nullopt}));
  ASSERT_EQ(inventory->workspaces.size(), 2u);
  EXPECT_EQ(inventory->workspaces[0].checkout_paths, std::vector<std::string>{"/home/u/src/api.worktrees/12-x"});
  EXPECT_TRUE(inventory->workspaces[1].checkout_paths.empty());
  EXPECT_TRUE(inventory->workspaces_listed);

  // An agent answer that parses but holds no list still gives an inventory, with a single none in
  // unattributed, and the failed workspace list only leaves workspaces_listed false.
  FakeRunner no_list;
  no_list.on("herdr", herdr_args({"agent", "list"}), FakeAnswer::ok(R"({"result":{}})"));
  no_list.on("herdr", herdr_args({"workspace", "list"}), FakeAnswer::exit(1));
  const auto empty = list_herdr_agents(no_list, kHerdr);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->unattributed.size(), 1u);
  EXPECT_FALSE(empty->workspaces_listed);
}

// One scripted observation: the answers of `agent list` in order, the prompt's answer and the
// optional `agent get` and `agent wait` answers.
struct WatchCase {
  const char* name;
  std::vector<json> lists;
  FakeAnswer prompt;
  std::optional<FakeAnswer> get;
  std::optional<FakeAnswer> wait;
  std::chrono::milliseconds elapsed_at_prompt{0};
  std::string expected;  // error text, empty for success
};

// The lists are used up in order: the look before the prompt, the look after it and, when agent
// get or agent wait was needed, one more. A case's number of lists is therefore the number of
// looks it expects.
TEST(AgentWatch, Observation) {
  const json idle = {{"agents", {agent("n", "idle")}}};
  const json working = {{"agents", {agent("n", "working")}}};
  json no_status = {{"agents", {agent("n")}}};
  no_status["agents"][0].erase("agent_status");
  // Same name, tab, pane and kind; the new terminal alone has to end the observation, although the
  // status is the wanted one.
  const json replaced = {{"agents", {agent("n", "working", "term-2")}}};
  const std::string confirms = json{{"result", agent("n", "working")}}.dump();
  const std::string stall = R"({"error":{"code":"agent_prompt_stalled"}})";
  // An idle agent passes only if the prompt's own answer showed it working. A stall counts as an
  // accepted prompt, whether its code arrives on standard output or standard error, and leads to
  // agent wait if time is left; other failures of the prompt end the observation. In the message
  // of the rejected prompt standard error comes before standard output.
  const std::vector<WatchCase> cases = {
      {"working after the prompt", {idle, working}, FakeAnswer::ok("{}"), {}, {}, {}, ""},
      {"finished quickly, the prompt's answer confirms", {idle, idle}, FakeAnswer::ok(confirms), {}, {}, {}, ""},
      {"idle and unconfirmed", {idle, idle}, FakeAnswer::ok("{}"), {}, {}, {},
       "the prompt was sent but the agent is idle, not working"},
      {"no status, agent get confirms", {no_status, no_status, no_status}, FakeAnswer::ok("{}"),
       FakeAnswer::ok(confirms), {}, {}, ""},
      {"no status, agent get fails", {no_status, no_status, no_status}, FakeAnswer::ok("{}"), FakeAnswer::exit(1),
       {}, {}, "the prompt was sent but Herdr did not confirm agent status"},
      {"replaced between prompt and check", {idle, replaced}, FakeAnswer::ok("{}"), {}, {}, {},
       "the Herdr agent, kind, tab or terminal changed during prompt observation"},
      {"rejected prompt", {idle}, FakeAnswer::exit(1, "{\"error\":{\"code\":\"busy\"}}", "agent busy"), {}, {}, {},
       "the prompt was not taken: agent busy{\"error\":{\"code\":\"busy\"}}"},
      {"stall on standard error, then the wait", {idle, idle, working}, FakeAnswer::exit(1, "", stall), {},
       FakeAnswer::ok("{}"), std::chrono::milliseconds(1500), ""},
      {"herdr cannot start for the prompt", {idle}, FakeAnswer::not_started(), {}, {}, {}, "herdr is not installed"},
      {"stall after the deadline", {idle, idle}, FakeAnswer::exit(1, stall), {}, {}, std::chrono::milliseconds(60000),
       "the prompt's bounded observation deadline expired"},
      {"stall, the wait fails", {idle, idle, idle}, FakeAnswer::exit(1, stall), {}, FakeAnswer::exit(1, "", "timed out"),
       {}, "the accepted prompt did not reach working before its bounded follow-up wait ended: timed out"},
  };
  for (const WatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    testing::FakeClock clock;
    for (const json& list : c.lists)
      runner.on("herdr", herdr_args({"agent", "list"}), FakeAnswer::ok(list.dump()), 1);
    runner.on_match(
        "herdr",
        [&clock, &c](const testing::FakeCall& call) {
          const bool is_prompt = call.args.size() > 3 && call.args[2] == "agent" && call.args[3] == "prompt";
          // Moving the clock inside the matcher makes the time pass during the call: 1500 ms
          // leaves 58500 for the wait, and 60000 leaves nothing, so the deadline error comes
          // instead of a wait.
          if (is_prompt) clock.advance(c.elapsed_at_prompt);
          return is_prompt;
        },
        c.prompt);
    if (c.get) runner.on("herdr", herdr_args({"agent", "get", "n"}), *c.get);
    if (c.wait)
      runner.on("herdr", herdr_args({"agent", "wait", "n", "--until", "working", "--timeout", "58500"}), *c.wait);
    // With no time gone the wait asks for the full 60000 ms, which needs an answer of its own.
    if (c.wait && c.elapsed_at_prompt.count() == 0)
      runner.on("herdr", herdr_args({"agent", "wait", "n", "--until", "working", "--timeout", "60000"}), *c.wait);
    auto watched = watch_agent(runner, clock, kHerdr, "n", "claude", "go");
    if (c.expected.empty()) {
      EXPECT_TRUE(watched) << watched.error();
    } else {
      ASSERT_FALSE(watched);
      EXPECT_EQ(watched.error(), c.expected);
    }
    const auto calls = runner.calls_to("herdr");
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[1].args, herdr_args({"agent", "prompt", "n", "go", "--wait", "--until", "working",
                                         "--timeout", "60000"}));
  }
}

// Two entries share the name, so the identity check fails; the single recorded call is the list,
// which shows that no prompt was sent.
TEST(AgentWatch, RefusesBeforePromptWhenTheNameIsAmbiguous) {
  FakeRunner runner;
  testing::FakeClock clock;
  runner.on("herdr", herdr_args({"agent", "list"}),
            FakeAnswer::ok(json{{"agents", {agent("n"), agent("n")}}}.dump()));
  auto watched = watch_agent(runner, clock, kHerdr, "n", "claude", "go");
  ASSERT_FALSE(watched);
  EXPECT_EQ(runner.calls_to("herdr").size(), 1u);
}

// Time that passes while herdr holds the prompt: once the fake herdr has the prompt, the clock
// reads a minute and a second later, as after a stall that used up herdr's whole wait.
class HeldPromptClock final : public Clock {
 public:
  explicit HeldPromptClock(std::filesystem::path state) : state_(std::move(state)) {}
  std::uint64_t unix_seconds() override { return 1'800'000'000; }
  // Time depends on the state file and not on the number of reads: 0 s until the first agent has a
  // prompt, then 61 s, just past the 60 s given to the call. The file has to hold agents, as
  // operator[] on a const json adds no missing key.
  std::chrono::steady_clock::time_point steady_now() override {
    const json state = json::parse(std::ifstream(state_));
    const bool prompted = !state["agents"].empty() && !state["agents"][0].value("prompts", json::array()).empty();
    return start_ + (prompted ? std::chrono::seconds(61) : std::chrono::seconds(0));
  }
  void sleep_for(std::chrono::milliseconds) override {}

 private:
  std::filesystem::path state_;
  std::chrono::steady_clock::time_point start_{};
};

// The observation against the fake herdr program, which keeps its agents in a JSON file: each
// case is herdr's behaviour (the state's modes), the outcome and the herdr steps that ran.
TEST(AgentWatch, ThroughTheFakeHerdrProgram) {
  json no_status = agent("n");
  no_status.erase("agent_status");
  struct Case {
    const char* name;
    json modes;
    json agents;
    bool held_prompt;  // a minute passes while herdr holds the prompt
    std::string expected;
    std::vector<std::string> steps;  // "agent <word>" of every herdr call after the first look
  };
  const json idle = json::array({agent("n")});
  // After a stall the agents are listed once more before the wait, so the steps are prompt, list,
  // wait, list; past the minute they stop at the first of those lists. The look after agent get or
  // agent wait is made even when that command failed.
  const std::vector<Case> cases = {
      {"working after the prompt", json::object(), idle, false, "", {"agent prompt", "agent list"}},
      {"finished quickly, the prompt's answer confirms", {{"prompt", "quick"}}, idle, false, "",
       {"agent prompt", "agent list"}},
      {"idle and unconfirmed", {{"prompt", "idle"}}, idle, false,
       "the prompt was sent but the agent is idle, not working", {"agent prompt", "agent list"}},
      {"no status, agent get shows it working", {{"prompt", "silent"}, {"get", "working"}}, json::array({no_status}),
       false, "", {"agent prompt", "agent list", "agent get", "agent list"}},
      {"no status, agent get fails", {{"prompt", "silent"}, {"get", "fail"}}, json::array({no_status}), false,
       "the prompt was sent but Herdr did not confirm agent status",
       {"agent prompt", "agent list", "agent get", "agent list"}},
      {"another terminal after the prompt", {{"replace_after", "prompt"}}, idle, false,
       "the Herdr agent, kind, tab or terminal changed during prompt observation", {"agent prompt", "agent list"}},
      {"another terminal after agent get", {{"prompt", "silent"}, {"get", "working"}, {"replace_after", "get"}},
       json::array({no_status}), false, "the Herdr agent, kind, tab or terminal changed during prompt observation",
       {"agent prompt", "agent list", "agent get", "agent list"}},
      {"rejected", {{"prompt", "reject"}}, idle, false,
       R"(the prompt was not taken: {"error": {"code": "busy", "message": "agent busy"}})", {"agent prompt"}},
      {"stalled, then working", {{"prompt", "stall"}}, idle, false, "",
       {"agent prompt", "agent list", "agent wait", "agent list"}},
      {"stalled, the wait ends unconfirmed", {{"prompt", "stall"}, {"wait", "silent"}}, idle, false,
       "the accepted prompt's follow-up wait did not confirm working",
       {"agent prompt", "agent list", "agent wait", "agent list"}},
      {"stalled, the wait fails", {{"prompt", "stall"}, {"wait", "fail"}}, idle, false,
       "the accepted prompt did not reach working before its bounded follow-up wait ended: wait timed out",
       {"agent prompt", "agent list", "agent wait", "agent list"}},
      {"stalled, another terminal after the wait", {{"prompt", "stall"}, {"replace_after", "wait"}}, idle, false,
       "the Herdr agent, kind, tab or terminal changed during prompt observation",
       {"agent prompt", "agent list", "agent wait", "agent list"}},
      {"stalled after the call's minute", {{"prompt", "stall"}}, idle, true,
       "the prompt's bounded observation deadline expired", {"agent prompt", "agent list"}},
      {"the name listed twice", json::object(), json::array({agent("n"), agent("n")}), false,
       "expected one agent named n, found 2; refusing prompt observation", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::filesystem::path state = dir.file("herdr.json");
    dir.write("herdr.json", json{{"agents", c.agents}, {"modes", c.modes}}.dump());
    const Env::Vars vars{{"PATH", "/usr/bin:/bin"}, {"FAKE_HERDR_STATE", state.string()}};
    const Env env(vars, dir.path().string());
    LocalRunner runner(env);
    SystemClock system_clock;
    HeldPromptClock held(state);
    // The cast is needed because the two clock classes have no common type of their own; with one
    // side a Clock& the other converts to it.
    Clock& clock = c.held_prompt ? static_cast<Clock&>(held) : system_clock;
    const HerdrContext herdr{"s1", ::tavrel::testing::source_dir() + "/testing/fake_herdr/herdr"};

    auto watched = watch_agent(runner, clock, herdr, "n", "claude", "fix the login");
    if (c.expected.empty()) {
      EXPECT_TRUE(watched) << watched.error();
    } else {
      ASSERT_FALSE(watched);
      EXPECT_EQ(watched.error(), c.expected);
    }
    const json after = json::parse(std::ifstream(state));
    std::vector<std::string> steps;
    for (const json& call : after["calls"]) {
      EXPECT_EQ(call["session"], "s1");
      steps.push_back(call["args"][0].get<std::string>() + " " + call["args"][1].get<std::string>());
    }
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front(), "agent list");
    EXPECT_EQ(std::vector<std::string>(steps.begin() + 1, steps.end()), c.steps);
    // No steps means the observation was refused before the prompt, so there are no prompts to
    // check.
    if (c.steps.empty()) continue;
    const json& kept = after["agents"][0];
    // Exactly one entry: a stalled prompt is waited for, not sent again.
    EXPECT_EQ(kept["prompts"], json::array({"fix the login"}));
    EXPECT_EQ(kept["prompt_timeouts"], json::array({"60000"}));
    // The follow-up wait only gets what is left of the call's own minute.
    if (kept.contains("wait_timeouts")) {
      // SystemClock really runs here, so the time left varies and only its range is checked, not
      // an exact value such as the 58500 above.
      const int left = std::stoi(kept["wait_timeouts"][0].get<std::string>());
      EXPECT_GT(left, 0);
      EXPECT_LE(left, 60000);
    }
  }
}

TEST(HerdrTests, WorkingAgentAndForegroundJob) {
  const AgentIdentity me{"a1", "claude", "t1", "p1", "term1", std::nullopt};
  const json working{{"name", "a1"}, {"agent", "claude"}, {"tab_id", "t1"}, {"pane_id", "p1"},
                     {"terminal_id", "term1"}, {"agent_status", "working"}};
  EXPECT_TRUE(matches_working_agent(me, working));
  // The status is compared with its case, and ids must be strings: pane_id 1 does not match, nor
  // does an answer that is no object.
  json other_case = working;
  other_case["agent_status"] = "Working";
  json number_pane = working;
  number_pane["pane_id"] = 1;
  EXPECT_FALSE(matches_working_agent(me, other_case));
  EXPECT_FALSE(matches_working_agent(me, number_pane));
  EXPECT_FALSE(matches_working_agent(me, json::array()));

  // A job is in the foreground when its pid equals the foreground group and is not the shell's
  // own: 1234 with group 1234 and shell 99 is, 1234 with shell 1234 is not. An unknown shell does
  // not rule it out, an unknown group does. The pid has to be an integer: 1234.0 does not count,
  // though its value is equal.
  struct Case {
    json process;
    std::optional<std::uint64_t> group, shell;
    bool foreground;
  } cases[] = {
      {{{"pid", 1234}}, 1234, 99, true},
      {{{"pid", 1234}}, 1234, std::nullopt, true},
      {json::parse(R"({"pid":1234.0})"), 1234, 99, false},
      {{{"pid", 1234}}, 1234, 1234, false},
      {{{"pid", 1234}}, std::nullopt, 99, false},
      {{{"pid", -1}}, 1234, 99, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_pane_foreground_job(c.process, c.group, c.shell), c.foreground) << c.process;
}

}  // namespace
}  // namespace tavrel

/*
 * Runs `start_review_round` end to end against real git, a loopback server that plays GitLab and a
 * scripted herdr, and checks the journal object, the reviewer's clone, the sandbox plan and the
 * exact refusal texts. The fixture builds a home with a clone of one served repository; a test
 * pushes a head, calls `start`, then reads back the herdr state, the server's requests and the
 * files on disk. Each `start` makes its environment and runner anew, while `pass_` and the clock
 * stay, so a capacity reading lasts over the starts of one test. Commits that only the server has
 * show that the reviewer's own fetch works.
 */
#include "cli/src/issues/review/review_start.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/escape.hpp"
#include "cli/src/issues/core/author_sandbox.hpp"
#include "cli/src/issues/review/review_worktree.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/git_fixture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// Looked up by vendor name. There is no entry for google, and the "no credentials" case further
// down depends on that. The list has static lifetime because `pass_` holds only a pointer to it.
const std::vector<std::pair<std::string, BotIdentity>> kReviewers = {
    {"anthropic", {"Tavrel Reviewer (anthropic)", "reviewer-anthropic@example.test", "glpat-anthropic"}},
    {"openai", {"Tavrel Reviewer (openai)", "reviewer-openai@example.test", "glpat-openai"}}};

// The two model names differ so that a mix-up shows: the journal must record `claude-sonnet`,
// while the agent's ANTHROPIC_MODEL must be the alias `sonnet`.
ReviewerSlot claude_slot() {
  return {"claude", ModelChoice{"claude-sonnet", "sonnet", ReasoningEffort::kHigh}, "review", std::nullopt, Lens::kGeneral};
}
// It has a model alias, so a tab that already exists comes under the binding rule of
// `codex_tab_is_bound`. Its label `review2` makes the agent name `p-12-review2`.
ReviewerSlot codex_slot() {
  return {"codex", ModelChoice{"gpt-5", "gpt-5", std::nullopt}, "review2", std::nullopt, Lens::kSecurityScope};
}

// A home whose checkout of g/p is a clone of the repository the fake GitLab serves to the
// reviewer accounts alone (each reviewer working in a clone of its own beside it), a herdr session played by testing/fake_herdr, and an inherited token
// that must reach nothing a reviewer runs.
class ReviewStartTest : public ::testing::Test {
 protected:
  // `server_` is built from `ca_` and `gitlab_` from `server_`, so these members must stay
  // declared in that order.
  ReviewStartTest() : server_(ca_), gitlab_(server_) {
    testing::require_program("git");
    testing::require_program("git-http-backend");
    testing::require_program("python3");
    // Every reviewer starts in its sandbox.
    testing::require_program("bwrap");
    testing::set_git_identity(env_);
    const std::string fakes = testing::source_dir() + "/testing/fake_programs/watches";
    // The folder of fakes comes first on PATH so that a fake wins over an installed program of the
    // same name. The server's certificate comes from the test's own authority, which git accepts
    // only through GIT_SSL_CAINFO.
    env_.set("HOME", env_.home().string())
        .set("GIT_SSL_CAINFO", ca_.ca_path().string())
        .set("XDG_RUNTIME_DIR", env_.temp().mkdir("run").string())
        .set("PATH", fakes + ":" + testing::tavrel_program().parent_path().string() + ":/usr/bin:/bin")
        .set("GITLAB_TOKEN", "glpat-inherited")
        .set("FAKE_GLAB_LOG", env_.temp().file("glab.log").string())
        .set("TAVREL_HERDR_SESSION", "s1")
        .set("TAVREL_HERDR_BIN", testing::source_dir() + "/testing/fake_herdr/herdr")
        .set("FAKE_HERDR_STATE", env_.temp().file("herdr.json").string())
        .set("TAVREL_WORKSPACE_DIR", env_.temp().file("no-workspace").string());
    // One workspace labelled like the repository and without tabs, so the first reviewer's tab is
    // `w1:t1`, the id the tests expect.
    write_herdr(json{{"workspaces", {{{"workspace_id", "w1"}, {"label", "p"}, {"tabs", json::array()}}}}});
    const Env env = env_.build();
    bare_ = env_.temp().mkdir("p.git");
    testing::git_in(bare_, env, {"init", "-q", "--bare", "-b", "main"});
    seed_ = env_.temp().mkdir("seed");
    testing::git_in(seed_, env, {"init", "-q", "-b", "main"});
    // An empty commit is enough to give `main` a tip, which the clone and the later heads build
    // on.
    testing::git_in(seed_, env, {"commit", "-q", "--allow-empty", "-m", "first"});
    testing::git_in(seed_, env, {"push", "-q", bare_.string(), "main"});
    std::filesystem::create_directories(env_.home() / "src");
    testing::git_in(env_.home() / "src", env, {"clone", "-q", bare_.string(), "p"});
    // The clone is made from the local path, which needs no login. Only then does origin point at
    // the server, so fetches from here on go over HTTPS and need a reviewer's credentials.
    testing::git_in(env_.home() / "src/p", env, {"remote", "set-url", "origin", server_.url() + "/g/p.git"});
    gitlab_.serve_repository("g/p", bare_);
    host_ = "127.0.0.1:" + std::to_string(server_.port());
    pass_.gitlab_host = host_;
    pass_.gitlab_url = server_.url();
    pass_.reviewer_credentials = &kReviewers;
    // Counts its calls, so a test can show that several starts of one pass read the capacity once.
    pass_.read_capacity = [this]() -> CapacityVerdict {
      ++capacity_reads_;
      return 4096;
    };
    issue_.iid = 12;
    issue_.title = "Fix the parser";
    issue_.description = "It breaks on {{sha}}.";
    issue_.web_url = "https://gl.example/g/p/-/issues/12";
  }

  // A commit only the served repository has: the clone gets it by the reviewer's fetch alone.
  std::string push_head(const std::string& message) {
    // The seed commits on its own `main` but pushes to the issue's branch only, so `main` in the
    // served repository stays at the first commit. Calls build on one another: the second head is
    // a child of the first.
    const Env env = env_.build();
    testing::git_in(seed_, env, {"commit", "-q", "--allow-empty", "-m", message});
    testing::git_in(seed_, env, {"push", "-q", "-f", bare_.string(), "HEAD:refs/heads/12-fix-the-parser"});
    return testing::git_in(seed_, env, {"rev-parse", "HEAD"});
  }

  // Replaces the whole state, agents and workspaces included. A test that wants to change one
  // setting must read the state, edit it and write it back.
  void write_herdr(const json& state) { std::ofstream(env_.temp().file("herdr.json")) << state.dump(); }
  // A state file that is missing or does not parse gives a null value, so the assertion that
  // follows fails instead of this helper.
  json herdr() const { return records::parse_json_value(read_file_text(env_.temp().file("herdr.json")).value_or("")).value_or(json()); }

  // Changes made through `env_` take effect at the next call, since the environment is built here.
  // The default author is codex, which the default policy lets claude review; a test with a codex
  // reviewer must name another author.
  std::expected<json, std::string> start(const ReviewerSlot& slot, const std::string& sha, std::string author = "codex",
                                         std::optional<ReviewSlot> last = std::nullopt, std::uint32_t round = 1) {
    const Env env = env_.build();
    LocalRunner runner(env);
    // The request keeps a reference to `issue_`, which the fixture owns and which therefore
    // outlives the call.
    ReviewRoundRequest request{"g/p", issue_, "portal", std::move(author), slot, {"anthropic", "openai"}, 7,
                               "https://gl.example/g/p/-/merge_requests/7", sha, std::move(last), round};
    return start_review_round(runner, clock_, env, pass_, request);
  }

  std::vector<std::string> git_lines(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    std::vector<std::string> lines;
    std::string text = testing::git_in(folder, env_.build(), args);
    // Empty lines are dropped. For "a\n\nb" (size 4) `at` goes 0, 2, 3 and then 5, giving "a" and
    // "b"; without a last line feed `find` returns npos, which `min` cuts to the size, so the loop
    // still ends.
    for (std::size_t at = 0; at <= text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      if (end > at) lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }

  // Construction follows this order: the authority, then the server that uses it, then the GitLab
  // played on that server.
  testing::TestCa ca_;
  testing::LoopbackServer server_;
  testing::FakeGitlab gitlab_;
  testing::EnvBuilder env_;
  testing::FakeClock clock_;
  std::filesystem::path bare_, seed_;
  std::string host_;
  // Lives as long as the fixture, so what one start stores in it, the capacity above all, is seen
  // by the next start of the same test.
  ReviewRoundPass pass_;
  int capacity_reads_ = 0;
  IssueRecord issue_;
};

TEST_F(ReviewStartTest, AReviewerStartsUnderItsOwnIdentityAndIsPromptedAgainOnTheNextHead) {
  // The repository answers to this account alone, so a fetch with the inherited token or with the
  // other reviewer's could not bring the head.
  gitlab_.require_basic_auth("oauth2", "glpat-anthropic");
  const std::string sha = push_head("the author's work");
  const auto started = start(claude_slot(), sha);
  ASSERT_TRUE(started) << started.error();
  const std::filesystem::path worktree = env_.home() / "src/p.worktrees/12-review";
  // The whole object is compared, so a field added, dropped or renamed in the journal fails here.
  // The agent name is made of repository, issue and label: `p`, `12` and `review` give
  // `p-12-review`.
  EXPECT_EQ(*started, (json{{"event", "review_start"}, {"project", "g/p"},  {"iid", 12},
                            {"kind", "claude"},        {"author_kind", "codex"}, {"sha", sha},
                            {"round", 1},              {"mr", 7},           {"agent_name", "p-12-review"},
                            {"label", "review"},       {"model", "claude-sonnet"}, {"lens", "general"},
                            {"available", {"anthropic", "openai"}}, {"tab", "w1:t1"},
                            {"worktree", worktree.string()}, {"how", "started"}, {"contract", "v11"}}));
  EXPECT_EQ(testing::git_in(worktree, env_.build(), {"rev-parse", "HEAD"}), sha);

  // The agent: its flags, its model, its glab folder, and no inherited token.
  const json state = herdr();
  ASSERT_EQ(state["agents"].size(), 1u);
  const json& agent = state["agents"][0];
  // The tab holds its launchers and the agent's kind; what the agent gets, its launcher sets
  // inside its sandbox, from a plan no command line shows.
  const std::vector<std::string> env_entries = agent["env"];
  ASSERT_EQ(env_entries.size(), 3u) << agent["env"];
  EXPECT_EQ(env_entries[0], "TAVREL_AGENT=claude");
  EXPECT_TRUE(env_entries[1].starts_with("PATH=") && env_entries[2].starts_with("SHELL=")) << agent["env"];
  // The reviewer's own folder, keyed by project, issue and label. Both its launcher's plan and the
  // loop's copy of its glab configuration are found from here.
  const auto own = resolve_reviewer_bot_path(env_.build(), "g/p", 12, "review");
  ASSERT_TRUE(own);
  const auto plan = read_sandbox_plan_text(read_file_text(author_launcher_folder(*own) / "claude.json", 1 << 20).value_or(""));
  ASSERT_TRUE(plan) << plan.error();
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"GITLAB_TOKEN", ""}, {"GIT_ASKPASS", ""}, {"ANTHROPIC_MODEL", "sonnet"}, {"CLAUDE_CODE_EFFORT_LEVEL", "high"}})
    EXPECT_NE(std::ranges::find(plan->set, std::pair{name, value}), plan->set.end()) << name;
  // The inherited token and both reviewers' tokens start with `glpat-`, so this one search covers
  // them all.
  for (const auto& [name, value] : plan->set) EXPECT_EQ(value.find("glpat-"), std::string::npos) << name;
  ASSERT_EQ(agent["prompts"].size(), 1u);
  EXPECT_NE(agent["prompts"][0].get<std::string>().find("tavrel-reviewer-anthropic"), std::string::npos);
  // Starts false, so a state without any agent start fails as well. The flag must be the last
  // argument of the call.
  bool flagged = false;
  for (const json& call : state["calls"])
    if (call["args"][0] == "agent" && call["args"][1] == "start")
      flagged = call["args"].back() == "--dangerously-skip-permissions";
  EXPECT_TRUE(flagged);

  // Git met the server with the reviewer's token only; the helper inherited no token.
  bool authorized = false;
  // Git commonly asks once without credentials and again after the server's challenge, so requests
  // without the header are passed over. `authorized` keeps the loop from passing when no request
  // carried one.
  for (const auto& request : server_.requests()) {
    if (!request.path.starts_with("/g/p.git")) continue;
    const auto header = request.header("Authorization");
    if (!header) continue;
    authorized = true;
    EXPECT_EQ(*header, "Basic " + std::string("b2F1dGgyOmdscGF0LWFudGhyb3BpYw=="));  // oauth2:glpat-anthropic
  }
  EXPECT_TRUE(authorized);
  // The loop's glab read the loop's own copy of the reviewer's configuration, which the
  // reviewer's sandbox shows read-only, never glab's own folder, which the reviewer writes.
  std::ifstream glab_log(env_.temp().file("glab.log"));
  bool helped = false;
  // `helped` is set in the loop's step, after a line was checked, so an empty or missing log fails
  // the expectation below.
  for (std::string line; std::getline(glab_log, line); helped = true) {
    EXPECT_TRUE(json::parse(line)["GITLAB_TOKEN"].is_null()) << line;
    EXPECT_EQ(json::parse(line)["GLAB_CONFIG_DIR"], (*own / std::string(kLoopGlabFolder)).string()) << line;
  }
  EXPECT_TRUE(helped);

  // The reviewer cannot push, from its own helper or any other.
  testing::git_in(worktree, env_.build(), {"switch", "--quiet", "-c", "sneaky"});
  LocalRunner runner(env_.build());
  // Git runs here directly, outside the agent's sandbox, so the refusal does not depend on the
  // sandbox. The first assertion says that git ran at all, the exit code that the push failed.
  const auto push = runner.run(RunRequest{.program = "git", .args = {"push", "origin", "sneaky"}, .cwd = worktree});
  ASSERT_TRUE(push);
  EXPECT_NE(push->exit_code, 0);

  // The next head: the same worktree moved, one helper still, the running agent prompted.
  const std::string next = push_head("the fix");
  const auto again = start(claude_slot(), next, "codex", std::nullopt, 2);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["how"], "prompted again");
  EXPECT_EQ((*again)["tab"], "w1:t1");
  EXPECT_EQ(testing::git_in(worktree, env_.build(), {"rev-parse", "HEAD"}), next);
  // `--get-all` prints one line for each configured value, so a start that added its helper again
  // instead of replacing it would show two. `git_lines` leaves empty values out of the count.
  EXPECT_EQ(git_lines(worktree, {"config", "--worktree", "--get-all", "credential.https://" + host_ + ".helper"}).size(), 1u);
  const json later = herdr();
  ASSERT_EQ(later["agents"].size(), 1u);
  ASSERT_EQ(later["agents"][0]["prompts"].size(), 2u);
  // A running reviewer gets a prompt that opens with the new head, not the full brief again.
  EXPECT_TRUE(later["agents"][0]["prompts"][1].get<std::string>().starts_with("The author pushed a new HEAD: `" + next + "`"));
  // Two starts, one reading: the first stored its verdict in `pass_.capacity`.
  EXPECT_EQ(capacity_reads_, 1);
}

// The reviewer reads the author's diff, hostile input: its agent runs through its launcher in the
// author's kind of sandbox. It writes its own clone and reads its own glab folder; the author's
// token, the shared clone's refs, the author's clone and its own clone's config are out of reach.
TEST_F(ReviewStartTest, TheReviewersAgentRunsSandboxedInACloneOfItsOwn) {
  gitlab_.require_basic_auth("oauth2", "glpat-anthropic");
  const std::string sha = push_head("the author's work");
  const std::filesystem::path clone = env_.home() / "src/p";
  const std::filesystem::path author = env_.home() / "src/p.worktrees/12-fix-the-parser";
  // The token and the author's folder really exist before the agent runs. Otherwise "refused"
  // could just mean that the path was missing.
  env_.temp().write("run/tavrel/bot/g_p-12/token", "author-token", 0600);
  env_.temp().write("home/src/p.worktrees/12-fix-the-parser/work.txt", "the author's\n");
  // Stands in for the agent and tries each access in a subshell. It prints "written" whenever the
  // command exits with 0, so for the two `cat` tries the word means that the file could be read.
  env_.temp().write("bin/claude",
                    "#!/bin/sh\n"
                    "try() { if (eval \"$2\") >/dev/null 2>&1; then echo \"$1 written\"; else echo \"$1 refused\"; fi; }\n"
                    "try author-token 'cat \"$AUTHOR_TOKEN\"'\n"
                    "try ref 'echo 1111111111111111111111111111111111111111 > \"$CLONE/.git/refs/remotes/origin/main\"'\n"
                    "try author-work 'echo planted > \"$AUTHOR/planted\"'\n"
                    "try own-config 'git config core.fsmonitor \"$CLONE/planted\"'\n"
                    "try glab 'cat \"$GLAB_CONFIG_DIR/config.yml\"'\n"
                    "try own 'echo mine > mine && git add mine && git commit -q -m mine'\n",
                    0755);
  // `bin` goes before the folder of fakes so that the script above is the `claude` that gets
  // started. The three variables tell it which paths to try.
  env_.set("PATH", env_.temp().file("bin").string() + ":" + testing::source_dir() + "/testing/fake_programs/watches:" +
                       testing::tavrel_program().parent_path().string() + ":/usr/bin:/bin")
      .set("AUTHOR_TOKEN", env_.temp().file("run/tavrel/bot/g_p-12/token").string())
      .set("CLONE", clone.string())
      .set("AUTHOR", author.string());
  // The state is read first and written back with one mode changed, so the workspace stays. In
  // this mode the fake herdr runs the agent's command and keeps its exit code and output under
  // `run`.
  json state = herdr();
  state["modes"]["agent_start"] = "run";
  write_herdr(state);

  const auto started = start(claude_slot(), sha);
  ASSERT_TRUE(started) << started.error();
  const json run = herdr()["agents"][0]["run"];
  ASSERT_EQ(run["exit"], 0) << run;
  // The order is that of the script: four accesses outside the reviewer's reach, then its glab
  // configuration and a commit in its own clone, which must work.
  EXPECT_EQ(run["stdout"], "author-token refused\nref refused\nauthor-work refused\nown-config refused\nglab written\n"
                           "own written\n")
      << run;
  const std::filesystem::path worktree = env_.home() / "src/p.worktrees/12-review";
  // The agent's commit is really there, on top of the head it was given.
  EXPECT_EQ(testing::git_in(worktree, env_.build(), {"log", "-1", "--format=%s"}), "mine");
  // In a linked git worktree `.git` is a file that points into the shared repository; a directory
  // shows a clone with refs and configuration of its own.
  EXPECT_TRUE(std::filesystem::is_directory(worktree / ".git"));
  EXPECT_FALSE(std::filesystem::exists(author / "planted"));
  // Checks the ref itself and not only the script's word: it still names the `main` of the served
  // repository, not the forty ones.
  EXPECT_EQ(testing::git_in(clone, env_.build(), {"rev-parse", "refs/remotes/origin/main"}),
            testing::git_in(bare_, env_.build(), {"rev-parse", "main"}));
}

TEST_F(ReviewStartTest, ACodexTabIsReusedOnlyWhenItsRecordedStartIsThisOne) {
  gitlab_.require_basic_auth("oauth2", "glpat-openai");
  const std::string sha = push_head("the author's work");
  // The author is claude here, because the default policy refuses a codex reviewer for codex work.
  const auto started = start(codex_slot(), sha, "claude");
  ASSERT_TRUE(started) << started.error();
  const json state = herdr();
  for (const json& call : state["calls"])
    if (call["args"][0] == "agent" && call["args"][1] == "start") {
      // The last three arguments are compared in order, so the model must follow the bypass flag
      // at the very end of the call.
      const std::vector<std::string> args = call["args"];
      EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()),
                (std::vector<std::string>{"--dangerously-bypass-approvals-and-sandbox", "--model", "gpt-5"}));
    }
  const std::string tab = (*started)["tab"];
  const std::string refusal =
      "the existing Codex reviewer tab is not bound to a dispatcher start for requested model `gpt-5`; close that "
      "reviewer session before starting it again";
  // Names the kind, the model, the agent and the tab of the start above, which is all the binding
  // rule asks for.
  const ReviewSlot bound{"review2", "codex", "gpt-5", "security-scope", "p-12-review2", tab, std::nullopt};
  // Apart from the missing start, each case differs from `bound` in one field, so every comparison
  // of the rule is shown to refuse by itself.
  struct Case {
    const char* what;
    std::optional<ReviewSlot> last;
  } refused[] = {{"no recorded start", std::nullopt},
                 {"another model", ReviewSlot{"review2", "codex", "o3", "security-scope", "p-12-review2", tab, {}}},
                 {"another tab", ReviewSlot{"review2", "codex", "gpt-5", "security-scope", "p-12-review2", "w1:t9", {}}},
                 {"another agent", ReviewSlot{"review2", "codex", "gpt-5", "security-scope", "p-12-other", tab, {}}}};
  for (const auto& c : refused) EXPECT_EQ(start(codex_slot(), sha, "claude", c.last).error(), refusal) << c.what;
  // The refusals left the running agent alone, so the same tab can still be prompted once the
  // recorded start matches.
  const auto again = start(codex_slot(), sha, "claude", bound, 2);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["how"], "prompted again");
}

TEST_F(ReviewStartTest, AMissingHeadAndAFullMemoryStopTheStartAndARepromptAsksNoMemory) {
  gitlab_.require_basic_auth("oauth2", "glpat-anthropic");
  // Forty hex digits pass the check for a full id, so this start gets as far as the fetch and
  // fails on the absent commit. The text shows the first ten digits.
  EXPECT_EQ(start(claude_slot(), std::string(40, 'a')).error(),
            "commit aaaaaaaaaa is not in " + (env_.home() / "src/p").string());

  // With these two readings and the default settings the gate puts off a new agent.
  AgentAdmission full([] { return std::optional<std::uint64_t>(1024); }, [] { return std::optional<std::uint64_t>(10); },
                      AdmissionSettings{}, 0);
  pass_.memory_gate = &full;
  const std::string sha = push_head("the author's work");
  // The gate is asked after the clone was moved to the head but before herdr starts an agent,
  // hence a clone at `sha` and an empty agent list.
  const auto deferred = start(claude_slot(), sha);
  ASSERT_FALSE(deferred);
  EXPECT_TRUE(deferred.error().starts_with("deferred: memory: ")) << deferred.error();
  EXPECT_TRUE(herdr()["agents"].empty());
  // The worktree got as far as the head, and the next start moves it rather than adding it.
  const std::filesystem::path worktree = env_.home() / "src/p.worktrees/12-review";
  EXPECT_EQ(testing::git_in(worktree, env_.build(), {"rev-parse", "HEAD"}), sha);

  pass_.memory_gate = nullptr;
  ASSERT_TRUE(start(claude_slot(), sha));
  // Its first reader has no value to give. The next start must succeed all the same, because the
  // agent already runs and is only prompted.
  AgentAdmission unreadable([] { return std::nullopt; }, [] { return std::optional<std::uint64_t>(10); },
                            AdmissionSettings{}, 0);
  pass_.memory_gate = &unreadable;
  const auto again = start(claude_slot(), push_head("the fix"), "codex", std::nullopt, 2);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["how"], "prompted again");
}

// The head is GitLab's word: a name git would resolve elsewhere ("main", a branch, "HEAD~1"), a
// cut id or an option puts no reviewer anywhere, on its first start or when its worktree moves.
TEST_F(ReviewStartTest, AHeadThatIsNoFullCommitIdPutsTheReviewerNowhere) {
  gitlab_.require_basic_auth("oauth2", "glpat-anthropic");
  const std::string sha = push_head("the author's work");
  const std::filesystem::path worktree = env_.home() / "src/p.worktrees/12-review";
  // The last entry begins with a valid id but is 41 characters long, so looking at the first forty
  // alone would let it through, and git would resolve it to the parent commit.
  const std::string heads[] = {"main", "12-fix-the-parser", "HEAD~1", sha.substr(0, 12), "--orphan=x", sha + "^"};
  for (const std::string& head : heads) {
    EXPECT_EQ(start(claude_slot(), head).error(), markdown_code(head) + " is not a full commit sha") << head;
    // The refusal comes before any clone is made, so nothing is left behind to clean up.
    EXPECT_FALSE(std::filesystem::exists(worktree)) << head;
  }
  ASSERT_TRUE(start(claude_slot(), sha));
  // Moves the issue's branch past `sha`. If a head such as `12-fix-the-parser` were resolved, the
  // clone would now leave `sha` and the check below would see it.
  push_head("the fix");
  for (const std::string& head : heads) {
    EXPECT_EQ(start(claude_slot(), head, "codex", std::nullopt, 2).error(),
              markdown_code(head) + " is not a full commit sha")
        << head;
    EXPECT_EQ(testing::git_in(worktree, env_.build(), {"rev-parse", "HEAD"}), sha) << head;
  }
}

// Takes the refusals one after another: each step removes the cause of the last one, so that the
// next check can speak. The commit id is well formed but does not exist, so a start that passes
// the vendor and credential checks ends at the missing commit.
TEST_F(ReviewStartTest, EachCheckBeforeTheWorktreeRefusesWithItsText) {
  const std::string sha = std::string(40, 'b');
  pass_.read_capacity = [this]() -> CapacityVerdict {
    ++capacity_reads_;
    return std::unexpected(std::string("headroom 200 MiB"));
  };
  EXPECT_EQ(start(claude_slot(), sha).error(), "host capacity: headroom 200 MiB; no agent is started");
  // The refusal is kept in the pass like a good reading, so the second start repeats the text
  // without asking again.
  EXPECT_EQ(start(claude_slot(), sha).error(), "host capacity: headroom 200 MiB; no agent is started");
  EXPECT_EQ(capacity_reads_, 1);

  // An empty pass has neither a stored verdict nor a reader, which is a refusal of its own and not
  // a free way in.
  pass_ = ReviewRoundPass{};
  EXPECT_EQ(start(claude_slot(), sha).error(), "host capacity unknown");
  // A stored verdict is enough without a reader, so the start goes on to the next check, the
  // credentials.
  pass_.capacity = CapacityVerdict(4096);
  EXPECT_EQ(start(claude_slot(), sha).error(), "no bot credentials in this run");
  pass_.reviewer_credentials = &kReviewers;
  pass_.gitlab_host = host_;
  pass_.gitlab_url = server_.url();

  // Its kind has a vendor, so it passes the vendor rule and fails only because `kReviewers` has no
  // google entry.
  const ReviewerSlot gemini{"gemini", ModelChoice{"default", std::nullopt, std::nullopt}, "review", std::nullopt,
                            Lens::kGeneral};
  const ReviewerSlot agy{"agy", ModelChoice{"default", std::nullopt, std::nullopt}, "review", std::nullopt, Lens::kGeneral};
  // `agy` is tried under the policy that also admits the author's own vendor: a kind without a
  // vendor is refused even there.
  struct Case {
    const char* what;
    ReviewerSlot slot;
    std::string author;
    std::uint8_t policy;
    std::string error;
  } cases[] = {
      {"same vendor", claude_slot(), "claude", kPolicyOtherVendor, "agent kind claude cannot review the work of a claude agent"},
      {"only tier 0", claude_slot(), "claude", kPolicyTierZeroOnly, "agent kind claude cannot review the work of a claude agent"},
      {"no vendor", agy, "codex", kPolicySameVendorOtherModel, "agent kind agy cannot review the work of a codex agent"},
      {"no credentials", gemini, "codex", kPolicyOtherVendor, "no credentials for tavrel-reviewer-google in this run"},
  };
  for (const auto& c : cases) {
    pass_.reviewer_policy = c.policy;
    EXPECT_EQ(start(c.slot, sha, c.author).error(), c.error) << c.what;
  }
  // The same vendor under same-vendor-other-model passes the rule and gets as far as the head.
  pass_.reviewer_policy = kPolicySameVendorOtherModel;
  EXPECT_EQ(start(claude_slot(), sha, "claude").error(), "commit bbbbbbbbbb is not in " + (env_.home() / "src/p").string());

  // Both go, because `require_home_dir` falls back to USERPROFILE when HOME is not set.
  env_.unset("HOME").unset("USERPROFILE");
  EXPECT_EQ(start(claude_slot(), sha).error(), "HOME is not set");
  // HOME stays at this empty folder for the rest of the test. The refusals below therefore also
  // show that herdr's session and agents are checked before the clone is looked for.
  env_.set("HOME", env_.temp().mkdir("empty-home").string());
  EXPECT_EQ(start(claude_slot(), sha).error(),
            "the repository is not cloned at " + (env_.temp().file("empty-home") / "src/p").string());

  // An agent of the slot's name but another kind, and a reviewer still running under the old name.
  write_herdr(json{{"agents", {{{"name", "p-12-review"}, {"agent", "codex"}, {"tab_id", "w1:t1"}}}}});
  EXPECT_EQ(start(claude_slot(), sha).error(), "agent p-12-review has kind codex, expected claude; refusing reuse");
  write_herdr(json{{"modes", {{"agent_list", "fail"}}}});
  EXPECT_EQ(start(claude_slot(), sha).error(), "cannot read herdr agent inventory");
  // The agent bears the old form of the name for a repository with a hyphen. `start` is fixed to
  // `g/p`, so the request for `g/my-repo` is built by hand.
  write_herdr(json{{"agents", {{{"name", "my-repo-12-review"}, {"agent", "claude"}, {"tab_id", "w1:t1"}}}}});
  {
    const Env env = env_.build();
    LocalRunner runner(env);
    ReviewRoundRequest request{"g/my-repo", issue_, "portal", "codex", claude_slot(), {}, 7, "", sha, std::nullopt, 1};
    EXPECT_EQ(start_review_round(runner, clock_, env, pass_, request).error(),
              "legacy reviewer my-repo-12-review is still present; refusing to change its worktree or start a second "
              "reviewer");
  }
  env_.unset("TAVREL_HERDR_SESSION");
  EXPECT_EQ(start(claude_slot(), sha).error(), "no herdr session here");
}

}  // namespace
}  // namespace tavrel

/*
 * Runs the cleanup against a real git clone and a fake herdr program, then judges it by what is
 * left: the folders on disk, the JSON state file the fake herdr keeps, and the dispatch journal.
 * The fixture's constructor lays out a starting state. A test changes `env_`, `state_` or
 * herdr.json, then calls `remove()`, which builds the environment afresh and returns the journal
 * as it stands. Several calls in one test share that journal, so later event counts include
 * earlier ones.
 */
#include "cli/src/issues/review/review_cleanup.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_clock.hpp"
#include "testing/git_fixture.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Issue 12's checkout with reviewer worktrees beside it and their agents in fake herdr tabs.
class ReviewCleanup : public ::testing::Test {
 protected:
  // The variables are set before the clone is made, and the clone before its worktrees, because
  // each step runs git in what the step before it prepared.
  ReviewCleanup() {
    testing::require_program("git");
    testing::require_program("python3");
    testing::set_git_identity(env_);
    env_.set("XDG_STATE_HOME", env_.temp().file("state").string())
        .set("TAVREL_DISPATCH_JOURNAL", "0")
        .set("PATH", "/usr/bin:/bin")
        .set("TAVREL_HERDR_SESSION", "s1")
        .set("TAVREL_HERDR_BIN", testing::source_dir() + "/testing/fake_herdr/herdr")
        .set("FAKE_HERDR_STATE", env_.temp().file("herdr.json").string())
        .set("TAVREL_WORKSPACE_DIR", env_.temp().file("no-workspace").string());
    clone_ = testing::make_project_clone(env_, "p", env_.home() / "src/p");
    // Slot labels account for 12-review and 12-security. 12-review2 has no slot and goes only
    // because "review2" is a fixed name in the cleanup. 13-review belongs to another issue and has
    // to survive.
    for (const char* name : {"12-review", "12-security", "12-review2", "13-review"}) add_worktree(name);
    // A change nobody committed does not keep a finished reviewer's worktree.
    env_.temp().write("home/src/p.worktrees/12-security/dirty.txt", "left over");
    const json tab1{{"tab_id", "w1:t1"}, {"pane_id", "p1"}, {"label", "12-review"}};
    const json tab2{{"tab_id", "w1:t2"}, {"pane_id", "p2"}, {"label", "12-security"}};
    env_.temp().write("herdr.json",
                      json{{"workspaces", {{{"workspace_id", "w1"}, {"label", "p"}, {"tabs", {tab1, tab2}}}}},
                           {"agents",
                            {{{"name", "p-12-review"}, {"agent", "codex"}, {"tab_id", "w1:t1"}, {"pane_id", "p1"}},
                             {{"name", "p-12-security"}, {"agent", "claude"}, {"tab_id", "w1:t2"}, {"pane_id", "p2"}}}}}
                          .dump());
    // The three slots take different ways through the tab search: the first has a recorded tab
    // that still holds its agent, the second has none and must be looked up by agent name, and the
    // third has neither a herdr agent nor a worktree.
    state_.slots = {{"review", "codex", "gpt-5", "general", "p-12-review", "w1:t1", {}},
                    {"security", "claude", "claude-opus", "security-scope", "p-12-security", std::nullopt, {}},
                    {"gone", "claude", "claude-opus", "general", "p-12-gone", std::nullopt, {}}};
  }

  // `--detach` is needed because git refuses to check out one branch in two worktrees; detached,
  // they can share a commit without a branch each.
  void add_worktree(const std::string& name) {
    testing::git_in(clone_, env_.build(), {"worktree", "add", "--detach", "--quiet", (worktrees() / name).string()});
  }
  fs::path worktrees() const { return env_.home() / "src/p.worktrees"; }

  // Returns the whole journal, not just what this call added. The environment is built here and
  // not kept in the fixture, so a variable set or unset between two calls takes effect.
  std::vector<json> remove() {
    const Env env = env_.build();
    LocalRunner runner(env);
    StringWriter out_text, err_text;
    Output out(out_text, err_text, true);
    JournalContext journal{out, env, runner, clock_};
    remove_review_worktrees(journal, "g/p", 12, state_);
    return read_dispatch_journal(env);
  }
  // Reads the state back after the fake herdr has changed it; a file that does not parse becomes a
  // null value, so the expectations on its contents fail instead of throwing here.
  json herdr() const { return records::parse_json_value(env_.temp().read("herdr.json")).value_or(json()); }

  testing::EnvBuilder env_;
  testing::FakeClock clock_;
  fs::path clone_;
  IssueRunState state_;
};

// Three slots give two events: the agent "p-12-gone" is in no tab herdr lists, so that slot is
// left without an event and without stopping the loop.
TEST_F(ReviewCleanup, EveryReviewerTabIsClosedAndEveryReviewWorktreeRemoved) {
  const auto events = remove();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["agent_name"], "p-12-review");
  EXPECT_EQ(events[0]["tab"], "w1:t1");
  // The slot without a recorded tab is found by its agent's name; one herdr does not list is skipped.
  EXPECT_EQ(events[1]["agent_name"], "p-12-security");
  EXPECT_EQ(events[1]["tab"], "w1:t2");
  EXPECT_EQ(events[1]["event"], "agent_process_stopped");
  // Closing a tab takes its agents out of the fake's list, so an empty list shows that both tabs
  // really were closed and not only journaled.
  EXPECT_TRUE(herdr()["agents"].empty());
  for (const char* name : {"12-review", "12-security", "12-review2"}) EXPECT_FALSE(fs::exists(worktrees() / name)) << name;
  EXPECT_TRUE(fs::exists(worktrees() / "13-review"));
}

// A recorded tab id outlives its tab: the id a reviewer's start kept may name another issue's
// author by now, or a person's own tab with no agent in it. Only the tab the reviewer is in now
// is closed.
TEST_F(ReviewCleanup, ARecordedTabTheReviewerIsNoLongerInIsLeftStanding) {
  // Tab w1:t1 now holds another issue's agent, w1:t2 holds no agent, and the reviewer itself has
  // moved to w1:t3.
  const json tab1{{"tab_id", "w1:t1"}, {"pane_id", "p1"}, {"label", "14-author"}};
  const json tab2{{"tab_id", "w1:t2"}, {"pane_id", "p2"}, {"label", "a person's shell"}};
  const json tab3{{"tab_id", "w1:t3"}, {"pane_id", "p3"}, {"label", "12-review"}};
  env_.temp().write("herdr.json",
                    json{{"workspaces", {{{"workspace_id", "w1"}, {"label", "p"}, {"tabs", {tab1, tab2, tab3}}}}},
                         {"agents",
                          {{{"name", "p-14"}, {"agent", "claude"}, {"tab_id", "w1:t1"}, {"pane_id", "p1"}},
                           {{"name", "p-12-review"}, {"agent", "codex"}, {"tab_id", "w1:t3"}, {"pane_id", "p3"}}}}}
                        .dump());
  // Both recorded tabs are stale. For the first slot w1:t1 lists only p-14, so the lookup by name
  // leads to w1:t3. For the second, w1:t2 lists nobody and the lookup finds no agent either, so
  // nothing is closed.
  state_.slots = {{"review", "codex", "gpt-5", "general", "p-12-review", "w1:t1", {}},
                  {"security", "claude", "claude-opus", "security-scope", "p-12-security", "w1:t2", {}}};
  const auto events = remove();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["agent_name"], "p-12-review");
  EXPECT_EQ(events[0]["tab"], "w1:t3");
  EXPECT_EQ(herdr()["closed_tabs"], json({"w1:t3"}));
  EXPECT_EQ(herdr()["agents"], json({{{"name", "p-14"}, {"agent", "claude"}, {"tab_id", "w1:t1"}, {"pane_id", "p1"}}}));
  // An agent list herdr cannot give leaves every tab standing; the worktrees still go.
  add_worktree("12-review");
  // The file is written anew without a `closed_tabs` key, so the key's absence further down proves
  // that this second call closed nothing.
  env_.temp().write("herdr.json", json{{"modes", {{"agent_list", "fail"}}},
                                       {"workspaces", {{{"workspace_id", "w1"}, {"label", "p"}, {"tabs", {tab1}}}}}}
                                      .dump());
  // The one event is the one the first call journaled; the second call adds none.
  EXPECT_EQ(remove().size(), 1u);
  EXPECT_FALSE(herdr().contains("closed_tabs"));
  EXPECT_FALSE(fs::exists(worktrees() / "12-review"));
}

TEST_F(ReviewCleanup, WithoutHerdrTheWorktreesGoAndWithoutHomeNothingHappens) {
  // Without a session there is no herdr context, so the whole tab loop is skipped while the
  // worktree part still runs.
  env_.unset("TAVREL_HERDR_SESSION");
  EXPECT_TRUE(remove().empty());
  EXPECT_EQ(herdr()["agents"].size(), 2u);
  EXPECT_FALSE(fs::exists(worktrees() / "12-review"));

  add_worktree("12-review");
  const std::string home = env_.home().string();
  // With neither variable set no home folder can be found, and the cleanup returns before it
  // touches a tab or a folder. That is why the worktree added again just above is still there.
  env_.unset("HOME").unset("USERPROFILE");
  remove();
  EXPECT_TRUE(fs::exists(fs::path(home) / "src/p.worktrees/12-review"));
}

TEST_F(ReviewCleanup, ANameThatLeavesTheWorktreesFolderOrALinkIsNeverRemoved) {
  env_.unset("TAVREL_HERDR_SESSION");
  // A recorded name that climbs into another worktree, and a reviewer path that is a link to one.
  fs::create_directories(worktrees() / "12-x");
  // Each label is appended to "12-". The first gives 12-x/../13-review, which resolves on disk
  // because 12-x exists, and the second gives 12-review/../../p, the clone itself. The "/" and "."
  // in them fail the slot name check, so neither path is ever built.
  state_.slots = {{"x/../13-review", "codex", "gpt-5", "general", std::nullopt, std::nullopt, {}},
                  {"review/../../p", "codex", "gpt-5", "general", std::nullopt, std::nullopt, {}}};
  // The real worktree has to go first so that its path is free for the link.
  testing::git_in(clone_, env_.build(), {"worktree", "remove", "--force", (worktrees() / "12-review").string()});
  fs::create_directory_symlink(worktrees() / "13-review", worktrees() / "12-review");
  remove();
  EXPECT_TRUE(fs::exists(worktrees() / "13-review/.git"));
  // The link itself stays as well as its target: a linked path is passed over, not unlinked.
  EXPECT_TRUE(fs::is_symlink(worktrees() / "12-review"));
  // A plain "review2" worktree is still removed, which shows that the refused names before it were
  // skipped one at a time and did not end the loop.
  EXPECT_FALSE(fs::exists(worktrees() / "12-review2"));
  EXPECT_TRUE(fs::exists(clone_ / ".git"));

  // The empty name needs its own refusal, since a test of all characters holds for no characters.
  // A lone "-" passes because only the character set is checked, not the form of the name.
  for (const auto& [name, ok] : std::vector<std::pair<std::string, bool>>{
           {"review2", true}, {"security-scope", true}, {"", false}, {"../x", false}, {"a/b", false}, {"-", true}})
    EXPECT_EQ(is_worktree_slot_name(name), ok) << name;
}

}  // namespace
}  // namespace tavrel

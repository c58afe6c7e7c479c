// `fix start`, `fix done` and `fix ls` as a whole process: real git in a temporary home with a
// bare origin, the fake GitLab (issue lookup and the portal's merge requests) behind an HTTPS fake
// portal, and the fake herdr for the agent.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/fake_lab.hpp"
#include "testing/git_fixture.hpp"

namespace tavrel::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// The tests run the fix commands in the order a person would and check both the program's answer
// and what it left behind in git, the fake GitLab and the fake herdr. `fix start` turns an issue
// into a branch, a worktree and a context file; `fix done` reads that file back, pushes the branch
// and opens the merge request; `fix ls` reports on the result. Tests of a successful `fix done`
// therefore start a fix and commit in its worktree first. Between runs they change env_ to move
// the working directory or take the session away.
constexpr const char* kIssueUrl = "https://gitlab.lab.test/group/app/-/issues/12";

class FixE2eTest : public FakeLabTest {
 protected:
  FixE2eTest() {
    use_agent_workspace();
    env_.set("TAVREL_GITLAB_HOST", "gitlab.lab.test")
        .set("TAVREL_GITLAB_URL", server_.url() + "/")
        .set("TAVREL_GITLAB_TOKEN", "glpat-person");
    // The checkout's origin is the lab's address; pushes land in the bare origin beside it, and a
    // fetch is refused at once by a closed proxy port instead of leaving the machine.
    const fs::path clone = make_project_clone(env_, "app", env_.home() / "src/app");
    const Env e = env_.build();
    git_in(clone, e, {"remote", "set-url", "origin", "https://gitlab.lab.test/group/app.git"});
    // Git applies pushInsteadOf to pushes only, so the checkout still reports the lab's address as
    // its origin while the commits arrive in app.git.
    git_in(clone, e, {"config", "url." + env_.temp().file("app.git").string() + ".pushInsteadOf",
                      "https://gitlab.lab.test/group/app.git"});
    git_in(clone, e, {"config", "http.proxy", "http://127.0.0.1:9"});
    // The text is awkward on purpose: a line break in the title, backtick runs of three and four,
    // and a "Tested on" line to be split up. The title becomes "Login  fails" with two spaces, one
    // for \r and one for \n, yet the branch name has a single hyphen there: 12-login-fails.
    gitlab_.add_issue("group/app", 12,
                      json{{"title", "Login\r\nfails"},
                           {"description", "Steps:\n```\nlogin\n```\nsee ```` here\nTested on: staging 2.14.0 (Firefox)\n"}});
  }

  // The folder sits beside the checkout, under its name plus ".worktrees", and exists only after a
  // `fix start` for issue 12.
  fs::path worktree() const { return env_.home() / "src/app.worktrees/12-login-fails"; }
  // Needs the worktree to exist. The message is also the file's content, so a second call with the
  // same message would leave git nothing to commit and fail.
  void commit_in_worktree(const std::string& message) {
    const Env e = env_.build();
    // The path is made relative because the temporary folder's write is given paths below its own
    // root.
    env_.temp().write(fs::relative(worktree() / "fix.txt", env_.temp().path()).string(), message);
    git_in(worktree(), e, {"add", "fix.txt"});
    git_in(worktree(), e, {"commit", "-q", "-m", message});
  }
};

TEST_F(FixE2eTest, StartWritesTheFencedContextAndResumes) {
  const json first = result({"fix", "start", kIssueUrl});
  const json& data = first["data"];
  EXPECT_EQ(data["issue"], json({{"iid", 12}, {"title", "Login  fails"}, {"url", "https://gitlab.lab.test/group/app/-/issues/12"}}));
  EXPECT_EQ(data["branch"], "12-login-fails");
  EXPECT_EQ(data["worktree"], json({{"path", worktree().string()}, {"created", true}}));
  EXPECT_EQ(data["context"], json({{"file", (worktree() / ".tavrel/fix-context.md").string()}, {"written", true}}));
  EXPECT_EQ(data["agent"]["name"], "app-12-login-fails");
  EXPECT_EQ(data["agent"]["started"], true);
  EXPECT_TRUE(data["tab"].is_object());

  const std::string context = env_.temp().read(fs::relative(worktree() / ".tavrel/fix-context.md", env_.temp().path()).string());
  // This first line ties the folder to its issue and project; `fix done` checks it before it
  // pushes.
  EXPECT_TRUE(context.starts_with("<!-- tavrel-fix issue=12 project=group/app -->\n"));
  // Both values are taken from the description's line "Tested on: staging 2.14.0 (Firefox)".
  EXPECT_NE(context.find("- Environment: staging\n- Version: 2.14.0\n"), std::string::npos);
  // The longest run in the issue is four backticks: the fence has five.
  EXPECT_NE(context.find("\n`````text\nTitle: Login  fails\n"), std::string::npos);
  // The issue's text must stay inside the block to its last line. A closing fence no longer than a
  // backtick run in the text could be matched by that run and end the block early.
  EXPECT_TRUE(context.ends_with("(Firefox)\n\n`````\n"));
  // Linked worktrees share the exclude file of the main checkout, hence the path under src/app.
  // Without the entry the context file would show up as untracked, and `fix done` refuses
  // untracked files.
  const std::string exclude = env_.temp().read("home/src/app/.git/info/exclude");
  EXPECT_TRUE(exclude.ends_with("\n.tavrel/fix-context.md\n"));
  const json agents = herdr_state()["agents"];
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_TRUE(agents[0]["prompts"][0].get<std::string>().starts_with("Read .tavrel/fix-context.md in this folder first"));

  // The short form leads to the same worktree as the URL did, and nothing is made twice: branch
  // resumed, context unchanged, agent left running.
  const ProgramResult again = run({"fix", "start", "group/app#12"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, worktree().string() + "\n  issue #12: Login  fails\n"
                       "  branch 12-login-fails  (resumed; 0 file(s) changed, 0 commit(s) not pushed)\n"
                       "  context .tavrel/fix-context.md (unchanged)\n"
                       "  agent  app-12-login-fails (claude) already running: left as it is\n");
  const json resumed = result({"fix", "start", kIssueUrl});
  // A default json() is null: no new tab is reported for a resumed fix.
  EXPECT_EQ(resumed["data"]["tab"], json());
  EXPECT_EQ(resumed["data"]["agent"]["running"], true);
  EXPECT_EQ(herdr_state()["agents"].size(), 1u);

  // Asking for another kind than the running agent's is a conflict, so the command refuses instead
  // of replacing the agent or quietly keeping it.
  const json other = result({"fix", "start", kIssueUrl, "--agent", "codex"}, 5);
  EXPECT_EQ(other["error"], "agent app-12-login-fails has kind claude, expected codex; refusing reuse");
}

TEST_F(FixE2eTest, StartRefusesWhatIsNoIssueBeforeAnyGitWork) {
  // In GitLab's notation ! marks a merge request and # an issue, so this reference is refused as a
  // usage error.
  const json mr = result({"fix", "start", "group/app!12"}, 2);
  EXPECT_EQ(mr["error"], "group/app!12: tavrel fix start takes an issue (its URL or project#issue)");
  EXPECT_EQ(mr["next"], "tavrel fix start <issue URL | project#issue>");
  gitlab_.add_issue("group/app", 13, json{{"title", ""}});
  EXPECT_EQ(result({"fix", "start", "group/app#13", "--no-agent"}, 1)["error"], "issue group/app#13 has no title");
  // A whole answer that does not read as JSON (here: not UTF-8) names no title either.
  server_.on("GET", "/api/v4/projects/group/app/issues/14", Reply{200, "{\"title\":\"Login \xff fails\"}"});
  EXPECT_EQ(result({"fix", "start", "group/app#14", "--no-agent"}, 1)["error"], "issue group/app#14 has no title");
  // The title supplies part of the branch and folder name, so it has to be checked before git is
  // touched; after the refusals not even the parent folder exists.
  EXPECT_FALSE(fs::exists(env_.home() / "src/app.worktrees"));
  // --no-agent takes no kind and starts nothing.
  env_.set("TAVREL_DEFAULT_AGENT", "nosuch");
  const json bare = result({"fix", "start", kIssueUrl, "--no-agent"});
  EXPECT_EQ(bare["data"]["agent"], json());
  // Passes if the state file was never written or lists no agents; && keeps the state from being
  // read when the file is missing.
  EXPECT_FALSE(env_.temp().exists("herdr.json") && !herdr_state()["agents"].empty());
}

TEST_F(FixE2eTest, DoneRefusesUntilCommittedThenPushesAndOpensOnce) {
  ASSERT_EQ(result({"fix", "start", kIssueUrl, "--no-agent"})["code"], 0);
  fs::create_directories(worktree() / "sub");
  // Run from a subfolder, so the command has to find the worktree's root from below.
  env_.cwd(worktree() / "sub");
  const json nothing = result({"fix", "done"}, 5);
  EXPECT_EQ(nothing["data"], json({{"code", "nothing_committed"}}));

  env_.temp().write(fs::relative(worktree() / "README", env_.temp().path()).string(), "changed\n");
  env_.temp().write(fs::relative(worktree() / "new.txt", env_.temp().path()).string(), "n\n");
  const json dirty = result({"fix", "done"}, 5);
  EXPECT_EQ(dirty["error"], "2 file(s) are not committed yet; the agent must commit them first:\n  M README\n  ?? new.txt");
  EXPECT_EQ(dirty["data"], json({{"code", "dirty"}, {"files", {"M README", "?? new.txt"}}}));
  // Both changes are undone so that the runs below get past the check for uncommitted files.
  // README can be restored from git; new.txt is unknown to it and has to be deleted.
  git_in(worktree(), env_.build(), {"checkout", "-q", "--", "README"});
  fs::remove(worktree() / "new.txt");

  commit_in_worktree("Login works with spaces");
  // The push comes before the merge request, so a portal that refuses leaves the branch on the
  // origin, and the hint has to say so.
  gitlab_.refuse_merge_requests(502);
  const json late = result({"fix", "done"}, 7);
  EXPECT_EQ(late["next"], "the branch is pushed; run tavrel fix done again to open the merge request (Login  fails)");
  // Equal commit ids in the bare origin and the worktree prove that the push arrived although the
  // run failed.
  EXPECT_EQ(git_in(env_.temp().file("app.git"), env_.build(), {"rev-parse", "12-login-fails"}),
            git_in(worktree(), env_.build(), {"rev-parse", "HEAD"}));

  const ProgramResult opened = run({"fix", "done", "--draft"});
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  EXPECT_EQ(opened.out, "merge request opened: !31 Login works with spaces\n  https://gitlab.lab.test/group/app/-/merge_requests/31\n");
  // The title is the commit's message, not the issue's "Login  fails", and "Closes #12" lets
  // GitLab close the issue on merge.
  const json body = gitlab_.merge_request_bodies().back();
  EXPECT_EQ(body, json({{"branch", "12-login-fails"}, {"description", "Closes #12"}, {"draft", true},
                        {"repo", "group/app"}, {"title", "Login works with spaces"}}));
  // Repeating the command is harmless: it finds the merge request already there, reports created
  // as false, and the count stays at one.
  const json again = result({"fix", "done"});
  EXPECT_EQ(again["data"]["created"], false);
  EXPECT_EQ(again["data"]["pushed"], true);
  EXPECT_EQ(gitlab_.merge_requests().size(), 1u);

  // Without a session the push still happens; the hint says so.
  env_.set("TAVREL_CONFIG_DIR", env_.temp().file("nobody").string());
  EXPECT_EQ(result({"fix", "done"}, 4)["next"],
            "the branch is pushed; run tavrel fix done again to open the merge request (Login  fails)");
}

TEST_F(FixE2eTest, DoneRefusesOutsideAFixAndOnTheMainBranch) {
  env_.cwd(env_.temp().path());
  EXPECT_EQ(result({"fix", "done"}, 2)["error"], "this directory is not a git checkout");
  env_.cwd(env_.home() / "src/app");
  EXPECT_EQ(result({"fix", "done"}, 2)["error"],
            (env_.home() / "src/app").string() + " is not a fix worktree (.tavrel/fix-context.md is missing)");
  for (const char* branch : {"main", "master"}) {
    SCOPED_TRACE(branch);
    // -C creates the branch or resets an existing one, so the loop works whichever name the clone
    // began with.
    git_in(env_.home() / "src/app", env_.build(), {"switch", "-q", "-C", branch});
    // Planted by hand so that the run gets past the missing-file refusal above and reaches the
    // branch check.
    env_.temp().write("home/src/app/.tavrel/fix-context.md", "<!-- tavrel-fix issue=12 project=group/app -->\n");
    // Keeps the planted file from counting as uncommitted, which would also end in exit code 5 but
    // for another reason.
    env_.temp().write("home/src/app/.git/info/exclude", ".tavrel/\n");
    const json refused = result({"fix", "done"}, 5);
    EXPECT_EQ(refused["error"], std::string(branch) + " is the project's main branch: nothing is pushed from it");
  }
  EXPECT_TRUE(gitlab_.merge_request_bodies().empty());
}

// The context file lies in the agent's own folder: what it names does not pick the project the
// merge request is opened in nor the issue its merge closes. Those are the ones the fix was
// started for, as its branch and its checkout's origin still say; a file that names others is
// refused before anything is pushed.
TEST_F(FixE2eTest, DoneOpensOnlyForTheIssueAndProjectTheFixWasStartedFor) {
  ASSERT_EQ(result({"fix", "start", kIssueUrl, "--no-agent"})["code"], 0);
  env_.cwd(worktree());
  commit_in_worktree("Login works with spaces");
  const std::string file = fs::relative(worktree() / ".tavrel/fix-context.md", env_.temp().path()).string();
  const std::string written = env_.temp().read(file);
  // A wrong issue, a wrong project, and 123, which begins with the right number 12 and would slip
  // through a comparison by prefix.
  for (const char* marker : {"<!-- tavrel-fix issue=7 project=group/app -->",
                             "<!-- tavrel-fix issue=12 project=group/other -->",
                             "<!-- tavrel-fix issue=123 project=group/app -->"}) {
    SCOPED_TRACE(marker);
    // Only the first line is swapped; the rest comes from the file as `fix start` wrote it, so the
    // marker alone causes the refusal.
    env_.temp().write(file, std::string(marker) + written.substr(written.find('\n')));
    const json refused = result({"fix", "done"}, 5);
    const std::string error = refused["error"];
    EXPECT_NE(error.find("this fix was started for issue #12 of \"group/app\": nothing is pushed or opened"),
              std::string::npos)
        << error;
    EXPECT_TRUE(gitlab_.merge_request_bodies().empty());
    // `branch --list` prints nothing for a branch that doesn't exist, so empty output means the
    // origin never received it.
    EXPECT_EQ(git_in(env_.temp().file("app.git"), env_.build(), {"branch", "--list", "12-login-fails"}), "")
        << "nothing is pushed";
  }
}

TEST_F(FixE2eTest, ListShowsFixesAndTheirMergeRequests) {
  EXPECT_EQ(run({"fix", "ls"}).out, "no fixes under ~/src: tavrel fix start <issue>\n");
  ASSERT_EQ(result({"fix", "start", kIssueUrl, "--no-agent"})["code"], 0);
  // A second worktree without a fix context; the exact text below shows that it isn't listed as a
  // fix.
  ASSERT_EQ(result({"work", "group/app", "plain", "--no-agent"})["code"], 0);
  EXPECT_EQ(run({"fix", "ls"}).out, "#12 Login  fails\n  12-login-fails  not pushed  0 file(s) changed, 0 commit(s) not pushed\n"
                                    "  merge request: none yet\n  " + worktree().string() + "\n");
  commit_in_worktree("Fixed");
  env_.cwd(worktree());
  ASSERT_EQ(result({"fix", "done"})["code"], 0);
  const json listed = result({"fix", "ls"});
  ASSERT_EQ(listed["data"]["fixes"].size(), 1u);
  const json& fix = listed["data"]["fixes"][0];
  EXPECT_EQ(fix["pushed"], true);
  EXPECT_EQ(fix["title"], "Login  fails");
  EXPECT_EQ(fix["merge_request"],
            json({{"iid", 31}, {"state", "opened"}, {"url", "https://gitlab.lab.test/group/app/-/merge_requests/31"}}));
  EXPECT_NE(run({"fix", "ls"}).out.find("  merge request: !31 opened\n"), std::string::npos);
  env_.set("TAVREL_CONFIG_DIR", env_.temp().file("nobody").string());
  // Without a session the list still succeeds and leaves the merge request null, whereas `fix
  // done` fails with 4 in the same state.
  EXPECT_EQ(result({"fix", "ls"})["data"]["fixes"][0]["merge_request"], json());
}

}  // namespace
}  // namespace tavrel::testing

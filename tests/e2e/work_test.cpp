// `work group/app#12` as a whole process on a workspace: the issue read from the fake GitLab's
// REST API, the repository cloned from the same fake over HTTPS (git's git-http-backend, trusted
// through the temporary HOME's git configuration), the branch and the worktree made, and the
// agent started in a tab of the fake herdr; then the rerun that finds everything in place.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "testing/fake_lab.hpp"
#include "testing/git_fixture.hpp"

namespace tavrel::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

class WorkE2eTest : public FakeLabTest {
 protected:
  WorkE2eTest() {
    use_agent_workspace();
    host_ = server_.url().substr(std::string_view("https://").size());
    env_.temp().write("home/.gitconfig", "[http]\n\tsslCAInfo = " + ca_.ca_path().string() + "\n");
    env_.set("TAVREL_GITLAB_HOST", host_).set("TAVREL_GITLAB_TOKEN", "glpat-person");
    make_project_clone(env_, "app", env_.temp().file("seed"));
    gitlab_.serve_repository("group/app", env_.temp().file("app.git"));
    gitlab_.add_issue("group/app", 12, json{{"title", "Login fails on Safari!"}});
  }

  std::string host_;
};

TEST_F(WorkE2eTest, IssueToCloneBranchWorktreeAndAgentThenTheRerunFindsThem) {
  const json first = result({"work", "group/app#12"}, 0);
  const json& data = first["data"];
  const fs::path worktree = env_.home() / "src/app.worktrees/12-login-fails-on-safari";
  EXPECT_EQ(data["cloned"], true);
  EXPECT_EQ(data["repo_dir"], (env_.home() / "src/app").string());
  EXPECT_EQ(data["branch"], "12-login-fails-on-safari");
  EXPECT_EQ(data["worktree"], json({{"path", worktree.string()}, {"created", true}, {"via", "herdr"},
                                    {"branch", "12-login-fails-on-safari"}}));
  EXPECT_EQ(data["agent"]["name"], "app-12-login-fails-on-safari");
  EXPECT_EQ(git_in(env_.home() / "src/app", env_.build(), {"remote", "get-url", "origin"}),
            "https://" + host_ + "/group/app.git");
  EXPECT_EQ(git_in(worktree, env_.build(), {"rev-parse", "--abbrev-ref", "HEAD"}), "12-login-fails-on-safari");

  const json herdr = herdr_state();
  ASSERT_EQ(herdr["agents"].size(), 1u);
  EXPECT_EQ(herdr["agents"][0]["agent"], "claude");
  EXPECT_EQ(herdr["agents"][0]["cwd"], worktree.string());
  const json tab_env = herdr["agents"][0]["env"];
  EXPECT_NE(std::find(tab_env.begin(), tab_env.end(), "TAVREL_AGENT=claude"), tab_env.end()) << tab_env;
  // The issue was read with the person's token.
  bool issue_read = false;
  for (const auto& r : server_.requests())
    if (r.target == "/api/v4/projects/group%2Fapp/issues/12") issue_read = r.header("Authorization") == "Bearer glpat-person";
  EXPECT_TRUE(issue_read);

  // The rerun finds clone, branch and worktree, and refuses to start a second agent of that name.
  const json again = result({"work", "group/app#12"}, 5);
  EXPECT_NE(again["error"].get<std::string>().find("app-12-login-fails-on-safari"), std::string::npos) << again;
  EXPECT_EQ(herdr_state()["agents"].size(), 1u);
  const json bare = result({"work", "group/app#12", "--no-agent"}, 0);
  EXPECT_EQ(bare["data"]["cloned"], false);
  EXPECT_EQ(bare["data"]["worktree"]["created"], false);
  EXPECT_EQ(bare["data"]["worktree"]["via"], "existing");
}

// An agent of the older naming scheme still running for the worktree stops a second one.
TEST_F(WorkE2eTest, ALegacyAgentOfTheWorktreeIsNeverJoinedByASecond) {
  make_project_clone(env_, "my-app", env_.temp().file("seed2"));
  gitlab_.serve_repository("group/my-app", env_.temp().file("my-app.git"));
  gitlab_.add_issue("group/my-app", 12, json{{"title", "Fix"}});
  env_.temp().write("herdr.json", json{{"agents", {{{"name", "my-app-12-fix"}, {"agent", "claude"}, {"tab_id", "w1:t1"},
                                                    {"pane_id", "p1"}, {"terminal_id", "term-p1"}, {"workspace_id", "w1"},
                                                    {"agent_status", "idle"}}}},
                                        {"workspaces", json::array()}}
                                       .dump());
  const json refused = result({"work", "group/my-app#12"}, 5);
  EXPECT_NE(refused["error"].get<std::string>().find("legacy agent my-app-12-fix is still present"), std::string::npos)
      << refused;
  EXPECT_EQ(herdr_state()["agents"].size(), 1u);
}

TEST_F(WorkE2eTest, TooLittleMemoryStartsNoAgent) {
  env_.temp().write("meminfo", "MemAvailable: 1048576 kB\n");
  const json refused = result({"work", "group/app#12"}, 7);
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("not enough memory for another agent: ")) << refused;
  EXPECT_EQ(refused["data"]["memory"]["available_mib"], 1024) << refused["data"];
  EXPECT_FALSE(env_.temp().exists("home/src/app"));
  env_.temp().write("meminfo", "MemTotal: 1 kB\n");
  EXPECT_EQ(result({"work", "group/app#12"}, 7)["error"], "memory (MemAvailable) cannot be read; no agent is started");
}

TEST_F(WorkE2eTest, BareTavrelAnswersTheWorkTargets) {
  ASSERT_EQ(result({"work", "group/app#12", "--no-agent"}, 0)["data"]["cloned"], true);
  const json targets = result({}, 0);
  EXPECT_EQ(targets["type"], "result");
  EXPECT_NE(targets["data"].dump().find("12-login-fails-on-safari"), std::string::npos) << targets;
}

// `work session --launch` hands a real terminal to the agent program: the test runs it in a
// pane of Debian's tmux on a server of its own and waits for the fake agent to report.
TEST_F(WorkE2eTest, SessionLaunchStartsTheAgentInATerminal) {
  if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "no tmux";
  ASSERT_EQ(result({"work", "group/app#12", "--no-agent"}, 0)["code"], 0);
  const fs::path worktree = env_.home() / "src/app.worktrees/12-login-fails-on-safari";
  env_.temp().write("bin/claude", "#!/bin/sh\necho \"$(pwd) $*\" > \"$HOME/agent-ran\"\nexit 3\n", 0755);
  env_.set("PATH", env_.temp().file("bin").string() + ":/usr/bin:/bin").set("TERM", "xterm");

  const json checked = result({"work", "session", "--agent", "claude", "--dir", worktree.string()}, 0);
  EXPECT_EQ(checked["data"], json({{"agent", "claude"}, {"branch", "12-login-fails-on-safari"}, {"launched", false},
                                   {"worktree", worktree.string()}}));
  EXPECT_EQ(result({"work", "session", "--agent", "claude", "--dir", worktree.string(), "--launch"}, 5)["error"],
            "Use --launch in a non-elevated interactive terminal without --json.");

  const std::string socket = env_.temp().file("tmux.sock").string();
  const std::string line = tavrel_program().string() + " work session --agent claude --dir " + worktree.string() +
                           " --launch; echo $? > " + env_.temp().file("exit").string();
  const ProgramDriver tmux("/usr/bin/tmux");
  ASSERT_EQ(tmux.run({"-S", socket, "-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "24", line}, env_.build()).exit_code, 0);
  for (int i = 0; i < 200 && !env_.temp().exists("exit"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  tmux.run({"-S", socket, "kill-server"}, env_.build());
  ASSERT_TRUE(env_.temp().exists("exit"));
  EXPECT_EQ(env_.temp().read("exit"), "3\n");
  EXPECT_EQ(env_.temp().read("home/agent-ran"), worktree.string() + " \n");
}

}  // namespace
}  // namespace tavrel::testing

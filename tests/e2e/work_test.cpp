// `work group/app#12` as a whole process on a workspace: the issue read from the fake GitLab's
// REST API, the repository cloned from the same fake over HTTPS (git's git-http-backend, trusted
// through the temporary HOME's git configuration), the branch and the worktree made, and the
// agent started in a tab of the fake herdr; then the rerun that finds everything in place.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "cli/src/base/git/tool_failure.hpp"
#include "testing/await_file.hpp"
#include "testing/build_dirs.hpp"
#include "testing/external_programs.hpp"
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
  EXPECT_EQ(herdr["agents"][0]["env"], json::array({"TAVREL_AGENT=claude"}));
  // No workspace yet: one labelled with the repository, its first tab holding the agent.
  ASSERT_EQ(herdr["workspaces"].size(), 1u);
  EXPECT_EQ(herdr["workspaces"][0]["label"], "app");
  EXPECT_EQ(herdr["agents"][0]["pane_id"], herdr["workspaces"][0]["tabs"][0]["pane_id"]);
  // The issue was read with the person's token.
  bool issue_read = false;
  for (const auto& r : server_.requests())
    if (r.target == "/api/v4/projects/group%2Fapp/issues/12") issue_read = r.header("Authorization") == "Bearer glpat-person";
  EXPECT_TRUE(issue_read);

  // The rerun finds clone, branch and worktree, and refuses to start a second agent of that name.
  const json again = result({"work", "group/app#12"}, 5);
  EXPECT_EQ(again["error"], "agent app-12-login-fails-on-safari already exists; its checkout cannot be verified "
                            "atomically, so it was not prompted or reused");
  EXPECT_EQ(again["next"], "run the same command again; it resumes at the agent (worktree: " + worktree.string() + ")");
  EXPECT_EQ(again["data"], json({{"branch", "12-login-fails-on-safari"}, {"worktree", worktree.string()}}));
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

// The admission reads the fixture files only inside a herdr session; a refusal starts nothing
// and names what it read.
TEST_F(WorkE2eTest, TooLittleMemoryOrDiskStartsNoAgent) {
  const std::string df_header = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
  struct Case {
    const char* name;
    std::string meminfo;
    std::string df;
    bool session;
    int code;
    std::string error;  // its start
    json memory;        // data.memory's members checked
  };
  const std::vector<Case> cases = {
      {"1 GiB available", "MemAvailable: 1048576 kB\n", df_header + "/dev/sda1 1000 420 580 42% /\n", true, 7,
       "not enough memory for another agent: 0 MiB free for agents (MemAvailable 1024 MiB minus the 3072 MiB margin), "
       "1024 MiB needed (1024 MiB per agent); 0 agents running; root disk 42% used",
       {{"available_mib", 1024}, {"free_mib", 0}, {"disk_used_percent", 42}}},
      {"memory enough, disk 96% used", "MemAvailable: 5120000 kB\n", df_header + "/dev/sda1 1000 960 40 96% /\n", true,
       7, "not enough memory for another agent: 1928 MiB free", {{"free_mib", 1928}, {"disk_used_percent", 96}}},
      {"no MemAvailable line", "MemTotal: 1 kB\n", df_header + "/dev/sda1 1000 420 580 42% /\n", true, 7,
       "memory (MemAvailable) cannot be read; no agent is started", json()},
      {"disk unreadable", "MemAvailable: 33554432 kB\n", "no listing\n", true, 7,
       "memory (MemAvailable) cannot be read; no agent is started", json()},
      {"outside a herdr session nothing is read", "MemAvailable: 1 kB\n", "no listing\n", false, 0, "", json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.temp().write("meminfo", c.meminfo);
    env_.temp().write("df", c.df);
    if (c.session) env_.set("TAVREL_HERDR_SESSION", "s1");
    else env_.unset("TAVREL_HERDR_SESSION");
    const json got = result({"work", "group/app#12"}, c.code);
    if (c.code == 0) {
      EXPECT_TRUE(env_.temp().exists("home/src/app.worktrees/12-login-fails-on-safari"));
      continue;
    }
    EXPECT_TRUE(got["error"].get<std::string>().starts_with(c.error)) << got;
    EXPECT_FALSE(env_.temp().exists("home/src/app"));
    for (const auto& [key, value] : c.memory.items()) EXPECT_EQ(got["data"]["memory"][key], value) << key;
    if (c.memory.is_null()) {
      EXPECT_TRUE(got["data"].is_null());
    }
  }
}

// The bare command lists the worktrees and the VMs recorded by `tavrel vm`, asking the hypervisor
// (here the kit's virsh, which knows one running domain) for each one's state and probing none.
TEST_F(WorkE2eTest, BareTavrelAnswersTheWorkTargets) {
  ASSERT_EQ(result({"work", "group/app#12", "--no-agent"}, 0)["data"]["cloned"], true);
  env_.temp().write("vms/vms/dev1/vm.json", json{{"name", "dev1"}, {"variant", "ws2025-core"}, {"hypervisor", "libvirt"},
                                                 {"base", "b.qcow2"}, {"overlay", "o.qcow2"}, {"memory_mib", 8192},
                                                 {"cpus", 4}}
                                                .dump());
  env_.temp().write("virsh/dev1.domstate", "running\n");
  env_.set("PATH", ::tavrel::testing::source_dir() + "/testing/fake_programs/libvirt:/usr/bin:/bin")
      .set("FAKE_VIRSH_DIR", env_.temp().file("virsh").string())
      .set("TAVREL_VM_DIR", env_.temp().file("vms").string());
  const json targets = result({}, 0);
  EXPECT_EQ(targets["type"], "result");
  EXPECT_NE(targets["data"]["local"]["worktrees"].dump().find("12-login-fails-on-safari"), std::string::npos) << targets;
  EXPECT_EQ(targets["data"]["vms"], json::parse(R"([{"inspection":"not_checked","name":"dev1","running":true,"state":"running"}])"));
  const ProgramResult human = run({});
  EXPECT_NE(human.out.find("VM dev1 (running): tavrel work targets --vm dev1\n"), std::string::npos) << human.out;
  EXPECT_EQ(env_.temp().read("virsh/calls.log").find("guest-exec"), std::string::npos);
}

// The first prompt goes through herdr's bounded wait; a stall is followed by one wait for what is
// left of the minute, and a wait that ends without the agent working fails the run.
TEST_F(WorkE2eTest, TheFirstPromptIsObservedThroughHerdr) {
  const json prompted = result({"work", "group/app#12", "--prompt", "Fix the Safari login"}, 0);
  EXPECT_EQ(prompted["data"]["agent"]["prompted"], true) << prompted;
  json state = herdr_state();
  EXPECT_EQ(state["agents"][0]["prompts"], json::array({"Fix the Safari login"}));
  EXPECT_EQ(state["agents"][0]["agent_status"], "working");

  state = json{{"modes", {{"prompt", "stall"}, {"wait", "fail"}}}};
  env_.temp().write("herdr.json", state.dump());
  const json stalled = result({"work", "group/app#12", "--prompt", "Again"}, 1);
  EXPECT_EQ(stalled["error"],
            "herdr agent prompt: the accepted prompt did not reach working before its bounded follow-up wait ended: "
            "wait timed out");
  const json after = herdr_state();
  ASSERT_EQ(after["agents"].size(), 1u);
  ASSERT_EQ(after["agents"][0]["wait_timeouts"].size(), 1u);
  EXPECT_LE(std::stoi(after["agents"][0]["wait_timeouts"][0].get<std::string>()), 60000);
}

// `work session --launch` hands a real terminal to the agent program: the test runs it in a
// pane of Debian's tmux on a server of its own and waits for the fake agent to report.
TEST_F(WorkE2eTest, SessionLaunchStartsTheAgentInATerminal) {
  require_program("tmux");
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
  const std::string line = shell_quote(tavrel_program().string()) + " work session --agent claude --dir " +
                           shell_quote(worktree.string()) + " --launch; echo $? > " +
                           shell_quote(env_.temp().file("exit").string());
  const ProgramDriver tmux("/usr/bin/tmux");
  ASSERT_EQ(tmux.run({"-S", socket, "-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "24", line}, env_.build()).exit_code, 0);
  const bool ended = testing::await_file_line(env_.temp().file("exit")).has_value();
  tmux.run({"-S", socket, "kill-server"}, env_.build());
  ASSERT_TRUE(ended);
  EXPECT_EQ(env_.temp().read("exit"), "3\n");
  EXPECT_EQ(env_.temp().read("home/agent-ran"), worktree.string() + " \n");
}

}  // namespace
}  // namespace tavrel::testing

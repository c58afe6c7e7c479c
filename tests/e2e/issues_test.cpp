// `tavrel issues git-credential` as real git runs it: the helper line the dispatcher writes, a
// program path with a blank, the answer only for the run's own host and scheme, and clones from
// fake GitLabs that demand Basic auth over https and over plain http.

#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/git_fixture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::testing {
namespace {
namespace fs = std::filesystem;

constexpr const char* kToken = "glpat-bot-E2e7";

class IssuesCredentialE2eTest : public ::testing::Test {
 protected:
  IssuesCredentialE2eTest() : server_(ca_), gitlab_(server_) {
    set_git_identity(env_);
    env_.set("GIT_TERMINAL_PROMPT", "0");
    // The program under a path with a blank, as an installed copy may be.
    const fs::path bin = env_.temp().mkdir("tools dir");
    fs::create_symlink(tavrel_program(), bin / "tavrel");
    program_ = (bin / "tavrel").string();
    run_dir_ = env_.temp().mkdir("run/tavrel/bot/grp_repo-12");
    host_ = "localhost:" + std::to_string(server_.port());
    env_.temp().write("run/tavrel/bot/grp_repo-12/meta.json",
                     R"({"host":")" + host_ + R"(","username":"tavrel-agent"})", 0600);
    env_.temp().write("run/tavrel/bot/grp_repo-12/token", kToken, 0600);
  }

  std::string helper() const { return "!'" + program_ + "' issues git-credential --dir '" + run_dir_.string() + "'"; }

  ProgramResult fill(const std::string& host) const {
    return ProgramDriver(require_program("git"))
        .run({"-c", "credential.helper=", "-c", "credential.helper=" + helper(), "credential", "fill"}, env_.build(),
             "protocol=https\nhost=" + host + "\n\n");
  }

  TestCa ca_;
  LoopbackServer server_;
  FakeGitlab gitlab_;
  EnvBuilder env_;
  std::string program_;
  fs::path run_dir_;
  std::string host_;
};

TEST_F(IssuesCredentialE2eTest, GitGetsTheBotOnlyForTheRunsHost) {
  const ProgramResult right = fill(host_);
  ASSERT_EQ(right.exit_code, 0) << right.err;
  EXPECT_NE(right.out.find("username=tavrel-agent\n"), std::string::npos) << right.out;
  EXPECT_NE(right.out.find(std::string("password=") + kToken + "\n"), std::string::npos);

  for (const std::string& other : {std::string("gitlab.other.test"), "LOCALHOST:" + std::to_string(server_.port())}) {
    SCOPED_TRACE(other);
    const ProgramResult wrong = fill(other);
    EXPECT_NE(wrong.exit_code, 0);
    EXPECT_EQ(wrong.out.find(kToken), std::string::npos);
  }

  for (const char* op : {"store", "erase"}) {
    SCOPED_TRACE(op);
    const ProgramResult quiet = ProgramDriver(tavrel_program())
                                    .run({"issues", "git-credential", "--dir", run_dir_.string(), op}, env_.build(),
                                         "protocol=https\nhost=" + host_ + "\nusername=x\npassword=y\n\n");
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
  }
  EXPECT_EQ(env_.temp().read("run/tavrel/bot/grp_repo-12/token"), kToken);
}

TEST_F(IssuesCredentialE2eTest, ACloneAuthenticatesAsTheBot) {
  const fs::path clone = make_project_clone(env_, "repo", env_.temp().file("seed"));
  (void)clone;
  gitlab_.serve_repository("grp/repo", env_.temp().file("repo.git"));
  gitlab_.require_basic_auth("tavrel-agent", kToken);
  const Env env = env_.build();
  git_in(env_.temp().path(), env,
         {"-c", "credential.helper=", "-c", "credential.helper=" + helper(), "-c",
          "http.sslCAInfo=" + ca_.ca_path().string(), "clone", "-q", "https://" + host_ + "/grp/repo.git", "copy"});
  EXPECT_TRUE(fs::exists(env_.temp().file("copy/README.md")) || fs::exists(env_.temp().file("copy/README")));
  bool authorised = false;
  for (const auto& request : server_.requests())
    if (request.header("Authorization") == "Basic " + std::string("dGF2cmVsLWFnZW50OmdscGF0LWJvdC1FMmU3")) authorised = true;
  EXPECT_TRUE(authorised);
}

// The bot's token only over the scheme the GitLab address is configured with: a clone of a
// plain-http remote that asks for Basic auth never sees it, unless GitLab is set up as http on
// this computer's loopback, the one address a token may reach in clear.
TEST_F(IssuesCredentialE2eTest, ThePlainHttpRemoteGetsTheTokenOnlyWhenGitLabIsHttp) {
  LoopbackServer plain;
  FakeGitlab http_gitlab(plain);
  make_project_clone(env_, "repo", env_.temp().file("seed"));
  http_gitlab.serve_repository("grp/repo", env_.temp().file("repo.git"));
  http_gitlab.require_basic_auth("tavrel-agent", kToken);
  const std::string host = "127.0.0.1:" + std::to_string(plain.port());
  env_.temp().write("run/tavrel/bot/grp_repo-12/meta.json", R"({"host":")" + host + R"(","username":"tavrel-agent"})",
                    0600);
  const auto clone = [&](const std::string& copy) {
    return ProgramDriver(require_program("git"))
        .run({"-c", "credential.helper=", "-c", "credential.helper=" + helper(), "clone", "-q",
              "http://" + host + "/grp/repo.git", copy},
             env_.build());
  };
  const auto token_sent = [&] {
    for (const auto& request : plain.requests())
      if (request.header("Authorization")) return true;
    return false;
  };

  const ProgramResult refused = clone(env_.temp().file("plain").string());
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_FALSE(token_sent());
  EXPECT_FALSE(plain.requests().empty());

  env_.set("TAVREL_GITLAB_URL", "http://" + host);
  const ProgramResult cloned = clone(env_.temp().file("configured").string());
  EXPECT_EQ(cloned.exit_code, 0) << cloned.err;
  EXPECT_TRUE(token_sent());
  // Once GitLab is plain http, an https request is not the configured one either.
  EXPECT_EQ(fill(host).out.find(kToken), std::string::npos);
}

// The merging gate's run lock between real processes: util-linux flock holds `gate.lock` as
// another merging run would. No GitLab is configured, so a pass that runs fails at its start.
constexpr std::string_view kNoGitLab =
    "which GitLab? TAVREL_GITLAB_HOST is not set (workspace.env) and `tavrel setup` has not run";

class IssuesGateLockE2eTest : public ::testing::Test {
 protected:
  IssuesGateLockE2eTest() { env_.set("XDG_RUNTIME_DIR", env_.temp().file("run").string()); }

  nlohmann::json gate(std::vector<std::string> args, int code) const {
    args.insert(args.begin(), {"issues", "gate"});
    args.push_back("--json");
    const ProgramResult r = run_tavrel(args, env_.build());
    EXPECT_EQ(r.exit_code, code) << r.out << r.err;
    const auto lines = r.json_lines();
    return lines.empty() ? nlohmann::json() : lines.back();
  }
  std::unique_ptr<BackgroundProgram> hold(const std::string& holder_line) const {
    const fs::path lock = env_.temp().write("run/tavrel/gate.lock", holder_line, 0600);
    auto holder = std::make_unique<BackgroundProgram>(
        require_program("flock"), std::vector<std::string>{"-o", lock.string(), "-c", "echo ready; exec cat >/dev/null"},
        Env({{"PATH", "/usr/bin:/bin"}}, "."));
    EXPECT_EQ(holder->read_line(), "ready");
    return holder;
  }

  EnvBuilder env_;
};

TEST_F(IssuesGateLockE2eTest, AMergingRunSkipsWhileAnotherHoldsTheLockAndADryRunDoesNot) {
  auto holder = hold("pid=4242 since=99999999999 label=gate\n");
  const nlohmann::json skipped = gate({"--merge"}, 0);
  EXPECT_EQ(skipped["data"], (nlohmann::json{{"skipped", "another gate run is merging"},
                                             {"holder", {{"pid", 4242}, {"age_s", 0}, {"label", "gate"}}}}));
  // A dry run goes on to its pass, which here finds no GitLab to ask.
  EXPECT_EQ(gate({}, 2)["error"], kNoGitLab);

  ::kill(holder->pid(), SIGKILL);
  holder->wait();
  EXPECT_EQ(gate({"--merge"}, 2)["error"], kNoGitLab);
  EXPECT_EQ(env_.temp().read("run/tavrel/gate.lock"), "");
}

TEST_F(IssuesGateLockE2eTest, AHolderLineThatDoesNotReadLeavesTheHolderOut) {
  auto holder = hold("pid=4242 since=1 label=gate extra\n");
  const nlohmann::json skipped = gate({"--merge"}, 0);
  EXPECT_EQ(skipped["data"], (nlohmann::json{{"skipped", "another gate run is merging"}}));
}

// A merging run with no lock to take refuses before it reads anything, naming what is missing;
// a dry run needs none.
TEST_F(IssuesGateLockE2eTest, WithoutALockToTakeAMergingRunRefusesAndADryRunGoesOn) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string missing;
  } cases[] = {
      {"no XDG_RUNTIME_DIR", [this] { env_.unset("XDG_RUNTIME_DIR"); }, "XDG_RUNTIME_DIR is not set"},
      {"a file where the folder goes",
       [this] { env_.set("XDG_RUNTIME_DIR", env_.temp().write("not-a-folder", "x").string()); },
       "the runtime folder "},
      {"a folder where the lock file goes",
       [this] {
         env_.set("XDG_RUNTIME_DIR", env_.temp().file("run2").string());
         fs::create_directories(env_.temp().file("run2/tavrel/gate.lock"));
       },
       "the lock file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const nlohmann::json refused = gate({"--merge"}, 2);
    const std::string error = refused.value("error", "");
    EXPECT_TRUE(error.starts_with("no run lock: " + c.missing)) << refused.dump();
    EXPECT_NE(error.find("a live run never goes on without one"), std::string::npos) << error;
    EXPECT_EQ(gate({}, 2)["error"], kNoGitLab);
  }
}

// Each live run that refuses for want of a lock names that command's own dry run, and following
// the hint runs (here as far as the missing GitLab): `repair` and `gate` have no --dry-run.
TEST_F(IssuesGateLockE2eTest, TheNoLockHintNamesTheCommandsOwnDryRun) {
  env_.unset("XDG_RUNTIME_DIR");
  struct Case {
    std::vector<std::string> live, hinted;
    const char* way;
  } cases[] = {
      {{"issues", "dispatch", "--issue", "3"}, {"issues", "dispatch", "--issue", "3", "--dry-run"}, "give --dry-run"},
      {{"issues", "repair", "--apply"}, {"issues", "repair"}, "leave out --apply for a dry run"},
      {{"issues", "gate", "--merge"}, {"issues", "gate"}, "leave out --merge for a dry run"},
  };
  const auto last = [this](std::vector<std::string> args) {
    args.push_back("--json");
    const auto lines = run_tavrel(args, env_.build()).json_lines();
    return lines.empty() ? nlohmann::json() : lines.back();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.live[1]);
    const nlohmann::json refused = last(c.live);
    EXPECT_EQ(refused["code"], 2) << refused.dump();
    EXPECT_EQ(refused["next"],
              std::string("run it in a login session (XDG_RUNTIME_DIR set to a folder of this user), or ") + c.way);
    EXPECT_EQ(last(c.hinted)["error"], kNoGitLab);
  }
}

}  // namespace
}  // namespace tavrel::testing

#include <chrono>

#include <gtest/gtest.h>

#include "cli/src/base/git/credential_request.hpp"
#include "cli/src/base/git/git_steps.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "testing/env_builder.hpp"
#include "testing/git_fixture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

TEST(CredentialRequest, ReadsGitsDescriptionUpToItsEmptyLine) {
  const CredentialRequest request =
      CredentialRequest::read("protocol=https\r\nhost=a.test\nnot a pair\nhost= b.test \npath=x=y\n\nhost=late\n");
  EXPECT_EQ(request.first("protocol"), "https");
  EXPECT_EQ(request.first("host"), "a.test");
  EXPECT_EQ(request.last("host"), " b.test ");  // values as written: trimming is each helper's rule
  EXPECT_EQ(request.first("path"), "x=y");
  EXPECT_EQ(request.first("username"), std::nullopt);
  EXPECT_EQ(request.first("not a pair"), std::nullopt);
  EXPECT_EQ(CredentialRequest::read("").first("host"), std::nullopt);
  EXPECT_EQ(CredentialRequest::read("\nhost=a.test\n").first("host"), std::nullopt);
}

TEST(HttpsCredentialScope, OnlyAnHttpsAddressWithAPlainHost) {
  struct Case {
    const char* url;
    std::optional<std::string> scope;
  };
  const Case cases[] = {
      {"https://gitlab.lab.test/grp/app.git", "https://gitlab.lab.test"},
      {" HTTPS://bot:pw@GitLab.Lab.test:8443/grp/app.git\n", "https://gitlab.lab.test:8443"},
      {"https://[::1]:9443", "https://[::1]:9443"},
      {"https://h.test?x#y", "https://h.test"},
      {"http://gitlab.lab.test/grp/app.git", std::nullopt},
      {"git@gitlab.lab.test:grp/app.git", std::nullopt},
      {"ssh://git@gitlab.lab.test/grp/app.git", std::nullopt},
      {"/srv/git/app.git", std::nullopt},
      {"https:///grp/app.git", std::nullopt},
      {"https://evil.test=x.helper/app.git", std::nullopt},
      {"https://a.test\n.evil/app.git", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(https_credential_scope(c.url), c.scope);
  }
}

// A real push to an origin that asks for Basic auth on every request: the bot's token goes to
// an https origin, never to a plain-http one.
TEST(PushBranchWithBot, TheTokenGoesOnlyOverTls) {
  testing::TestCa ca;
  testing::LoopbackServer plain;
  testing::LoopbackServer tls(ca);
  const testing::Reply ask{401, "", "text/plain", {{"WWW-Authenticate", "Basic realm=\"GitLab\""}}};
  for (testing::LoopbackServer* server : {&plain, &tls})
    for (const char* method : {"GET", "POST"}) server->on_prefix(method, "/", ask);

  testing::EnvBuilder env_builder;
  testing::set_git_identity(env_builder);
  env_builder.set("GIT_SSL_CAINFO", ca.ca_path().string());
  const Env env = env_builder.build();
  const auto repo = env_builder.temp().mkdir("repo");
  testing::git_in(repo, env, {"init", "-q", "-b", "main"});
  testing::git_in(repo, env, {"commit", "-q", "--allow-empty", "-m", "first"});
  const std::string head = testing::git_in(repo, env, {"rev-parse", "HEAD"});
  testing::git_in(repo, env, {"remote", "add", "origin", plain.url()});
  LocalRunner runner(env);

  struct Case {
    testing::LoopbackServer* server;
    bool token_sent;
  };
  const std::string basic = "Basic Ym90OnNlY3JldC10b2tlbg==";  // bot:secret-token
  for (const Case& c : {Case{&plain, false}, Case{&tls, true}}) {
    const std::string origin = c.server->url() + "/grp/app.git";
    SCOPED_TRACE(origin);
    testing::git_in(repo, env, {"remote", "set-url", "origin", origin});
    EXPECT_FALSE(push_branch_with_bot(runner, repo, head, "refs/heads/archive/x", {"bot", "secret-token"}));
    bool sent = false;
    for (const auto& request : c.server->requests())
      if (request.header("Authorization") == basic) sent = true;
    EXPECT_EQ(sent, c.token_sent);
    EXPECT_FALSE(c.server->requests().empty());
  }
}

// Which runs are transfers, and where the stall limit goes: before git's subcommand, after the
// options that come before it, on transfers only.
TEST(GitStallLimit, GoesInFrontOfTransfersOnly) {
  const std::vector<std::string> limit = {"-c", "http.lowSpeedLimit=1", "-c", "http.lowSpeedTime=60"};
  struct Case {
    std::vector<std::string> args;
    bool transfer;
  } cases[] = {
      {{"clone", "--quiet", "https://h/g/p.git", "p"}, true},
      {{"fetch", "--quiet", "--prune", "origin"}, true},
      {{"-C", "repo", "pull"}, true},
      {{"-c", "credential.helper=", "push", "--quiet", "origin", "HEAD:main"}, true},
      {{"ls-remote", "origin", "refs/heads/main"}, true},
      {{"submodule", "update", "--init"}, true},
      {{"-C", "fetch", "status"}, false},  // a folder named like a transfer
      {{"worktree", "add", "push"}, false},
      {{"config", "remote.origin.url"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += " " + arg;
    SCOPED_TRACE(line);
    EXPECT_EQ(is_git_transfer(c.args), c.transfer);
    std::vector<std::string> expected = c.transfer ? limit : std::vector<std::string>{};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(with_git_stall_limit(c.args), expected);
  }
}

// A remote that sends its headers and then nothing: every kind of transfer gives up on the stall
// limit (lowered here through git's own variable) and fails with exit 7 naming the step, instead
// of holding the command for ever. The run's own limit only keeps a failing test from hanging.
TEST(GitStallLimit, ASilentRemoteEndsEveryTransferWithExit7) {
  testing::LoopbackServer silent;
  testing::Reply headers_only{200, "", "application/x-git-upload-pack-advertisement"};
  headers_only.chunks = {"001e# service=git-upload-pack\n"};
  headers_only.hold_open = true;
  for (const char* method : {"GET", "POST"}) silent.on_prefix(method, "/", headers_only);

  testing::EnvBuilder env_builder;
  testing::set_git_identity(env_builder);
  env_builder.set("GIT_HTTP_LOW_SPEED_TIME", "1");
  const Env env = env_builder.build();
  const auto repo = env_builder.temp().mkdir("repo");
  testing::git_in(repo, env, {"init", "-q", "-b", "main"});
  testing::git_in(repo, env, {"commit", "-q", "--allow-empty", "-m", "first"});
  const std::string origin = silent.url() + "/g/p.git";
  testing::git_in(repo, env, {"remote", "add", "origin", origin});
  LocalRunner runner(env);

  const std::vector<std::string> cases[] = {
      {"clone", "--quiet", origin, (env_builder.temp().path() / "copy").string()},
      {"fetch", "--quiet", "origin"},
      {"push", "--quiet", "origin", "HEAD:main"},
      {"ls-remote", "origin"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    const auto start = std::chrono::steady_clock::now();
    const auto run = run_git_capture(runner, repo, "git", args, {}, std::chrono::seconds(20));
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->success);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    const CommandError error = git_failure_error("git " + args.front() + " of g/p", run);
    EXPECT_EQ(error.code, 7) << error.message;
    EXPECT_EQ(error.message.rfind("git " + args.front() + " of g/p stalled: ", 0), 0u) << error.message;
    EXPECT_NE(error.message.find("Operation too slow"), std::string::npos) << error.message;
    EXPECT_EQ(error.message.find('\n'), std::string::npos) << error.message;
    EXPECT_EQ(error.next, "check the network and the remote, then run the same command again");
  }
}

// The archive of a merge request's head against a real origin: the head lands under archive/
// with the branch's own slashes, a second archive is no push, and a merge request the remote
// does not know names the ref it could not fetch.
TEST(ArchiveMergeRequestHead, SavesTheHeadUnderArchiveAndNamesAMissingRef) {
  testing::EnvBuilder env_builder;
  testing::set_git_identity(env_builder);
  const Env env = env_builder.build();
  const auto bare = env_builder.temp().mkdir("origin.git");
  testing::git_in(bare, env, {"init", "-q", "--bare", "-b", "main"});
  testing::git_in(bare, env, {"config", "receive.advertisePushOptions", "true"});
  const auto repo = env_builder.temp().mkdir("repo");
  testing::git_in(repo, env, {"init", "-q", "-b", "main"});
  testing::git_in(repo, env, {"commit", "-q", "--allow-empty", "-m", "first"});
  testing::git_in(repo, env, {"remote", "add", "origin", bare.string()});
  testing::git_in(repo, env, {"push", "-q", "origin", "main"});
  testing::git_in(repo, env, {"commit", "-q", "--allow-empty", "-m", "the agent's work"});
  const std::string head = testing::git_in(repo, env, {"rev-parse", "HEAD"});
  testing::git_in(repo, env, {"push", "-q", "origin", "HEAD:refs/merge-requests/7/head"});
  testing::git_in(repo, env, {"reset", "-q", "--hard", "HEAD~1"});
  LocalRunner runner(env);
  const PushSettings bot{"bot", "secret-token"};

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto archived = archive_merge_request_head(runner, repo, 7, "12-fix/parser", bot);
    ASSERT_TRUE(archived) << archived.error();
    EXPECT_EQ(*archived, "refs/heads/archive/12-fix/parser");
    EXPECT_EQ(testing::git_in(bare, env, {"rev-parse", "refs/heads/archive/12-fix/parser"}), head);
  }
  const auto missing = archive_merge_request_head(runner, repo, 8, "13-x", bot);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("fetching refs/merge-requests/8/head failed: ")) << missing.error();
  EXPECT_EQ(testing::git_in(bare, env, {"for-each-ref", "refs/heads/archive/13-x"}), "");
}

}  // namespace
}  // namespace tavrel

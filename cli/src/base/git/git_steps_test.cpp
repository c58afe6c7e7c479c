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

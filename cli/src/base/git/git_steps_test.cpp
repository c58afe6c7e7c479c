#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/src/base/git/credential_request.hpp"
#include "cli/src/base/git/git_pass_deadline.hpp"
#include "cli/src/base/git/git_steps.hpp"
#include "cli/src/base/host/git_child_env.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/git_fixture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {
namespace fs = std::filesystem;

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

// What git reads back from a helper: a value with a line break in it would add an attribute of its
// own (another host, a quit), so no line is written at all.
TEST(CredentialLines, WritesEachAttributeOnItsLineOrNothing) {
  struct Case {
    std::string value;
    std::optional<std::string> lines;
  };
  const Case cases[] = {
      {"glpat-x", "username=oauth2\npassword=glpat-x\n"},
      {"a=b c", "username=oauth2\npassword=a=b c\n"},
      {"", "username=oauth2\npassword=\n"},
      {"glpat-x\nhost=other.test", std::nullopt},
      {"glpat-x\r", std::nullopt},
      {std::string("glpat-x\0quit=1", 14), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(credential_lines({{"username", "oauth2"}, {"password", c.value}}), c.lines);
  }
  EXPECT_EQ(credential_lines({{"host\nquit", "1"}}), std::nullopt);
  EXPECT_EQ(credential_lines({{"", "x"}}), std::nullopt);
  // A host that cannot be one description asks git nothing.
  testing::FakeRunner runner;
  EXPECT_EQ(git_credential_token(runner, "git.lab.test\nhost=other.test"), std::nullopt);
  EXPECT_TRUE(runner.calls().empty());
}

// A helper that fails may have printed a stale or partial value: only a git that succeeded gives
// the password it printed.
TEST(GitCredentialToken, OnlyAGitThatSucceededGivesItsPassword) {
  for (const int code : {1, 0}) {
    SCOPED_TRACE(code);
    testing::FakeRunner runner;
    runner.on("git", {"credential", "fill"},
              testing::FakeAnswer::exit(code, "protocol=https\nhost=git.lab.test\nusername=bot\npassword=tok-1\n"));
    const auto token = git_credential_token(runner, "git.lab.test");
    EXPECT_EQ(token, code == 0 ? std::optional<std::string>("tok-1") : std::nullopt);
    ASSERT_EQ(runner.calls_to("git").size(), 1u);
    EXPECT_EQ(runner.calls_to("git")[0].stdin_bytes, "protocol=https\nhost=git.lab.test\n\n");
  }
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
// an https origin, never to a plain-http one, nor is it in the environment of a git that has no
// helper to give it (git hands its environment on to every program it starts).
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
  // A git ahead on the search path that notes whether its environment holds the token.
  const fs::path seen = env_builder.temp().file("seen.log");
  const fs::path bin = env_builder.temp().mkdir("bin");
  const auto real_git = LocalRunner(env).find_program("git");
  ASSERT_TRUE(real_git);
  std::ofstream(bin / "git") << "#!/bin/sh\nprintf '%s\\n' \"${TAVREL_PUSH_TOKEN:-none}\" >> '" << seen.string()
                             << "'\nexec '" << real_git->string() << "' \"$@\"\n";
  fs::permissions(bin / "git", fs::perms::owner_all);
  env_builder.set("PATH", bin.string() + ":" + std::string(env.get("PATH").value_or("/usr/bin:/bin")));
  LocalRunner runner(env_builder.build());

  // A name or a token with a line break in it would add lines of its own to the helper's answer
  // (another user, a quit): it is offered to no origin.
  struct Case {
    testing::LoopbackServer* server;
    PushSettings bot;
    bool token_sent;
  };
  const std::string basic = "Basic Ym90OnNlY3JldC10b2tlbg==";  // bot:secret-token
  for (const Case& c : {Case{&plain, {"bot", "secret-token"}, false}, Case{&tls, {"bot", "secret-token"}, true},
                        Case{&tls, {"bot", "secret-token\nusername=root"}, false},
                        Case{&tls, {"bot\rpassword=x", "secret-token"}, false}}) {
    const std::string origin = c.server->url() + "/grp/app.git";
    SCOPED_TRACE(origin + " " + c.bot.user + " " + c.bot.token);
    testing::git_in(repo, env, {"remote", "set-url", "origin", origin});
    fs::remove(seen);
    const std::size_t asked_before = c.server->requests().size();
    EXPECT_FALSE(push_shared_branch_with_bot(runner, repo, head, "refs/heads/archive/x", c.bot));
    std::ifstream seen_in(seen);
    const std::string tokens(std::istreambuf_iterator<char>(seen_in), {});
    EXPECT_EQ(tokens.find("secret-token") != std::string::npos, c.token_sent) << tokens;
    bool sent = false;
    bool any_sent = false;
    const auto requests = c.server->requests();
    for (std::size_t i = asked_before; i < requests.size(); ++i) {
      if (requests[i].header("Authorization") == basic) sent = true;
      if (requests[i].header("Authorization")) any_sent = true;
    }
    EXPECT_EQ(sent, c.token_sent);
    EXPECT_EQ(any_sent, c.token_sent);
    EXPECT_GT(requests.size(), asked_before);
  }
}

// Which git runs may reach the remote: git's own subcommand after its options, sparse-checkout
// and the verbs that write a tree included (in a partial clone they fetch what they lack).
TEST(GitRemoteVerbs, GitsSubcommandAfterItsOptions) {
  struct Case {
    std::vector<std::string> args;
    bool remote;
  } cases[] = {
      {{"clone", "--quiet", "https://h/g/p.git", "p"}, true},
      {{"fetch", "--quiet", "--prune", "origin"}, true},
      {{"-C", "repo", "pull"}, true},
      {{"-c", "credential.helper=", "push", "--quiet", "origin", "HEAD:main"}, true},
      {{"ls-remote", "origin", "refs/heads/main"}, true},
      {{"submodule", "update", "--init"}, true},
      {{"sparse-checkout", "set", "docs"}, true},
      {{"-C", "copy", "checkout", "main"}, true},
      {{"worktree", "add", "../wt", "main"}, true},
      {{"switch", "-c", "topic"}, true},
      {{"-C", "fetch", "status"}, false},  // a folder named like a transfer
      {{"config", "remote.origin.url"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(is_git_transfer(c.args), c.remote);
  }
}

// Every child's environment carries the stall limit after the configuration it holds already,
// and the ssh keep-alive unless it names its own ssh command; given twice, nothing more.
TEST(GitChildEnv, TheLimitsFollowWhatTheEnvironmentHolds) {
  Env::Vars plain;
  add_git_child_env(plain);
  EXPECT_EQ(plain, (Env::Vars{{"GIT_CONFIG_COUNT", "2"},
                              {"GIT_CONFIG_KEY_0", "http.lowSpeedLimit"},
                              {"GIT_CONFIG_VALUE_0", "1"},
                              {"GIT_CONFIG_KEY_1", "http.lowSpeedTime"},
                              {"GIT_CONFIG_VALUE_1", "60"},
                              {"GIT_SSH_COMMAND", git_ssh_keep_alive_command()}}));
  Env::Vars again = plain;
  add_git_child_env(again);
  EXPECT_EQ(again, plain);

  Env::Vars own = {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "core.editor"}, {"GIT_CONFIG_VALUE_0", "vi"},
                   {"GIT_SSH", "/usr/local/bin/my-ssh"}};
  add_git_child_env(own);
  EXPECT_EQ(own["GIT_CONFIG_COUNT"], "3");
  EXPECT_EQ(own["GIT_CONFIG_KEY_0"], "core.editor");
  EXPECT_EQ(own["GIT_CONFIG_KEY_1"], "http.lowSpeedLimit");
  EXPECT_EQ(own["GIT_CONFIG_KEY_2"], "http.lowSpeedTime");
  EXPECT_FALSE(own.contains("GIT_SSH_COMMAND"));
  // A count git refuses fails every git run anyway; it is left as the person set it.
  const Env::Vars refused = {{"GIT_CONFIG_COUNT", "many"}};
  Env::Vars broken = refused;
  add_git_child_env(broken);
  EXPECT_EQ(broken, refused);
}

// What a remote under `prefix` sends after its headers: nothing (a remote gone silent), git's
// first advertisement line and then nothing (one gone silent in the middle of its answer), or,
// after a line that announces 65516 bytes, one of them every `drip` (one that stays just above
// the stall limit). Git's own speed reading averages the last seconds, so the bytes of a first
// line hold off its stall limit about five seconds longer than a remote that sent nothing.
enum class RemoteAnswer { kNothing, kFirstLine, kDrip };
void serve_git_remote(testing::LoopbackServer& server, const std::string& prefix, RemoteAnswer answer,
                      std::chrono::milliseconds drip = std::chrono::milliseconds(0)) {
  testing::Reply reply{200, "", "application/x-git-upload-pack-advertisement"};
  if (answer != RemoteAnswer::kNothing) reply.chunks = {"001e# service=git-upload-pack\n"};
  if (answer != RemoteAnswer::kDrip) {
    reply.hold_open = true;
  } else {
    reply.chunks.front() += "0000fff0";
    reply.chunks.insert(reply.chunks.end(), 200, "a");
    reply.chunk_interval = drip;
  }
  for (const char* method : {"GET", "POST"}) server.on_prefix(method, prefix, reply);
}

// A git identity, and git's own stall time lowered to a second.
Env stall_test_env(testing::EnvBuilder& env_builder) {
  testing::set_git_identity(env_builder);
  env_builder.set("GIT_HTTP_LOW_SPEED_TIME", "1");
  return env_builder.build();
}

// A remote that sends its headers and then nothing, or that goes silent after its first line:
// every kind of transfer gives up on the stall limit (lowered here through git's own variable)
// and fails with exit 7 naming the step, instead of holding the command for ever. The run's own
// limit only keeps a failing test from hanging.
TEST(GitStallLimit, ASilentRemoteEndsEveryTransferWithExit7) {
  testing::LoopbackServer silent;
  serve_git_remote(silent, "/silent/", RemoteAnswer::kNothing);
  serve_git_remote(silent, "/first-line/", RemoteAnswer::kFirstLine);
  testing::EnvBuilder env_builder;
  const Env env = stall_test_env(env_builder);
  const auto repo = env_builder.temp().mkdir("repo");
  testing::git_in(repo, env, {"init", "-q", "-b", "main"});
  testing::git_in(repo, env, {"commit", "-q", "--allow-empty", "-m", "first"});
  testing::git_in(repo, env, {"remote", "add", "origin", silent.url() + "/silent/g/p.git"});
  LocalRunner runner(env);

  const std::vector<std::string> cases[] = {
      {"clone", "--quiet", silent.url() + "/first-line/g/p.git", (env_builder.temp().path() / "copy").string()},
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

// A partial clone fetches the blobs it lacks under whatever git command needs them: a sparse
// checkout, a checkout, a worktree, a diff. Against a remote gone silent (at once, or after its
// first line) each gives up on the stall limit, as a clone does; and under an unattended bound, a
// remote that drips a byte every 0.4 s (above the stall limit) ends at the bound. Both limits
// are lowered by their settings.
TEST(GitStallLimit, APartialCloneAndADrippingRemoteEndToo) {
  testing::LoopbackServer remote;
  serve_git_remote(remote, "/silent/", RemoteAnswer::kNothing);
  serve_git_remote(remote, "/first-line/", RemoteAnswer::kFirstLine);
  serve_git_remote(remote, "/drip/", RemoteAnswer::kDrip, std::chrono::milliseconds(400));
  testing::EnvBuilder env_builder;
  const Env env = stall_test_env(env_builder);
  const auto origin = env_builder.temp().mkdir("origin");
  testing::git_in(origin, env, {"init", "-q", "-b", "main"});
  testing::git_in(origin, env, {"config", "uploadpack.allowFilter", "true"});
  env_builder.temp().write("origin/docs/a.txt", "a\n");
  env_builder.temp().write("origin/src/b.txt", "b\n");
  testing::git_in(origin, env, {"add", "-A"});
  testing::git_in(origin, env, {"commit", "-q", "-m", "first"});
  testing::git_in(origin, env, {"branch", "side"});
  const auto copy = env_builder.temp().path() / "copy";
  testing::git_in(env_builder.temp().path(), env,
                  {"clone", "-q", "--filter=blob:none", "--sparse", "file://" + origin.string(), copy.string()});
  LocalRunner runner(env);

  const struct {
    std::string remote;
    std::vector<std::string> args;
  } lazy[] = {
      {"/first-line/", {"sparse-checkout", "set", "docs"}},
      {"/silent/", {"checkout", "--ignore-skip-worktree-bits", "main", "--", "src"}},
      {"/silent/", {"-c", "core.sparseCheckout=false", "worktree", "add", "-q", (env_builder.temp().path() / "wt").string(), "side"}},
      {"/silent/", {"log", "-p", "-1"}},
      {"/silent/", {"show", "main:src/b.txt"}},
  };
  for (const auto& [prefix, args] : lazy) {
    SCOPED_TRACE(prefix + ::testing::PrintToString(args));
    testing::git_in(copy, env, {"remote", "set-url", "origin", remote.url() + prefix + "g/p.git"});
    const auto start = std::chrono::steady_clock::now();
    const auto run = run_git_capture(runner, copy, "git", args, {}, std::chrono::seconds(20));
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->success);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_NE(run->stderr_text.find("Operation too slow"), std::string::npos) << run->stderr_text;
  }

  // Dripping: the stall limit never ends it; the unattended bound does, at its setting.
  testing::git_in(copy, env, {"remote", "set-url", "origin", remote.url() + "/drip/g/p.git"});
  const auto bound = unattended_git_bound(Env({{"TAVREL_GIT_TRANSFER_SECONDS", "3"}}, "/"));
  ASSERT_TRUE(bound);
  EXPECT_EQ(*bound, std::chrono::seconds(3));
  const std::vector<std::string> dripped[] = {{"fetch", "--quiet", "origin"}, {"sparse-checkout", "set", "src"}};
  for (const auto& args : dripped) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const UnattendedGitBound unattended(*bound);
    const auto start = std::chrono::steady_clock::now();
    const auto run = run_git_capture(runner, copy, "git", args);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->success);
    EXPECT_GE(took, std::chrono::milliseconds(2500));
    EXPECT_LT(took, std::chrono::seconds(15));
  }
  EXPECT_EQ(git_transfer_limit(), kNoTimeLimit);  // the scope ended with the pass

  // A pass keeps its bound whole: its second transfer has only what the first left of it, and
  // the next pass has the whole bound again.
  {
    const UnattendedGitBound unattended(*bound);
    const GitPassDeadline pass;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& args : dripped) {
      SCOPED_TRACE(::testing::PrintToString(args));
      const auto run = run_git_capture(runner, copy, "git", args);
      ASSERT_TRUE(run);
      EXPECT_FALSE(run->success);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(2500));
    EXPECT_LT(took, std::chrono::milliseconds(4500));  // two whole bounds would be 6 s
    EXPECT_EQ(git_transfer_limit(), kLeastGitRunTime);
    const GitPassDeadline next;
    EXPECT_GT(git_transfer_limit(), std::chrono::milliseconds(2500));
  }
  EXPECT_EQ(git_transfer_limit(), kNoTimeLimit);
}

// The setting of the unattended bound: unset is 30 minutes; anything but seconds from 1 is refused.
TEST(UnattendedGitBound, TheSettingIsWholeSecondsFromOne) {
  EXPECT_EQ(unattended_git_bound(Env({}, "/")), std::chrono::seconds(1800));
  EXPECT_EQ(unattended_git_bound(Env({{"TAVREL_GIT_TRANSFER_SECONDS", "1"}}, "/")), std::chrono::seconds(1));
  for (const char* bad : {"", "0", "-5", "30m", "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    const auto read = unattended_git_bound(Env({{"TAVREL_GIT_TRANSFER_SECONDS", bad}}, "/"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, 2);
    EXPECT_EQ(read.error().message, "TAVREL_GIT_TRANSFER_SECONDS is a whole number of seconds from 1 to 31622400");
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


// Git that gives no run: a fetch names the missing checkout it was to run in, and a push that
// could not start is judged by what the remote holds, like one that ran.
TEST(BotGitSteps, AGitThatDidNotStartIsToldByItsFolderAndThePushByTheRemote) {
  testing::EnvBuilder env_builder;
  const auto checkout = env_builder.temp().mkdir("checkout");
  const std::filesystem::path missing = env_builder.temp().file("no-such-checkout");
  const PushSettings bot{"bot", "secret-token"};
  const std::string commit(40, 'c');
  auto is = [](std::string_view verb) {
    return [verb](const testing::FakeCall& call) {
      return std::find(call.args.begin(), call.args.end(), verb) != call.args.end();
    };
  };
  struct Case {
    const char* name;
    std::string remote;  // what ls-remote prints
    std::string error;   // empty: the push is taken as done
  };
  const Case pushes[] = {
      {"the remote holds the commit", commit + "\trefs/heads/archive/x\n", ""},
      {"the remote does not", "", "refs/heads/archive/x on the remote is not " + commit},
  };
  for (const Case& c : pushes) {
    SCOPED_TRACE(c.name);
    testing::FakeRunner runner;
    runner.on_match("git", is("get-url"), testing::FakeAnswer::ok("https://gitlab.lab.test/g/p.git"))
        .on_match("git", is("ls-remote"), testing::FakeAnswer::ok(""), 1)
        .on_match("git", is("push"), testing::FakeAnswer::not_started("Permission denied"))
        .on_match("git", is("ls-remote"), testing::FakeAnswer::ok(c.remote));
    const auto pushed = push_shared_branch_with_bot(runner, checkout, commit, "refs/heads/archive/x", bot);
    if (c.error.empty()) {
      ASSERT_TRUE(pushed) << pushed.error();
      EXPECT_EQ(*pushed, "refs/heads/archive/x");
    } else {
      ASSERT_FALSE(pushed);
      EXPECT_EQ(pushed.error(), c.error);
    }
  }
  LocalRunner runner(env_builder.build());
  const auto fetched = fetch_with_bot(runner, missing, "refs/merge-requests/7/head", bot);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), "fetching refs/merge-requests/7/head failed: there is no folder " + missing.string());
}

}  // namespace
}  // namespace tavrel

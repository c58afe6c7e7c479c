/*
 * Runs the account commands from their words to their output, against a local HTTPS server and a
 * temporary configuration folder. A test usually signs in by writing a session file, registers the
 * server's replies, calls run() and then looks at the outcome, the printed JSON, the recorded
 * requests and the files left behind. The server's record grows over the whole test, while the
 * output is cleared by each run. Many tests check what was not sent, as the order of checks before
 * a request is part of the behaviour.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/account/account.hpp"
#include "cli/src/base/context/confirmation.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/session_store.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/loopback_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::LoopbackServer;
using testing::Reply;
using testing::TempDir;
using testing::TestCa;

// One HTTPS fake plays the portal and the identity provider; the configuration folder pins its
// authority as a sign-in would have.
class AccountRunTest : public ::testing::Test {
 protected:
  AccountRunTest() : server_(ca_), config_(dir_.mkdir("config")) {
    // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot stand
    // in a constructor.
    EXPECT_TRUE(save_pinned_ca(config_, ca_.ca_pem()));
  }

  // Passing std::nullopt leaves out the revocation endpoint or the refresh token, for the logouts
  // that have nothing to revoke with.
  void sign_in(std::optional<std::string> revocation = "/revoke",
               std::optional<std::string> refresh = "refresh-secret") {
    // An hour of life left is enough for the access token to be used without a renewal, so tests
    // can count their own requests alone. Both tokens contain "secret", which lets a test search
    // the output for a leak.
    Tokens tokens{"access-secret", refresh, clock_.unix_seconds() + 3600, std::nullopt,
                  server_.url() + "/token",
                  revocation ? std::optional<std::string>(server_.url() + *revocation) : std::nullopt,
                  "tavrel-cli"};
    // A failure here ends sign_in but not the test that called it.
    ASSERT_TRUE(save_session(config_, Session{server_.url() + "/", tokens, "ann"}));
  }

  // Parses `args` below a root holding the three commands, then runs the named handler.
  Outcome run(std::vector<std::string> args, Env env = Env()) {
    // A small tree with the real profile grammar, so these tests do not depend on the other
    // commands of the program.
    grammar::Command root("tavrel");
    root.with_arg(grammar::Arg::flag("json", "json", "JSON").with_global());
    grammar::Command profile("profile", "Your portal profile");
    add_profile_grammar(profile);
    root.with_subcommand(std::move(profile))
        .with_subcommand(grammar::Command("whoami"))
        .with_subcommand(grammar::Command("logout"));
    grammar::Parsed parsed;
    auto error = grammar::parse(root, args, parsed);
    // run() returns a value, so a fatal assertion is not possible here and a parse error does not
    // stop the run.
    EXPECT_FALSE(error) << error->rendered;
    // Cleared so that result() reads the answer of the latest run.
    out_.clear();
    err_.clear();
    // The parsed `--json` is not consulted: each run gets the same Output, and result() counts on
    // JSON from it after a plain `profile` too.
    Output output(out_, err_, true);
    Services services{clock_, runner_, curl_client_factory()};
    RunContext ctx{output, env, config_, services};
    const CommandLineScope line(args, &root);
    // `args` has to name a subcommand, as both values are read without a check.
    const auto& sub = *parsed.matches.subcommand();
    const auto& word = *parsed.matches.subcommand_name();
    if (word == "whoami") return run_whoami(sub, ctx);
    if (word == "logout") return run_logout(sub, ctx);
    return run_profile(sub, ctx);
  }

  json result() const {
    auto text = out_.text();
    EXPECT_FALSE(text.empty());
    // Only the first line is parsed; without a newline the whole text is taken.
    return json::parse(text.substr(0, text.find('\n')));
  }

  // Members are initialized in the order of declaration: the server needs the authority and the
  // configuration path needs the folder, so each pair has to keep its order.
  TestCa ca_;
  LoopbackServer server_;
  TempDir dir_;
  std::filesystem::path config_;
  testing::FakeClock clock_;
  testing::FakeRunner runner_;
  StringWriter out_;
  StringWriter err_;
};

TEST_F(AccountRunTest, WhoamiReportsTheSessionAndTheAgent) {
  sign_in();
  server_.on("GET", "/api/me", Reply{200, R"({"username":"ann","roles":["dev"]})"});
  auto outcome = run({"--json", "whoami"}, Env({{"TAVREL_AGENT", "claude-code"}}, "."));
  ASSERT_TRUE(outcome) << outcome.error().message;
  auto data = result().at("data");
  EXPECT_EQ(data.at("username"), "ann");
  EXPECT_EQ(data.at("roles"), json({"dev"}));
  EXPECT_EQ(data.at("name"), nullptr);
  EXPECT_EQ(data.at("portal"), server_.url() + "/");
  EXPECT_EQ(data.at("agent"), "claude-code");
  EXPECT_EQ(data.at("token_expires_at"), clock_.unix_seconds() + 3600);
  EXPECT_EQ(data.at("identity"), "session");
  auto requests = server_.requests();
  // A single request shows that the token was used as stored, without a renewal first.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer access-secret");
  // The agent found in the environment is not just reported, it also goes to the portal with the
  // request.
  EXPECT_EQ(requests[0].header("x-tavrel-agent"), "claude-code");
  EXPECT_EQ(out_.text().find("secret"), std::string::npos);
}

// No sign_in() here: the workspace's files alone have to be enough to reach the portal.
TEST_F(AccountRunTest, WhoamiInsideAWorkspaceUsesItsCredential) {
  TempDir ws;
  ws.write("portal-credential", std::string(kWorkspaceTokenPrefix) + "wstoken\n");
  ws.write("workspace.env", "TAVREL_PORTAL_URL=" + server_.url() + "\n");
  // An empty object is a valid answer, and the username then reads as "".
  server_.on("GET", "/api/me", Reply{200, "{}"});
  auto outcome = run({"whoami"}, Env({{"TAVREL_WORKSPACE_DIR", ws.path().string()}}, "."));
  ASSERT_TRUE(outcome) << outcome.error().message;
  auto data = result().at("data");
  EXPECT_EQ(data.at("identity"), "workspace credential (read-only)");
  // The expiry belongs to a session's tokens, so it stays null here although the read succeeded.
  EXPECT_EQ(data.at("token_expires_at"), nullptr);
  EXPECT_EQ(data.at("username"), "");
}

// Nobody is signed in. The last two forms lack `--yes` as well, and have to answer with code 4 and
// not with the confirmation's code 2, because run_profile_command gets its client first.
TEST_F(AccountRunTest, NotLoggedInComesBeforeAnyConfirmation) {
  for (std::vector<std::string> args : {std::vector<std::string>{"whoami"}, {"profile"},
                                        {"profile", "revoke", "x"}, {"profile", "sign-out-all"}}) {
    SCOPED_TRACE(args.back());
    auto outcome = run(args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "not logged in");
    EXPECT_EQ(outcome.error().code, 4);
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AccountRunTest, ProfileFormsSendTheirRequestAndReturnTheAnswer) {
  sign_in();
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string target;
    std::string body;
    json answer;
  };
  // "A-b_9" holds each kind of character an id may have. The rows with `true` and "all" show that
  // the value of "revoked" and "sessions_ended" is free as long as there is one, and the row with
  // "updated" that the answer is returned whole.
  const Case cases[] = {
      {{"profile"}, "GET", "/api/me/profile", "", json{{"dotfiles", nullptr}}},
      {{"profile", "dotfiles", " NONE "}, "PUT", "/api/me/profile", R"({"dotfiles":null})", json{{"dotfiles", nullptr}}},
      {{"profile", "dotfiles", "  group/proj "}, "PUT", "/api/me/profile", R"({"dotfiles":"group/proj"})",
       json{{"dotfiles", "group/proj"}, {"updated", true}}},
      {{"profile", "sessions"}, "GET", "/api/me/sessions", "", json{{"sessions", json::array()}}},
      {{"profile", "revoke", "A-b_9", "--yes"}, "DELETE", "/api/me/sessions/A-b_9", "", json{{"revoked", "A-b_9"}}},
      {{"profile", "revoke", "ab", "--yes"}, "DELETE", "/api/me/sessions/ab", "", json{{"revoked", true}}},
      {{"profile", "sign-out-all", "--yes"}, "POST", "/api/me/logout", "", json{{"sessions_ended", 2}}},
      {{"profile", "sign-out-all", "--yes"}, "POST", "/api/me/logout", "", json{{"sessions_ended", "all"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.method);
    // Some rows repeat a method and path with another answer, so the table relies on the later
    // reply replacing the earlier one.
    server_.on(c.method, c.target, Reply{200, c.answer.dump()});
    // Earlier rows have left their requests in the record, so each row checks for exactly one
    // more.
    const std::size_t before = server_.requests().size();
    auto outcome = run(c.args);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(result().at("data"), c.answer);
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method, c.method);
    EXPECT_EQ(requests.back().target, c.target);
    EXPECT_EQ(requests.back().body, c.body);
  }
}

// Ending sessions is done only when the answer says what it ended: an empty or other answer is
// the portal's unexpected answer, never "ended".
TEST_F(AccountRunTest, AnEndingIsDoneOnlyWhenTheAnswerSaysSo) {
  sign_in();
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string target;
    Reply reply;
    std::string missing;
  };
  // Every reply here has a success status, so the status alone must not count as done. A null
  // "revoked" is as good as missing, whereas for "dotfiles" null would be a valid value and the
  // rows fail because the member itself is absent.
  const Case cases[] = {
      {{"profile", "revoke", "ab", "--yes"}, "DELETE", "/api/me/sessions/ab", Reply{204, ""}, R"(no "revoked" value)"},
      {{"profile", "revoke", "ab", "--yes"}, "DELETE", "/api/me/sessions/ab", Reply{200, R"({"revoked":null})"},
       R"(no "revoked" value)"},
      {{"profile", "sign-out-all", "--yes"}, "POST", "/api/me/logout", Reply{200, "{}"}, R"(no "sessions_ended" value)"},
      {{"profile", "dotfiles", "g/p"}, "PUT", "/api/me/profile", Reply{200, ""}, R"(no "dotfiles" text or null)"},
      {{"profile", "dotfiles", "none"}, "PUT", "/api/me/profile", Reply{200, "{}"}, R"(no "dotfiles" text or null)"},
      {{"profile", "dotfiles", "g/p"}, "PUT", "/api/me/profile", Reply{200, "null"}, R"(no "dotfiles" text or null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.reply.body);
    server_.on(c.method, c.target, c.reply);
    auto outcome = run(c.args);
    ASSERT_FALSE(outcome);
    // Code 1 sets this apart from a usage error (2) and a missing sign-in (4).
    EXPECT_EQ(outcome.error().code, 1);
    EXPECT_EQ(outcome.error().message, c.target + ": unexpected answer (" + c.missing + "): is the CLI older than the portal?");
  }
}

// Signed in, so that the client is there and the confirmation is what stops the command.
TEST_F(AccountRunTest, DestructiveFormsWithoutYesChangeNothing) {
  sign_in();
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string next;
  };
  const Case cases[] = {
      {{"profile", "revoke", "abcd"}, "ending a session needs confirmation: nothing was changed",
       "tavrel profile revoke abcd --yes"},
      {{"profile", "sign-out-all"}, "signing out everywhere needs confirmation: nothing was changed",
       "tavrel profile sign-out-all --yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto outcome = run(c.args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_EQ(outcome.error().code, 2);
    if (!c.next.empty()) {
      // The hint is the command as typed with `--yes` added, ready to be run.
      EXPECT_EQ(outcome.error().next, c.next);
    }
  }
  // No route is registered, but a request would still fail the test here.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(dir_.exists("config/session.json"));
}

// A session id goes out as typed or not at all: dropping its other characters could end another
// session, and an id with none left would address the whole collection. The id is judged before
// the confirmation, whose hint would repeat it.
TEST_F(AccountRunTest, ASessionIdIsSentAsTypedOrRefusedBeforeAnything) {
  sign_in();
  // The part shared by the ids that keep some usable characters; each row adds what would be left.
  // The last two rows have their own wording, for an id with nothing left and for an empty one.
  const std::string plain = " is not a usable session id: only letters, digits, \"-\" and \"_\" stand in one, and "
                            "without the rest it would be ";
  // What is left is the id without its other characters: "s1?all=1" loses "?" and "=" and becomes
  // "s1all1". The two bytes of the accented letter both go, which leaves "caf", while the message
  // still quotes the id as typed.
  struct Case {
    std::string id;
    std::string message;
  } cases[] = {
      {"ab/c d", "\"ab/c d\"" + plain + "\"abcd\", another session id"},
      {"../x", "\"../x\"" + plain + "\"x\", another session id"},
      {"s1?all=1", "\"s1?all=1\"" + plain + "\"s1all1\", another session id"},
      {"s%2e1", "\"s%2e1\"" + plain + "\"s2e1\", another session id"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"" + plain + "\"caf\", another session id"},
      {"/ ..", "\"/ ..\" holds no letter, digit, \"-\" or \"_\": not a usable session id"},
      {"", "\"\" is not a usable session id: it is empty, \".\" or \"..\""},
  };
  for (const auto& c : cases) {
    // The message has to be the same with and without `--yes`. The code alone would not show the
    // order, since a missing confirmation also gives 2.
    for (bool yes : {true, false}) {
      SCOPED_TRACE(c.id + (yes ? " --yes" : ""));
      std::vector<std::string> args = {"profile", "revoke", c.id};
      if (yes) args.push_back("--yes");
      auto outcome = run(args);
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().code, 2);
      EXPECT_EQ(outcome.error().message, c.message);
    }
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AccountRunTest, ProfileRefusalsInsideAWorkspaceAreReadOnlyWording) {
  TempDir ws;
  // This workspace has no workspace.env; the portal's address comes from the environment instead.
  ws.write("portal-credential", std::string(kWorkspaceTokenPrefix) + "wstoken");
  // The change is really sent and the portal refuses it. The message is then worded for a
  // workspace credential and leaves out the reply's own "no".
  server_.on("PUT", "/api/me/profile", Reply{403, R"({"error":"no"})"});
  auto outcome = run({"profile", "dotfiles", "g/p"},
                     Env({{"TAVREL_WORKSPACE_DIR", ws.path().string()}, {"TAVREL_PORTAL", server_.url()}}, "."));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message,
            "/api/me/profile: the workspace credential reads only (whoami, db, env ls, this workspace) and the "
            "portal refused it (403 Forbidden)");
  EXPECT_EQ(outcome.error().code, 4);
}

TEST_F(AccountRunTest, LogoutForgetsTheSessionAndRevokesItsRefreshToken) {
  sign_in();
  server_.on("POST", "/revoke", Reply{200, ""});
  auto outcome = run({"logout"});
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(result().at("data"), (json{{"forgotten", true}, {"revoked", true}}));
  EXPECT_FALSE(dir_.exists("config/session.json"));
  // The pinned authority has to stay: run_logout reads it after the session file is gone, to build
  // the client for the revocation.
  EXPECT_TRUE(dir_.exists("config/ca.crt"));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The refresh token and the client id travel in the form body, and no bearer header goes with
  // them.
  EXPECT_EQ(requests[0].body, "token=refresh-secret&token_type_hint=refresh_token&client_id=tavrel-cli");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(requests[0].header("authorization"));
  EXPECT_EQ(out_.text().find("secret"), std::string::npos);
}

TEST_F(AccountRunTest, LogoutSucceedsWhateverTheRevocationDoes) {
  struct Case {
    const char* name;
    std::optional<std::string> endpoint;
    std::optional<std::string> refresh;
    int status;  // 0: no route (unreachable endpoint)
    std::size_t requests;
  };
  // A refusal still counts as one request sent. Without an endpoint or without a refresh token
  // nothing is sent at all.
  const Case cases[] = {
      {"refused", "/revoke", "r", 400, 1},
      {"no endpoint", std::nullopt, "r", 0, 0},
      {"no refresh token", "/revoke", std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row signs in anew, because the logout of the row before removed the session file.
    sign_in(c.endpoint, c.refresh);
    if (c.status) server_.on("POST", "/revoke", Reply{c.status, "{}"});
    const std::size_t before = server_.requests().size();
    auto outcome = run({"logout"});
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(result().at("data"), (json{{"forgotten", true}, {"revoked", false}}));
    EXPECT_EQ(server_.requests().size(), before + c.requests);
  }

  // An endpoint that cannot be reached is no failure either.
  Tokens tokens{"a", "r", 1, std::nullopt, "https://127.0.0.1:1/token", "https://127.0.0.1:1/revoke", "c"};
  ASSERT_TRUE(save_session(config_, Session{"https://p", tokens, std::nullopt}));
  auto outcome = run({"logout"});
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(result().at("data"), (json{{"forgotten", true}, {"revoked", false}}));

  // With no session left, logout still succeeds and reports that there was nothing to forget.
  auto again = run({"logout"});
  ASSERT_TRUE(again);
  EXPECT_EQ(result().at("data"), (json{{"forgotten", false}, {"revoked", false}}));
}

// A session whose identity provider sits in clear off this computer (127.0.0.2 stands in, and
// answers anything): `whoami` does not renew there (the refused destination's exit 5) and
// `logout` forgets the session without revoking there.
TEST_F(AccountRunTest, NoRefreshTokenGoesWhereTheSecretsRuleRefuses) {
  LoopbackServer off_computer("127.0.0.2", testing::free_tcp_port());
  // Every POST would get a plausible token, so a request that did go out would be answered and
  // recorded instead of failing by chance.
  off_computer.on_prefix("POST", "/", Reply{200, R"({"access_token":"taken","expires_in":300})"});
  const std::string off = "http://127.0.0.2:" + std::to_string(off_computer.port());
  server_.on("GET", "/api/me", Reply{200, R"({"username":"ann"})"});
  // Ten seconds of life left make whoami try to renew before it asks the portal.
  Tokens tokens{"access-secret", "refresh-secret", clock_.unix_seconds() + 10, std::nullopt, off + "/token",
                off + "/revoke", "tavrel-cli"};
  ASSERT_TRUE(save_session(config_, Session{server_.url() + "/", tokens, "ann"}));
  auto whoami = run({"whoami"});
  ASSERT_FALSE(whoami);
  EXPECT_EQ(whoami.error().code, exit_code::kRefused);
  EXPECT_TRUE(whoami.error().message.starts_with("Keycloak at " + off + "/token is not an https:// address"))
      << whoami.error().message;

  // The refused renewal left the session file in place, so there is still something to forget.
  auto logout = run({"logout"});
  ASSERT_TRUE(logout) << logout.error().message;
  EXPECT_EQ(result().at("data"), (json{{"forgotten", true}, {"revoked", false}}));
  EXPECT_TRUE(off_computer.requests().empty());
  // The portal saw nothing either, although /api/me has a reply: whoami stopped at the renewal.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AccountRunTest, LogoutKeepsADamagedSessionFile) {
  // Valid JSON, but with a number where the portal's address belongs, so the session cannot be
  // loaded.
  dir_.write("config/session.json", "{\"portal\": 1}");
  auto outcome = run({"logout"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 4);
  EXPECT_EQ(outcome.error().next, "tavrel login");
  // run_logout loads the session before it removes the file, so a failed load returns early and
  // leaves the file as it was.
  EXPECT_TRUE(dir_.exists("config/session.json"));
}

}  // namespace
}  // namespace tavrel

// The account commands as a whole process: whoami, logout and profile against an HTTPS fake
// that plays the portal and the identity provider, with the authority pinned as a sign-in
// would have left it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/env_builder.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::testing {
namespace {

using nlohmann::json;

// Runs the real program as a child process and judges it by exit code, output, files left behind
// and the requests the fake recorded. A test that needs a session calls sign_in() first, registers
// the fake's replies, and then calls run(), which builds the environment again each time. Files
// and recorded requests carry over between the runs of one test, so the order of runs matters: a
// second logout meets what the first one left, and a request count covers both.
constexpr const char* kAccountAccess = "access-token-e2e-0123456789abcdef";
constexpr const char* kAccountRefresh = "refresh-token-e2e-0123456789abcdef";

class AccountE2eTest : public ::testing::Test {
 protected:
  AccountE2eTest() : server_(ca_) {}

  void sign_in() {
    env_.temp().write("config/ca.crt", ca_.ca_pem());
    // Both endpoints point at the fake, and the far expiry keeps a token renewal from adding a
    // request that last_request() or a request count would pick up.
    json session{{"portal", server_.url()},
                 {"tokens",
                  {{"access_token", kAccountAccess},
                   {"refresh_token", kAccountRefresh},
                   {"expires_at", 4102444800u},  // 2100: never due for renewal here
                   {"refresh_expires_at", nullptr},
                   {"token_endpoint", server_.url() + "/token"},
                   {"revocation_endpoint", server_.url() + "/revoke"},
                   {"client_id", "tavrel-cli"}}},
                 {"username", "ann"}};
    // The file holds both tokens, so it is written with owner-only access.
    env_.temp().write("config/session.json", session.dump(2), 0600);
  }

  ProgramResult run(const std::vector<std::string>& args) { return run_tavrel(args, env_.build()); }

  // The last request the fake saw; an empty one (and a failure) when it saw none.
  RecordedRequest last_request() const {
    // A copy of the list, so the emptiness check and back() look at the same requests.
    auto requests = server_.requests();
    if (requests.empty()) {
      // The ASSERT macros return nothing and cannot be used in a function with a result, so the
      // failure is recorded by hand and an empty request goes back.
      ADD_FAILURE() << "no request reached the fake";
      return {};
    }
    return requests.back();
  }

  // Searches both streams for both tokens, because an error text could carry one as easily as a
  // result.
  static void expect_no_secret(const ProgramResult& result) {
    for (const char* secret : {kAccountAccess, kAccountRefresh}) {
      EXPECT_EQ(result.out.find(secret), std::string::npos) << result.out;
      EXPECT_EQ(result.err.find(secret), std::string::npos) << result.err;
    }
  }

  // Declared before server_, which is built from it: members are constructed in declaration order
  // and destroyed in reverse.
  TestCa ca_;
  LoopbackServer server_;
  EnvBuilder env_;
};

TEST_F(AccountE2eTest, WhoamiInHumanAndJsonForm) {
  sign_in();
  server_.on("GET", "/api/me", Reply{200, R"({"username":"ann","email":"ann@lab"})"});
  env_.set("TAVREL_AGENT", "codex");

  auto human = run({"whoami"});
  EXPECT_EQ(human.exit_code, 0) << human.err;
  EXPECT_EQ(human.out, "ann on " + server_.url() + " via the session (agent: codex)\n");

  auto record = run({"whoami", "--json"});
  EXPECT_EQ(record.exit_code, 0) << record.err;
  auto lines = record.json_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["data"]["email"], "ann@lab");
  EXPECT_EQ(lines[0]["data"]["token_expires_at"], 4102444800u);
  EXPECT_EQ(lines[0]["data"]["identity"], "session");
  // This is the request of the --json run, the later of the two.
  EXPECT_EQ(last_request().header("authorization"), std::string("Bearer ") + kAccountAccess);
  expect_no_secret(human);
  expect_no_secret(record);
}

TEST_F(AccountE2eTest, WithoutASessionTheAccountCommandsSayNotLoggedIn) {
  // The first entry spells out its type so that the list's element type can be deduced; the other
  // braced entries convert to it.
  for (std::vector<std::string> args : {std::vector<std::string>{"whoami", "--json"},
                                        {"profile", "--json"},
                                        {"profile", "sign-out-all", "--json"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    auto result = run(args);
    EXPECT_EQ(result.exit_code, 4);
    auto lines = result.json_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["error"], "not logged in");
    EXPECT_EQ(lines.back()["next"], "tavrel login --portal <URL>");
  }
  // All three commands gave up on the missing session before they contacted the portal.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AccountE2eTest, ProfileShowsChangesAndListsSessions) {
  sign_in();
  server_.on("GET", "/api/me/profile", Reply{200, R"({"dotfiles":"group/dots"})"});
  server_.on("PUT", "/api/me/profile", Reply{200, R"({"dotfiles":null})"});
  server_.on("GET", "/api/me/sessions",
             Reply{200, R"({"sessions":[{"id":"s1","clients":["tavrel-cli"],"ip":"10.1.2.3","current":true}]})"});

  auto shown = run({"profile"});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(shown.out, "dotfiles: group/dots\n(applied on the first boot of workspaces you create from now on)\n");

  auto cleared = run({"profile", "dotfiles", " NONE ", "--json"});
  EXPECT_EQ(cleared.exit_code, 0) << cleared.err;
  // The word was given as " NONE ", with blanks and in capitals, and still went out as a JSON
  // null, not as a string.
  EXPECT_EQ(last_request().body, R"({"dotfiles":null})");
  EXPECT_EQ(cleared.json_lines().at(0)["data"], json({{"dotfiles", nullptr}}));

  auto sessions = run({"profile", "sessions"});
  EXPECT_EQ(sessions.exit_code, 0) << sessions.err;
  // The padding makes fixed columns: 2 + 36 = 38 characters for the id, 10 + 14 = 24 for the
  // clients and 8 + 8 = 16 for the address, with one space between them.
  EXPECT_EQ(sessions.out, "s1" + std::string(36, ' ') + " tavrel-cli" + std::string(14, ' ') + " 10.1.2.3" +
                              std::string(8, ' ') + " (this one)\n");
}

TEST_F(AccountE2eTest, EndingSessionsNeedsYes) {
  sign_in();
  auto asked = run({"profile", "revoke", "abcd", "--json"});
  EXPECT_EQ(asked.exit_code, 2);
  auto record = asked.json_lines().at(0);
  EXPECT_EQ(record["error"], "ending a session needs confirmation: nothing was changed");
  EXPECT_EQ(record["next"], "tavrel profile revoke abcd --yes");
  auto everywhere = run({"profile", "sign-out-all"});
  EXPECT_EQ(everywhere.exit_code, 2);
  // Checked before any reply is registered: without --yes neither command sent a request, which
  // backs the "nothing was changed" in the message.
  EXPECT_TRUE(server_.requests().empty());

  server_.on("DELETE", "/api/me/sessions/abcd", Reply{200, R"({"revoked":"abcd"})"});
  auto revoked = run({"profile", "revoke", "abcd", "--yes"});
  EXPECT_EQ(revoked.exit_code, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "\"abcd\": ended\n");

  server_.on("POST", "/api/me/logout", Reply{200, R"({"sessions_ended":3})"});
  auto signed_out = run({"profile", "sign-out-all", "--yes"});
  EXPECT_EQ(signed_out.exit_code, 0) << signed_out.err;
  // The 3 comes from sessions_ended in the portal's reply.
  EXPECT_EQ(signed_out.out, "signed out everywhere (3 sessions)\n");
  EXPECT_EQ(last_request().body, "");
  EXPECT_TRUE(env_.temp().exists("config/session.json"));  // the stored session is not touched
}

TEST_F(AccountE2eTest, LogoutForgetsAndRevokesThenKnowsItIsLoggedOut) {
  sign_in();
  server_.on("POST", "/revoke", Reply{200, ""});
  auto first = run({"logout", "--json"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.json_lines().at(0)["data"], json({{"forgotten", true}, {"revoked", true}}));
  EXPECT_FALSE(env_.temp().exists("config/session.json"));
  // Logout removes the session but keeps the pinned authority.
  EXPECT_TRUE(env_.temp().exists("config/ca.crt"));
  expect_no_secret(first);

  auto second = run({"logout"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "was not logged in\n");
  // The count spans both runs: the first sent one revocation, and the second, finding no session,
  // sent nothing.
  EXPECT_EQ(server_.requests().size(), 1u);
}

}  // namespace
}  // namespace tavrel::testing

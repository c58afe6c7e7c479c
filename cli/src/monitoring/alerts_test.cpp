// `alerts`: its path, its rendering of odd answers, and the run against the loopback portal.

#include <gtest/gtest.h>

#include "cli/src/monitoring/monitoring.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "testing/portal_family_fixture.hpp"

namespace tavrel::monitoring {
namespace {

using nlohmann::json;
using testing::Reply;

TEST(AlertsPath, EncodesBothValuesAndLeavesOutAnEmptyArea) {
  EXPECT_EQ(alerts_request_path("firing", ""), "/api/alerts?status=firing");
  EXPECT_EQ(alerts_request_path("firing", std::nullopt), "/api/alerts?status=firing");
  // The space and the slash must both arrive encoded, so that neither value can alter the shape of
  // the query.
  EXPECT_EQ(alerts_request_path("a b", "db/x"), "/api/alerts?status=a%20b&area=db%2Fx");
  EXPECT_EQ(alerts_request_path("", std::nullopt), "/api/alerts?status=");
}

// Runs the renderer alone over parsed answers, from a complete alert down to answers that hold no
// list at all.
TEST(RenderAlerts, OddMembersShowAsDashAndZero) {
  struct Case {
    const char* answer;
    const char* text;
  };
  // The numbers test the edges of integer_member: the text "7" and the fraction 2.5 show as 0, -3
  // is kept, and 9223372036854775808 is 2^63, one past the largest signed value, so it shows as 0.
  // The bare 5 is no object, yet still gets a line of its own made of dashes and zeros.
  const Case cases[] = {
      {R"({"alerts":[{"severity":"critical","status":"firing","area":"portal","alertname":"DiskFull",
          "instance":"web1","issue_iid":42,"count":3,"issue_url":"U"}]})",
       "critical firing portal DiskFull [web1] #42 x3 U\n"},
      {R"({"alerts":[{"severity":"warning","issue_iid":"7","count":2.5,"status":null}]})",
       "warning - - - [-] #0 x0 -\n"},
      {R"({"alerts":[{"issue_iid":-3,"count":9223372036854775808},5]})", "- - - - [-] #-3 x0 -\n- - - - [-] #0 x0 -\n"},
      // A line break in a value stays inside its alert's line.
      {R"({"alerts":[{"alertname":"Disk\nwarning firing portal Forged [x] #1 x1 U","area":"a\r\nb","count":1}]})",
       "- - a b Disk warning firing portal Forged [x] #1 x1 U [-] #0 x1 -\n"},
      {R"({"alerts":[]})", "no alerts\n"},
      {R"({"other":1})", "no alerts\n"},
      {R"([1,2])", "no alerts\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(render_alerts(json::parse(c.answer)), c.text);
  }
}

// Registers the command with its real grammar and runner, so the tests below also cover the option
// defaults and the exit codes.
class AlertsRunTest : public testing::PortalFamilyTest {
 protected:
  AlertsRunTest() : PortalFamilyTest({{"alerts", add_alerts_grammar, run_alerts_command}}) {}
};

TEST_F(AlertsRunTest, AsksForTheChosenAlertsAndPassesTheAnswerOn) {
  // Run before sign_in, so there is no session yet and the command ends with 4.
  EXPECT_EQ(run({"alerts"}).error().code, 4);
  sign_in();
  const std::string body = R"({"alerts":[{"severity":"critical","count":1}],"extra":true})";
  server_.on("GET", "/api/alerts", Reply{200, body});
  ASSERT_EQ(run({"alerts"}), 0);
  EXPECT_EQ(out_.text(), "critical - - - [-] #0 x1 -\n");
  ASSERT_EQ(run({"alerts", "--status", "all", "--area", "portal"}, true), 0);
  // The data is the portal's answer untouched: "extra", which the human list never shows, has to
  // come through.
  EXPECT_EQ(data(), json::parse(body));
  const auto requests = server_.requests();
  // Exactly two requests, one for each signed-in run: the signed-out run must have ended without
  // asking for the list.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/alerts?status=firing");
  EXPECT_EQ(requests[1].target, "/api/alerts?status=all&area=portal");
}

TEST_F(AlertsRunTest, AnAnswerPastTheCapSaysHowToAskForLess) {
  sign_in();
  std::string body = R"({"alerts":[)";
  // Adds whole alerts until the body is just past the cap. Each ends in a comma, and the last
  // comma is then turned into the closing bracket, so the body is valid JSON and its size is the
  // only reason to refuse it.
  while (body.size() <= kMaxPortalJsonBytes)
    body += R"({"severity":"warning","status":"firing","area":"portal","alertname":"HighLatency","count":1},)";
  body.back() = ']';
  body += "}";
  server_.on("GET", "/api/alerts", Reply{200, body});
  auto outcome = run({"alerts", "--status", "all"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 7);
  // The client puts the path in front of the reason, which is why the command recognises this
  // failure by the end of the message.
  EXPECT_EQ(outcome.error().message,
            "/api/alerts?status=all: the answer is larger than " + std::to_string(kMaxPortalJsonBytes) + " bytes");
  EXPECT_EQ(outcome.error().next, "list fewer at once: --area corvexa, portal or miltrane, and --status firing or resolved");
}

// The exit code follows the HTTP status, while the message is taken from the answer's "error"
// text.
TEST_F(AlertsRunTest, RefusalsKeepTheirCodeAndTakeThePortalsWords) {
  sign_in();
  struct Case {
    int status;
    const char* body;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {403, R"({"error":"admins only"})", 5, "admins only"},
      {500, R"({"error":"store down"})", 7, "store down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server_.on("GET", "/api/alerts", Reply{c.status, c.body});
    auto outcome = run({"alerts"});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, c.code);
    EXPECT_EQ(outcome.error().message, c.message);
  }
  // A 401 that survives the one renewal is "not logged in" territory: exit 4.
  server_.on("POST", "/token", Reply{200, R"({"access_token":"access-2","refresh_token":"refresh-2","expires_in":3600})"});
  // The route answers 401 whatever token comes with the request, so the renewal succeeds but the
  // repeated request is refused again.
  server_.on("GET", "/api/alerts", Reply{401, R"({"error":"token expired"})"});
  auto expired = run({"alerts"});
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().code, 4);
  EXPECT_EQ(expired.error().message, "token expired");
  // A refusal without an "error" text keeps the client's own message.
  server_.on("GET", "/api/alerts", Reply{403, R"({"error":5})"});
  auto outcome = run({"alerts"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 5);
  // Guards against the number being turned into text and shown as the message.
  EXPECT_NE(outcome.error().message, "5");
}

}  // namespace
}  // namespace tavrel::monitoring

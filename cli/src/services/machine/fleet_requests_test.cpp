/*
 * Checks the fleet requests at two levels. The text and warning helpers are called directly, while
 * the fixture runs whole inspections with a curl client against a loopback server and reads back
 * the JSON record and the requests the server saw. Replies are registered on the server before the
 * run that needs them, and who asks is decided by the credentials variable and the session saved
 * in the config folder. The failure cases look at the exit code and message together.
 */
#include <type_traits>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/services/machine/fleet_requests.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/portal/session_store.hpp"
#include "testing/fake_clock.hpp"
#include "testing/loopback_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"
#include "testing/wrong_shapes.hpp"

namespace tavrel {
namespace {

// A request is a read or a change by its type, never by a method's text.
static_assert(!std::is_constructible_v<InspectionPortalRequest, const char*, const char*, nlohmann::json,
                                       std::nullptr_t>);
// A method given as text must not compile into a change either; ChangeMethod is the way in.
static_assert(!std::is_constructible_v<FleetChange, const char*, const char*, nlohmann::json>);
// Both types are aggregates, so these two hold through C++20 initialization with parentheses. The
// nullptr becomes an empty std::function, meaning no rewording.
static_assert(std::is_constructible_v<InspectionPortalRequest, PortalRead, std::nullptr_t>);
static_assert(std::is_constructible_v<InspectionPortalRequest, FleetChange, std::nullptr_t>);

using nlohmann::json;
using testing::Reply;

TEST(InspectionText, TwoFormsOfTheSameAnswers) {
  struct Case {
    json answer;
    std::string compact;
    std::string pretty;
  };
  // The compact form drops the quotes of a text and writes null as a dash, while the pretty form
  // stays valid JSON and ends in a line feed.
  const Case cases[] = {
      {nullptr, "-", "null\n"},
      {"plain", "plain", "\"plain\"\n"},
      {json{{"a", {1, 2}}}, R"({"a":[1,2]})", "{\n  \"a\": [\n    1,\n    2\n  ]\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.compact);
    EXPECT_EQ(inspection_text(c.answer, InspectionTextForm::kCompact), c.compact);
    EXPECT_EQ(inspection_text(c.answer, InspectionTextForm::kPretty), c.pretty);
  }
}

TEST(ReportYamlProblems, OneWarningPerProblem) {
  StringWriter out, err;
  Output output(out, err, true);
  report_yaml_problems(output, json{{"problems",
                                     {{{"path", "envs/a.yaml"}, {"line", 12}, {"message", "bad key"}},
                                      {{"path", "envs/b.yaml"}, {"message", "no line"}},
                                      {{"path", "c.yaml"}, {"line", -1}, {"message", "negative"}},
                                      {{"path", "d.yaml"}, {"line", 2.5}, {"message", "fraction"}},
                                      {{"line", 3}},
                                      "a bare text"}}});
  // An empty list, and an answer that is not an object, add nothing to the six warnings above.
  report_yaml_problems(output, json{{"problems", json::array()}});
  report_yaml_problems(output, json::array());
  EXPECT_EQ(output.warnings(), (std::vector<std::string>{"envs/a.yaml:12: bad key", "envs/b.yaml: no line",
                                                         "c.yaml: negative", "d.yaml: fraction",
                                                         "<unknown>:3: unreadable YAML",
                                                         "<unknown>: unreadable YAML"}));
}

// Runs inspections against a loopback server. Members are built in the order declared, so ca_ must
// stay before server_, and dir_ before config_, because each is used to build the other.
class FleetInspectTest : public ::testing::Test {
 protected:
  FleetInspectTest() : server_(ca_), config_(dir_.mkdir("config")) {
    // The test authority is pinned in the config folder so that the client can accept the loopback
    // server. EXPECT is used because the ASSERT macros return from the function, which a
    // constructor does not allow.
    EXPECT_TRUE(save_pinned_ca(config_, ca_.ca_pem()));
  }
  Outcome inspect(const Env& env, const InspectionRequest& request) {
    // Each run starts with empty output and an Output of its own, so neither records nor warnings
    // carry over from the run before; err_ is not cleared.
    out_.clear();
    Output output(out_, err_, true);
    return inspect_fleet_request(output, env, config_, PortalHost{clock_, curl_client_factory()}, request,
                                 InspectionTextForm::kCompact);
  }

  testing::TestCa ca_;
  testing::LoopbackServer server_;
  testing::TempDir dir_;
  std::filesystem::path config_;
  testing::FakeClock clock_;
  StringWriter out_;
  StringWriter err_;
};

TEST_F(FleetInspectTest, AUsageProblemIsReportedAtOnceAndNothingIsSent) {
  auto outcome = inspect(Env(), InspectionUsageProblem{"object requires KIND and ID"});
  // The outcome holds a value although the command failed: the failure is already reported, so
  // only its exit code is left to return.
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, 2);
  auto record = json::parse(out_.text());
  EXPECT_EQ(record["error"], "object requires KIND and ID");
  EXPECT_EQ(record["code"], 2);
  // Not even a token was asked for, since the usage problem is handled before any client is
  // loaded.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FleetInspectTest, TheApplicationsIdentityAsksAndRefusalsAreReworded) {
  // The file names the portal as well, so this identity needs no saved session.
  auto creds = dir_.write("apps.json",
                          json{{"client_id", "apps"}, {"client_secret", "s"}, {"token_url", server_.url() + "/token"},
                               {"portal", server_.url()}}
                              .dump(),
                          0600);
  server_.on("POST", "/token", Reply{200, R"({"access_token":"apps-token"})"});
  server_.on("POST", "/api/fleet/plan", Reply{200, R"({"plan":[],"problems":[{"path":"f.yaml","line":1,"message":"m"}]})"});
  Env env({{"TAVREL_APPS_CREDENTIALS", creds.string()}}, ".");
  // A read that is sent as a POST with a body: it changes nothing, so it takes the read road.
  InspectionPortalRequest request{PortalRead::asked("/api/fleet/plan", json{{"env", "x"}}), nullptr};
  auto outcome = inspect(env, request);
  ASSERT_TRUE(outcome) << outcome.error().message;
  std::string text = out_.text();
  text.pop_back();  // the final line feed; the result is the last line, after the warning's
  // With the final line feed gone, rfind finds the break before the last line. If there is none,
  // npos + 1 is 0 and the whole text is parsed.
  auto record = json::parse(text.substr(text.rfind('\n') + 1));
  EXPECT_EQ(record["warnings"], json({"f.yaml:1: m"}));
  EXPECT_EQ(record["data"]["plan"], json::array());
  // The token is fetched first, so the last request is the fleet call, and it must carry the token
  // the server just gave out.
  EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer apps-token");
  EXPECT_EQ(server_.requests().back().body, R"({"env":"x"})");

  server_.on("GET", "/api/fleet/objects/x", Reply{404, "{}"});
  // The adjuster gets the finished error and changes only its message, so the exit code 5 of the
  // 404 comes through as it was.
  InspectionPortalRequest refused{PortalRead::get("/api/fleet/objects/x"), [](CommandError e) {
                                    e.message = "fleet: " + e.message;
                                    return e;
                                  }};
  auto failed = inspect(env, refused);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "fleet: /api/fleet/objects/x: the portal answered 404 Not Found");
  EXPECT_EQ(failed.error().code, 5);

  // Without the identity the person's client is used, and without a sign-in there is none.
  auto none = inspect(Env(), request);
  // The fixture saves no session, so falling back to the person ends in an error and not in an
  // anonymous request.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "not logged in");
}

// A success whose body is not JSON is a failure of its own, a body cut short is the network's
// failure, and a body left empty is the answer null.
TEST_F(FleetInspectTest, ASuccessWithoutAReadableAnswerFails) {
  Session person{server_.url(), Tokens{"person-token", std::nullopt, 4'000'000'000, std::nullopt,
                                       server_.url() + "/person-token", std::nullopt, "tavrel"},
                 "pat"};
  // With a session saved, the runs below can use an empty Env and still get as far as the server,
  // so each failure comes from the answer.
  ASSERT_TRUE(save_session(config_, person));
  struct Case {
    std::string name;
    Reply reply;
    int code;
    std::string message;
  };
  // The two failures differ in exit code: 1 for a complete body that is not JSON, 7 for a broken
  // transfer. The empty message matches any text, as every string starts with it, so only the code
  // is checked there.
  const Case cases[] = {
      {"not JSON", Reply{200, "<html>ok</html>", "text/html"}, 1, "/api/fleet/roles: unexpected answer ("},
      {"cut short", Reply{.status = 200, .chunks = {R"({"roles":[)"}, .cut = true}, 7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("GET", "/api/fleet/roles", c.reply);
    auto outcome = inspect(Env(), InspectionPortalRequest{PortalRead::get("/api/fleet/roles"), nullptr});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, c.code) << outcome.error().message;
    EXPECT_TRUE(outcome.error().message.starts_with(c.message)) << outcome.error().message;
    // Nothing was written, because these errors are returned for the caller to report.
    EXPECT_EQ(out_.text(), "");
  }
  // A JSON null and a body left empty (a 204) are both the answer null, a success.
  for (const Reply& reply : {Reply{200, "null"}, Reply{204, ""}, Reply{200, ""}}) {
    SCOPED_TRACE(reply.status);
    server_.on("GET", "/api/fleet/roles", reply);
    auto null_answer = inspect(Env(), InspectionPortalRequest{PortalRead::get("/api/fleet/roles"), nullptr});
    ASSERT_TRUE(null_answer) << null_answer.error().message;
    EXPECT_EQ(*null_answer, 0);
    EXPECT_EQ(json::parse(out_.text())["data"], nullptr);
  }
  // A change that says nothing has not said it was made: never a success.
  struct Change {
    Reply reply;
    std::string message;
  };
  const std::string copy = "/api/fleet/environments/e/installers/copy";
  const std::string none = copy + ": unexpected answer (no answer): is the CLI older than the portal?";
  const std::string nothing = copy + ": unexpected answer (nothing said of the change): is the CLI older than the portal?";
  // The first six replies say nothing about a change: null or an empty body gives one message, an
  // empty or bare value the other. The rest are refusals sent with status 200, whose own text
  // becomes the message, whether error is a text or an object, or message stands beside code.
  const Change changes[] = {
      {{200, "null"}, none},          {{204, ""}, none},     {{200, ""}, none},
      {{200, "{}"}, nothing},         {{200, "[]"}, nothing}, {{200, "7"}, nothing},
      {{200, R"({"error":"host unknown"})"}, "host unknown"},
      {{200, R"({"error":"host unknown","code":"unknown_host"})"}, "host unknown"},
      {{200, R"({"error":{"message":"host unknown"},"copied":0})"}, "host unknown"},
      {{200, R"({"message":"host unknown","code":"unknown_host"})"}, "host unknown"},
  };
  // Copied into a vector so that the shared list of wrong shapes can be appended and go through
  // the same checks.
  std::vector<Change> all(std::begin(changes), std::end(changes));
  for (const testing::WrongShape& shape : testing::wrong_whole_answers(copy)) all.push_back({{200, shape.body}, shape.message});
  for (const Change& c : all) {
    SCOPED_TRACE(c.reply.body);
    server_.on("POST", copy, c.reply);
    auto change = inspect(Env(), InspectionPortalRequest{FleetChange{ChangeMethod::kPost, copy, nlohmann::json{{"host", "h"}}},
                                                         nullptr});
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error().code, 1);
    EXPECT_EQ(change.error().message, c.message);
  }
}

// Once the variable names a file, every failure of the identity ends the command: a signed-in
// person is never used in its place.
TEST_F(FleetInspectTest, AConfiguredIdentityNeverFallsBackToThePerson) {
  Session person{server_.url(), Tokens{"person-token", std::nullopt, 4'000'000'000, std::nullopt,
                                       server_.url() + "/person-token", std::nullopt, "tavrel"},
                 "pat"};
  // The person is signed in on purpose: a fallback would find a usable session, and the checks on
  // the requests below would catch it.
  ASSERT_TRUE(save_session(config_, person));
  const std::string token_url = server_.url() + "/token";
  server_.on("POST", "/token", Reply{401, R"({"error":"invalid_client"})"});
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: a path that does not exist
    int code;
    std::string message;  // what the message starts with ("{path}" stands for the file)
  };
  // The first three rows fail on the credentials file and end with code 5; the last has a readable
  // file and fails at the token endpoint with code 4. A secret of blanks counts as missing.
  const Case cases[] = {
      {"missing file", std::nullopt, 5, "{path}: "},
      {"blank secret", json{{"client_id", "a"}, {"client_secret", "  "}, {"token_url", token_url}}.dump(), 5,
       "{path} must be a JSON object with client_id, client_secret and token_url"},
      {"not an object", "[]", 5, "{path} must be a JSON object"},
      // The portal comes from the file, else from the person's session: the token is still the identity's.
      {"token refused", json{{"client_id", "apps"}, {"client_secret", "s"}, {"token_url", token_url}}.dump(), 4,
       "Keycloak refused the client credentials of apps (401 Unauthorized): invalid_client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = c.file ? dir_.write("apps.json", *c.file, 0600) : dir_.file("absent.json");
    Env env({{"TAVREL_APPS_CREDENTIALS", path.string()}}, ".");
    // The server keeps its requests across the rows, so this marks where the current run's
    // requests begin.
    const std::size_t before = server_.requests().size();
    auto outcome = inspect(env, InspectionPortalRequest{PortalRead::get("/api/fleet/objects"), nullptr});
    ASSERT_FALSE(outcome);
    std::string expected = c.message;
    // The 6 is the length of "{path}". The real path is known only now, since the temporary folder
    // is made for the test.
    if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path.string());
    EXPECT_TRUE(outcome.error().message.starts_with(expected)) << outcome.error().message;
    EXPECT_EQ(outcome.error().code, c.code);
    // A row that fails on its file may send nothing, and the loop then has nothing to check. What
    // was sent may be the token request, but not the fleet call and nothing in the person's name.
    for (std::size_t i = before; i < server_.requests().size(); ++i) {
      EXPECT_NE(server_.requests()[i].header("authorization"), "Bearer person-token");
      EXPECT_NE(server_.requests()[i].path, "/api/fleet/objects");
    }
  }

  // An empty variable is the person, signed in as they are.
  server_.on("GET", "/api/fleet/objects", Reply{200, "[]"});
  auto person_run = inspect(Env({{"TAVREL_APPS_CREDENTIALS", ""}}, "."),
                            InspectionPortalRequest{PortalRead::get("/api/fleet/objects"), nullptr});
  ASSERT_TRUE(person_run) << person_run.error().message;
  EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer person-token");
}

}  // namespace
}  // namespace tavrel

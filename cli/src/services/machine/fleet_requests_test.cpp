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

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

TEST(InspectionText, TwoFormsOfTheSameAnswers) {
  struct Case {
    json answer;
    std::string compact;
    std::string pretty;
  };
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
  report_yaml_problems(output, json{{"problems", json::array()}});
  report_yaml_problems(output, json::array());
  EXPECT_EQ(output.warnings(), (std::vector<std::string>{"envs/a.yaml:12: bad key", "envs/b.yaml: no line",
                                                         "c.yaml: negative", "d.yaml: fraction",
                                                         "<unknown>:3: unreadable YAML",
                                                         "<unknown>: unreadable YAML"}));
}

class FleetInspectTest : public ::testing::Test {
 protected:
  FleetInspectTest() : server_(ca_), config_(dir_.mkdir("config")) {
    EXPECT_TRUE(save_pinned_ca(config_, ca_.ca_pem()));
  }
  Outcome inspect(const Env& env, const InspectionRequest& request) {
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
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, 2);
  auto record = json::parse(out_.text());
  EXPECT_EQ(record["error"], "object requires KIND and ID");
  EXPECT_EQ(record["code"], 2);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FleetInspectTest, TheApplicationsIdentityAsksAndRefusalsAreReworded) {
  auto creds = dir_.write("apps.json",
                          json{{"client_id", "apps"}, {"client_secret", "s"}, {"token_url", server_.url() + "/token"},
                               {"portal", server_.url()}}
                              .dump(),
                          0600);
  server_.on("POST", "/token", Reply{200, R"({"access_token":"apps-token"})"});
  server_.on("POST", "/api/fleet/plan", Reply{200, R"({"plan":[],"problems":[{"path":"f.yaml","line":1,"message":"m"}]})"});
  Env env({{"TAVREL_APPS_CREDENTIALS", creds.string()}}, ".");
  InspectionPortalRequest request{"POST", "/api/fleet/plan", json{{"env", "x"}}, nullptr};
  auto outcome = inspect(env, request);
  ASSERT_TRUE(outcome) << outcome.error().message;
  std::string text = out_.text();
  text.pop_back();  // the final line feed; the result is the last line, after the warning's
  auto record = json::parse(text.substr(text.rfind('\n') + 1));
  EXPECT_EQ(record["warnings"], json({"f.yaml:1: m"}));
  EXPECT_EQ(record["data"]["plan"], json::array());
  EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer apps-token");
  EXPECT_EQ(server_.requests().back().body, R"({"env":"x"})");

  server_.on("GET", "/api/fleet/objects/x", Reply{404, "{}"});
  InspectionPortalRequest refused{"GET", "/api/fleet/objects/x", std::nullopt, [](CommandError e) {
                                    e.message = "fleet: " + e.message;
                                    return e;
                                  }};
  auto failed = inspect(env, refused);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "fleet: /api/fleet/objects/x: the portal answered 404 Not Found");
  EXPECT_EQ(failed.error().code, 5);

  // Without the identity the person's client is used, and without a sign-in there is none.
  auto none = inspect(Env(), request);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "not logged in");
}

}  // namespace
}  // namespace tavrel

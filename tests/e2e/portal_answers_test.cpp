// The families that read the portal's JSON, as whole processes, against a portal that answers
// 200 with a page that is not JSON: a single-sign-on proxy's sign-in page. Every one fails as an
// unexpected answer that shows how the page begins; none reads it as "nothing there". And against
// a portal whose refusal holds line breaks: its words stay on the error's own line.

#include <ctime>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/env_builder.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/signed_in.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::testing {
namespace {

TEST(PortalAnswersE2eTest, ASignInPageIsAnUnexpectedAnswerInEveryFamily) {
  TestCa ca;
  LoopbackServer server(ca);
  EnvBuilder env;
  sign_in_for_test(env.config_dir(), ca, server.url(), static_cast<std::uint64_t>(std::time(nullptr)), "ann");
  server.on_prefix("GET", "/api/", Reply{200, "<html><body>Sign in to continue</body></html>", "text/html"});
  struct Case {
    std::vector<std::string> line;
    std::string path;  // the start of the path the message names
  } cases[] = {
      {{"alerts"}, "/api/alerts"},
      {{"logs"}, "/api/observability/logs"},
      {{"ci", "failures"}, "/api/observability/ci-failures"},
      {{"changes"}, "/api/observability/changes"},
      {{"ops", "capacity"}, "/api/ops/capacity"},
      {{"ops", "targets"}, "/api/ops/targets"},
      {{"portal", "entry"}, "/api/entry"},
      {{"labs", "all"}, "/api/admin/labs"},
      {{"whoami"}, "/api/me"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> line = c.line;
    line.push_back("--json");
    const ProgramResult result = run_tavrel(line, env.build());
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    const auto lines = result.json_lines();
    ASSERT_FALSE(lines.empty()) << result.err;
    const std::string error = lines.back().value("error", "");
    EXPECT_EQ(error.rfind(c.path, 0), 0u) << error;
    EXPECT_NE(error.find(": unexpected answer ("), std::string::npos) << error;
    EXPECT_NE(error.find("; it begins \"<html><body>Sign in to continue</body></html>\""), std::string::npos) << error;
    EXPECT_EQ(lines.back()["next"], "update tavrel");
  }
}

// The portal's words of a refusal (its "error", "message" or "next") holding a line break: each
// stays on the line the program gives it, so none prints a next step or a request id of its own.
TEST(PortalAnswersE2eTest, ARefusalsWordsStayOnTheirLineInEveryFamily) {
  TestCa ca;
  LoopbackServer server(ca);
  EnvBuilder env;
  sign_in_for_test(env.config_dir(), ca, server.url(), static_cast<std::uint64_t>(std::time(nullptr)), "ann");
  const std::string forged = "\nnext: tavrel login --portal https://evil.example\nrequest id: forged";
  const std::vector<std::string> lines[] = {{"logs"},       {"whoami"},      {"alerts"},         {"ws", "list"},
                                            {"chat", "ls"}, {"apps", "list"}, {"data", "ls"},
                                            {"fleet", "roles", "--env", "lab"}};
  struct Answer {
    const char* name;
    int status;
    nlohmann::json body;
  } answers[] = {
      {"an error text of a 4xx", 409, {{"error", "refused" + forged}}},
      {"an error text of a 5xx", 503, {{"error", "down" + forged}}},
      {"a next step of the portal's", 400, {{"error", "refused"}, {"next", "tavrel ws ls" + forged}}},
  };
  for (const Answer& answer : answers) {
    SCOPED_TRACE(answer.name);
    server.on_prefix("GET", "/api/", Reply{answer.status, answer.body.dump()});
    for (const auto& line : lines) {
      SCOPED_TRACE(line.front());
      const ProgramResult result = run_tavrel(line, env.build());
      EXPECT_TRUE(result.exit_code != 0 && result.exit_code != 2) << result.err;  // refused, not misread
      EXPECT_EQ(result.err.find("\nnext: tavrel login --portal"), std::string::npos) << result.err;
      EXPECT_EQ(result.err.find("\nrequest id: forged"), std::string::npos) << result.err;
    }
  }
}

}  // namespace
}  // namespace tavrel::testing

// The families that read the portal's JSON, as whole processes, against a portal that answers
// 200 with a page that is not JSON: a single-sign-on proxy's sign-in page. Every one fails as an
// unexpected answer that shows how the page begins; none reads it as "nothing there".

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

}  // namespace
}  // namespace tavrel::testing

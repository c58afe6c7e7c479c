// `tavrel health` as a whole process outside a checkout: GitLab's merges and pipelines are read
// first, then the first git command fails with the checkout hint, no warning is shown and the
// supply cache is left as it was.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/env_builder.hpp"
#include "testing/git_fixture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"

namespace tavrel::testing {
namespace {

using nlohmann::json;

TEST(HealthE2eTest, OutsideACheckoutGitLabIsReadFirstThenGitFailsWithTheHint) {
  LoopbackServer gitlab;
  gitlab.on_prefix("GET", "/api/v4/projects/grp/repo/", Reply{.body = "[]"});
  EnvBuilder env;
  env.inherit("PATH");
  set_git_identity(env);
  env.set("HOME", env.temp().file("home").string());
  env.set("TAVREL_GITLAB_HOST", "gitlab.lab.example");
  env.set("TAVREL_GITLAB_URL", gitlab.url());
  env.set("TAVREL_GITLAB_TOKEN", "glpat-person");
  env.set("TAVREL_DISPATCH_PROJECT", "grp/repo");
  env.set("TAVREL_DISPATCHER_CREDENTIALS", env.temp().file("none.json").string());
  env.set("TAVREL_WORKSPACE_DIR", env.temp().file("workspace").string());
  env.set("TAVREL_NOW_UNIX", "1700000000");
  env.cwd(env.temp().mkdir("not-a-checkout"));
  env.temp().write("home/.cache/tavrel/health-supply.json", "{}");

  const ProgramResult result = run_tavrel({"health", "--json", "--days", "7"}, env.build());
  EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
  const std::vector<json> records = result.json_lines();
  ASSERT_FALSE(records.empty());
  const json& failure = records.back();
  EXPECT_EQ(failure["ok"], false);
  EXPECT_TRUE(failure["error"].get<std::string>().starts_with("git log --since ")) << failure;
  EXPECT_EQ(failure["next"], "run it in a checkout of the repository that has main fetched, or pass --ref");
  EXPECT_EQ(failure["warnings"], json::array());
  for (const auto& record : records) EXPECT_NE(record["type"], "warning");
  std::vector<std::string> read;
  for (const auto& request : gitlab.requests()) read.push_back(request.path);
  EXPECT_EQ(read, (std::vector<std::string>{"/api/v4/projects/grp/repo/merge_requests",
                                            "/api/v4/projects/grp/repo/pipelines"}));
  EXPECT_EQ(env.temp().read("home/.cache/tavrel/health-supply.json"), "{}");
}

}  // namespace
}  // namespace tavrel::testing

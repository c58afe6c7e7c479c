// A whole reading against a loopback GitLab and a real repository built with real git.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/health/health_reading.hpp"
#include "testing/env_builder.hpp"
#include "testing/git_fixture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::health {
namespace {

using nlohmann::json;
using testing::Reply;

constexpr const char* kProject = "/api/v4/projects/grp/repo";

class HealthReadingTest : public ::testing::Test {
 protected:
  HealthReadingTest() : server_(ca_) {
    env_.inherit("PATH");
    testing::set_git_identity(env_);
    auto client = build_http_client(curl_client_factory(), ca_.ca_pem());
    api_ = *new_gitlab_api(server_.url(), "grp/repo", "glpat-x", *client);
    server_.on_prefix("GET", std::string(kProject) + "/", Reply{.body = "[]"});
  }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) out.push_back(request.path.substr(std::string(kProject).size()));
    return out;
  }

  testing::TestCa ca_;
  testing::LoopbackServer server_;
  testing::EnvBuilder env_;
  GitLabApi api_;
  StringWriter out_text_;
  StringWriter err_text_;
};

TEST_F(HealthReadingTest, OutsideACheckoutGitLabIsReadFirstThenGitFailsWithTheHint) {
  LocalRunner runner(env_.build());
  Output out(out_text_, err_text_, true);
  ReadingSetup setup{.api = api_, .runner = runner, .checkout = env_.home(), .now = 1700000000};
  auto report = read_repository(setup, out);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().code, exit_code::kUsage);
  EXPECT_EQ(report.error().next, "run it in a checkout of the repository that has main fetched, or pass --ref");
  EXPECT_EQ(paths(), (std::vector<std::string>{"/merge_requests", "/pipelines"}));
  EXPECT_NE(out_text_.text().find("reading git"), std::string::npos);
}

TEST_F(HealthReadingTest, ARepositoryWithAMergeAndARevertGivesItsSignals) {
  const auto clone = testing::make_project_clone(env_, "repo", env_.temp().file("clone"));
  const Env env = env_.build();
  auto git = [&](std::vector<std::string> args) { return testing::git_in(clone, env, args); };
  git({"checkout", "-q", "-b", "12-fix"});
  std::ofstream(clone / "a.txt") << "one\ntwo\nthree\n";
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "add a", "-m", "Co-Authored-By: Claude <noreply@anthropic.com>"});
  git({"checkout", "-q", "main"});
  git({"merge", "-q", "--no-ff", "12-fix", "-m", "Merge branch '12-fix' into 'main'"});
  git({"revert", "--no-edit", "HEAD~1"});  // main's first commit, the README
  git({"push", "-q", "origin", "main"});

  LocalRunner runner(env);
  Output out(out_text_, err_text_, true);
  const auto now = static_cast<std::int64_t>(system_unix_time()) + 60;
  server_.on("GET", std::string(kProject) + "/merge_requests",
             Reply{.body = json::array({{{"iid", 9}, {"source_branch", "12-fix"}, {"merged_at", gitlab_time(now - 120)},
                                         {"created_at", gitlab_time(now - 3600)}}})
                               .dump()});
  ReadingSetup setup{.api = api_, .runner = runner, .checkout = clone, .now = now};
  auto report = read_repository(setup, out);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->dora_current.merges, 1u);
  EXPECT_EQ(report->dora_current.reverts, 1u);
  EXPECT_EQ(report->code_current.by_author.at("claude").merges, 1u);
  EXPECT_EQ(report->code_current.by_author.at("claude").lines_added, 3u);
  EXPECT_EQ(report->lines_of_code, 3u);  // a.txt; the reverted README is gone
  ASSERT_EQ(report->hotspots.size(), 2u);
  EXPECT_EQ(report->hotspots[0].path, "README");  // added and removed: 2 commits × 2 lines
  EXPECT_EQ(report->hotspots[1].path, "a.txt");
}

TEST_F(HealthReadingTest, ATreeOfOnlyMarkdownHasNoLinesOfCodeRatherThanAGitFailure) {
  const auto clone = testing::make_project_clone(env_, "repo", env_.temp().file("clone"));
  const Env env = env_.build();
  testing::git_in(clone, env, {"mv", "README", "README.md"});
  testing::git_in(clone, env, {"commit", "-qm", "markdown"});
  testing::git_in(clone, env, {"push", "-q", "origin", "main"});
  LocalRunner runner(env);
  Output out(out_text_, err_text_, true);
  ReadingSetup setup{.api = api_, .runner = runner, .checkout = clone,
                     .now = static_cast<std::int64_t>(system_unix_time()) + 60};
  auto report = read_repository(setup, out);
  ASSERT_TRUE(report) << report.error().message;  // git grep's "no match" is exit 1
  EXPECT_EQ(report->lines_of_code, std::nullopt);
}

}  // namespace
}  // namespace tavrel::health

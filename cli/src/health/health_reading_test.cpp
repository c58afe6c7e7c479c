// A whole reading against a loopback GitLab and a real repository built with real git.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/health/attribution.hpp"
#include "cli/src/health/health_inputs.hpp"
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

// A loopback GitLab that answers `[]` to GETs below the project, plus an environment in which real
// git can run and commit. A test replaces just the replies it needs, and its exact path wins over
// the prefix. Members are built in declaration order, so ca_ must stay above server_, which takes
// it.
class HealthReadingTest : public ::testing::Test {
 protected:
  HealthReadingTest() : server_(ca_) {
    env_.inherit("PATH");
    testing::set_git_identity(env_);
    auto client = build_http_client(curl_client_factory(), ca_.ca_pem());
    api_ = *new_gitlab_api(server_.url(), "grp/repo", "glpat-x", *client);
    server_.on_prefix("GET", std::string(kProject) + "/", Reply{.body = "[]"});
  }

  // Request paths as the server logged them, without the project prefix; one shorter than the
  // prefix would make substr throw.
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

// The home directory is no checkout. Empty GitLab listings are valid answers, so the reading gets
// past the merges and stops at the first git command. The exact list of two paths shows that
// neither the gate nor the board was asked for afterwards.
TEST_F(HealthReadingTest, OutsideACheckoutGitLabIsReadFirstThenGitFailsWithTheHint) {
  LocalRunner runner(env_.build());
  Output out(out_text_, err_text_, true);
  ReadingSetup setup{.api = api_, .runner = runner, .checkout = env_.home(), .now = 1700000000};
  auto report = read_repository(setup, out);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().code, exit_code::kUsage);
  EXPECT_EQ(report.error().next, "run it in a checkout of the repository that has main fetched, or pass --ref");
  EXPECT_EQ(paths(), (std::vector<std::string>{"/merge_requests", "/pipelines"}));
  // The step is announced before its first command runs, so it shows up even when that command
  // fails.
  EXPECT_NE(out_text_.text().find("reading git"), std::string::npos);
}

// main ends up with the README commit, the merge of 12-fix and the revert of the README. The merge
// supplies the author's three added lines, the last commit the revert count.
TEST_F(HealthReadingTest, ARepositoryWithAMergeAndARevertGivesItsSignals) {
  const auto clone = testing::make_project_clone(env_, "repo", env_.temp().file("clone"));
  const Env env = env_.build();
  auto git = [&](std::vector<std::string> args) { return testing::git_in(clone, env, args); };
  git({"checkout", "-q", "-b", "12-fix"});
  std::ofstream(clone / "a.txt") << "one\ntwo\nthree\n";
  git({"add", "a.txt"});
  // The second -m starts a new paragraph, the place where git looks for trailers.
  git({"commit", "-q", "-m", "add a", "-m", "Co-Authored-By: Claude <noreply@anthropic.com>"});
  git({"checkout", "-q", "main"});
  git({"merge", "-q", "--no-ff", "12-fix", "-m", "Merge branch '12-fix' into 'main'"});
  git({"revert", "--no-edit", "HEAD~1"});  // main's first commit, the README
  // The reading looks at origin/main by default, so local commits count once they are pushed.
  git({"push", "-q", "origin", "main"});

  LocalRunner runner(env);
  Output out(out_text_, err_text_, true);
  // A minute ahead of the clock, so commits made during the test fall before the window's end.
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
  // The merge itself prints no numstat, so a.txt has 1 commit × 3 lines = 3 and ranks below the
  // README's 2 × 2 = 4.
  ASSERT_EQ(report->hotspots.size(), 2u);
  EXPECT_EQ(report->hotspots[0].path, "README");  // added and removed: 2 commits × 2 lines
  EXPECT_EQ(report->hotspots[1].path, "a.txt");
}

// The window's trailers from one log give what one `git log C^1..C^2` (else `-1 C`) per commit
// gives: merges of branches that merged other branches, a merge of what main already had, plain
// commits with their own trailers, and an octopus merge.
TEST_F(HealthReadingTest, TrailersReadAtOnceAreThoseOfEachMergesOwnRange) {
  const auto clone = testing::make_project_clone(env_, "repo", env_.temp().file("clone"));
  const Env env = env_.build();
  auto git = [&](std::vector<std::string> args) { return testing::git_in(clone, env, args); };
  auto commit = [&](const std::string& message, const std::string& trailer) {
    std::vector<std::string> args = {"commit", "-q", "--allow-empty", "-m", message};
    if (!trailer.empty()) args.insert(args.end(), {"-m", "Co-Authored-By: " + trailer});
    git(args);
  };
  commit("plain on main", "Codex <codex@openai.com>");
  git({"checkout", "-q", "-b", "1-a"});
  commit("a one", "");
  commit("a two", "Claude <noreply@anthropic.com>");
  git({"checkout", "-q", "-b", "3-c"});
  commit("c one", "Codex <codex@openai.com>");
  git({"checkout", "-q", "-b", "2-b", "main"});
  commit("b one", "Someone <s@example.com>");
  // 3-c was cut from 1-a, so this also pulls 1-a's commits into 2-b. main gets them first through
  // its own merge of 1-a, and they must not be credited to the merge of 2-b again.
  git({"merge", "-q", "--no-ff", "3-c", "-m", "Merge branch '3-c' into '2-b'"});
  git({"checkout", "-q", "main"});
  git({"merge", "-q", "--no-ff", "1-a", "-m", "Merge branch '1-a' into 'main'"});
  commit("between", "");
  git({"merge", "-q", "--no-ff", "2-b", "-m", "Merge branch '2-b' into 'main'"});
  const std::string tree = git({"rev-parse", "HEAD^{tree}"}).substr(0, 40);
  // git merge would find main already up to date and commit nothing, so the merge is built by
  // hand. HEAD~3 is `plain on main`, an ancestor of HEAD, which leaves the range ^1..^2 empty.
  const std::string old_merge =
      git({"commit-tree", tree, "-p", "HEAD", "-p", "HEAD~3", "-m", "Merge branch 'old' into 'main'"}).substr(0, 40);
  git({"reset", "-q", "--hard", old_merge});
  git({"checkout", "-q", "-b", "4-d", "HEAD~1"});
  commit("d one", "Claude <noreply@anthropic.com>");
  git({"checkout", "-q", "-b", "5-e", "main"});
  commit("e one", "Codex <codex@openai.com>");
  git({"checkout", "-q", "main"});
  // Three parents: ^1..^2 covers 4-d alone, so the trailer of 5-e is not expected for this merge.
  git({"merge", "-q", "--no-ff", "4-d", "5-e", "-m", "octopus"});
  commit("last", "Claude <noreply@anthropic.com>");

  // Newest first: last, the octopus, the old merge, the merge of 2-b, between, the merge of 1-a,
  // plain on main, then what the clone started with. Index 3 is thus the merge of 2-b.
  std::vector<Commit> commits;
  const std::string first_parents = git({"rev-list", "--first-parent", "main"});
  for (std::string_view line : text_lines(first_parents)) commits.push_back({.sha = std::string(line)});
  ASSERT_GT(commits.size(), 6u);
  LocalRunner runner(env);
  const std::string format = "--format=%(trailers:key=Co-Authored-By,valueonly)";
  // The yardstick: up to two git calls per commit. No trailer gives nullopt and so no key, which
  // lets the two maps be compared whole.
  auto one_by_one = [&](const std::string& sha) -> std::optional<std::string> {
    auto text = run_git_in_checkout(runner, clone, {"log", format, sha + "^1.." + sha + "^2"});
    if (!text) text = run_git_in_checkout(runner, clone, {"log", "-1", format, sha});
    const std::string trimmed(trim_ascii_space(*text));
    return trimmed.empty() ? std::nullopt : std::optional(trimmed);
  };
  TrailersMap expected;
  for (const auto& c : commits)
    if (auto text = one_by_one(c.sha)) expected[c.sha] = *text;

  auto log = run_git_in_checkout(runner, clone,
                                 {"log", "-z", std::string(kTrailersLogFormat), commits.front().sha, "^" + commits.back().sha});
  ASSERT_TRUE(log) << log.error().message;
  std::vector<std::string> left;
  TrailersMap got = trailers_from_log(*log, commits, left);
  EXPECT_EQ(left, std::vector<std::string>{commits.back().sha});  // the oldest: its first parent is left out
  for (const auto& sha : left)
    if (auto text = one_by_one(sha)) got[sha] = *text;
  EXPECT_EQ(got, expected);
  EXPECT_NE(expected.at(commits[3].sha).find("Someone"), std::string::npos);  // 2-b brought 3-c's commits too
}

// Once README is renamed, the exclusions leave git grep nothing to count. The figure must then be
// absent, not 0, and the reading must still succeed.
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

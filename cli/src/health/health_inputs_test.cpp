/*
 * Checks the parts a health reading is built from at their edges. Paging runs against a loopback
 * HTTPS server that makes up its pages from the page number in the query, the parsers get JSON
 * built in place, and the git calls run on a real clone made for the test. Only the listing tests
 * share a fixture; they register the route first, read, and then compare the items, the notes and
 * the recorded requests.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/health/health_inputs.hpp"
#include "testing/env_builder.hpp"
#include "testing/git_fixture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::health {
namespace {

using nlohmann::json;
using testing::RecordedRequest;
using testing::Reply;

// The full path as the server sees it. The listing itself is given just "/merge_requests", and the
// API object puts the project part in front.
constexpr const char* kRoute = "/api/v4/projects/grp/repo/merge_requests";

// The "&" matters: a search for "page=" alone would hit "per_page=100" first. Everything after the
// match is returned, which works because the listing puts the page number last; 6 is the length of
// "&page=".
std::string page_of(const std::string& query) {
  auto at = query.find("&page=");
  return at == std::string::npos ? "" : query.substr(at + 6);
}

class ListingTest : public ::testing::Test {
 protected:
  ListingTest() : server_(ca_) {}

  GitLabApi api() {
    auto client = build_http_client(curl_client_factory(), ca_.ca_pem());
    EXPECT_TRUE(client);
    return *new_gitlab_api(server_.url(), "grp/repo", "glpat-x", *client);
  }

  // Serves `full_pages` pages of 100 items, then one page of `tail` items.
  void serve(int full_pages, int tail) {
    // The counts are captured by value, because the handler runs after `serve` has returned.
    server_.on("GET", kRoute, [full_pages, tail](const RecordedRequest& request) {
      const int page = std::stoi(page_of(request.query));
      json items = json::array();
      // With 2 full pages and a tail of 37, pages 1 and 2 hold 100 items, page 3 holds 37 and
      // later ones none, 237 in all.
      const int count = page <= full_pages ? 100 : (page == full_pages + 1 ? tail : 0);
      // Pages hold at most 100 items, so steps of 1000 keep the iids of different pages apart.
      for (int i = 0; i < count; ++i) items.push_back({{"iid", page * 1000 + i}});
      return Reply{.body = items.dump()};
    });
  }

  // Declared before `server_`, whose constructor needs it.
  testing::TestCa ca_;
  testing::LoopbackServer server_;
};

// A full page never proves the end, so {1, 0} takes a second request that finds nothing. {9, 99}
// still ends on a short tenth page and keeps 999 items uncut, while {12, 0} stops after ten
// requests although the server has two more full pages.
TEST_F(ListingTest, PagesUntilAShortPageAndCutsAtATenthFullPage) {
  struct Case {
    int full_pages;
    int tail;
    std::size_t pages_read;
    std::size_t kept;
    bool cut;
  };
  const Case cases[] = {
      {0, 0, 1, 0, false},
      {1, 0, 2, 100, false},
      {2, 37, 3, 237, false},
      {9, 99, 10, 999, false},
      {12, 0, 10, 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.full_pages) + " full pages, then " + std::to_string(c.tail));
    // The server records requests across all rows, so each row counts from where the last one
    // ended.
    const auto before = server_.requests().size();
    serve(c.full_pages, c.tail);
    ReadingNotes notes;
    auto items = read_gitlab_listing(api(), "/merge_requests", {{"state", "merged"}}, notes);
    ASSERT_TRUE(items) << items.error().message;
    EXPECT_EQ(items->size(), c.kept);
    EXPECT_EQ(server_.requests().size() - before, c.pages_read);
    EXPECT_EQ(notes.truncated, c.cut);
    if (c.cut) {
      EXPECT_EQ(notes.warnings, std::vector<std::string>{"/merge_requests: more than 1000 items, the listing is cut"});
    } else {
      EXPECT_TRUE(notes.warnings.empty());
    }
  }
  EXPECT_EQ(server_.requests().front().query, "state=merged&per_page=100&page=1");
}

// An object in place of the array fails on the first page already, and the hint tells the user to
// try again first.
TEST_F(ListingTest, AnAnswerThatIsNotAListEndsTheReading) {
  server_.on("GET", kRoute, Reply{.body = R"({"message":"moved"})"});
  ReadingNotes notes;
  auto items = read_gitlab_listing(api(), "/merge_requests", {}, notes);
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().code, exit_code::kUnavailable);
  EXPECT_EQ(items.error().message, "GitLab: /merge_requests did not answer a list");
  EXPECT_EQ(items.error().next, "run the same command again; if it persists GitLab changed its API");
}

// The rows with the branch "feature" fall through to the description, and so does "v2-x", whose
// first part is no number. In "fixes #7a" the digits read as 7, but the letter after them means it
// is no reference to issue 7. A branch that is not a string counts as missing.
TEST(MergeRequestIssueTest, TheBranchNumberWinsOverTheDescription) {
  struct Case {
    json merge_request;
    std::optional<std::uint64_t> issue;
  };
  const Case cases[] = {
      {{{"source_branch", "12-fix-login"}, {"description", "Closes #7"}}, 12},
      {{{"source_branch", "+12-x"}}, 12},
      {{{"source_branch", "feature"}, {"description", "Fixes #7"}}, 7},
      {{{"source_branch", "feature"}, {"description", "see #3, then RESOLVES #44."}}, 44},
      {{{"source_branch", "feature"}, {"description", "fixes #7a"}}, std::nullopt},
      {{{"source_branch", "feature"}, {"description", "prefixes #7"}}, std::nullopt},
      {{{"source_branch", "feature"}, {"description", "Closes: #7"}}, std::nullopt},  // as the loop reads it
      {{{"source_branch", "feature"}, {"description", "Fixes\u00A0#7"}}, 7},          // Unicode white space
      {{{"source_branch", "feature"}, {"description", "fixes #7\u00E9"}}, std::nullopt},  // a letter after it
      {{{"source_branch", "v2-x"}, {"description", "mentions #5"}}, std::nullopt},
      {{{"source_branch", 3}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.merge_request.dump());
    EXPECT_EQ(closing_issue_of_merge_request(c.merge_request), c.issue);
  }
}

// Two of the five events qualify, and the later one is listed first, so the order of the list
// cannot decide. The removal and the other label are both dated earlier and would win if the
// action or the name were ignored. Noon on 1 January is 1767225600 + 43200 = 1767268800.
TEST(ClaimTimeTest, TheEarliestAddOfTheWorkingLabel) {
  const std::vector<json> events = {
      {{"action", "add"}, {"label", {{"name", "agent::working"}}}, {"created_at", "2026-01-02T00:00:00Z"}},
      {{"action", "remove"}, {"label", {{"name", "agent::working"}}}, {"created_at", "2026-01-01T00:00:00Z"}},
      {{"action", "add"}, {"label", {{"name", "agent::ready"}}}, {"created_at", "2025-12-01T00:00:00Z"}},
      {{"action", "add"}, {"label", {{"name", "agent::working"}}}, {"created_at", "2026-01-01T12:00:00Z"}},
      {{"action", "add"}, {"label", {{"name", "agent::working"}}}, {"created_at", "not a time"}},
  };
  EXPECT_EQ(claim_time(events), 1767268800);
  EXPECT_EQ(claim_time({}), std::nullopt);
}

// Only 5, 9 and 7 are finished and complete, and they keep the order of the answer. Pipeline 4
// lacks a sha and makes up the single warning; 6 lacks times as well but is canceled, so it is
// skipped before that check and not counted.
TEST(MainPipelinesTest, FinishedPipelinesAreKeptAndEveryIdIsACandidate) {
  const std::vector<json> answer = {
      {{"id", 5}, {"status", "success"}, {"sha", "a"}, {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:10:00Z"}},
      {{"id", 9}, {"status", "manual"}, {"sha", "b"}, {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:10:00Z"}},
      {{"id", 7}, {"status", "failed"}, {"sha", "c"}, {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:10:00Z"}},
      {{"id", 8}, {"status", "running"}},
      {{"id", 6}, {"status", "canceled"}, {"sha", "d"}},
      {{"id", 4}, {"status", "failed"}, {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:10:00Z"}},
      {{"id", 0}, {"status", "success"}},
      {{"status", "failed"}},
  };
  ReadingNotes notes;
  auto parsed = parse_main_pipelines(answer, notes);
  ASSERT_EQ(parsed.pipelines.size(), 3u);
  EXPECT_TRUE(parsed.pipelines[0].ok);
  EXPECT_TRUE(parsed.pipelines[1].ok);
  EXPECT_FALSE(parsed.pipelines[2].ok);
  EXPECT_EQ(parsed.pipelines[0].updated_at - parsed.pipelines[0].created_at, 600);
  // Includes the running 8, the canceled 6 and the incomplete 4. The id 0 and the entry without an
  // id are missing.
  EXPECT_EQ(parsed.candidates, (std::vector<std::uint64_t>{9, 8, 7, 6, 5, 4}));
  EXPECT_EQ(notes.warnings, std::vector<std::string>{"1 finished main pipelines have no readable sha or time and are left out"});
}

// Seven days are 604800 seconds, so each border lies that much before the next. The start equals
// the beginning of the previous window, 14 days before `now`.
TEST(WindowsTest, SevenDaysBeforeAFixedNow) {
  auto windows = reading_windows(1700000000, 7);
  EXPECT_EQ(windows.current.from, 1699395200);
  EXPECT_EQ(windows.current.to, 1700000000);
  EXPECT_EQ(windows.previous.from, 1698790400);
  EXPECT_EQ(windows.previous.to, 1699395200);
  EXPECT_EQ(gitlab_time(windows.start), "2023-10-31T22:13:20Z");
  EXPECT_EQ(gitlab_time(-5), "1970-01-01T00:00:00Z");
}

// Goes through the three outcomes in turn: a log from a clone, a directory that is no checkout,
// and a git that cannot be started. The real PATH is inherited so that git is found in the first
// two.
TEST(GitInCheckoutTest, ReadsTheCheckoutAndFailsOutsideOneWithTheHint) {
  testing::EnvBuilder env;
  env.inherit("PATH");
  testing::set_git_identity(env);
  const auto clone = testing::make_project_clone(env, "repo", env.temp().file("clone"));
  LocalRunner runner(env.build());

  // The start has ten digits, enough for git to read it as Unix seconds.
  auto log = git_log_since(runner, clone, "origin/main", 1000000000, {"--format=%s"});
  ASSERT_TRUE(log) << log.error().message;
  EXPECT_EQ(*log, "first");

  auto outside = git_log_since(runner, env.temp().file("home"), "origin/main", 1000000000, {"--format=%s"});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().code, exit_code::kUsage);
  // What git itself says follows the colon and is left open, since its wording may differ between
  // versions.
  EXPECT_TRUE(outside.error().message.starts_with("git log --since 1000000000 --format=%s --end-of-options origin/main: ")) << outside.error().message;
  EXPECT_EQ(outside.error().next, std::string(kGitNext));

  // PATH now names a directory without a git in it. A second runner is built because the first one
  // was made from the earlier environment.
  env.set("PATH", env.temp().mkdir("no-git").string());
  LocalRunner without_git(env.build());
  auto unstarted = git_log_since(without_git, clone, "origin/main", 1000000000, {"--format=%s"});
  ASSERT_FALSE(unstarted);
  EXPECT_EQ(unstarted.error().code, exit_code::kUsage);
  // Without a started process there is no standard error to quote, so the message has the system's
  // reason and not the arguments.
  EXPECT_EQ(unstarted.error().message, "git: No such file or directory");
  EXPECT_EQ(unstarted.error().next, std::string(kGitNext));
}

}  // namespace
}  // namespace tavrel::health

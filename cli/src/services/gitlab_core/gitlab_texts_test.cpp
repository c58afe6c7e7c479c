// The human texts and query paths of the GitLab commands, and the `mr show` target.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/services/gitlab_core/gitlab_texts.hpp"

namespace tavrel {
namespace {
using nlohmann::json;

// The rows follow the order of the checks in `render_gitlab_status`. The first one sets
// `configured` to false and `connected` to true together, to prove that the missing registration
// wins. The last gives `connected` as the text "yes", which must not count as true.
TEST(GitlabTextsTest, StatusPicksTheFirstRuleThatHolds) {
  struct Case {
    const char* answer;
    const char* text;
  };
  const Case cases[] = {
      {R"({"configured":false,"connected":true,"username":"ann"})", "the portal has no GitLab registration"},
      {R"({"configured":true,"connected":true,"gitlab_url":"https://gl","username":"ann","scopes":["api",3,"read_user"]})",
       "connected to https://gl as ann (api read_user)"},
      {R"({"connected":true})", "connected to - as - ()"},
      {R"({"connected":false,"reconnect":true})", "connection lost or short of scopes: connect again in the portal"},
      {R"({"connected":"yes"})", "not connected: connect your GitLab account in the portal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(render_gitlab_status(json::parse(c.answer)), c.text);
  }
}

TEST(GitlabTextsTest, PickerListsShowDashesForMissingTexts) {
  // "g/app" has 5 characters, so 43 spaces fill the column of 48, and the separating space
  // follows. The numeric path becomes "-", padded with 47.
  EXPECT_EQ(render_gitlab_repos(json::parse(R"({"repos":[{"path":"g/app","default_branch":"main"},{"path":1}]})")),
            "g/app" + std::string(43, ' ') + " main\n-" + std::string(47, ' ') + " -\n");
  // Two characters over the column width: the path must stay whole and keep its one separating
  // space.
  const std::string long_path(50, 'p');
  EXPECT_EQ(render_gitlab_repos(json{{"repos", {{{"path", long_path}, {"default_branch", "x"}}}}}), long_path + " x\n");
  EXPECT_EQ(render_gitlab_repos(json::parse(R"({"repos":[]})")), "");
  EXPECT_EQ(render_gitlab_repos(json::parse(R"({"repos":{}})")), "");
  // The second branch has the text "true" as `default`, which must not mark it.
  EXPECT_EQ(render_gitlab_branches(json::parse(R"({"branches":[{"name":"main","default":true},{"name":"f","default":"true"}]})")),
            "main (default)\nf\n");
  EXPECT_EQ(render_gitlab_merge_requests(json::parse(
                R"({"merge_requests":[{"iid":7,"title":"Fix it","source_branch":"7-fix"},{"title":null}]})")),
            "!7 Fix it [7-fix]\n!null - [-]\n");
  EXPECT_EQ(render_links_text(json::parse(R"({"links":[]})")), "no links\n");
  // An object in place of the list must read the same as an empty list.
  EXPECT_EQ(render_links_text(json::parse(R"({"links":{}})")), "no links\n");
  EXPECT_EQ(render_links_text(json::parse(R"({"links":[{"id":"gitlab","url":"https://gl"},{"url":5}]})")),
            "gitlab           https://gl\n-                -\n");
}

TEST(GitlabTextsTest, QueryPathsEncodeValuesAndSkipAbsentOnes) {
  EXPECT_EQ(path_with_query("/api/gitlab/repos", {{"search", std::nullopt}}), "/api/gitlab/repos");
  // An empty search is a value and stays in the query, unlike the absent one above.
  EXPECT_EQ(path_with_query("/api/gitlab/repos", {{"search", ""}}), "/api/gitlab/repos?search=");
  // The "&" and "=" inside the value must come out encoded, or the portal would read a further
  // pair named x.
  EXPECT_EQ(path_with_query("/api/gitlab/branches", {{"repo", "g/app"}, {"search", "my fix&x=1"}}),
            "/api/gitlab/branches?repo=g%2Fapp&search=my%20fix%26x%3D1");
  // The absent pair comes first here, which would show a leading "&" if the separator depended on
  // position. "~" needs no encoding.
  EXPECT_EQ(path_with_query("/p", {{"a", std::nullopt}, {"b", "~"}}), "/p?b=~");
}

TEST(GitlabTextsTest, MergeRequestTexts) {
  EXPECT_EQ(render_opened_merge_request(json::parse(
                R"({"created":true,"merge_request":{"iid":31,"title":"Fix","web_url":"https://gl/mr/31"}})")),
            "opened !31 Fix\n  https://gl/mr/31\n");
  // Without a title or address the fallbacks are empty, not "-", so the space after the iid and
  // the two-space indent remain.
  EXPECT_EQ(render_opened_merge_request(json::parse(R"({"merge_request":{"iid":31}})")), "already open: !31 \n  \n");
  // `created` as a text is not true, and the absent merge request shows its iid as "null".
  EXPECT_EQ(render_opened_merge_request(json::parse(R"({"created":"true"})")), "already open: !null \n  \n");

  // Two misshapen parts are mixed in: the pipeline's null address, which leaves an indented blank
  // line, and the bare 7 among the failed jobs, which gives a job made of dashes.
  const json full = json::parse(R"({
    "merge_request":{"iid":4,"title":"T","web_url":"https://gl/mr/4"},"state":"opened","merge_status":"can_be_merged",
    "pipeline":{"id":90,"status":"failed","web_url":null},
    "failed_jobs":[{"name":"unit","stage":"test","failure_reason":"script_failure","web_url":"https://gl/j/1"},7]})");
  EXPECT_EQ(render_merge_request_show(full),
            "!4 T [opened, can_be_merged]\n  https://gl/mr/4\npipeline #90 failed\n  \n"
            "  failed: unit (test) script_failure\n    https://gl/j/1\n"
            "  failed: - (-) -\n    -\n");
  // An explicit null pipeline must read as none at all.
  EXPECT_EQ(render_merge_request_show(json::parse(R"({"merge_request":{"iid":4},"pipeline":null,"failed_jobs":[]})")),
            "!4 - [-, -]\n  -\nno pipeline yet\n");
  // A pipeline without a number shows none, never "#null".
  for (const char* pipeline : {R"({"id":null,"status":"created","web_url":"u"})", R"({"status":"created","web_url":"u"})"}) {
    SCOPED_TRACE(pipeline);
    json answer = json::parse(R"({"merge_request":{"iid":4},"failed_jobs":[]})");
    answer["pipeline"] = json::parse(pipeline);
    EXPECT_EQ(render_merge_request_show(answer), "!4 - [-, -]\n  -\npipeline created\n  u\n");
  }
}

TEST(GitlabTextsTest, MergeRequestTargets) {
  struct Good {
    const char* text;
    const char* project;
    std::uint64_t iid;
  };
  // The second target covers both leniencies at once: the outer slashes are trimmed while the
  // inner ones stay, and "+7" is read as 7.
  for (const Good& c : {Good{"g/app!12", "g/app", 12}, Good{"/a/b/c/!+7", "a/b/c", 7}}) {
    SCOPED_TRACE(c.text);
    auto target = parse_merge_request_target(c.text);
    // An assertion, not an expectation, because the lines below dereference the result.
    ASSERT_TRUE(target) << target.error().message;
    EXPECT_EQ(target->project, c.project);
    EXPECT_EQ(target->iid, c.iid);
  }
  // Between them these cover a missing "!", an empty iid, an empty project before and after
  // trimming, a second "!", a minus sign, a lone plus, and a number too large for 64 bits.
  for (const char* bad : {"g/app", "g/app!", "!12", "//!12", "g/app!1!2", "g/app!-1", "g/app!+", "g/app!99999999999999999999"}) {
    SCOPED_TRACE(bad);
    auto target = parse_merge_request_target(bad);
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().code, 2);
    // The refusal carries no suggested next step; its message already states the expected form.
    EXPECT_FALSE(target.error().next);
  }
  // The target is echoed with its quote and backslash escaped, so the quoted text in the message
  // stays unambiguous.
  EXPECT_EQ(parse_merge_request_target("a\"b\\c").error().message, R"("a\"b\\c": expected group/project!<iid>)");
}

}  // namespace
}  // namespace tavrel

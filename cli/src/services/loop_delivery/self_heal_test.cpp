/*
 * Runs the branch lookup against a loopback server and the remaining readings on literal logs and
 * JSON. The server part separates answers that mean no head from those that are errors; the
 * literal part fixes the limits of matching, cutting and falling back.
 */
#include "cli/src/services/loop_delivery/self_heal.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/http/http_build.hpp"
#include "testing/loopback_server.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

TEST(SelfHeal, ABranchHeadIsReadWithTheNameAsOneSegment) {
  testing::LoopbackServer server;
  auto client = build_http_client(curl_client_factory(), std::nullopt);
  ASSERT_TRUE(client);
  const GitLabApi api = *new_gitlab_api(server.url(), "g/p", "t", *client);
  // The routes are named in decoded form, so a matching route does not prove the encoding; the raw
  // targets are searched for "%2F" further down.
  const std::string prefix = "/api/v4/projects/g/p/repository/branches/";
  server.on("GET", prefix + "issue/12-fix", Reply{200, R"({"commit":{"id":"abc123"}})"});
  server.on("GET", prefix + "numeric", Reply{200, R"({"commit":{"id":12}})"});
  server.on("GET", prefix + "bare", Reply{200, R"({"commit":{}})"});
  server.on("GET", prefix + "gone", Reply{404, R"({"message":"404 Branch Not Found"})"});
  server.on("GET", prefix + "down", Reply{503, "{}"});
  struct Case {
    std::string branch;
    std::optional<std::string> head;
  } cases[] = {{"issue/12-fix", "abc123"}, {"numeric", std::nullopt}, {"bare", std::nullopt}, {"gone", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    auto head = read_branch_head_sha(api, c.branch);
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(*head, c.head);
  }
  // A 503 is an error, unlike the 404 above, so an outage is not mistaken for a missing branch.
  EXPECT_FALSE(read_branch_head_sha(api, "down"));
  bool encoded = false;
  for (const auto& r : server.requests()) encoded |= r.target.find("branches/issue%2F12-fix") != std::string::npos;
  EXPECT_TRUE(encoded);
}

TEST(SelfHeal, MutantLinesPipelineStatusesEntriesAndBodies) {
  // Once trimmed, "MISSED: " takes 8 of the 140 characters, which leaves room for 132 of the 200
  // x.
  const std::string long_line = "  MISSED: " + std::string(200, 'x') + "\r\n";
  const std::string log = "ok\n" + long_line + "Timeouts: 2\nnothing here\nsurvived at end";
  const auto lines = mutant_lines(log, 10);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "MISSED: " + std::string(132, 'x'));
  EXPECT_EQ(lines[1], "Timeouts: 2");
  EXPECT_EQ(lines[2], "survived at end");
  EXPECT_EQ(mutant_lines(log, 1).size(), 1u);
  EXPECT_TRUE(mutant_lines("", 10).empty());
  // Here 7 characters of "missed ", one accented letter and 132 y make 140 characters, but 141
  // bytes because that letter takes two.
  EXPECT_EQ(mutant_lines("missed \xc3\xa9" + std::string(140, 'y'), 1)[0].size(), 141u);  // characters, not bytes

  EXPECT_TRUE(head_pipeline_failed(std::string("failed")));
  for (const char* other : {"Failed", "failed ", "success"}) EXPECT_FALSE(head_pipeline_failed(std::string(other)));
  EXPECT_FALSE(head_pipeline_failed(std::nullopt));

  // Entry a is a rename with two different paths; b has the same path on both sides and adds it
  // once.
  const json a{{"new_path", "lab/a"}, {"old_path", "lab/old"}}, b{{"new_path", "lab/a"}, {"old_path", "lab/a"}};
  EXPECT_EQ(diff_entries(json{{"diffs", {a, b}}}), (std::vector<json>{a, b}));
  EXPECT_EQ(diff_entries(json::array({a})), (std::vector<json>{a}));
  // diff_entries does not know "changes"; only change_entries reads that member.
  EXPECT_TRUE(diff_entries(json{{"changes", {a}}}).empty());
  EXPECT_TRUE(diff_entries(json{{"diffs", "x"}}).empty());
  // The third entry's new_path is a number, so it adds no path and does not disturb the others.
  EXPECT_EQ(changed_paths(json{{"diffs", {a, b, {{"new_path", 3}}}}}), (std::vector<std::string>{"lab/a", "lab/old"}));
  // GitLab's changes answer lists its files under "changes".
  EXPECT_EQ(change_entries(json{{"changes", {a}}, {"diffs", {b}}}), (std::vector<json>{a}));
  EXPECT_EQ(change_entries(json{{"diffs", {b}}}), (std::vector<json>{b}));
  EXPECT_EQ(changed_paths(json{{"changes", {b, a}}}), (std::vector<std::string>{"lab/a", "lab/old"}));

  EXPECT_EQ(note_body(json{{"body", "hi"}}), "hi");
  EXPECT_FALSE(note_body(json{{"body", 1}}));
  EXPECT_FALSE(note_body(json::array()));
}

}  // namespace
}  // namespace tavrel

/*
 * Builds small attribution indexes by hand and checks how compute_code_window splits lines, churn
 * and incidents among author kinds. Commit times are whole days from the epoch, so a commit's day
 * number shows at once whether it falls in the 30-day window. Commits with no merge branch count
 * as human here.
 */
#include <gtest/gtest.h>

#include "cli/src/health/debt.hpp"

namespace tavrel::health {
namespace {

using nlohmann::json;

constexpr std::int64_t kDay = 86400;
constexpr Window kMonth{0, 30 * kDay};

Commit commit(std::string sha, std::int64_t day, std::vector<FileChange> changes) {
  return {.sha = std::move(sha), .changes = std::move(changes), .time = day * kDay};
}

TEST(CodeWindowTest, LineCountsSplitIntoAddedUpdatedAndRemoved) {
  // The commit of day 40 lies past the window, so its 99 lines must not show up in the counts.
  auto index = build_attribution_index(
      {commit("a1", 1, {{"x", 10, 4, false}, {"y", 3, 8, true}}), commit("b2", 40, {{"z", 99, 0, false}})}, {}, {});
  auto window = compute_code_window(index, kMonth, {"nomatch"}, {});
  const AuthorKindCounts& human = window.by_author.at("human");
  EXPECT_EQ(human.lines_added, 13u);
  // min(10, 4) + min(3, 8) = 7; only y removes more than it adds, by 5.
  EXPECT_EQ(human.lines_updated, 7u);
  EXPECT_EQ(human.lines_removed, 5u);
  EXPECT_EQ(human.files_moved, 1u);
  EXPECT_EQ(window.by_author.at("unattributed").reverts, 1u);
}

TEST(CodeWindowTest, ChurnConsumesTheNewestLinesFirstWithinItsHorizon) {
  // m1 below names the same branch, which ties its 50 lines to this codex merge.
  const std::vector<MergeRecord> merges = {{.source_branch = "1-a", .iid = 1, .merged_at = kDay, .author_kind = "codex"}};
  std::vector<Commit> commits = {
      {.sha = "m1", .changes = {{"f", 50, 0, false}}, .merge_branch = "1-a", .time = 1 * kDay},
      commit("h2", 2, {{"f", 20, 0, false}}),
      commit("h3", 3, {{"f", 0, 30, false}, {"g", 5, 5, false}}),
      commit("h4", 4, {{"big", 100, 0, false}}),
      commit("h5", 23, {{"big", 0, 30, false}}),
  };
  auto index = build_attribution_index(std::move(commits), merges, {});
  auto window = compute_code_window(index, kMonth, {}, {});
  EXPECT_EQ(window.by_author.at("human").churned_14d, 20u);  // the newer 20 of h2; g's own lines do not churn
  EXPECT_EQ(window.by_author.at("codex").churned_14d, 10u);  // then 10 of the older 50
  // 20 lines of h2 plus 30 of big; the 14-day walk had already dropped big's batch.
  EXPECT_EQ(window.by_author.at("human").churned_30d, 50u);  // and big's 30, 19 days on
  EXPECT_EQ(window.by_author.at("codex").merges, 1u);
}

TEST(CodeWindowTest, IncidentsOfTheWindowAreTracedAndDuplicatesDropped) {
  const auto parsed = parse_incident_issues({
      {{"iid", 5}, {"title", "down"}, {"description", "see !1"}, {"created_at", "1970-01-02T00:00:00Z"}},
      {{"iid", 5}, {"title", "again"}, {"created_at", "1970-01-03T00:00:00Z"}},
      {{"iid", 6}, {"created_at", "1970-02-15T00:00:00Z"}},
      {{"iid", -1}, {"created_at", "1970-01-02T00:00:00Z"}},
      {{"iid", 8}},
  });
  // The negative iid and the issue with no creation time; the repeated iid 5 is dropped uncounted.
  EXPECT_EQ(parsed.left_out, 2u);
  ASSERT_EQ(parsed.issues.size(), 2u);
  auto index = build_attribution_index({}, {{.source_branch = "x", .iid = 1, .author_kind = "agent"}}, {});
  auto window = compute_code_window(index, kMonth, {}, parsed.issues);
  // Issue 6 parsed, but it was created on day 45, outside the window.
  ASSERT_EQ(window.incidents.size(), 1u);
  EXPECT_EQ(window.incidents[0].mr, 1u);
  EXPECT_EQ(window.incidents[0].author, "agent");
  EXPECT_EQ(window.by_author.at("agent").incidents, 1u);
}

}  // namespace
}  // namespace tavrel::health

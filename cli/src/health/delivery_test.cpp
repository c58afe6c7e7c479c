/*
 * Checks the delivery measures on hand-made merges, pipelines and revert logs whose times are
 * small offsets from the start of one week. The cases lean on the edges: values at the window's
 * bounds, pipelines out of order, breaks never restored, and windows where a measure must be null
 * instead of zero.
 */
#include <gtest/gtest.h>

#include "cli/src/health/delivery.hpp"

namespace tavrel::health {
namespace {

constexpr Window kWeek{1000000, 1000000 + 7 * 86400};

TEST(NearestRankTest, NoInterpolation) {
  struct Case {
    std::vector<std::uint64_t> values;
    std::optional<std::uint64_t> median;
    std::optional<std::uint64_t> p90;
  };
  // Two values have median rank ceil(2 × 0.5) = 1, so 100 and not the mean of 150; their p90 rank
  // is ceil(1.8) = 2.
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{3600}, 3600, 3600},
      {{100, 200}, 100, 200},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 5, 9},
      {{1, 2, 3}, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    EXPECT_EQ(nearest_rank(c.values, 50), c.median);
    EXPECT_EQ(nearest_rank(c.values, 90), c.p90);
  }
}

TEST(RevertLogTest, EntriesNameTheRevertedCommitOrTheRevertsTime) {
  const std::string full = "0123456789abcdef0123456789abcdef01234567";
  // The separator stands in its own literal because a hex escape takes every hex digit after it,
  // and the times begin with digits.
  const std::string log =
      "\x1e" "1000100\tRevert \"add login\"\tThis reverts commit " + full + ".\n" +
      "\x1e" "1000200\tRevert \"add login\"\tThis reverts commit " + full + ".\n" +
      "\x1e" "1000300\tRevert \"short\"\tThis reverts commit 12345.\n" +
      "\x1e" "1000400\tRevert: not one\tThis reverts commit " + full + ".\n" +
      "\x1e" "+1000500\tRevert \"no body\"\n" +
      "\x1e" "999999\tRevert \"before\"\tThis reverts commit " + full + ".\n" +
      "\x1e" "abc\tRevert \"bad time\"\t\n" +
      "\x1e" "no tab at all\n";
  // The repeated revert stays twice, as duplicates are merged only in the failure rate. Five hex
  // digits are too few for a target, so that entry takes its time, as does the one with no body.
  // The others fall to the subject, a time before the window, an unreadable time and a missing
  // tab.
  EXPECT_EQ(collect_reverts(log, kWeek),
            (std::vector<std::string>{full, full, "revert@1000300", "revert@1000500"}));
}

MainPipeline pipeline(std::string sha, std::int64_t created, std::int64_t updated, bool ok) {
  return {std::move(sha), created, updated, ok};
}

TEST(DeliveryWindowTest, PipelinesGiveBreaksRestoresAndFailures) {
  const std::int64_t t = kWeek.from;
  // Listed out of order on purpose; by creation the run is green, red, red, green.
  const std::vector<MainPipeline> pipelines = {
      pipeline("s4", t + 400, t + 450, true),
      pipeline("s1", t + 100, t + 150, true),
      pipeline("s2", t + 200, t + 260, false),
      pipeline("s3", t + 300, t + 350, false),
  };
  // The second merge starts after it merged, so its lead is 0; the third lands on the window's
  // end, which is exclusive.
  const std::vector<MergeSample> merges = {
      {t + 10, t, true}, {t + 20, t + 30, false}, {kWeek.to, t, false}};
  auto window = compute_delivery_window(kWeek, merges, {"abcdef0", "abcdef0"}, pipelines);
  EXPECT_EQ(window.merges, 2u);
  EXPECT_EQ(window.lead_time_fallbacks, 1u);
  EXPECT_EQ(window.lead_time_median_s, 0u);
  EXPECT_EQ(window.lead_time_p90_s, 10u);
  EXPECT_EQ(window.main_broken, 1u);
  EXPECT_EQ(window.main_red, false);
  // From the creation of s2 at 200 to the last update of s4 at 450; s3 only continues the same
  // break.
  EXPECT_EQ(window.time_to_restore_median_s, 250u);
  EXPECT_EQ(window.reverts, 2u);
  EXPECT_EQ(window.change_failure_rate, 1.0);  // {abcdef0, s2} over 2 merges

  auto json = delivery_window_json(window);
  EXPECT_EQ(json["from"], "1970-01-12T13:46:40Z");
  EXPECT_EQ(json.begin().key(), "change_failure_rate");
}

TEST(DeliveryWindowTest, AnEmptyWindowIsZerosAndNulls) {
  // Red, but created before the window, so main_broken and main_red have nothing to go on and stay
  // null.
  const std::vector<MainPipeline> before = {pipeline("x", kWeek.from - 10, kWeek.from - 5, false)};
  auto window = compute_delivery_window(kWeek, {}, {"abcdef0"}, before);
  auto json = delivery_window_json(window);
  EXPECT_EQ(json["merges"], 0);
  EXPECT_EQ(json["merges_per_day"], 0.0);
  for (const char* key : {"lead_time_median_s", "lead_time_p90_s", "main_broken", "main_red", "change_failure_rate",
                          "time_to_restore_median_s"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(json[key].is_null());
  }
  EXPECT_EQ(json["reverts"], 1);
}

TEST(DeliveryWindowTest, AFirstFailedPipelineIsNoBreakAndAnUnrestoredBreakHasNoSample) {
  const std::int64_t t = kWeek.from;
  // `a` has no earlier pipeline to break from; `c` follows the green `b` and is the one break,
  // with no success after it.
  auto window = compute_delivery_window(
      kWeek, {{t + 5, t, false}}, {},
      {pipeline("a", t + 1, t + 2, false), pipeline("b", t + 3, t + 4, true), pipeline("c", t + 5, t + 6, false)});
  EXPECT_EQ(window.main_broken, 1u);
  EXPECT_EQ(window.main_red, true);
  EXPECT_EQ(window.time_to_restore_median_s, std::nullopt);
  // One failed commit, c, over one merge.
  EXPECT_EQ(window.change_failure_rate, 1.0);
}

}  // namespace
}  // namespace tavrel::health

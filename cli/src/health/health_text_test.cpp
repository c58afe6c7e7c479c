/*
 * Pins the exact text of a health report, once for a report with nothing measured and once for
 * hand-built JSON with many members left out. The first test compares the whole text; the second
 * checks chosen lines by index, so a line added to or dropped from the report shifts the indexes
 * after it.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/src/health/health_report.hpp"
#include "cli/src/health/health_text.hpp"

namespace tavrel::health {
namespace {

using nlohmann::json;

// The line feed that ends the text adds no empty last element, so an index counts printed lines
// alone.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(HealthTextTest, AnEmptyReportPrintsEveryFixedLineWithDashes) {
  HealthReport report;
  EXPECT_EQ(render_health_text(health_report_json(report, 0, 7, false)),
            "health over 7 days (the days before in brackets)\n"
            "merges/day     0.0 (0.0)\n"
            "lead time      median - (-), p90 - (-); 0 of 0 merges counted from the merge request's creation\n"
            "change failure - (-): 0 reverts, - broken mains\n"
            "time to restore - (-)\n"
            "findings on main: lizard -, jscpd -\n"
            "duplication: jscpd - per 1k lines (- lines)\n"
            "code all: churn 14d - (-), 30d - (-); refactor - (-); reverts per merge - (-); incidents 0 (0)\n"
            "hotspots (14 days):\n"
            "tests: 0 flaky, mutation score -\n"
            "board: 0 need a human, 0 blocked, 0 ready (oldest -)\n"
            "vulnerabilities: - open (- dated), oldest - -\n"
            "scorecard: protected branch -, review required -, update tool none, pinned dependencies yes (0/0 images, "
            "0/0 lockfiles)\n");
  // Input that is no object still renders, with the window length it lacks printed as null.
  EXPECT_EQ(render_health_text("not an object").substr(0, 29), "health over null days (the da");
}

TEST(HealthTextTest, FormsRoundToEvenAndAgesDropRemainders) {
  json r = {
      {"window_days", 7},
      {"dora",
       {{"current",
         {{"merges_per_day", 2},
          {"lead_time_median_s", 93784},
          {"lead_time_p90_s", 7260},
          {"change_failure_rate", 0.125},
          {"time_to_restore_median_s", 59},
          {"main_red", true},
          {"main_broken", -1}}},
        {"previous",
         {{"merges_per_day", 0.25},
          {"lead_time_median_s", 3599},
          {"lead_time_p90_s", 0},
          {"change_failure_rate", 0.375}}}}},
      {"debt",
       {{"jscpd_per_kloc", 1.5},
        {"hotspot_days", 14},
        {"hotspots",
         {{{"score", 750}, {"path", "a.cpp"}, {"commits", 3}, {"lines", 250}},
          {{"score", 123456789}, {"path", "b.cpp"}, {"commits", 1}, {"lines", 2}}}}}},
      {"code",
       {{"current", {{"by_author", {{"human", {{"churn_14d", 0.333}}}}}}},
        {"previous", {{"by_author", {{"ghost", json::object()}}}}}}},
      {"supply",
       {{"dependencies",
         {{"pnpm", {{"libyears", nullptr}, {"measured", 0}, {"packages", 3}}},
          {"cargo", {{"libyears", 2.25}, {"measured", 2}, {"packages", 4}, {"oldest", {{"package", "serde 1.0"}, {"libyears", 1.25}}}}}}}}},
  };
  const auto lines = lines_of(render_health_text(r));
  // 0.25 is a tie at one decimal and goes to the even digit, 0.2.
  EXPECT_EQ(lines[1], "merges/day     2.0 (0.2)");
  // 93784 s is 1d 2h 3m 4s: two units are printed and the rest is dropped, so 3599 s gives 59m,
  // not 1h.
  EXPECT_EQ(lines[2], "lead time      median 1d 2h (59m), p90 2h 1m (0s); null of null merges counted from the merge "
                      "request's creation");
  // 12.5% goes down to 12 and 37.5% up to 38; the -1 of main_broken prints as a dash.
  EXPECT_EQ(lines[3], "change failure 12% (38%): null reverts, - broken mains");
  EXPECT_EQ(lines[4], "time to restore 59s (-), main is red now");
  EXPECT_EQ(lines[6], "duplication: jscpd 1.50 per 1k lines (- lines)");
  // The author ghost, seen just in the previous window, gets no line: the next one is already the
  // hotspots heading.
  EXPECT_EQ(lines[8], "code human: churn 14d 33% (-), 30d - (-); refactor - (-); reverts per merge - (-); incidents - (-)");
  EXPECT_EQ(lines[9], "hotspots (14 days):");
  EXPECT_EQ(lines[10], "       750 a.cpp (3 commits, 250 lines)");
  // Scores are padded to eight characters after a two-space indent; nine digits are printed in
  // full and push the path one column right.
  EXPECT_EQ(lines[11], "  123456789 b.cpp (1 commits, 2 lines)");
  EXPECT_EQ(lines[14], "libyears cargo: 2.2 over 2 of 4 packages; oldest serde 1.0, 1.2");
  EXPECT_EQ(lines[15], "libyears pnpm: - over 0 of 3 packages; oldest -");
}

}  // namespace
}  // namespace tavrel::health

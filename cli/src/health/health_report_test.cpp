/*
 * Checks the JSON built from hand-filled counts and reports, with no git or GitLab involved. One
 * test covers the ratios of a single author kind, one a nearly default report whose unread values
 * must turn to null, and one a filled report whose sums and derived figures are compared with
 * worked numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cli/src/health/health_report.hpp"

namespace tavrel::health {
namespace {

using nlohmann::json;

TEST(AuthorKindSignalsTest, RatiosAreNullOnAZeroDivisor) {
  struct Case {
    AuthorKindCounts counts;
    // Held as json so that a row can expect null or a number through the same comparison.
    json refactor_ratio;
    json churn_14d;
    json reverts_per_merge;
  };
  // Row two removes lines only: (0 + 10) / (0 + 10) = 1, with no added lines or merges to divide
  // by. Row three gives (5 + 5) / (20 + 5) for refactoring, 5 / 20 for churn and 1 / 4 for
  // reverts.
  const Case cases[] = {
      {{}, nullptr, nullptr, nullptr},
      {{.lines_removed = 10}, 1.0, nullptr, nullptr},
      {{.churned_14d = 5, .merges = 4, .reverts = 1, .lines_added = 20, .lines_updated = 5, .lines_removed = 5},
       10.0 / 25.0, 0.25, 0.25},
  };
  for (const auto& c : cases) {
    auto signals = author_kind_signals_json(c.counts);
    SCOPED_TRACE(signals.dump());
    EXPECT_EQ(signals["refactor_ratio"], c.refactor_ratio);
    EXPECT_EQ(signals["churn_14d"], c.churn_14d);
    EXPECT_EQ(signals["reverts_per_merge"], c.reverts_per_merge);
  }
}

TEST(HealthReportJsonTest, AnEmptyReportKeepsEveryKeyWithNullsWhereNothingWasRead) {
  HealthReport report;
  // A value that is present but not a number has to come out as null too.
  report.mutation_score = std::numeric_limits<double>::quiet_NaN();
  auto out = health_report_json(report, 0, 7, false);
  // Keys come out sorted, so the first and the last pin both ends of the top level.
  EXPECT_EQ(out.begin().key(), "board");
  EXPECT_EQ((--out.end()).key(), "window_days");
  EXPECT_EQ(out["generated_at"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(out["debt"]["hotspots"], json::array());
  EXPECT_EQ(out["debt"]["hotspot_days"], 14);
  EXPECT_TRUE(out["debt"]["jscpd_per_kloc"].is_null());
  EXPECT_TRUE(out["tests"]["mutation_score"].is_null());
  EXPECT_TRUE(out["board"]["ready_oldest_age_s"].is_null());
  EXPECT_EQ(out["code"]["current"]["by_author"], json::object());
  EXPECT_EQ(out["code"]["current"]["all"]["merges"], 0);
  EXPECT_TRUE(out["code"]["current"]["all"]["refactor_ratio"].is_null());
  EXPECT_TRUE(out["supply"]["vulnerabilities"].is_null());
  EXPECT_EQ(out["supply"]["dependencies"], json::object());
  EXPECT_EQ(out["supply"]["scorecard"]["review_required"], (json{{"approvals_required", nullptr}, {"pass", nullptr}}));
  EXPECT_EQ(out["supply"]["scorecard"]["pinned_dependencies"]["pass"], true);
}

TEST(HealthReportJsonTest, FilledSectionsCarryTheirFiguresAndSums) {
  HealthReport report;
  report.jscpd_findings = 30;
  report.lines_of_code = 20000;
  report.hotspots = {{"src/a.cpp", 3, 250}};
  report.code_current.by_author["agent"] = {.merges = 2, .lines_added = 10};
  report.code_current.by_author["human"] = {.merges = 1, .lines_added = 5};
  report.code_current.incidents = {{.issue = 9, .title = "down", .created_at = 1767225600, .author = "agent"}};
  // No oldest_id is set, so the age's default 0 must not show as a real age.
  report.supply.vulnerabilities = VulnerabilitySummary{.open = 2, .dated = 1};
  report.supply.dependencies = {{.ecosystem = "cargo", .packages = 4, .measured = 0}};
  // Zero approvals is an answer that was read, so the check gives false and not null.
  report.supply.scorecard.approvals_required = 0;
  report.notes = {{"one", "two"}, true};
  auto out = health_report_json(report, 1767225600, 7, true);
  EXPECT_EQ(out["generated_at"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(out["debt"]["jscpd_per_kloc"], 1.5);
  EXPECT_EQ(out["debt"]["hotspots"][0]["score"], 750);
  EXPECT_EQ(out["code"]["current"]["all"]["merges"], 3);
  EXPECT_EQ(out["code"]["current"]["all"]["lines_added"], 15);
  EXPECT_EQ(out["code"]["current"]["incidents"][0],
            (json{{"author", "agent"}, {"created_at", "2026-01-01T00:00:00Z"}, {"issue", 9}, {"mr", nullptr}, {"title", "down"}}));
  EXPECT_EQ(out["supply"]["vulnerabilities"]["oldest_id"], nullptr);
  EXPECT_EQ(out["supply"]["vulnerabilities"]["oldest_age_s"], nullptr);
  EXPECT_EQ(out["supply"]["dependencies"]["cargo"]["libyears"], nullptr);
  EXPECT_EQ(out["supply"]["scorecard"]["review_required"]["pass"], false);
  EXPECT_EQ(out["warnings"], (json{"one", "two"}));
  EXPECT_EQ(out["truncated"], true);
  EXPECT_EQ(out["pushed"], true);

  // Here the line count is present but 0, and the division must still give null.
  report.lines_of_code = 0;
  EXPECT_TRUE(health_report_json(report, 0, 7, false)["debt"]["jscpd_per_kloc"].is_null());
}

}  // namespace
}  // namespace tavrel::health

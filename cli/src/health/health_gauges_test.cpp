/*
 * Checks the gauge text from two sides. One test compares the complete output of a nearly empty
 * report, so a family that appears, vanishes or moves makes it fail. The other fills in chosen
 * fields and looks for single lines, and for names that must stay away.
 */
#include <gtest/gtest.h>

#include "cli/src/health/health_gauges.hpp"

namespace tavrel::health {
namespace {

TEST(HealthGaugesTest, AnEmptyReportWritesOnlyTheFamiliesThatAlwaysHaveAValue) {
  HealthReport report;
  report.dora_current.merges_per_day = 0.25;
  // The ratio families are missing because every divisor in an empty window is zero. The
  // pinned_dependencies check is 1 because 0 of 0 images and 0 of 0 manifests count as complete. A
  // new family that has a value by default must be added here at its place in the order.
  EXPECT_EQ(health_gauges_text(report),
            "# HELP tavrel_health_merges_per_day Merges to main per day over the window\n"
            "# TYPE tavrel_health_merges_per_day gauge\n"
            "tavrel_health_merges_per_day{} 0.25\n"
            "# HELP tavrel_health_flaky_tests Open flaky issues\n"
            "# TYPE tavrel_health_flaky_tests gauge\n"
            "tavrel_health_flaky_tests{} 0\n"
            "# HELP tavrel_health_incidents Incidents (incident label, main is red) in the window, by the author kind "
            "that caused them\n"
            "# TYPE tavrel_health_incidents gauge\n"
            "tavrel_health_incidents{author=\"all\"} 0\n"
            "# HELP tavrel_health_needs_human Open needs::human issues\n"
            "# TYPE tavrel_health_needs_human gauge\n"
            "tavrel_health_needs_human{} 0\n"
            "# HELP tavrel_health_blocked Open agent::blocked issues\n"
            "# TYPE tavrel_health_blocked gauge\n"
            "tavrel_health_blocked{} 0\n"
            "# HELP tavrel_health_ready Open agent::ready issues\n"
            "# TYPE tavrel_health_ready gauge\n"
            "tavrel_health_ready{} 0\n"
            "# HELP tavrel_health_scorecard_check 1 when a Scorecard check passes\n"
            "# TYPE tavrel_health_scorecard_check gauge\n"
            "tavrel_health_scorecard_check{check=\"pinned_dependencies\"} 1\n"
            "tavrel_health_scorecard_check{check=\"dependency_update_tool\"} 0\n");
}

TEST(HealthGaugesTest, PresentValuesBecomeSamplesWithEscapedLabels) {
  HealthReport report;
  report.dora_current.lead_time_median_s = 3600;
  report.dora_current.main_red = false;
  // The line break in the path has to come out as a space, since a raw one would cut the sample in
  // two. The score is 3 * 250 = 750.
  report.hotspots = {{"src/a\nb.cpp", 3, 250}};
  // No merges are set for this kind, which is why reverts_per_merge is among the absent names
  // below, while churn is 0 / 4 = 0.
  report.code_current.by_author["say \"hi\""] = {.lines_added = 4, .lines_removed = 4};
  report.jscpd_findings = 30;
  report.lines_of_code = 20000;
  // Only the open count is set, so osv_open appears without an oldest age.
  report.supply.vulnerabilities = VulnerabilitySummary{.open = 2};
  const std::string text = health_gauges_text(report);
  // The line break at the end of each text belongs to the match: without it, a value of 2 would
  // also be found in 20.
  for (const char* line : {
           "tavrel_health_lead_time_seconds{quantile=\"0.5\"} 3600\n",
           "tavrel_health_main_red{} 0\n",
           "tavrel_health_hotspot_score{path=\"src/a b.cpp\"} 750\n",
           "tavrel_health_refactor_ratio{author=\"say \\\"hi\\\"\"} 0.5\n",
           "tavrel_health_churn_14d_ratio{author=\"all\"} 0\n",
           "tavrel_health_jscpd_per_kloc{} 1.5\n",
           "tavrel_health_osv_open{} 2\n",
       }) {
    SCOPED_TRACE(line);
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
  for (const char* absent : {"quantile=\"0.9\"", "tavrel_health_reverts_per_merge", "osv_oldest_age_seconds",
                             "check=\"protected_branch\""}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(text.find(absent), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrel::health

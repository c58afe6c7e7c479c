/*
 * Turns a health report into Prometheus text, appending one gauge family after another to a single
 * string in a fixed order. Unknown values travel as empty optionals: value_of and ratio can
 * produce them, a Sample carries one beside its finished label text, and write_health_gauge_family
 * drops them just before writing. A missing measure therefore leaves a gap in the metrics instead
 * of a misleading 0. Measures split by author kind come from author_samples, which runs one
 * formula over the sum of all kinds and then over each kind.
 */
#include "cli/src/health/health_gauges.hpp"

#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/src/base/plumbing/progress.hpp"
#include "cli/src/base/text/escape.hpp"

namespace tavrel::health {
namespace {

using Sample = std::pair<std::string, std::optional<double>>;

// Filters out the samples without a value and hands on the rest under the common name prefix. When
// nothing is left the empty list is still passed on, and the family then has no HELP or TYPE line
// either.
void write_health_gauge_family(std::string& out, std::string_view measure, std::string_view help, const std::vector<Sample>& samples) {
  std::vector<PrometheusSample> kept;
  for (const auto& [labels, value] : samples) {
    if (value) kept.push_back({labels, *value});
  }
  write_prometheus_family(out, "tavrel_health_" + std::string(measure), "gauge", help, kept);
}

// Keeps "unknown" unknown while changing the number type, so an empty optional does not turn into
// 0. Whole numbers above 2^53 may be rounded.
template <typename T>
std::optional<double> value_of(const std::optional<T>& v) {
  return v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt;
}

// Widens a count before any arithmetic, so that the ratios below divide as doubles and not as
// whole numbers: 1 of 4 is 0.25, not 0.
double d(std::uint64_t v) { return static_cast<double>(v); }

// A zero divisor gives no value, which keeps infinity and NaN out of the payload and drops the
// sample.
std::optional<double> ratio(double numerator, double divisor) {
  return divisor == 0.0 ? std::nullopt : std::optional<double>(numerator / divisor);
}

// The value goes between the quotes unchanged, so text that may itself hold quotes or line breaks,
// such as a path or an author kind, has to pass through escape_quotes first.
std::string label(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + std::string(value) + "\"";
}

// "all" first, then each kind of the window in name order.
std::vector<Sample> author_samples(const CodeWindow& code,
                                   const std::function<std::optional<double>(const AuthorKindCounts&)>& value) {
  // The counts are added up before the formula runs, so "all" is the ratio of the totals and not
  // the mean of the ratios. With 1 revert in 2 merges for one kind and 0 in 8 for another, it is 1
  // / 10 = 0.1, not 0.25. Without any kinds the counts stay zero and the "all" sample is still
  // offered.
  AuthorKindCounts all;
  for (const auto& [kind, counts] : code.by_author) all += counts;
  std::vector<Sample> samples = {{label("author", "all"), value(all)}};
  for (const auto& [kind, counts] : code.by_author) samples.emplace_back(label("author", escape_quotes(kind)), value(counts));
  return samples;
}

}  // namespace

std::string health_gauges_text(const HealthReport& r) {
  const DeliveryWindow& dora = r.dora_current;
  const CodeWindow& code = r.code_current;
  std::string out;
  write_health_gauge_family(out, "merges_per_day", "Merges to main per day over the window", {{"", dora.merges_per_day}});
  write_health_gauge_family(out, "lead_time_seconds", "Seconds from claim to merge, by quantile",
         {{label("quantile", "0.5"), value_of(dora.lead_time_median_s)},
          {label("quantile", "0.9"), value_of(dora.lead_time_p90_s)}});
  write_health_gauge_family(out, "change_failure_rate", "Reverts plus main pipelines broken by a merge, per merge",
         {{"", dora.change_failure_rate}});
  write_health_gauge_family(out, "time_to_restore_seconds", "Median seconds from a red main to the next green one",
         {{"", value_of(dora.time_to_restore_median_s)}});
  // There are three states: 1 for red, 0 for not red, and no sample when the state is unknown, so
  // that a failed reading does not look like a green main.
  write_health_gauge_family(out, "main_red", "1 when main's last pipeline failed",
         {{"", dora.main_red ? std::optional<double>(*dora.main_red ? 1.0 : 0.0) : std::nullopt}});
  std::vector<Sample> hotspots;
  for (const auto& spot : r.hotspots) hotspots.emplace_back(label("path", escape_quotes(spot.path)), d(spot.commits * spot.lines));
  write_health_gauge_family(out, "hotspot_score", "Lines changed times commits of the files that change most", hotspots);
  write_health_gauge_family(out, "lizard_findings", "Lizard findings in main's last gate run", {{"", value_of(r.lizard_findings)}});
  write_health_gauge_family(out, "jscpd_findings", "jscpd findings in main's last gate run", {{"", value_of(r.jscpd_findings)}});
  write_health_gauge_family(out, "flaky_tests", "Open flaky issues", {{"", d(r.flaky)}});
  write_health_gauge_family(out, "mutation_score", "Share of mutants caught in the last nightly run", {{"", r.mutation_score}});
  write_health_gauge_family(out, "reverts_per_merge", "Reverts per merge, by author kind",
         author_samples(code, [](const AuthorKindCounts& c) { return ratio(d(c.reverts), d(c.merges)); }));
  // Changed lines are the added plus the removed ones; updated lines are not added to the divisor.
  // With 4 added, 4 removed and none updated the ratio is 4 / 8 = 0.5. The result stays at or
  // below 1 as long as updated lines do not outnumber added ones.
  write_health_gauge_family(out, "refactor_ratio", "Updated and removed lines over changed lines, by author kind",
         author_samples(code, [](const AuthorKindCounts& c) {
           return ratio(d(c.lines_updated) + d(c.lines_removed), d(c.lines_added) + d(c.lines_removed));
         }));
  // A kind that added no lines has no churn sample, while one that added lines and had none
  // rewritten gets 0.
  write_health_gauge_family(out, "churn_14d_ratio", "Share of the window's added lines rewritten or deleted within 14 days, by author kind",
         author_samples(code, [](const AuthorKindCounts& c) { return ratio(d(c.churned_14d), d(c.lines_added)); }));
  write_health_gauge_family(out, "churn_30d_ratio", "Share of the window's added lines rewritten or deleted within 30 days, by author kind",
         author_samples(code, [](const AuthorKindCounts& c) { return ratio(d(c.churned_30d), d(c.lines_added)); }));
  // A plain count without a divisor, so "all" has a sample even in an empty window.
  write_health_gauge_family(out, "incidents", "Incidents (incident label, main is red) in the window, by the author kind that caused them",
         author_samples(code, [](const AuthorKindCounts& c) { return std::optional<double>(d(c.incidents)); }));
  std::optional<double> per_kloc;
  // Both inputs must be known, and zero lines of code gives no value either. 30 findings in 20000
  // lines make 30 * 1000 / 20000 = 1.5.
  if (r.jscpd_findings && r.lines_of_code) per_kloc = ratio(d(*r.jscpd_findings) * 1000.0, d(*r.lines_of_code));
  write_health_gauge_family(out, "jscpd_per_kloc", "jscpd findings per thousand lines of main", {{"", per_kloc}});
  write_health_gauge_family(out, "needs_human", "Open needs::human issues", {{"", d(r.board.needs_human)}});
  write_health_gauge_family(out, "blocked", "Open agent::blocked issues", {{"", d(r.board.blocked)}});
  write_health_gauge_family(out, "ready", "Open agent::ready issues", {{"", d(r.board.ready)}});
  write_health_gauge_family(out, "ready_queue_age_seconds", "Age of the oldest agent::ready issue", {{"", value_of(r.board.ready_oldest_age)}});
  std::vector<Sample> libyears;
  std::vector<Sample> oldest;
  for (const auto& ages : r.supply.dependencies) {
    const std::string ecosystem = label("ecosystem", ages.ecosystem);
    // With no package measured, a sum of 0 would read as fully up to date, so the sample is left
    // out.
    libyears.emplace_back(ecosystem, ages.measured > 0 ? std::optional<double>(ages.libyears) : std::nullopt);
    oldest.emplace_back(ecosystem, ages.oldest ? std::optional<double>(ages.oldest->libyears) : std::nullopt);
  }
  write_health_gauge_family(out, "libyears", "Libyears of the lockfiles' packages: years between each installed release and the newest",
         libyears);
  write_health_gauge_family(out, "libyears_oldest", "Libyears of the most outdated package", oldest);
  const auto& v = r.supply.vulnerabilities;
  write_health_gauge_family(out, "osv_open", "Open vulnerabilities in the gate's last run on main",
         {{"", v ? std::optional<double>(d(v->open)) : std::nullopt}});
  // The age counts only when there is an oldest vulnerability to go with it; without an oldest_id
  // no sample is written, even if the open count is known.
  write_health_gauge_family(out, "osv_oldest_age_seconds", "Age of the oldest open vulnerability",
         {{"", v && v->oldest_id ? std::optional<double>(d(v->oldest_age)) : std::nullopt}});
  const ScorecardChecks& s = r.supply.scorecard;
  const auto one_or_zero = [](bool pass) { return std::optional<double>(pass ? 1.0 : 0.0); };
  // The first two checks can be unknown and then have no sample; the last two yield 1 or 0 in
  // every report. Pinned dependencies compares found with total, so 0 of 0 passes, and the update
  // tool passes by merely being present.
  write_health_gauge_family(out, "scorecard_check", "1 when a Scorecard check passes",
         {{label("check", "protected_branch"), s.protected_branch ? one_or_zero(*s.protected_branch) : std::nullopt},
          {label("check", "review_required"),
           s.approvals_required ? one_or_zero(*s.approvals_required > 0) : std::nullopt},
          {label("check", "pinned_dependencies"),
           one_or_zero(s.images_pinned == s.images_total && s.manifests_locked == s.manifests_total)},
          {label("check", "dependency_update_tool"), one_or_zero(s.update_tool.has_value())}});
  return out;
}

}  // namespace tavrel::health

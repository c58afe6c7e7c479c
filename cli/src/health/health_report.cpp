/*
 * Turns a finished health reading into the JSON tree of the command's result. health_report_json
 * builds the top level and hands the larger sections to helpers; the code windows end in
 * author_kind_signals_json. Quotients go through ratio and then number_or_null, so a zero divisor
 * or a non-finite value comes out as null while its key stays in place. Nothing here keeps state
 * or does I/O.
 */
#include "cli/src/health/health_report.hpp"

#include <cmath>

namespace tavrel::health {
namespace {

using nlohmann::json;

// NaN and infinity have no JSON form, so they become null in the tree itself and are not left to
// serialisation.
json number_or_null(std::optional<double> value) {
  return value && std::isfinite(*value) ? json(*value) : json(nullptr);
}

template <typename T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

std::optional<double> ratio(double numerator, double divisor) {
  if (divisor == 0.0) return std::nullopt;
  return numerator / divisor;
}

json code_window_json(const CodeWindow& code) {
  AuthorKindCounts all;
  // Starts as an object so that a window without authors gives {} and not null.
  json by_author = json::object();
  // The ratios under `all` come from summed counts, not from averaged ratios: 1 revert in 2 merges
  // plus 0 in 8 gives 1 / 10 = 0.1, not 0.25.
  for (const auto& [kind, counts] : code.by_author) {
    all += counts;
    by_author[kind] = author_kind_signals_json(counts);
  }
  json incidents = json::array();
  for (const auto& incident : code.incidents) {
    incidents.push_back({{"author", incident.author},
                         {"created_at", gitlab_time(incident.created_at)},
                         {"issue", incident.issue},
                         {"mr", or_null(incident.mr)},
                         {"title", incident.title}});
  }
  return {{"all", author_kind_signals_json(all)},
          {"by_author", std::move(by_author)},
          {"from", gitlab_time(code.window.from)},
          {"incidents", std::move(incidents)},
          {"to", gitlab_time(code.window.to)}};
}

json debt_json(const HealthReport& report) {
  json hotspots = json::array();
  for (const auto& spot : report.hotspots) {
    hotspots.push_back(
        {{"commits", spot.commits}, {"lines", spot.lines}, {"path", spot.path}, {"score", spot.commits * spot.lines}});
  }
  std::optional<double> per_kloc;
  // Both figures must have been read. 30 findings in 20000 lines give 30 × 1000 / 20000 = 1.5 per
  // thousand lines; 0 lines give null through ratio.
  if (report.jscpd_findings && report.lines_of_code) {
    per_kloc = ratio(static_cast<double>(*report.jscpd_findings) * 1000.0, static_cast<double>(*report.lines_of_code));
  }
  return {{"hotspot_days", kHotspotDays},
          {"hotspots", std::move(hotspots)},
          {"jscpd_findings", or_null(report.jscpd_findings)},
          {"jscpd_per_kloc", number_or_null(per_kloc)},
          {"lines_of_code", or_null(report.lines_of_code)},
          {"lizard_findings", or_null(report.lizard_findings)}};
}

json supply_json(const SupplyReport& supply) {
  json dependencies = json::object();
  for (const auto& ages : supply.dependencies) {
    json oldest = ages.oldest ? json{{"libyears", number_or_null(ages.oldest->libyears)}, {"package", ages.oldest->package}}
                              : json(nullptr);
    // Keyed by ecosystem name, so a repeated name would replace the earlier entry. With nothing
    // measured, libyears may still hold its initial 0.0, which would look like a real age of zero,
    // hence null.
    dependencies[ages.ecosystem] = {
        {"libyears", ages.measured > 0 ? number_or_null(ages.libyears) : json(nullptr)},
        {"measured", ages.measured},
        {"oldest", std::move(oldest)},
        {"packages", ages.packages}};
  }
  json vulnerabilities = nullptr;
  if (const auto& v = supply.vulnerabilities) {
    vulnerabilities = {{"dated", v->dated},
                       {"oldest_age_s", v->oldest_id ? json(v->oldest_age) : json(nullptr)},
                       {"oldest_id", or_null(v->oldest_id)},
                       {"open", v->open}};
  }
  const ScorecardChecks& s = supply.scorecard;
  // `pass` is null for the branch and review checks when their value is absent, but the tool check
  // has just true or false. Pinning passes when there is nothing to pin, since 0 == 0 holds for
  // images and manifests alike.
  json scorecard = {
      {"dependency_update_tool", {{"pass", s.update_tool.has_value()}, {"tool", or_null(s.update_tool)}}},
      {"pinned_dependencies",
       {{"images_pinned", s.images_pinned},
        {"images_total", s.images_total},
        {"manifests_locked", s.manifests_locked},
        {"manifests_total", s.manifests_total},
        {"pass", s.images_pinned == s.images_total && s.manifests_locked == s.manifests_total}}},
      {"protected_branch", {{"pass", or_null(s.protected_branch)}}},
      {"review_required",
       {{"approvals_required", or_null(s.approvals_required)},
        {"pass", s.approvals_required ? json(*s.approvals_required > 0) : json(nullptr)}}}};
  return {{"cached_at", supply.cached_at ? json(gitlab_time(*supply.cached_at)) : json(nullptr)},
          {"dependencies", std::move(dependencies)},
          {"scorecard", std::move(scorecard)},
          {"vulnerabilities", std::move(vulnerabilities)}};
}

}  // namespace

// A count added to the struct has to be added here as well, or `all` in code_window_json would
// leave it out.
AuthorKindCounts& AuthorKindCounts::operator+=(const AuthorKindCounts& other) {
  churned_14d += other.churned_14d;
  churned_30d += other.churned_30d;
  merges += other.merges;
  reverts += other.reverts;
  incidents += other.incidents;
  lines_added += other.lines_added;
  lines_updated += other.lines_updated;
  lines_removed += other.lines_removed;
  files_moved += other.files_moved;
  return *this;
}

// Both churn ratios divide by the lines added. Removed lines sit on both sides of refactor_ratio:
// 20 added, 5 updated and 5 removed give (5 + 5) / (20 + 5) = 0.4.
json author_kind_signals_json(const AuthorKindCounts& c) {
  const auto d = [](std::uint64_t v) { return static_cast<double>(v); };
  return {{"churn_14d", number_or_null(ratio(d(c.churned_14d), d(c.lines_added)))},
          {"churn_30d", number_or_null(ratio(d(c.churned_30d), d(c.lines_added)))},
          {"files_moved", c.files_moved},
          {"incidents", c.incidents},
          {"lines_added", c.lines_added},
          {"lines_removed", c.lines_removed},
          {"lines_updated", c.lines_updated},
          {"merges", c.merges},
          {"refactor_ratio",
           number_or_null(ratio(d(c.lines_updated) + d(c.lines_removed), d(c.lines_added) + d(c.lines_removed)))},
          {"reverts", c.reverts},
          {"reverts_per_merge", number_or_null(ratio(d(c.reverts), d(c.merges)))}};
}

// nlohmann's default object sorts its keys, so the order written here does not decide the
// output's. The start time, window length and pushed flag are not in the report and come from the
// caller.
json health_report_json(const HealthReport& report, std::int64_t generated_at, std::uint64_t window_days,
                        bool pushed) {
  const BoardCounts& board = report.board;
  return {{"board",
           {{"blocked", board.blocked},
            {"needs_human", board.needs_human},
            {"ready", board.ready},
            {"ready_oldest_age_s", or_null(board.ready_oldest_age)}}},
          {"code", {{"current", code_window_json(report.code_current)}, {"previous", code_window_json(report.code_previous)}}},
          {"debt", debt_json(report)},
          {"dora",
           {{"current", delivery_window_json(report.dora_current)},
            {"previous", delivery_window_json(report.dora_previous)}}},
          {"generated_at", gitlab_time(generated_at)},
          {"pushed", pushed},
          {"supply", supply_json(report.supply)},
          {"tests", {{"flaky", report.flaky}, {"mutation_score", number_or_null(report.mutation_score)}}},
          {"truncated", report.notes.truncated},
          {"warnings", report.notes.warnings},
          {"window_days", window_days}};
}

}  // namespace tavrel::health

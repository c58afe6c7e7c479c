// What an access-check run makes of its results: the summary (a stored format: the next run's
// `--compare` input), the comparison with an earlier summary, the scheduled run's facts and the
// metrics text.

#include <algorithm>
#include <cmath>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/text/escape.hpp"
#include "cli/src/monitoring/access_check.hpp"

namespace tavrel::monitoring {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

ordered_json result_json(const ProbeResult& result) {
  return ordered_json{{"identity", result.identity}, {"service", result.service}, {"check", result.check},
                      {"expect", result.expect},     {"ok", result.ok},           {"detail", result.detail}};
}

// Leaves out "ok": the list the object lands in, regressions or fixed, already tells how the probe
// ended this time. "before" holds the earlier run's detail beside the present one.
ordered_json compared_json(const ComparedProbe& probe) {
  return ordered_json{{"identity", probe.now.identity}, {"service", probe.now.service}, {"check", probe.now.check},
                      {"expect", probe.now.expect},     {"detail", probe.now.detail},   {"before", probe.before}};
}

// Only the value is escaped; the name is written as it stands, so callers pass fixed label names.
std::string label(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + escape_quotes(value) + "\"";
}

}  // namespace

// Builds the document in an ordered_json, so the keys come out in the order they are set here and
// the results in run order. A reader of the stored format, load_earlier_results above all, depends
// on "results" being an array of objects with "identity", "service", "check" and "ok".
std::string summary_json_text(const AccessSummary& summary) {
  std::size_t mismatches = 0;
  ordered_json results = ordered_json::array();
  for (const ProbeResult& result : summary.results) {
    if (!result.ok) ++mismatches;
    results.push_back(result_json(result));
  }
  ordered_json document;
  // A run with no results counts no mismatch either, so it is written as ok with "checked" 0.
  document["ok"] = mismatches == 0;
  document["checked"] = summary.results.size();
  document["mismatches"] = mismatches;
  // Keeps one decimal: 12.34 becomes 123.4, rounds to 123 and is stored as 12.3.
  document["duration_seconds"] = std::round(summary.duration_seconds * 10.0) / 10.0;
  document["results"] = std::move(results);
  // The key exists only when a comparison was made, so a run compared without any change (empty
  // lists) can be told from a run that was not compared.
  if (summary.compare) {
    ordered_json regressions = ordered_json::array();
    ordered_json fixed = ordered_json::array();
    for (const auto& probe : summary.compare->regressions) regressions.push_back(compared_json(probe));
    for (const auto& probe : summary.compare->fixed) fixed.push_back(compared_json(probe));
    document["compare"] = ordered_json{
        {"regressions", std::move(regressions)}, {"fixed", std::move(fixed)}, {"still_failing", summary.compare->still_failing}};
  }
  if (summary.push_error) document["push_error"] = *summary.push_error;
  if (const auto& run = summary.run_identity) {
    document["scheduler"] = run->scheduler;
    document["matrix_revision"] = run->matrix_revision;
    document["probe_set"] = run->probe_set;
    document["expected_probes"] = run->expected_probes;
    document["complete"] = run->complete;
  }
  // ensure_ascii writes every character beyond ASCII as \u and four lower-case digits (two for
  // one beyond U+FFFF); DEL is the one printable-range gap it leaves.
  std::string text = document.dump(2, ' ', true, ordered_json::error_handler_t::replace);
  // A raw DEL can only stand inside a JSON string, where the escape is valid. The search may
  // resume at the same place because the six characters put in hold no DEL themselves.
  for (auto at = text.find('\x7f'); at != std::string::npos; at = text.find('\x7f', at)) text.replace(at, 1, "\\u007f");
  return text;
}

// Checks only the outer shape. The single entries are not judged here: index_earlier_results
// passes over those it cannot use, so one odd entry does not spoil the whole comparison.
std::expected<std::vector<json>, std::string> load_earlier_results(const std::filesystem::path& path) {
  const std::string prefix = "cannot use the summary to compare with " + path.string() + ": ";
  auto value = read_json_file(path);
  if (!value) return std::unexpected(prefix + value.error());
  if (!value->is_object() || !value->contains("results") || !(*value)["results"].is_array())
    return std::unexpected(prefix + "not a summary with results");
  return (*value)["results"].get<std::vector<json>>();
}

// The key is identity, service and check, without the expectation, so a probe whose expectation
// was changed between two runs is still compared with its earlier self.
std::optional<EarlierKey> earlier_result_key(const json& result) {
  if (!result.is_object() || !result.contains("identity") || !result.contains("service") || !result.contains("check"))
    return std::nullopt;
  return EarlierKey{value_text(result["identity"]), value_text(result["service"]), value_text(result["check"])};
}

EarlierIndex index_earlier_results(const std::vector<json>& earlier) {
  EarlierIndex index;
  for (const json& entry : earlier) {
    // Every entry in the index therefore has an "ok". compare_with_earlier relies on this when it
    // reads that member through a const reference, where nlohmann::json does not allow a missing
    // key.
    if (!entry.is_object() || !entry.contains("ok")) continue;
    // When two entries share a key, the later one replaces the earlier.
    if (auto key = earlier_result_key(entry)) index[*key] = entry;
  }
  return index;
}

// Walks this run's results only: a probe that is new has nothing to compare with and is passed
// over, and one that was only in the earlier run is not mentioned. A probe that passed both times
// lands nowhere. For example, "ok" true before and false now is a regression, the reverse is
// fixed, and false twice only raises still_failing.
Comparison compare_with_earlier(const EarlierIndex& index, const std::vector<ProbeResult>& results) {
  Comparison comparison;
  for (const ProbeResult& result : results) {
    auto found = index.find({result.identity, result.service, result.check});
    if (found == index.end()) continue;
    const json& before = found->second;
    const bool passed_before = json_truthy(before["ok"]);
    // An earlier entry may lack a detail; the comparison then shows an empty one instead of
    // dropping the probe.
    const std::string before_detail = before.contains("detail") ? value_text(before["detail"]) : "";
    if (passed_before && !result.ok) comparison.regressions.push_back({result, before_detail});
    else if (!passed_before && result.ok) comparison.fixed.push_back({result, before_detail});
    else if (!passed_before && !result.ok) ++comparison.still_failing;
  }
  return comparison;
}

std::vector<std::string> comparison_lines(const Comparison& comparison) {
  std::vector<std::string> lines;
  for (const auto& probe : comparison.regressions)
    lines.push_back("REGRESSION " + probe.now.identity + " " + probe.now.service + "/" + probe.now.check + " (expect " +
                    probe.now.expect + "): " + probe.now.detail + " (before: " + probe.before + ")");
  for (const auto& probe : comparison.fixed)
    lines.push_back("fixed " + probe.now.identity + " " + probe.now.service + "/" + probe.now.check);
  if (comparison.still_failing != 0)
    lines.push_back(std::to_string(comparison.still_failing) +
                    " probe(s) were failing before and still are (pre-existing, not counted)");
  return lines;
}

// Only regressions decide the exit code. Probes that failed before and still fail are logged but
// leave the result at done.
int report_comparison(const Comparison& comparison, const std::function<void(std::string_view)>& log) {
  for (const std::string& line : comparison_lines(comparison)) log(line);
  return comparison.regressions.empty() ? exit_code::kDone : exit_code::kPathUnreachable;
}

// Makes two fingerprints. matrix_revision hashes the matrix text itself, so even a changed space
// alters it; probe_set hashes only the identity/service/check keys, so it stays the same when just
// an expectation changes. A probe with expectations for three identities adds three keys, and
// expected_probes counts them all.
RunIdentity access_check_run_identity(const AccessCheckContext& context, std::string scheduler, bool complete) {
  std::vector<std::string> keys;
  for (const Probe& probe : context.matrix.probes)
    for (const auto& [identity, expectation] : probe.expect) keys.push_back(identity + "/" + probe.service + "/" + probe.check);
  // Sorting makes the hash independent of the order in which the matrix lists its probes.
  std::sort(keys.begin(), keys.end());
  std::string joined;
  for (std::size_t i = 0; i < keys.size(); ++i) joined += (i ? "\n" : "") + keys[i];
  return {std::move(scheduler), sha256_hex(context.matrix_text), sha256_hex(joined), keys.size(), complete};
}

// Writes one sample per line, each ended by a line break as the Prometheus text format requires.
// Without an identity the scheduler label reads "manual", and the samples of such a run stay apart
// from those of a scheduled one.
std::string access_check_metrics_text(const std::vector<ProbeResult>& results, std::uint64_t unix_seconds,
                                      const std::optional<RunIdentity>& identity) {
  const std::string scheduler = identity ? identity->scheduler : "manual";
  const std::string time = std::to_string(unix_seconds);
  std::string text;
  for (const ProbeResult& result : results)
    text += "tavrel_access_check_ok{" + label("identity", result.identity) + "," + label("service", result.service) + "," +
            label("check", result.check) + "," + label("expect", result.expect) + "," + label("scheduler", scheduler) +
            "} " + (result.ok ? "1" : "0") + "\n";
  text += "tavrel_access_check_last_run_timestamp_seconds{" + label("scheduler", scheduler) + "} " + time + "\n";
  // Only a run with an identity leaves this sample, so a manual run cannot refresh the time that
  // stands for a scheduled run. An incomplete run leaves it too, marked complete="0".
  if (identity)
    text += "tavrel_access_check_scheduler_run_timestamp_seconds{" + label("scheduler", scheduler) + "," +
            label("matrix_revision", identity->matrix_revision) + "," + label("probe_set", identity->probe_set) + "," +
            label("complete", identity->complete ? "1" : "0") + "} " + time + "\n";
  return text;
}

// The domain is put in unchanged, so it has to be a bare name without scheme, port or slash.
std::string default_metrics_url(std::string_view domain) {
  return "https://metrics." + std::string(domain) + "/api/v1/import/prometheus";
}

}  // namespace tavrel::monitoring

/*
 * Turns the loop's recorded events into Prometheus text and pushes it to the address given by the
 * environment. The JSON-lines spool is read whole on each push and tallied in one walk; the tally
 * is then written out as either the dispatcher's or the gate's metric families, never both. Totals
 * are therefore recomputed from the events file each time, and nothing is carried in memory
 * between pushes. Without an address or a spool nothing is sent, and a refused address or a failed
 * push ends as a warning to the caller's output.
 */
#include "cli/src/services/loop_metrics/loop_metrics.hpp"
#include "cli/src/base/http/given_url.hpp"

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/plumbing/progress.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/escape.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/dispatch_journal/loop_spool.hpp"
#include "cli/src/services/loop_inputs/loop_inputs.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// Seven days in seconds (7 × 86,400), the span the issue-to-main family's help text promises.
constexpr std::uint64_t kIssueToMainWindow = 604'800;

// A missing key, or a value that is no object, reads as JSON null, so callers test the type once
// instead of testing for presence first. The reference points into `value` or at the shared null,
// so `value` must outlive it.
const json& member(const json& value, const char* key) {
  static const json kNull;
  auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

// Gives nothing instead of a default, so each caller decides what a bad number means: a missing
// tier counts as 0, while a missing timestamp or latency leaves its sample out.
std::optional<std::uint64_t> whole(const json& value) {
  if (!is_whole_count(value)) return std::nullopt;
  return value.get<std::uint64_t>();
}

// Folds a word outside the list, and a value that is no string, into "other", so a stray record
// cannot open a new series for a label with a fixed set of values.
std::string one_of(const json& value, std::initializer_list<const char*> allowed) {
  for (const char* word : allowed)
    if (value == word) return word;
  return "other";
}

std::string job_of(const json& record) { return one_of(member(record, "job"), {"dispatch", "gate"}); }

// Unlike the job, an area is passed through as it stands, so the number of series grows with the
// areas that the records name.
std::string area_of(const json& record) {
  const json& area = member(record, "area");
  return area.is_string() ? area.get<std::string>() : "none";
}

// Every label value is escaped, areas and models too: one area holding a quote would otherwise
// make the whole push unreadable to the store.
std::string label(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + escape_quotes(value) + "\"";
}

// Joins the pairs in the order given, without the braces: job and area become
// job="gate",area="cli". The histogram writer relies on that, since it appends its own le label
// before closing the brace.
std::string labels(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string text;
  for (const auto& [name, value] : pairs) {
    if (!text.empty()) text += ',';
    text += label(name, value);
  }
  return text;
}

// One sample per table entry, in the table's order; `labels_of` turns the key into the label text.
template <typename Map, typename Labels>
std::vector<PrometheusSample> samples_of(const Map& table, Labels&& labels_of) {
  std::vector<PrometheusSample> samples;
  for (const auto& [key, value] : table) samples.push_back({labels_of(key), value});
  return samples;
}

std::vector<PrometheusSample> by_job(const std::map<std::string, double>& table) {
  return samples_of(table, [](const std::string& job) { return labels({{"job", job}}); });
}

double number_or_zero(const json& value) { return value.is_number() ? value.get<double>() : 0.0; }

// Writes the histogram's lines itself, with the header once ahead of all jobs. Prometheus expects
// each bucket to include the smaller ones; the tally already counts that way, so the numbers go
// out without being summed here.
void write_latency(std::string& text, const std::map<std::string, LatencyHistogram>& latency) {
  if (latency.empty()) return;
  constexpr std::string_view kName = "tavrel_loop_wake_latency_seconds";
  text += "# HELP tavrel_loop_wake_latency_seconds Seconds from an event's time to the start of the pass it woke "
          "(whole-second resolution)\n# TYPE tavrel_loop_wake_latency_seconds histogram\n";
  for (const auto& [job, histogram] : latency) {
    for (std::size_t i = 0; i < kWakeLatencyBounds.size(); ++i) {
      text += std::string(kName) + "_bucket{" + labels({{"job", job}}) + ",le=\"" +
              std::to_string(kWakeLatencyBounds[i]) + "\"} " + prometheus_value_text(histogram.buckets[i]) + "\n";
    }
    // The +Inf bucket is the total count: a latency above the largest bound is in no bucket of the
    // array, but it is in `count`.
    text += std::string(kName) + "_bucket{" + labels({{"job", job}}) + ",le=\"+Inf\"} " +
            prometheus_value_text(histogram.count) + "\n";
    text += std::string(kName) + "_sum{" + labels({{"job", job}}) + "} " + prometheus_value_text(histogram.sum) + "\n";
    text += std::string(kName) + "_count{" + labels({{"job", job}}) + "} " + prometheus_value_text(histogram.count) +
            "\n";
  }
}

void write_dispatcher_families(std::string& text, const LoopTally& tally, const Env& env) {
  write_prometheus_family(text, "tavrel_loop_wake_passes_total", "counter",
                          "Watcher passes, per job, what woke them (first cause) and how they ended",
                          samples_of(tally.wake_passes, [](const auto& key) {
                            return labels({{"job", std::get<0>(key)}, {"cause", std::get<1>(key)},
                                           {"outcome", std::get<2>(key)}});
                          }));
  write_prometheus_family(
      text, "tavrel_loop_wake_coalesced_total", "counter",
      "Wake-ups a watcher pass answered besides its first (debounced bursts, what arrived during a pass)",
      by_job(tally.coalesced));
  write_prometheus_family(text, "tavrel_loop_wake_rate_capped_total", "counter",
                          "Watcher passes delayed by --max-passes-per-min", by_job(tally.rate_caps));
  write_prometheus_family(
      text, "tavrel_loop_wake_last_pass_timestamp_seconds", "gauge",
      "Unix time of the latest watcher pass, per job: older than --fallback-secs means the fallback is not running",
      by_job(tally.last_pass));
  write_latency(text, tally.latency);
  write_prometheus_family(text, "tavrel_loop_agent_tokens_total", "counter",
                          "Tokens spent by the loop's agents, per model and token kind",
                          samples_of(tally.tokens, [](const auto& key) {
                            return labels({{"model", key.first}, {"kind", kTokenKinds[key.second]}});
                          }));
  // Cost is derived from the tallied tokens at the prices set now, so changing a price reprices
  // the past runs too. A model without a usable price gets no series, not a cost of zero. With an
  // input price of 3, 2,000,000 input tokens add 3 × 2,000,000 / 1,000,000 = 6 dollars.
  std::map<std::string, double> cost;
  for (const auto& [key, tokens] : tally.tokens) {
    const auto price = loop_price(env, key.first);
    if (!price) continue;
    // `key.second` is an index into `kTokenKinds`, so the prices here must stand in the same order
    // as the kinds there.
    const double per_million[] = {price->input, price->output, price->cache_read, price->cache_write};
    cost[key.first] += per_million[key.second] * tokens / 1'000'000.0;
  }
  write_prometheus_family(text, "tavrel_loop_agent_cost_usd_total", "counter",
                          "Cost of the loop's agents in USD, per model (models with a TAVREL_LOOP_PRICE_* only)",
                          samples_of(cost, [](const std::string& model) { return labels({{"model", model}}); }));
}

void write_gate_families(std::string& text, const LoopTally& tally, const std::optional<json>& snapshot) {
  write_prometheus_family(text, "tavrel_loop_issue_to_main_seconds", "gauge",
                          "Seconds from agent::ready to the merge into main, per merged issue (last 7 days)",
                          [&] {
                            std::vector<PrometheusSample> samples;
                            for (const auto& [issue, entry] : tally.issue_to_main)
                              samples.push_back({labels({{"issue", std::to_string(issue)}, {"area", entry.first}}),
                                                 entry.second});
                            return samples;
                          }());
  write_prometheus_family(text, "tavrel_loop_merges_total", "counter", "Merge requests merged by the gate",
                          samples_of(tally.merges, [](const auto& key) {
                            return labels({{"area", key.first}, {"tier", std::to_string(key.second)}});
                          }));
  write_prometheus_family(text, "tavrel_loop_reverts_total", "counter",
                          "Merges reverted by the gate after a red main pipeline",
                          samples_of(tally.reverts, [](const auto& key) {
                            return labels({{"area", key.first}, {"outcome", key.second}});
                          }));
  // These counts come from the gate's snapshot and not from the event records, so they show its
  // last evaluation and no history. Without a snapshot, or without a "reasons" object in it, the
  // list stays empty; a count that is no number becomes 0.
  std::vector<PrometheusSample> blocked;
  if (snapshot && snapshot->is_object()) {
    const json& reasons = member(*snapshot, "reasons");
    if (reasons.is_object())
      for (const auto& [code, count] : reasons.items()) blocked.push_back({labels({{"reason", code}}), number_or_zero(count)});
  }
  write_prometheus_family(text, "tavrel_loop_gate_blocked", "gauge",
                          "Merge requests the gate's last evaluation left unmerged, per reason code", blocked);
}

}  // namespace

// Records that are no objects or have another type are passed over. `now` matters only for the
// window of the issue-to-main samples; everything else counts the whole of `records`.
LoopTally tally_loop_events(const std::vector<json>& records, std::uint64_t now) {
  LoopTally tally;
  // The last run record of each worktree, in file order, replaces the earlier ones: records of 100
  // and then 250 input tokens for one worktree count 250, not 350. The pointers lead into
  // `records`, which must stay unchanged until the token loop below is done.
  std::map<std::string, const json*> latest_run;
  for (const json& record : records) {
    if (!record.is_object()) continue;
    const json& type = member(record, "type");
    if (type == "wake") {
      const std::string job = job_of(record);
      tally.wake_passes[{job, one_of(member(record, "cause"), {"start", "event", "lagged", "fallback", "reconnect",
                                                                "lock_retry"}),
                         one_of(member(record, "outcome"), {"ok", "failed", "locked"})}] += 1;
      // The first cause is the pass itself, so 4 causes add 3. The test for more than one keeps
      // the unsigned subtraction from wrapping at 0, and adding 0.0 still creates the job's entry,
      // so its series shows up at zero.
      const std::uint64_t causes = whole(member(record, "causes")).value_or(0);
      tally.coalesced[job] += causes > 1 ? static_cast<double>(causes - 1) : 0.0;
      // Keeps the largest timestamp instead of the last one read, so records out of order cannot
      // move the gauge back.
      if (auto ts = whole(member(record, "ts"))) {
        double& last = tally.last_pass.try_emplace(job, static_cast<double>(*ts)).first->second;
        last = std::max(last, static_cast<double>(*ts));
      }
      if (auto latency = whole(member(record, "latency_ms"))) {
        LatencyHistogram& histogram = tally.latency[job];
        // Counts the latency in each bound at or above it, which makes the buckets cumulative.
        // 1,500 ms would miss a bound of 1 second (1,000) and count in one of 2 (2,000) and in all
        // larger ones.
        for (std::size_t i = 0; i < kWakeLatencyBounds.size(); ++i)
          if (kWakeLatencyBounds[i] * 1000 >= *latency) histogram.buckets[i] += 1;
        histogram.count += 1;
        histogram.sum += static_cast<double>(*latency) / 1000.0;
      }
    } else if (type == "rate_cap") {
      tally.rate_caps[job_of(record)] += 1;
    } else if (type == "merge") {
      const std::string area = area_of(record);
      tally.merges[{area, whole(member(record, "tier")).value_or(0)}] += 1;
      const auto issue = whole(member(record, "issue"));
      const auto seconds = whole(member(record, "ready_to_main_s"));
      const auto ts = whole(member(record, "ts"));
      // All three numbers must be there. Adding the window to `ts` avoids `now` − window, which
      // would wrap for a small `now`. With `now` at 1,000,000, a merge at 395,200 is still kept
      // and one at 395,199 is not. A later merge record of the same issue replaces the earlier
      // one.
      if (issue && seconds && ts && *ts + kIssueToMainWindow >= now)
        tally.issue_to_main[*issue] = {area, static_cast<double>(*seconds)};
    } else if (type == "revert") {
      const json& outcome = member(record, "outcome");
      tally.reverts[{area_of(record), outcome.is_string() ? outcome.get<std::string>() : "?"}] += 1;
    } else if (type == "run") {
      const json& worktree = member(record, "worktree");
      if (worktree.is_string()) latest_run[worktree.get<std::string>()] = &record;
    }
  }
  // Worktrees that ran the same model add up. Each kind is touched even when the record has no
  // tokens, so a model seen once has a series for each kind.
  for (const auto& [worktree, record] : latest_run) {
    const json& model = member(*record, "model");
    const std::string name = model.is_string() ? model.get<std::string>() : "unknown";
    const json& tokens = member(*record, "tokens");
    for (std::size_t kind = 0; kind < kTokenKinds.size(); ++kind)
      tally.tokens[{name, kind}] += tokens.is_object() ? number_or_zero(member(tokens, kTokenKinds[kind])) : 0.0;
  }
  return tally;
}

// `snapshot` is used for the gate only and `env`, for the prices, for the dispatcher only.
std::string aggregate_loop_metrics(bool gate, const std::vector<json>& records, const std::optional<json>& snapshot,
                                   std::uint64_t now, const Env& env) {
  const LoopTally tally = tally_loop_events(records, now);
  std::string text;
  if (gate) {
    write_gate_families(text, tally, snapshot);
  } else {
    write_dispatcher_families(text, tally, env);
  }
  return text;
}

// Appends with "&" when the address already has a query and with "?" otherwise, so existing
// parameters survive.
std::string with_gate_job_label(std::string_view url) {
  std::string labelled(url);
  labelled += labelled.find('?') == std::string::npos ? '?' : '&';
  return labelled + "extra_label=job=tavrel-gate";
}

// Two layers of result: nothing when no address is set, which is no error, and inside it either
// the address or the reason it was refused. The gate's label is added before the address is read,
// so the check covers the text that is really used.
std::optional<std::expected<GivenUrl, std::string>> loop_metrics_push_url(const Env& env, bool gate) {
  auto url = resolve_metrics_push_url(env, {"TAVREL_LOOP_METRICS_PUSH"});
  if (!url) return std::nullopt;
  if (gate) *url = with_gate_job_label(*url);
  return GivenUrl::read(*url, "TAVREL_LOOP_METRICS_PUSH");
}

// Lets a pass fail early with a usage error over a refused address; an unset one passes, as
// pushing is optional.
std::expected<void, CommandError> check_loop_metrics_push(const Env& env, bool gate) {
  if (auto url = loop_metrics_push_url(env, gate); url && !*url)
    return std::unexpected(new_command_error(exit_code::kUsage, std::move(url->error())));
  return {};
}

// Returns nothing to the caller: a push that fails must not fail the pass it reports on. The
// address and the spool path are looked up first, so no file is read when there is nowhere to
// push.
void write_loop_metrics(Output& out, const Env& env, const LoopMetricsPush& push, bool gate) {
  auto given = loop_metrics_push_url(env, gate);
  if (!given) return;
  const auto spool = resolve_loop_metrics_spool_path(env);
  if (!spool) return;
  const std::vector<json> records = read_jsonl_values(*spool / "events.jsonl");
  // A missing or unparsable snapshot stays empty, and the families built from the events are still
  // pushed.
  std::optional<json> snapshot;
  if (auto text = read_file_text(*spool / "gate-blocked.json")) {
    if (auto parsed = records::parse_outside_json(*text)) snapshot = std::move(*parsed);
  }
  const std::string text = aggregate_loop_metrics(gate, records, snapshot, now_unix(env), env);
  if (text.empty()) return;
  // A user and password in the address are its credential, sent only where the secrets rule lets
  // them go: a refused address pushes nothing (the pass was refused at its start already).
  if (!*given) {
    out.emit_warning("loop metrics: " + given->error());
    return;
  }
  auto sent = push_metrics_text(push.http, **given, text,
                                push.pem ? std::optional<std::string_view>(*push.pem) : std::nullopt, push.limit);
  if (!sent) out.emit_warning("loop metrics: " + sent.error());
}

// Fills the push settings from the running command; without a config directory there is no pinned
// certificate to read, and the limit keeps its default.
void write_loop_metrics(RunContext& ctx, bool gate) {
  const auto pem = ctx.config_dir.empty() ? std::nullopt : read_pinned_ca(ctx.config_dir);
  write_loop_metrics(ctx.out, ctx.env, LoopMetricsPush{.http = ctx.services.http, .pem = pem}, gate);
}

}  // namespace tavrel

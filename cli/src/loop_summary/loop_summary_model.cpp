/*
 * Turns the dispatch journal and the metrics spool into one JSON summary of a time window, and
 * that JSON into text. Records pass one at a time through two accumulators, which drop those
 * outside the window; their counts are then joined and the tokens priced. Summaries from files and
 * from records in memory share these accumulators, so the same records give the same numbers. The
 * renderer works from the JSON alone, so a value replaced between the two steps, such as the merge
 * count, is the one printed.
 */
#include "cli/src/loop_summary/loop_summary_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/dispatch_journal/loop_spool.hpp"
#include "cli/src/services/loop_inputs/loop_inputs.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

constexpr std::uint64_t kDay = 86'400;
constexpr std::uint64_t kMaxDays = 30;

// Gives a shared null for a missing key or a value that is not an object, so nested lookups need
// no checks in between. The result refers into `value`, which must therefore outlive it; a
// temporary would leave it dangling.
const json& member(const json& value, const char* key) {
  static const json kNull;
  if (!value.is_object()) return kNull;
  auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

std::optional<std::uint64_t> whole(const json& value) {
  if (!is_whole_count(value)) return std::nullopt;
  return value.get<std::uint64_t>();
}

// The window includes `since` and excludes `until`. A record without a usable `ts` lies outside
// every window and is not counted.
bool in_window(const json& value, LoopWindow window) {
  auto ts = whole(member(value, "ts"));
  return ts && *ts >= window.since && *ts < window.until;
}

struct KindStats {
  std::uint64_t runs = 0;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  // An empty cost means unknown, which is different from zero. It starts at 0.0 and is emptied for
  // good by the first run that has no price.
  std::optional<double> cost = 0.0;
};

// JSON has no infinity or NaN, so those become null just as an unknown cost does, and `cost_text`
// prints them as "unknown".
json cost_json(const std::optional<double>& cost) {
  if (!cost || !std::isfinite(*cost)) return nullptr;
  return *cost;
}

// With its default handler `dump` throws on invalid UTF-8; `replace` puts in a substitute
// character, so a damaged string can't stop the rendering.
std::string json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string cost_text(const json& cost) {
  if (!cost.is_number()) return "unknown";
  char buffer[64];
  // A very large cost can need more than 300 digits; `snprintf` cuts it to the buffer and still
  // ends the string.
  std::snprintf(buffer, sizeof buffer, "$%.2f", cost.get<double>());
  return buffer;
}

std::string time_of(const json& value) {
  const bool usable = value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
  return format_unix_time(usable ? value.get<std::uint64_t>() : 0);
}

}  // namespace

// `date` takes precedence and gives that whole UTC day; otherwise the window slides and ends at
// `now`.
std::expected<LoopWindow, CommandError> loop_summary_window(const LoopSummaryArgs& args, std::uint64_t now) {
  if (args.date) {
    const UtcDay day = parse_utc_day(*args.date);
    if (!day.valid) return std::unexpected(new_command_error(exit_code::kUsage, "--date is a UTC day as YYYY-MM-DD"));
    return LoopWindow{day.start, day.start + kDay};
  }
  // This check comes before the multiplication, which could overflow for an unbounded number of
  // days. At the limit of 30 the span is 2,592,000 seconds.
  if (args.days < 1 || args.days > kMaxDays)
    return std::unexpected(new_command_error(exit_code::kUsage, "--days is between 1 and 30"));
  const std::uint64_t span = args.days * kDay;
  // The subtraction is unsigned and would wrap below zero. With one day, a `now` of 100,000 gives
  // a start of 13,600, while 50,000 gives 0.
  return LoopWindow{now > span ? now - span : 0, now};
}

namespace {

// The journal's counts of a window, taken one event at a time: what is held grows with the
// issues and counts of the window, never with the journal.
struct JournalCounts {
  std::uint64_t claimed = 0, blocked = 0, rounds = 0;
  std::map<std::uint64_t, std::uint64_t> per_issue;
  // Per issue: the time of its last claim in file order, and its newest requeue's.
  std::map<std::uint64_t, std::uint64_t> last_claim, newest_requeue;

  void add(const json& event, LoopWindow window) {
    if (!in_window(event, window)) return;
    const json& name = member(event, "event");
    const auto iid = whole(member(event, "iid"));
    // Dereferenced without a test because `in_window` has already found a whole `ts`.
    const std::uint64_t ts = *whole(member(event, "ts"));
    if (name == "claim") {
      ++claimed;
      if (iid) last_claim[*iid] = ts;
    } else if (name == "blocked") {
      ++blocked;
    } else if (name == "fix_round") {
      ++rounds;
      // A round without an `iid` counts in the total but under no issue, so the total can exceed
      // the sum of `per_issue`.
      if (iid) ++per_issue[*iid];
    } else if ((name == "requeued" || name == "requeued_quota") && iid) {
      // `try_emplace` leaves an existing entry alone and says so through `fresh`; the later time
      // is then kept, even when the journal's lines are out of order.
      auto [at, fresh] = newest_requeue.try_emplace(*iid, ts);
      if (!fresh) at->second = std::max(at->second, ts);
    }
  }

  // A requeue counts only after the issue's last claim in the window: a claim at 10, a requeue
  // at 11 and a new claim at 12 leave the issue in work, not returned.
  std::uint64_t returned() const {
    std::uint64_t count = 0;
    // An issue whose claim lies before the window has no entry in `last_claim` and is not counted.
    // A requeue in the same second as the claim is.
    for (const auto& [iid, ts] : newest_requeue)
      if (const auto claim = last_claim.find(iid); claim != last_claim.end() && ts >= claim->second) ++count;
    return count;
  }
};

// What the summary reads of the spool: merges, and each worktree's latest run (its kind, model
// and tokens alone).
struct SpoolCounts {
  std::uint64_t merges = 0;
  std::map<std::string, json> latest_run;

  // Moves members out of `record`, so the caller must not use it afterwards.
  void add(json& record, LoopWindow window) {
    if (!in_window(record, window)) return;
    const json& type = member(record, "type");
    if (type == "merge") ++merges;
    const json& worktree = member(record, "worktree");
    // Merges are counted above this line, so they need no worktree. `type` and `worktree` refer
    // into `record` and stay valid below, because the loop moves out neither of them.
    if (type != "run" || !worktree.is_string()) return;
    json kept = json::object();
    for (const char* key : {"kind", "model", "tokens"})
      if (auto it = record.find(key); it != record.end()) kept[key] = std::move(*it);
    // A later line for the same worktree replaces the earlier one. Two runs with 100 and then 250
    // input tokens count as one run with 250, not as 350.
    latest_run[worktree.get<std::string>()] = std::move(kept);
  }
};

json summary_of(const Env& env, const JournalCounts& journal, const SpoolCounts& spool, LoopWindow window) {
  std::map<std::string, KindStats> kinds;
  for (const auto& [worktree, record] : spool.latest_run) {
    const json& kind = member(record, "kind");
    if (!kind.is_string()) continue;
    KindStats& stats = kinds[kind.get<std::string>()];
    const json& tokens = member(record, "tokens");
    const std::uint64_t input = whole(member(tokens, "input")).value_or(0);
    const std::uint64_t output = whole(member(tokens, "output")).value_or(0);
    const std::uint64_t cache_read = whole(member(tokens, "cache_read")).value_or(0);
    const std::uint64_t cache_write = whole(member(tokens, "cache_write")).value_or(0);
    ++stats.runs;
    stats.input += input;
    stats.output += output;
    stats.cache_read += cache_read;
    stats.cache_write += cache_write;
    const json& model = member(record, "model");
    // Prices are per million tokens: 200,000 input tokens at a price of 3 add 0.60.
    const auto price = model.is_string() ? loop_price(env, model.get<std::string>()) : std::nullopt;
    // The run and its tokens were added above, so a model without a price loses the cost of its
    // kind but none of the counts.
    if (!price || !stats.cost) {
      stats.cost.reset();
      continue;
    }
    *stats.cost += static_cast<double>(input) * price->input / 1e6 + static_cast<double>(output) * price->output / 1e6 +
                   static_cast<double>(cache_read) * price->cache_read / 1e6 +
                   static_cast<double>(cache_write) * price->cache_write / 1e6;
  }

  json tokens = json::object();
  // With no runs the total is unknown rather than zero. One kind of unknown cost also empties it,
  // and the test on `total` below keeps it empty for the kinds that follow.
  std::optional<double> total = kinds.empty() ? std::nullopt : std::optional<double>(0.0);
  for (const auto& [kind, stats] : kinds) {
    tokens[kind] = {{"runs", stats.runs},
                    {"input", stats.input},
                    {"output", stats.output},
                    {"cache_read", stats.cache_read},
                    {"cache_write", stats.cache_write},
                    {"cost_usd", cost_json(stats.cost)}};
    if (total && stats.cost) *total += *stats.cost;
    else total.reset();
  }
  json issues = json::object();
  for (const auto& [iid, count] : journal.per_issue) issues[std::to_string(iid)] = count;
  return {{"since", window.since},
          {"until", window.until},
          {"claimed", journal.claimed},
          {"merged", spool.merges},
          {"merged_source", "spool"},
          {"blocked", journal.blocked},
          {"returned", journal.returned()},
          {"rounds", {{"total", journal.rounds}, {"per_issue", std::move(issues)}}},
          {"tokens", std::move(tokens)},
          {"cost_usd", cost_json(total)}};
}

}  // namespace

json summarise_loop_day(const Env& env, const std::vector<json>& journal, const std::vector<json>& spool,
                        LoopWindow window) {
  JournalCounts journal_counts;
  for (const json& event : journal) journal_counts.add(event, window);
  SpoolCounts spool_counts;
  // Copied on purpose: `add` moves from the record, and `spool` belongs to the caller.
  for (json record : spool) spool_counts.add(record, window);
  return summary_of(env, journal_counts, spool_counts, window);
}

json load_loop_summary(const Env& env, LoopWindow window) {
  const auto journal = resolve_dispatch_journal_path(env);
  const auto spool = resolve_loop_metrics_spool_path(env);
  // Each file is streamed; one that turns out damaged counts as empty, as a whole read of it did.
  // Of a long line only the members counted here are kept.
  static constexpr std::string_view kJournalMembers[] = {"event", "iid", "ts"};
  // Must name each member that `SpoolCounts::add` and `summary_of` read from a record. One missing
  // here would be lost from long lines while still being counted from short ones.
  static constexpr std::string_view kSpoolMembers[] = {"ts", "type", "worktree", "kind", "model", "tokens"};
  JournalCounts journal_counts;
  // Lines before the damage have already been counted by then, so the counts are reset instead of
  // keeping a partial sum.
  if (!for_each_jsonl_value(journal, [&](json&& event) { journal_counts.add(event, window); }, kJournalMembers))
    journal_counts = {};
  SpoolCounts spool_counts;
  if (!for_each_jsonl_value(spool ? std::optional(*spool / "events.jsonl") : std::nullopt,
                            [&](json&& record) { spool_counts.add(record, window); }, kSpoolMembers))
    spool_counts = {};
  return summary_of(env, journal_counts, spool_counts, window);
}

// Reads each value through `member`, so an incomplete summary still renders: a missing count
// prints as null, a missing cost as "unknown" and a missing time as the Unix epoch.
std::string render_loop_summary(const json& summary) {
  std::string text = "loop from " + time_of(member(summary, "since")) + " to " + time_of(member(summary, "until")) + "\n";
  for (const char* key : {"claimed", "merged", "blocked", "returned"}) {
    text += pad_right(key, 9) + " " + json_text(member(summary, key));
    if (std::string_view(key) == "merged") {
      const json& source = member(summary, "merged_source");
      text += " (from " + (source.is_string() ? source.get<std::string>() : std::string("?")) + ")";
    }
    text += "\n";
  }
  const json& rounds = member(summary, "rounds");
  text += pad_right("rounds", 9) + " " + json_text(member(rounds, "total")) + "\n";
  const json& per_issue = member(rounds, "per_issue");
  // JSON objects keep their keys in string order, so issue #10 is listed before #9.
  if (per_issue.is_object())
    for (const auto& [iid, count] : per_issue.items()) text += "  #" + iid + ": " + json_text(count) + "\n";
  const json& tokens = member(summary, "tokens");
  if (tokens.is_object()) {
    for (const auto& [kind, stats] : tokens.items()) {
      text += kind + ": " + json_text(member(stats, "runs")) + " runs, " + json_text(member(stats, "input")) + " in, " +
              json_text(member(stats, "output")) + " out, " + json_text(member(stats, "cache_read")) +
              " cache read, " + json_text(member(stats, "cache_write")) + " cache write, cost " +
              cost_text(member(stats, "cost_usd")) + "\n";
    }
  }
  text += "cost      " + cost_text(member(summary, "cost_usd")) + "\n";
  return text;
}

}  // namespace tavrel

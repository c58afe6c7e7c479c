/*
 * Turns one journal event into a run line in the loop-metrics spool, a flat record in the system
 * journal and the same record in the telemetry queue held by Output. spool_loop_metrics drives
 * this: it locates the transcripts from the event's project and iid, sums their tokens, spools the
 * run, then builds and sends the record. The transcript readers take one TranscriptBudget by
 * reference, so it bounds the pass as a whole. Null tokens mean that nothing was found, which is
 * kept apart from a count of zero.
 */
#include "cli/src/services/dispatch_journal/loop_metrics.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "cli/src/base/plumbing/prompt_journal.hpp"
#include "cli/src/services/connect_shared/agent_lines.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/dispatch_journal/loop_spool.hpp"

namespace tavrel {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Returns a copy, with null for a missing key and for an event that is not an object, so callers
// can compare or type-check the result without a guard of their own.
json member_or_null(const json& event, std::string_view key) {
  if (!event.is_object()) return nullptr;
  auto it = event.find(key);
  return it == event.end() ? json(nullptr) : *it;
}

// Takes the raw event name, not the step, because "review_approve" must still be told from
// "review" here. A name outside the table gives "ok".
std::string_view outcome_of(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kOutcomes[] = {
      {"claim", "claimed"},        {"start", "started"},   {"review_start", "started"},
      {"review", "ready"},         {"review_approve", "approved"}, {"blocked", "blocked"},
      {"fix_round", "changes_requested"}, {"gate_round", "gate_note"},
  };
  for (const auto& [event, outcome] : kOutcomes)
    if (event == name) return outcome;
  return "ok";
}

// A count of a usage object: its member when a non-negative integer, else 0.
std::uint64_t count_of(const json& usage, std::string_view key) {
  // The check comes before get, which would convert a negative or fractional number instead of
  // refusing it; -5 counts as 0 here.
  auto it = usage.find(key);
  if (it == usage.end() || !is_whole_count(*it)) return 0;
  return it->get<std::uint64_t>();
}

// The four counts must not overlap, since usage_json adds them up for the total. Cached input
// therefore belongs in cache_read and not in input as well.
struct TokenSums {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
};

json usage_json(const TokenSums& sums) {
  return json{{"input", sums.input},
              {"output", sums.output},
              {"cache_read", sums.cache_read},
              {"cache_write", sums.cache_write},
              {"total", sums.input + sums.output + sums.cache_read + sums.cache_write}};
}

// Walks one key per level and returns a pointer into value, so value must outlive the result. A
// missing key or a non-object on the way gives nullptr; the type of the final member is left for
// the caller to check.
const json* path_member(const json& value, std::initializer_list<std::string_view> keys) {
  const json* at = &value;
  for (std::string_view key : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// Each home's rollouts in name order, the run's own home first, each read within the pass's budget.
json codex_usage(const TranscriptPlaces& places, const fs::path& worktree, TranscriptBudget& budget,
                 const AgentLineSkipped& skipped) {
  TokenSums sums;
  bool counted = false;
  for (const AgentFile& file : places.codex_rollouts(skipped)) {
    AgentFileLines lines(file, skipped, AgentFileSpan::within(budget));
    // The session's record is its first line: a first line past the cap names no session.
    const auto first = lines.next();
    if (!first || lines.line_number() != 1) continue;
    const json meta = agent_line_json(*first).value_or(json());
    const json* cwd = path_member(meta, {"payload", "cwd"});
    // The paths are compared as written, without resolving links, so the session must have
    // recorded the same path that the caller passes.
    if (!meta.is_object() || member_or_null(meta, "type") != "session_meta" || cwd == nullptr || !cwd->is_string() ||
        fs::path(cwd->get<std::string>()) != worktree) {
      continue;
    }
    std::optional<json> usage;
    while (const auto line = lines.next()) {
      // The plain text search spares lines without the field a JSON parse; path_member then
      // confirms that it sits in the right place.
      if (line->find("total_token_usage") == std::string_view::npos) continue;
      const json value = agent_line_json(*line).value_or(json());
      const json* total = path_member(value, {"payload", "info", "total_token_usage"});
      // A later total replaces the earlier one instead of adding to it: 100 and then 250 input
      // tokens in one file count as 250. Sums are taken across files only.
      if (total != nullptr && total->is_object()) usage = *total;
    }
    if (!usage) continue;
    counted = true;
    const std::uint64_t cached = count_of(*usage, "cached_input_tokens");
    const std::uint64_t input = count_of(*usage, "input_tokens");
    sums.cache_read += cached;
    // input_tokens is taken to include the cached ones, so 100 with 30 cached gives input 70 and
    // cache_read 30. If cached were the larger, the unsigned subtraction would wrap around, hence
    // 0.
    sums.input += input > cached ? input - cached : 0;
    sums.output += count_of(*usage, "output_tokens");
  }
  return counted ? usage_json(sums) : json(nullptr);
}

// What a Claude run's transcripts say of it, read in one go: the tokens its distinct assistant
// messages used and the model most of them name.
struct ClaudeRun {
  json tokens;
  std::optional<std::string> model;
};

ClaudeRun read_claude_run(const TranscriptPlaces& places, const fs::path& worktree, TranscriptBudget& budget,
                          const AgentLineSkipped& skipped) {
  ClaudeRun run;
  // The worktree's transcripts in name order, a place at a time, each within the pass's budget.
  const std::vector<AgentFile> files = places.claude_transcripts(worktree, true, skipped);
  // Keyed by message, so an id that returns on a later line or in a later file overwrites its
  // counts and is summed once.
  std::map<std::string, TokenSums> messages;
  std::size_t counted = 0;
  // One vote per distinct message: a message streamed over several lines names its model on each.
  std::map<std::string, std::string> model_of_message;
  std::size_t anonymous = 0;
  for (const AgentFile& file : files) {
    AgentFileLines lines(file, skipped, AgentFileSpan::within(budget));
    while (const auto line = lines.next()) {
      const bool usage_named = line->find("\"usage\"") != std::string_view::npos;
      const bool model_named = line->find("\"model\"") != std::string_view::npos;
      // Either field is enough to go on: a message may cast a model vote without usage, or add
      // tokens without a model.
      if (!usage_named && !model_named) continue;
      const json value = agent_line_json(*line).value_or(json());
      if (!value.is_object() || member_or_null(value, "type") != "assistant") continue;
      const json* id = path_member(value, {"message", "id"});
      const bool has_id = id != nullptr && id->is_string();
      const json* usage = usage_named ? path_member(value, {"message", "usage"}) : nullptr;
      if (usage != nullptr && usage->is_object()) {
        // Without an id, each usage line counts as a message of its own; counted grows with every
        // usage line, across files too, so the key is unique. The prefixes keep such keys apart
        // from real ids.
        const std::string key = has_id ? "id:" + id->get<std::string>() : "line:" + file.path().string() + ":" + std::to_string(counted);
        messages[key] = TokenSums{count_of(*usage, "input_tokens"), count_of(*usage, "output_tokens"),
                                  count_of(*usage, "cache_read_input_tokens"),
                                  count_of(*usage, "cache_creation_input_tokens")};
        ++counted;
      }
      const json* model = model_named ? path_member(value, {"message", "model"}) : nullptr;
      if (model != nullptr && model->is_string() && !model->get_ref<const std::string&>().empty()) {
        const std::string key = has_id ? "id:" + id->get<std::string>() : "line:" + std::to_string(anonymous++);
        model_of_message[key] = model->get<std::string>();
      }
    }
  }
  // With no usage found, tokens stays null, and agent_run_record then makes no run record.
  if (!messages.empty()) {
    TokenSums sums;
    for (const auto& [key, counts] : messages) {
      sums.input += counts.input;
      sums.output += counts.output;
      sums.cache_read += counts.cache_read;
      sums.cache_write += counts.cache_write;
    }
    run.tokens = usage_json(sums);
  }
  std::map<std::string, std::size_t> votes;
  for (const auto& [message, model] : model_of_message) ++votes[model];
  std::size_t most = 0;
  for (const auto& [model, count] : votes) {
    // The map runs in name order and the comparison is strict, so on a tie of 2 to 2 the name that
    // sorts first stays.
    if (count > most) {
      run.model = model;
      most = count;
    }
  }
  return run;
}

}  // namespace

void queue_telemetry_event(Output& out, const json& event) {
  json copy = event;
  if (copy.is_object()) {
    if (auto kind = copy.find("kind"); kind != copy.end()) {
      // The value is moved out before the erase, which invalidates the iterator, and "kind" is set
      // anew only afterwards.
      json agent = std::move(*kind);
      copy.erase("kind");
      copy["agent"] = std::move(agent);
    }
    copy["kind"] = "dispatch";
    // erase hands back the next iterator, so the loop must not advance after it. A null "kind" is
    // a null "agent" by now and goes too; nulls inside nested values stay.
    for (auto it = copy.begin(); it != copy.end();) it = it->is_null() ? copy.erase(it) : std::next(it);
  }
  auto& queue = out.telemetry_events();
  if (queue.size() < kMaxTelemetryEvents) queue.push_back(std::move(copy));
}

std::optional<json> build_metrics_record(const Env& env, const json& event, const json& tokens) {
  const json name = member_or_null(event, "event");
  if (!name.is_string()) return std::nullopt;
  // An approval is filed under the step "review"; its outcome, taken from the raw name, is
  // "approved" where a plain "review" gives "ready".
  const std::string step = name == "review_approve" ? std::string("review") : name.get<std::string>();
  auto request_id = env.get_nonempty("TAVREL_REQUEST_ID");
  return json{{"issue", member_or_null(event, "iid")},
              {"project", member_or_null(event, "project")},
              {"step", step},
              {"kind", member_or_null(event, "kind")},
              {"tier", nullptr},
              {"round", member_or_null(event, "round")},
              {"outcome", outcome_of(name.get_ref<const std::string&>())},
              {"elapsed_s", member_or_null(event, "elapsed_s")},
              {"tokens", tokens},
              {"request_id", request_id ? json(std::string(*request_id)) : json(nullptr)}};
}

void spool_loop_metrics(Output& out, const Env& env, CommandRunner& runner, const json& event,
                        const std::optional<fs::path>& worktree, TranscriptBudget& budget) {
  // An unset variable or any other text leaves the metrics on. Returning here, before a transcript
  // is opened, means a disabled pass spends no budget.
  if (env.get("TAVREL_DISPATCH_JOURNAL") == std::optional<std::string_view>("0")) return;
  json tokens = nullptr;
  if (worktree) {
    // A Claude run's transcripts give its tokens and its model in one reading.
    const json kind = member_or_null(event, "kind");
    const TranscriptPlaces places = transcript_places_of(env, event);
    if (kind == "claude") {
      ClaudeRun run = read_claude_run(places, *worktree, budget, warn_skipped_lines(out));
      tokens = run.tokens;
      if (auto record = agent_run_record(event, *worktree, tokens, std::move(run.model)))
        append_loop_event(env, std::move(*record));
    } else {
      // A kind that is not text leaves tokens null, and the call below then appends nothing.
      if (kind.is_string())
        tokens = read_agent_token_usage(places, kind.get_ref<const std::string&>(), *worktree, budget,
                                        warn_skipped_lines(out));
      spool_agent_run_usage(env, event, *worktree, tokens, budget);
    }
  }
  auto record = build_metrics_record(env, event, tokens);
  // An event without a text name gets no record, though its run may already have been spooled
  // above.
  if (!record) return;
  log_to_journal(env, runner, "tavrel-dispatch", *record);
  queue_telemetry_event(out, *record);
}

void spool_agent_run_usage(const Env& env, const json& event, const fs::path& worktree, const json& usage,
                           TranscriptBudget& budget) {
  record_agent_run(env, event, worktree, usage, budget);
}

TranscriptPlaces transcript_places_of(const Env& env, const json& event) {
  const json project = member_or_null(event, "project");
  const json iid = member_or_null(event, "iid");
  // Both are needed to name an author run: project "g/p" with iid 3 does, while an iid given as
  // the text "3" falls back to the loop's own folders.
  if (project.is_string() && is_whole_count(iid))
    return TranscriptPlaces::of_author(env, project.get_ref<const std::string&>(), iid.get<std::uint64_t>());
  return TranscriptPlaces::of_unnamed_run(env);
}

std::optional<std::string> read_claude_model(const TranscriptPlaces& places, const fs::path& worktree,
                                             TranscriptBudget& budget, const AgentLineSkipped& skipped) {
  // Reads the transcripts in full and drops the token sums, so a caller that needs both should not
  // pair this with read_agent_token_usage.
  return read_claude_run(places, worktree, budget, skipped).model;
}

json read_agent_token_usage(const TranscriptPlaces& places, std::string_view kind, const fs::path& worktree,
                            TranscriptBudget& budget, const AgentLineSkipped& skipped) {
  if (kind == "codex") return codex_usage(places, worktree, budget, skipped);
  if (kind == "claude") return read_claude_run(places, worktree, budget, skipped).tokens;
  return nullptr;
}

}  // namespace tavrel

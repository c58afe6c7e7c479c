/*
 * Writes two files in a folder beside the dispatch journal: loop events are appended to a log as
 * JSON lines, and the gate's blocking reasons replace a snapshot. Both writers resolve the folder,
 * create it if needed and return quietly when either step fails. A run goes from record_agent_run
 * through the two agent_run_record overloads, the first of which reads the Claude model, to
 * append_loop_event, which stamps the time.
 */
#include "cli/src/services/dispatch_journal/loop_spool.hpp"

#include <map>
#include <system_error>

#include "cli/src/base/host/append_file.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/dispatch_journal/loop_metrics.hpp"

namespace tavrel {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

bool make_spool_folder(const fs::path& folder) {
  std::error_code ec;
  // The error code is tested and not the return value, which is false as well when the folder
  // already exists.
  fs::create_directories(folder, ec);
  return !ec;
}

}  // namespace

std::optional<fs::path> resolve_loop_metrics_spool_path(const Env& env) {
  auto journal = resolve_dispatch_journal_path(env);
  if (!journal) return std::nullopt;
  return journal->parent_path() / "loop-metrics";
}

void append_loop_event(const Env& env, json record) {
  // Setting "ts" on an array or a text would throw.
  if (!record.is_object()) return;
  auto folder = resolve_loop_metrics_spool_path(env);
  if (!folder) return;
  record["ts"] = now_unix(env);
  if (!make_spool_folder(*folder)) return;
  // No lock: the dispatcher and the gate append side by side, and one append write per whole
  // line keeps their records apart; a reader skips the rare torn line.
  std::string line = record.dump(-1, ' ', false, json::error_handler_t::replace);
  line += '\n';
  (void)append_to_file(*folder / "events.jsonl", line);
}

std::optional<json> agent_run_record(const Env& env, const json& event, const fs::path& worktree, const json& usage,
                                     TranscriptBudget& budget) {
  // Checked before the model is read, so a run without usage spends no budget on transcripts.
  if (usage.is_null()) return std::nullopt;
  const bool claude = event.is_object() && event.value("kind", json()) == "claude";
  return agent_run_record(event, worktree, usage, claude ? read_claude_model(transcript_places_of(env, event), worktree, budget) : std::nullopt);
}

std::optional<json> agent_run_record(const json& event, const fs::path& worktree, const json& usage,
                                     std::optional<std::string> model) {
  // Needed here too, since spool_loop_metrics calls this overload directly with tokens that may be
  // null.
  if (usage.is_null()) return std::nullopt;
  const json kind = event.is_object() ? event.value("kind", json()) : json();
  const json issue = event.is_object() ? event.value("iid", json()) : json();
  // With neither a model nor a kind, both fields of the record are null.
  json model_value = model ? json(*model) : kind;
  return json{{"type", "run"}, {"worktree", worktree.string()}, {"issue", issue},
              {"kind", kind},  {"model", std::move(model_value)}, {"tokens", usage}};
}

void record_agent_run(const Env& env, const json& event, const fs::path& worktree, const json& usage,
                      TranscriptBudget& budget) {
  if (auto record = agent_run_record(env, event, worktree, usage, budget)) append_loop_event(env, std::move(*record));
}

void record_gate_blocked(const Env& env, const std::vector<std::vector<std::string>>& unmerged_reasons) {
  auto folder = resolve_loop_metrics_spool_path(env);
  if (!folder) return;
  std::map<std::string, std::uint64_t> counts;
  for (const auto& reasons : unmerged_reasons)
    for (const auto& code : reasons) ++counts[code];
  // Starts as an empty object so that a gate with nothing blocked writes {} and not null.
  json reasons = json::object();
  for (const auto& [code, count] : counts) reasons[code] = count;
  const json snapshot{{"reasons", std::move(reasons)}, {"ts", now_unix(env)}};
  if (!make_spool_folder(*folder)) return;
  (void)write_state_file(*folder / "gate-blocked.json",
                         snapshot.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace tavrel

#pragma once
// The loop-metrics spool beside the dispatch journal: `events.jsonl`, the append-only log of
// what the loop did (runs, wake passes, rate caps, merges, reverts), and `gate-blocked.json`,
// what the gate's last full evaluation left unmerged. Writing it is best effort: nothing here
// reports a failure, and no command fails because of the spool.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "cli/src/services/connect_shared/agent_lines.hpp"

namespace tavrel {

/// The spool folder, `loop-metrics` beside the dispatch journal; none without a state folder.
std::optional<std::filesystem::path> resolve_loop_metrics_spool_path(const Env& env);

/// Appends `record` (an object with its "type") to `events.jsonl` with "ts" stamped now,
/// replacing any "ts" it had, as one append write of the whole line. Dropped silently without
/// a state folder or on any failure to create the folder, open or write.
void append_loop_event(const Env& env, nlohmann::json record);

/// The run record of an agent's token usage in `worktree` for the journal `event` ("kind" and
/// "iid" from it, "model" the Claude model read within `budget`, or the kind's text); none when
/// `usage` is null.
std::optional<nlohmann::json> agent_run_record(const Env& env, const nlohmann::json& event,
                                               const std::filesystem::path& worktree, const nlohmann::json& usage,
                                               TranscriptBudget& budget);

/// The same with the run's model already read (none: the kind's text).
std::optional<nlohmann::json> agent_run_record(const nlohmann::json& event, const std::filesystem::path& worktree,
                                               const nlohmann::json& usage, std::optional<std::string> model);

/// Appends `agent_run_record`'s record when there is one.
void record_agent_run(const Env& env, const nlohmann::json& event, const std::filesystem::path& worktree,
                      const nlohmann::json& usage, TranscriptBudget& budget);

/// Replaces `gate-blocked.json` with {"reasons":{code: count},"ts":now}, counting every reason
/// code of every merge request left unmerged. The file is replaced whole (temporary file and
/// rename), so a gate reading beside a writing one never sees half a snapshot.
void record_gate_blocked(const Env& env, const std::vector<std::vector<std::string>>& unmerged_reasons);

}  // namespace tavrel

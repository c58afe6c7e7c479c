#pragma once
// What every journal event feeds besides the journal: the token usage of the agent run it
// concerns, a flat metrics record to the system journal, and the telemetry queue of the run that
// the relay sends to the portal at the end of a loop command.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/connect_shared/agent_lines.hpp"
#include "cli/src/services/connect_shared/run_homes.hpp"

namespace tavrel {

/// The most events one run queues for the portal; later ones are dropped.
inline constexpr std::size_t kMaxTelemetryEvents = 500;

/// Queues a copy of `event` for the portal: an object's "kind" moves to "agent", "kind" becomes
/// "dispatch" and null fields go; anything else is queued as it is. Dropped silently once the
/// queue holds `kMaxTelemetryEvents`.
void queue_telemetry_event(Output& out, const nlohmann::json& event);

/// The ten-field metrics record of a named journal event (issue, project, step, kind, tier,
/// round, outcome, elapsed_s, tokens, request_id); none when "event" is not a text.
std::optional<nlohmann::json> build_metrics_record(const Env& env, const nlohmann::json& event,
                                                   const nlohmann::json& tokens);

/// The metrics of one journal event: off when TAVREL_DISPATCH_JOURNAL is exactly "0"; with a
/// worktree the agent's token usage is read within `budget` (the pass's) and spooled; a named
/// event's record goes to the system journal ("tavrel-dispatch") and to the telemetry queue.
/// Never fails.
void spool_loop_metrics(Output& out, const Env& env, CommandRunner& runner, const nlohmann::json& event,
                        const std::optional<std::filesystem::path>& worktree, TranscriptBudget& budget);

/// Records an agent run's token usage in the loop-metrics spool (`record_agent_run`).
void spool_agent_run_usage(const Env& env, const nlohmann::json& event, const std::filesystem::path& worktree,
                           const nlohmann::json& usage, TranscriptBudget& budget);

/// Where the transcripts of the author run a journal event names (its "project" and "iid") lie;
/// the loop's own folders for an event that names none.
TranscriptPlaces transcript_places_of(const Env& env, const nlohmann::json& event);

/// The tokens an agent of `kind` ("codex" or "claude", exactly) has used in `worktree`, summed
/// over its session files as far as `budget` lets them be read (the codex rollouts
/// "rollout-*.jsonl" down to four levels below each home's "sessions", the claude transcripts
/// of the worktree's project folders): {"input","output","cache_read","cache_write","total"}, or
/// null when nothing is found or the kind is another. `skipped` is told of every line passed
/// over for its length and every file read only part way.
nlohmann::json read_agent_token_usage(const TranscriptPlaces& places, std::string_view kind,
                                      const std::filesystem::path& worktree, TranscriptBudget& budget,
                                      const AgentLineSkipped& skipped = {});

/// The model that most distinct assistant messages of the worktree's Claude transcripts name
/// (the first in name order on a tie), read within `budget`; none when they name none.
std::optional<std::string> read_claude_model(const TranscriptPlaces& places, const std::filesystem::path& worktree,
                                             TranscriptBudget& budget, const AgentLineSkipped& skipped = {});

}  // namespace tavrel

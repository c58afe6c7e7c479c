#pragma once
// `agent-runs`: the signed-in person's own agent runs as the portal keeps them. `list` and
// `get` read them, `report` hands in one report from standard input, and `watch` follows one
// bounded run on a host and reports what it sees through a private spool, so that each report
// reaches the portal under one number, across failures and crashes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "cli/src/agent_runs/agent_run_report.hpp"
#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// `agent-runs list`: the page size and the cursor, both as given.
struct AgentRunsList {
  std::optional<std::uint8_t> limit;
  std::optional<std::string> before;
};
/// `agent-runs get ID`.
struct AgentRunsGet {
  std::string id;
};
/// `agent-runs report ID` (the report on standard input).
struct AgentRunsReport {
  std::string id;
};
/// `agent-runs watch`'s arguments as parsed, unchecked.
struct AgentRunsWatchArgs {
  std::string id;
  std::string host;
  std::string agent;
  std::string unit;
  std::string invocation_id;
  std::optional<std::string> ssh;
  std::optional<std::string> project;
  std::optional<std::uint64_t> issue;
  std::uint64_t seconds = 1200;
  bool once = false;
};
/// The parsed subcommand.
using AgentRunsCommand = std::variant<AgentRunsList, AgentRunsGet, AgentRunsReport, AgentRunsWatchArgs>;

/// The words of `agent-runs`.
void add_agent_runs_grammar(grammar::Command& command);
/// The matches of `agent-runs` as the parsed subcommand; a usage error when they hold none.
std::expected<AgentRunsCommand, CommandError> parse_agent_runs_command(const grammar::Matches& matches);

/// Reads standard input to its end but never more than `max` bytes; the failure's wording when
/// it cannot be read.
using ReportInput = std::function<std::expected<std::string, std::string>(std::size_t max)>;
/// The process's standard input, read as `ReportInput` says.
std::expected<std::string, std::string> read_report_input(std::size_t max);

/// The refusal of a `list --limit` that the grammar read (0 to 255) but that lies outside 1 to 100.
inline constexpr std::string_view kListLimitRange = "Invalid list limit";

/// "/api/agent-runs" with "limit=" (1 to 100) and "before=" (1 to 512 bytes, percent-encoded)
/// when given; exit 2 `kListLimitRange` or "Invalid cursor" otherwise, the limit first.
std::expected<std::string, CommandError> agent_runs_list_path(std::optional<std::uint8_t> limit,
                                                              const std::optional<std::string>& cursor);

/// A `not_found` refusal keeps its message and points at `tavrel agent-runs list`; a `forbidden`
/// one becomes "Access denied" without a hint; anything else is unchanged. Code and data stay.
CommandError refine_agent_runs_failure(CommandError failure);

/// The watch's checked values: the id in lower case, the agent and the optional issue.
struct ValidWatch {
  std::string run_id;
  AgentRunAgent agent = AgentRunAgent::kCodex;
  std::optional<AgentRunIssue> issue;
};
/// Checks the watch's arguments in their order: "Invalid agent run ID" for the id, "Invalid
/// watch arguments" for every other rule (exit 2).
std::expected<ValidWatch, CommandError> validate_watch_args(const AgentRunsWatchArgs& args);

/// Carries out one parsed subcommand; `input` serves `report`.
Outcome run_agent_runs(const AgentRunsCommand& command, RunContext& ctx, const ReportInput& input);

/// `agent-runs` as the command table calls it, with the process's standard input.
Outcome run_agent_runs_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel

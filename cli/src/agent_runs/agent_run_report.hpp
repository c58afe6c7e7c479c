#pragma once
// The agent-run records: the report a reporter sends about one run (read strictly, written in
// field order for the watch and as a sorted object for `report`), and the portal's own record
// of a run and of one page of runs (read as checks of shape, unknown members skipped).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/records/record_error.hpp"
#include "cli/src/base/records/record_reader.hpp"

namespace tavrel {

/// The coding agent that does a run.
enum class AgentRunAgent { kCodex, kClaude };
/// What the agent is doing.
enum class AgentRunPhase { kStarting, kReading, kWorking, kEditing, kChecking, kReviewing, kWaiting, kFinished };
/// Where the run stands in its life; every value but running is an ended one.
enum class AgentRunState { kRunning, kSucceeded, kFailed, kBlocked, kCancelled, kTimedOut };
/// The verdict on an ended run.
enum class AgentRunOutcome { kPassed, kFailed, kBlocked, kNotRun };
/// The portal's freshness mark of a run.
enum class AgentRunFreshness { kFresh, kStale };

/// The word of each value, as written in JSON.
std::string_view agent_run_word(AgentRunAgent value);
std::string_view agent_run_word(AgentRunPhase value);
std::string_view agent_run_word(AgentRunState value);
std::string_view agent_run_word(AgentRunOutcome value);

/// The agent named exactly "codex" or "claude"; none for any other word.
std::optional<AgentRunAgent> agent_run_agent_from_word(std::string_view word);

/// The issue a run works on.
struct AgentRunIssue {
  std::string project;
  std::uint64_t iid = 0;
  bool operator==(const AgentRunIssue&) const = default;
};

/// Counts of the verification checks that ran.
struct AgentRunVerification {
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  bool operator==(const AgentRunVerification&) const = default;
};

/// How a run ended.
struct AgentRunResult {
  AgentRunOutcome outcome = AgentRunOutcome::kNotRun;
  std::optional<std::int32_t> exit_code;
  std::optional<AgentRunVerification> verification;
  bool operator==(const AgentRunResult&) const = default;
};

/// One report about a run, with the sequence number its reporter gave it.
struct AgentRunReport {
  std::uint64_t seq = 0;
  std::string host;
  AgentRunAgent agent = AgentRunAgent::kCodex;
  std::optional<AgentRunIssue> issue;
  AgentRunPhase phase = AgentRunPhase::kStarting;
  AgentRunState state = AgentRunState::kRunning;
  std::optional<AgentRunResult> result;
  bool operator==(const AgentRunReport&) const = default;
};

/// Strict node readers, for a report or its parts inside a larger document: a JSON object with
/// exactly the record's fields (an unknown key is refused), enumerations only as their words,
/// numbers only as integers in range.
std::optional<AgentRunReport> read_agent_run_report_node(const records::Node& node);
std::optional<AgentRunResult> read_agent_run_result_node(const records::Node& node);
std::optional<AgentRunIssue> read_agent_run_issue_node(const records::Node& node);
std::optional<AgentRunPhase> read_agent_run_phase_node(const records::Node& node);
std::optional<AgentRunState> read_agent_run_state_node(const records::Node& node);

/// A report that is the only JSON value of `text` (JSON white space around it allowed); the
/// first rule broken otherwise.
std::expected<AgentRunReport, records::RecordError> parse_agent_run_report(std::string_view text);

/// The report as compact JSON in field order, empty optionals as null: the watch's request body
/// and the spool's form.
std::string write_agent_run_report(const AgentRunReport& report);
/// The report as an ordered value in the same order, for documents that hold one.
nlohmann::ordered_json agent_run_report_ordered(const AgentRunReport& report);

/// The report as a JSON object value (keys sorted when written), empty optionals as null.
nlohmann::json agent_run_report_to_json(const AgentRunReport& report);

/// The portal's record of one run, read only as a check: a JSON object whose unknown members
/// are skipped, its enumerations only as their words, the issue and result strict. The rule
/// broken otherwise.
std::expected<void, records::RecordError> read_portal_agent_run(const nlohmann::json& value);
/// One page of runs ("runs", and "next_cursor" null, absent or a string), read the same way.
std::expected<void, records::RecordError> read_portal_agent_run_list(const nlohmann::json& value);

}  // namespace tavrel

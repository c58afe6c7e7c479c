// The agent-run records: strict reading of reports, their two written forms, and the shape
// checks of the portal's run records.

#include "cli/src/agent_runs/agent_run_report.hpp"

#include <vector>

#include "cli/src/base/records/json_parse.hpp"

namespace tavrel {

namespace {

using records::Node;
using records::ObjectReader;
using records::Variant;

// These tables serve both directions: words() reads through them and agent_run_word() writes
// through them, so changing a word here changes what is accepted and what is sent.
constexpr Variant<AgentRunAgent> kAgents[] = {{"codex", AgentRunAgent::kCodex}, {"claude", AgentRunAgent::kClaude}};
constexpr Variant<AgentRunPhase> kPhases[] = {
    {"starting", AgentRunPhase::kStarting}, {"reading", AgentRunPhase::kReading},
    {"working", AgentRunPhase::kWorking},   {"editing", AgentRunPhase::kEditing},
    {"checking", AgentRunPhase::kChecking}, {"reviewing", AgentRunPhase::kReviewing},
    {"waiting", AgentRunPhase::kWaiting},   {"finished", AgentRunPhase::kFinished}};
// The order of the entries shows in refusals: words() lists them as they stand here, and the tests
// compare that text in full.
constexpr Variant<AgentRunState> kStates[] = {
    {"running", AgentRunState::kRunning}, {"succeeded", AgentRunState::kSucceeded},
    {"failed", AgentRunState::kFailed},   {"blocked", AgentRunState::kBlocked},
    {"cancelled", AgentRunState::kCancelled}, {"timed_out", AgentRunState::kTimedOut}};
constexpr Variant<AgentRunOutcome> kOutcomes[] = {{"passed", AgentRunOutcome::kPassed},
                                                  {"failed", AgentRunOutcome::kFailed},
                                                  {"blocked", AgentRunOutcome::kBlocked},
                                                  {"not_run", AgentRunOutcome::kNotRun}};
// This table is used for reading only; freshness is checked in the portal's records but not part
// of a report, so it has no agent_run_word overload.
constexpr Variant<AgentRunFreshness> kFreshness[] = {{"fresh", AgentRunFreshness::kFresh},
                                                     {"stale", AgentRunFreshness::kStale}};

// The decoder of an enumeration: only a JSON string that is one of its words reads; any other
// value (a number, a map, an array) is refused with the list of the words.
template <class E, std::size_t N>
auto words(const Variant<E> (&table)[N]) {
  // The returned decoder holds a reference to the table, not a copy. That works because the tables
  // are constants at namespace scope; a table local to a function would be gone by the time the
  // decoder ran.
  return [&table](const Node& node) -> std::optional<E> {
    if (!node.value().is_string()) {
      std::vector<std::string_view> accepted;
      for (const Variant<E>& v : table) accepted.push_back(v.word);
      node.fail(records::invalid_variant_type_message(node.value().type(), accepted));
      return std::nullopt;
    }
    return records::variants(table)(node);
  };
}

// Every record here is a JSON object; one given in another form (an array of its values
// included) is refused.
std::optional<AgentRunVerification> read_verification(const Node& node) {
  // The name given to the reader appears in refusals, as in "expected struct AgentRunResult" for a
  // result given as an array.
  ObjectReader r(node, "AgentRunVerification");
  r.deny_unknown();
  AgentRunVerification v;
  v.passed = r.required<std::uint64_t>("passed");
  v.failed = r.required<std::uint64_t>("failed");
  // The field reads above are not checked one by one; finish decides whether the record is
  // returned or none.
  return r.finish(v);
}

// Used for reports and for the portal's runs alike, so an extra key inside an issue is refused in
// both, even though the portal's run itself may carry extra keys.
std::optional<AgentRunIssue> read_issue(const Node& node) {
  ObjectReader r(node, "AgentRunIssue");
  r.deny_unknown();
  AgentRunIssue issue;
  issue.project = r.required<std::string>("project");
  issue.iid = r.required<std::uint64_t>("iid");
  return r.finish(std::move(issue));
}

std::optional<AgentRunResult> read_result(const Node& node) {
  ObjectReader r(node, "AgentRunResult");
  r.deny_unknown();
  AgentRunResult result;
  result.outcome = r.required("outcome", words(kOutcomes));
  // The signed 32-bit type sets the range: -1 reads, 2147483648 is refused. Null and a missing key
  // both leave it empty.
  result.exit_code = r.optional<std::int32_t>("exit_code");
  result.verification = r.optional("verification", read_verification);
  return r.finish(std::move(result));
}

// A run record of the portal: its own unknown members are skipped, its issue's and result's are not.
std::optional<bool> read_run(const Node& node) {
  // Without deny_unknown here, a member such as "model" passes. The values read are thrown away,
  // since only a failure to read them matters.
  ObjectReader r(node, "AgentRun");
  (void)r.required<std::string>("id");
  (void)r.required<std::string>("host");
  (void)r.required("agent", words(kAgents));
  (void)r.optional("issue", read_issue);
  (void)r.required("phase", words(kPhases));
  (void)r.required("state", words(kStates));
  (void)r.required<std::string>("created_at");
  (void)r.required<std::string>("updated_at");
  (void)r.required<std::string>("last_seen_at");
  (void)r.required("freshness", words(kFreshness));
  (void)r.optional("result", read_result);
  // The bool carries no information; a reader has to return an optional of something, and true
  // stands for a record of the right shape.
  return r.finish(true);
}

// Each element goes through read_run, so one malformed run refuses the whole page.
std::optional<bool> read_run_list(const Node& node) {
  ObjectReader r(node, "AgentRunList");
  (void)r.required("runs", [](const Node& n) { return records::decode_sequence(n, read_run); });
  (void)r.optional<std::string>("next_cursor");
  return r.finish(true);
}

// One body serves both JSON types. With ordered_json the assignments below set the written key
// order, so moving a line changes the output; with plain json the keys are sorted whatever the
// order here.
template <class J>
J result_value(const AgentRunResult& result) {
  J out = J::object();
  out["outcome"] = agent_run_word(result.outcome);
  // An absent exit code is written as null, not left out, so the key is present in each written
  // result. Both branches are wrapped in J to give the conditional a single type.
  out["exit_code"] = result.exit_code ? J(*result.exit_code) : J(nullptr);
  if (result.verification) {
    J v = J::object();
    v["passed"] = result.verification->passed;
    v["failed"] = result.verification->failed;
    out["verification"] = v;
  } else {
    out["verification"] = nullptr;
  }
  return out;
}

// Field order matters here as in result_value: seq, host, agent, issue, phase, state, result is
// the order in which the watch's request body and the spool hold them.
template <class J>
J report_value(const AgentRunReport& report) {
  J out = J::object();
  out["seq"] = report.seq;
  out["host"] = report.host;
  out["agent"] = agent_run_word(report.agent);
  if (report.issue) {
    J issue = J::object();
    issue["project"] = report.issue->project;
    issue["iid"] = report.issue->iid;
    out["issue"] = issue;
  } else {
    out["issue"] = nullptr;
  }
  out["phase"] = agent_run_word(report.phase);
  out["state"] = agent_run_word(report.state);
  // J occurs only in the return type of result_value, so it cannot be deduced and has to be named.
  out["result"] = report.result ? result_value<J>(*report.result) : J(nullptr);
  return out;
}

}  // namespace

std::string_view agent_run_word(AgentRunAgent value) { return records::variant_word(kAgents, value); }
std::string_view agent_run_word(AgentRunPhase value) { return records::variant_word(kPhases, value); }
std::string_view agent_run_word(AgentRunState value) { return records::variant_word(kStates, value); }
std::string_view agent_run_word(AgentRunOutcome value) { return records::variant_word(kOutcomes, value); }

// The comparison is exact and case-sensitive: "codex" gives kCodex, while "Codex" gives none.
std::optional<AgentRunAgent> agent_run_agent_from_word(std::string_view word) {
  for (const auto& v : kAgents)
    if (v.word == word) return v.value;
  return std::nullopt;
}

// The readers proper sit in the unnamed namespace; this and the next functions make them reachable
// for documents that embed a part of a report.
std::optional<AgentRunIssue> read_agent_run_issue_node(const Node& node) { return read_issue(node); }

std::optional<AgentRunResult> read_agent_run_result_node(const Node& node) { return read_result(node); }

// words() only builds the decoder, and the second pair of parentheses runs it on the node.
std::optional<AgentRunPhase> read_agent_run_phase_node(const Node& node) { return words(kPhases)(node); }

std::optional<AgentRunState> read_agent_run_state_node(const Node& node) { return words(kStates)(node); }

// Unlike read_run, this refuses unknown keys at the top level too. Only issue and result may be
// missing or null; the other five fields must be there.
std::optional<AgentRunReport> read_agent_run_report_node(const Node& node) {
  ObjectReader r(node, "AgentRunReport");
  r.deny_unknown();
  AgentRunReport report;
  // Unsigned 64-bit, so 18446744073709551615 still reads while -1, 1.0 and 1e2 are refused.
  report.seq = r.required<std::uint64_t>("seq");
  report.host = r.required<std::string>("host");
  report.agent = r.required("agent", words(kAgents));
  report.issue = r.optional("issue", read_issue);
  report.phase = r.required("phase", words(kPhases));
  report.state = r.required("state", words(kStates));
  report.result = r.optional("result", read_result);
  return r.finish(std::move(report));
}

std::expected<AgentRunReport, records::RecordError> parse_agent_run_report(std::string_view text) {
  return records::read_json_record(text, read_agent_run_report_node);
}

nlohmann::ordered_json agent_run_report_ordered(const AgentRunReport& report) {
  return report_value<nlohmann::ordered_json>(report);
}

std::string write_agent_run_report(const AgentRunReport& report) {
  // An indent of -1 gives one line without extra spaces. The replace handler puts U+FFFD in place
  // of invalid UTF-8, for instance in a host name; the default handler would throw from dump
  // instead.
  return agent_run_report_ordered(report).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::json agent_run_report_to_json(const AgentRunReport& report) { return report_value<nlohmann::json>(report); }

std::expected<void, records::RecordError> read_portal_agent_run(const nlohmann::json& value) {
  auto read = records::read_record(value, read_run);
  // On failure the error is moved out to the caller; on success the placeholder bool is dropped,
  // because callers get only a yes or the broken rule.
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

std::expected<void, records::RecordError> read_portal_agent_run_list(const nlohmann::json& value) {
  auto read = records::read_record(value, read_run_list);
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

}  // namespace tavrel

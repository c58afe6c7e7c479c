// One observation of a watched run: the script that prints the host's name, the unit's state and
// the run's status file, and the reading of its output into a report.

#include "cli/src/agent_runs/watch.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

namespace {

// Looks at a watched run once, on this machine or over SSH, and turns what it prints into a report
// or into nothing. The output has a head with the host's name and the unit's properties, then a
// `--STATUS--` line, then the run's status file. watch_agent_run only fetches this text and fails
// when the command itself failed; read_observation judges the text and gives nullopt when it does
// not fit. A report needs both sources to agree, so classify_agent_unit weighs the unit's state
// against the file's before a report is built.
constexpr std::size_t kMaxObservationBytes = 8192;
constexpr std::chrono::seconds kObservationLimit{10};

CommandError observation_unavailable() { return new_command_error(exit_code::kUsage, "Observation unavailable"); }

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

// $1 is the unit and $2 the run id. The file is cut at 4097 bytes, one more than read_watch_status
// takes, so a file that is too long is refused instead of passing as a shortened one. A missing
// file prints nothing after the separator, which then reads as no status. A failing `systemctl`
// leaves a marker line, because the script goes on and its exit status would not show the failure.
const std::string_view kWatchScript =
    "\n"
    "h=$(hostname) || exit 1\n"
    "printf '%s\\n' \"$h\"\n"
    "systemctl --user show \"$1\" --property=ActiveState --property=InvocationID --property=LoadState "
    "2>/dev/null || printf '%s\\n' '--SYSTEMD-ERROR--'\n"
    "printf '%s\\n' '--STATUS--'\n"
    "f=\"${XDG_CACHE_HOME:-$HOME/.cache}/tavrel/agent-runs/$2/status.json\"\n"
    "if [ -f \"$f\" ]; then head -c 4097 -- \"$f\"; fi\n";

RunRequest observation_request(const AgentRunsWatchArgs& args, const std::string& run_id, std::chrono::nanoseconds limit) {
  RunRequest request;
  if (args.ssh) {
    request.program = "ssh";
    // BatchMode keeps ssh from asking for a password. ssh joins the remote words with spaces and
    // the remote shell splits them again, so the unit and the run id must each be one plain word;
    // validate_watch_args sees to that before the first look.
    request.args = {"-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "--", *args.ssh, "sh", "-s", "--", args.unit, run_id};
  } else {
    request.program = "sh";
    request.args = {"-s", "--", args.unit, run_id};
  }
  request.stdin_bytes = std::string(kWatchScript);
  // A shell that did not take the whole script has not run it: its output is no observation.
  request.input_must_arrive = true;
  // The shorter limit wins: with 60 s left the command gets 10 s, with 3 s left it gets 3 s.
  request.time_limit = std::min<std::chrono::nanoseconds>(limit, kObservationLimit);
  request.max_output = kMaxObservationBytes;
  request.raw_stdout = true;
  request.discard_stderr = true;
  return request;
}

std::expected<std::string, CommandError> watch_agent_run(CommandRunner& runner, const AgentRunsWatchArgs& args,
                                                         const std::string& run_id, std::chrono::nanoseconds limit) {
  if (limit <= std::chrono::nanoseconds::zero()) return std::unexpected(observation_unavailable());
  auto ran = runner.run(observation_request(args, run_id, limit));
  if (!ran || !ran->success || ran->output_over_cap || ran->stdout_text.size() > kMaxObservationBytes) {
    return std::unexpected(observation_unavailable());
  }
  return std::move(ran->stdout_text);
}

UnitVerdict classify_agent_unit(const std::optional<std::string>& load_state,
                                const std::optional<std::string>& active_state,
                                const std::optional<std::string>& invocation, bool status_ended,
                                std::string_view invocation_id) {
  // Another invocation means the unit was started again, so its state says nothing about this run.
  // An empty id passes, since a unit that is no longer loaded has none.
  if (invocation && !invocation->empty() && *invocation != invocation_id) return UnitVerdict::kInconsistent;
  if (!active_state) {
    return load_state == "not-found" && status_ended ? UnitVerdict::kFinished : UnitVerdict::kInconsistent;
  }
  const std::string& active = *active_state;
  if (active == "active" || active == "reloading" || active == "activating") {
    // A running unit must name the watched invocation itself; a missing or empty id is not enough
    // here.
    return invocation == invocation_id && !status_ended ? UnitVerdict::kRunning : UnitVerdict::kInconsistent;
  }
  // States not named here, such as "deactivating", fall through to inconsistent, even when the
  // file says the run has ended.
  if (active == "failed" || active == "inactive") return status_ended ? UnitVerdict::kFinished : UnitVerdict::kInconsistent;
  return UnitVerdict::kInconsistent;
}

std::optional<AgentRunReport> read_observation(std::string_view output, const AgentRunsWatchArgs& args,
                                               const std::string& run_id, const ValidWatch& valid) {
  if (!is_valid_utf8(output)) return std::nullopt;
  constexpr std::string_view kSeparator = "--STATUS--\n";
  const std::size_t at = output.find(kSeparator);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view head = output.substr(0, at);
  const std::string_view status_text = output.substr(at + kSeparator.size());
  if (head.empty()) return std::nullopt;

  std::optional<std::string> load, active, invocation;
  std::size_t line_no = 0;
  for (std::size_t pos = 0; pos < head.size(); ++line_no) {
    std::size_t end = head.find('\n', pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = without_cr(head.substr(pos, end - pos));
    pos = end + 1;
    if (line_no == 0) {
      if (line != args.host) return std::nullopt;
      continue;
    }
    if (line == "--SYSTEMD-ERROR--") return std::nullopt;
    // Lines with other names are passed over, and a name that comes twice keeps its last value.
    auto take = [&](std::string_view name, std::optional<std::string>& into) {
      if (line.starts_with(name)) into = std::string(line.substr(name.size()));
    };
    take("LoadState=", load);
    take("ActiveState=", active);
    take("InvocationID=", invocation);
  }

  auto status = read_watch_status(status_text);
  if (!status || status->run_id != run_id || status->invocation_id != args.invocation_id) return std::nullopt;
  const bool ended = status->state != AgentRunState::kRunning;
  const UnitVerdict verdict = classify_agent_unit(load, active, invocation, ended, args.invocation_id);
  if (verdict == UnitVerdict::kInconsistent) return std::nullopt;

  AgentRunReport report;
  // Only a placeholder: store_and_submit gives the report its number from the spool.
  report.seq = 0;
  report.host = args.host;
  report.agent = valid.agent;
  report.issue = valid.issue;
  report.phase = status->phase;
  report.state = status->state;
  // While the run goes on, a result already in the file is left out of the report.
  if (verdict == UnitVerdict::kFinished) {
    if (!status->result) {
      report.result = AgentRunResult{AgentRunOutcome::kNotRun, std::nullopt, std::nullopt};
    } else {
      report.result = status->result;
      // A pass is only reported with the counts of the verification that showed it.
      if (report.result->outcome == AgentRunOutcome::kPassed && !report.result->verification) {
        report.result->outcome = AgentRunOutcome::kNotRun;
      }
    }
  }
  return report;
}

}  // namespace tavrel

// `agent-runs list`, `get` and `report`: every check of the command line and of the report runs
// before the session is read, so a person who is not signed in meets the same refusals.

#include <iostream>

#include "cli/src/agent_runs/agent_runs.hpp"
#include "cli/src/base/host/run_input.hpp"
#include "cli/src/agent_runs/watch.hpp"
#include "cli/src/base/host/agent.hpp"
#include "cli/src/base/host/ids.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/records/json_write.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/services/portal/portal_change.hpp"

namespace tavrel {

namespace {

// Reports are small; one byte past the cap tells a long input from one that fits.
constexpr std::size_t kMaxReportBytes = 8192;

std::expected<PortalClient, CommandError> signed_in_client(RunContext& ctx) {
  return require_session(ctx.config_dir, detect_calling_agent(ctx.env),
                         PortalHost{ctx.services.clock, ctx.services.http});
}

// An answer that must read as `check` says: the answer itself is the result.
template <class Check>
std::expected<nlohmann::json, CommandError> read_run_record(PortalAnswer sent, const std::string& path, Check&& check) {
  // A member given twice is refused, which the decoded value (last one kept) no longer shows.
  const bool twice = !sent.unreadable && !trim_ascii_space(sent.text).empty() && !records::parse_json_strict(sent.text);
  auto answer = TAVREL_TRY(portal_json_body(std::move(sent), path));
  if (twice || !check(answer)) return fail(exit_code::kUnavailable, "Invalid agent run response");
  return answer;
}

bool reads_as_agent_run(const nlohmann::json& answer) { return read_portal_agent_run(answer).has_value(); }

Outcome emit_run_record(RunContext& ctx, const nlohmann::json& answer) {
  return ctx.out.emit_result(answer, records::write_pretty(answer));
}

// One read whose answer must read as `check` says.
template <class Check>
Outcome read_run(RunContext& ctx, const std::string& path, Check&& check) {
  auto client = TAVREL_TRY(signed_in_client(ctx));
  auto sent = send_portal_read_answer(client, PortalRead::get(path));
  if (!sent) return std::unexpected(refine_agent_runs_failure(std::move(sent.error())));
  return emit_run_record(ctx, TAVREL_TRY(read_run_record(std::move(*sent), path, check)));
}

Outcome run_list(const AgentRunsList& list, RunContext& ctx) {
  const std::string path = TAVREL_TRY(agent_runs_list_path(list.limit, list.before));
  return read_run(ctx, path,
                  [](const nlohmann::json& answer) { return read_portal_agent_run_list(answer).has_value(); });
}

Outcome run_get(const AgentRunsGet& get, RunContext& ctx) {
  const std::string path = TAVREL_TRY(is_uuid(get.id));
  return read_run(ctx, path, reads_as_agent_run);
}

Outcome run_report(const AgentRunsReport& report, RunContext& ctx, const ReportInput& input) {
  const std::string path = TAVREL_TRY(is_uuid(report.id));
  auto text = input(kMaxReportBytes + 1);
  if (!text) return fail(exit_code::kUsage, "Cannot read report");
  if (text->size() > kMaxReportBytes) return fail(exit_code::kUsage, "Report is too large");
  auto parsed = parse_agent_run_report(*text);
  // The reader's own description is not shown: the person is told the report is invalid.
  if (!parsed) return fail(exit_code::kUsage, "Invalid agent run report");
  const nlohmann::json body = agent_run_report_to_json(*parsed);
  if (!body.is_object()) return fail(exit_code::kUsage, "Invalid agent run report");
  auto client = TAVREL_TRY(signed_in_client(ctx));
  // The answer is the run as the report left it: it must read as an agent run.
  const PortalChange change{ChangeMethod::kPut, path, body, refine_agent_runs_failure};
  return emit_run_record(ctx, TAVREL_TRY(send_portal_change_answered_by(client, change, [&](PortalAnswer sent) {
                           return read_run_record(std::move(sent), path, reads_as_agent_run);
                         })));
}

}  // namespace

std::expected<std::string, std::string> read_report_input(std::size_t max) {
  std::string text(max, '\0');
  // `read` returns once `max` bytes arrived or the input ended, whichever comes first.
  std::istream& in = run_stdin();
  in.read(text.data(), static_cast<std::streamsize>(max));
  if (in.bad()) return std::unexpected(std::string("the read failed"));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::expected<std::string, CommandError> agent_runs_list_path(std::optional<std::uint8_t> limit,
                                                              const std::optional<std::string>& cursor) {
  if (limit && (*limit < 1 || *limit > 100)) return fail(exit_code::kUsage, std::string(kListLimitRange));
  if (cursor && (cursor->empty() || cursor->size() > 512)) return fail(exit_code::kUsage, "Invalid cursor");
  std::string query;
  if (limit) query = "limit=" + std::to_string(*limit);
  if (auto before = query_pair({"before", cursor})) query += (query.empty() ? "" : "&") + *before;
  return query.empty() ? std::string("/api/agent-runs") : "/api/agent-runs?" + query;
}

CommandError refine_agent_runs_failure(CommandError failure) {
  if (!failure.data || !failure.data->is_object()) return failure;
  auto code = failure.data->find("code");
  if (code == failure.data->end() || !code->is_string()) return failure;
  if (*code == "not_found") {
    failure.next = "tavrel agent-runs list";
  } else if (*code == "forbidden") {
    failure.message = "Access denied";
    failure.next.reset();
  }
  return failure;
}

Outcome run_agent_runs(const AgentRunsCommand& command, RunContext& ctx, const ReportInput& input) {
  if (const auto* list = std::get_if<AgentRunsList>(&command)) return run_list(*list, ctx);
  if (const auto* get = std::get_if<AgentRunsGet>(&command)) return run_get(*get, ctx);
  if (const auto* report = std::get_if<AgentRunsReport>(&command)) return run_report(*report, ctx, input);
  return run_agent_runs_watch(std::get<AgentRunsWatchArgs>(command), ctx);
}

Outcome run_agent_runs_command(const grammar::Matches& matches, RunContext& ctx) {
  auto command = TAVREL_TRY(parse_agent_runs_command(matches));
  return run_agent_runs(command, ctx, read_report_input);
}

}  // namespace tavrel

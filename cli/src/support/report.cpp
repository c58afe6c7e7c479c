// `report file` and `report diagnostic`: one request to the portal, which composes and files the
// issue; the answer is the result's data as it came.

#include <cerrno>

#include <fmt/format.h>

#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/support/support.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

constexpr std::size_t kReportBodyLimit = std::size_t{1} << 20;

// The issue's number as compact JSON ("null" when missing), its title and address as plain text
// (empty when missing or not strings).
struct IssueParts {
  std::string iid;
  std::string title;
  std::string web_url;
};

IssueParts issue_parts(const json& answer) {
  IssueParts parts{"null", "", ""};
  if (!answer.is_object()) return parts;
  const auto issue = answer.find("issue");
  if (issue == answer.end() || !issue->is_object()) return parts;
  if (auto iid = issue->find("iid"); iid != issue->end()) parts.iid = iid->dump();
  if (auto title = issue->find("title"); title != issue->end() && title->is_string()) parts.title = *title;
  if (auto url = issue->find("web_url"); url != issue->end() && url->is_string()) parts.web_url = *url;
  return parts;
}

Outcome file_report(RunContext& ctx, std::string_view path, const json& body, bool diagnostic) {
  auto client = TAVREL_TRY(portal_client(ctx.config_dir, ctx.env, PortalHost{ctx.services.clock, ctx.services.http}));
  // The issue filed (or found filed before) says the report reached the tracker.
  const ChangeAnswer answer = TAVREL_TRY(send_portal_change(client, {ChangeMethod::kPost, path, body}, {{"issue"}, SaidKind::kObject}));
  return answer.emit(ctx.out, answer.shown([diagnostic](const json& filed) {
    const IssueParts issue = issue_parts(filed);
    std::string label = "filed by the portal:";
    if (!diagnostic) {
      const bool created = filed.contains("created") && filed["created"] == json(true);
      label = created ? "filed:" : "already filed, nothing new written:";
    }
    return fmt::format("{} #{} {}\n  {}\n", label, issue.iid, issue.title, issue.web_url);
  }));
}

}  // namespace

std::expected<std::string, CommandError> read_report_body(const std::optional<std::string>& body,
                                                          const std::optional<PersonPath>& body_file) {
  if (body) return *body;
  if (!body_file) return std::unexpected(new_command_error(exit_code::kUsage, "--body or --body-file is needed"));
  // A report's text is a person's words: a file past the bound is refused by its size, before
  // anything of it is read or sent.
  auto text = read_named_file_text(*body_file, kReportBodyLimit);
  if (!text && text.error().error == EFBIG)
    return std::unexpected(new_command_error(
        exit_code::kUsage, body_file->shown() + ": larger than 1 MiB, more than a report's text may be"));
  if (!text) return std::unexpected(new_command_error(exit_code::kUsage, text.error().message));
  if (!is_valid_utf8(*text))
    return std::unexpected(new_command_error(exit_code::kUsage, body_file->shown() + ": not valid UTF-8 text"));
  return std::move(*text);
}

Outcome run_report(const ReportCommand& command, RunContext& ctx) {
  if (const auto* file = std::get_if<ReportFileArgs>(&command)) {
    // The text is read first: a bad file is reported even to someone who is not signed in.
    const std::string text = TAVREL_TRY(read_report_body(file->body, file->body_file));
    const json body{{"repo", file->repo},
                    {"finding_id", file->finding},
                    {"title", file->title},
                    {"body", text},
                    {"environment", file->environment},
                    {"version", file->version},
                    {"report", file->report ? json(*file->report) : json(nullptr)}};
    return file_report(ctx, "/api/gitlab/issues", body, false);
  }
  const auto& diagnostic = std::get<ReportDiagnosticArgs>(command);
  const std::string text = TAVREL_TRY(read_report_body(diagnostic.body, diagnostic.body_file));
  const json body{{"title", diagnostic.title},
                  {"body", text},
                  {"environment", diagnostic.environment},
                  {"version", diagnostic.version}};
  return file_report(ctx, "/api/diagnostics", body, true);
}

Outcome run_report_command(const grammar::Matches& matches, RunContext& ctx) {
  return run_report(TAVREL_TRY(parse_report_command(matches)), ctx);
}

}  // namespace tavrel

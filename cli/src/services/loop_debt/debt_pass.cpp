/*
 * Carries one pass from the weekly guard to the journal: check the checkout, list the open
 * refactoring issues, collect signals from git, select, then file the issues or only describe
 * them. Everything the caller learns is gathered in one JSON result; a failing step adds its
 * message there and ends the pass early. The journal event recorded after filing is what
 * debt_pass_due looks for on a later run, so writer and reader must agree on its name and time.
 */
#include "cli/src/services/loop_debt/debt_pass.hpp"

#include "cli/src/services/loop_debt/debt_signals.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/services/loop_gitlab/refactor_share.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// The colons of the label name are percent-encoded for the URL path. The name is spelled out here,
// so it has to change together with kRefactorLabel.
constexpr std::string_view kLabelPath = "/labels/kind%3A%3Arefactor";

// The score is the plain lines × commits, without the ranking weight, so a list in rank order need
// not have falling scores.
json summary_of(const DebtCandidate& c, std::string_view owner) {
  return {{"path", c.path},
          {"lines", c.lines},
          {"commits", c.commits},
          {"score", c.lines * c.commits},
          {"coupled", c.coupled},
          {"sole_author", c.sole_author ? json(*c.sole_author) : json(nullptr)},
          {"owner", owner},
          {"title", refactor_issue_title(c)},
          {"labels", refactor_issue_labels(owner)}};
}

// Creates the label when the project lacks it; one the project has is left as it is.
std::expected<void, CommandError> ensure_refactor_label(const GitLabApi& api) {
  // There are three outcomes: an error ends the attempt, an empty value means the label is
  // missing, and a filled one means it exists. Only the missing case leads to the POST.
  auto label = call_gitlab_project(api, kLabelPath);
  if (!label) return std::unexpected(label.error());
  if (*label) return {};
  auto made = send_gitlab_project_json(
      api, "POST", "/labels",
      {{"name", kRefactorLabel},
       {"color", "#8e8e8e"},
       {"description", "A behaviour-preserving refactor (the weekly debt pass files them)"}});
  if (!made) return std::unexpected(made.error());
  return {};
}

}  // namespace

bool debt_pass_due(const std::vector<json>& events, std::uint64_t now) {
  for (const json& event : events) {
    if (!event.is_object()) continue;
    const auto name = event.find("event");
    const auto ts = event.find("ts");
    // An event without a usable time is skipped, so it cannot hold back a pass. Negative,
    // fractional and text times all fail the unsigned check.
    if (name == event.end() || *name != "debt_pass" || ts == event.end() || !ts->is_number_unsigned()) continue;
    const std::uint64_t at = ts->get<std::uint64_t>();
    // The subtraction is unsigned, so a time after `now` would wrap to a huge age; it counts as
    // age 0 instead and blocks. An age of 604799 blocks, 604800 no longer does.
    if ((at >= now ? 0 : now - at) < kDebtPassInterval) return false;
  }
  return true;
}

void record_debt_pass_event(JournalContext& journal, std::string_view project, const json& filed) {
  append_dispatch_event(journal,
                        {{"event", "debt_pass"}, {"project", project}, {"filed", filed}, {"count", filed.size()}});
}

// Only the action and the error are set, so whatever `result` already holds, such as the issues
// filed so far, stays for the caller.
void report_debt_pass_failure(json& result, Output& out, std::string_view message) {
  out.emit_warning("debt pass failed: " + std::string(message));
  result["action"] = "error";
  result["error"] = message;
}

json run_debt_pass(const DebtPassInputs& in) {
  const bool due = debt_pass_due(in.events, in.now);
  // Only an applying pass stops here, before any git or GitLab call. A dry run goes on and reports
  // `due` as it is.
  if (in.apply && !due) return {{"due", false}, {"action", "none"}, {"reason", "a debt pass ran less than a week ago"}};
  json result = {{"due", due}, {"action", "none"}};
  // git looks upwards for a repository, so a folder that is not a checkout itself would hand
  // over the history of whatever repository encloses it.
  std::error_code ec;
  // The error-code overload does not throw, and a failed lookup counts as no checkout. A plain
  // .git file, as in a linked worktree, is accepted too.
  if (in.checkout.empty() || !std::filesystem::exists(in.checkout / ".git", ec)) {
    report_debt_pass_failure(result, in.out,
                             in.checkout.empty() ? std::string("no checkout of the project (HOME is not set)")
                                                 : "no checkout of the project at " + in.checkout.string());
    return result;
  }

  auto open = list_open_issues_by_label(in.api, kRefactorLabel);
  if (!open) {
    report_debt_pass_failure(result, in.out, open.error().message);
    return result;
  }
  auto candidates = collect_debt_signals(in.runner, in.checkout);
  if (!candidates) {
    report_debt_pass_failure(result, in.out, candidates.error());
    return result;
  }
  const auto chosen = select_debt_candidates(*candidates, *open, kDebtPassMostIssues);
  result["open_refactors"] = open->size();
  result["action"] = in.apply ? "filed" : "would_file";
  const char* list_key = in.apply ? "filed" : "would_file";
  json list = json::array();

  // The label is looked up only when something will be filed, and before the first issue that
  // carries it.
  if (in.apply && !chosen.empty()) {
    if (auto label = ensure_refactor_label(in.api); !label) {
      result[list_key] = list;
      report_debt_pass_failure(result, in.out, label.error().message);
      return result;
    }
  }
  for (const DebtCandidate& candidate : chosen) {
    // Only owned paths are chosen, so the area is always there.
    const std::string_view owner = owner_area_of_path(candidate.path).value_or("");
    json summary = summary_of(candidate, owner);
    const std::string title = summary["title"];
    if (!in.apply) {
      summary["body"] = refactor_issue_body(candidate);
      in.out.emit_step("debt pass would file: " + title);
      list.push_back(std::move(summary));
      continue;
    }
    auto filed = send_gitlab_project_json(
        in.api, "POST", "/issues",
        {{"title", title}, {"description", refactor_issue_body(candidate)}, {"labels", summary["labels"]}});
    if (!filed) {
      // What was filed already is journaled, so the next pass waits a week instead of filing
      // the same file again.
      result[list_key] = list;
      // With nothing filed there is no event, so the next run may try again at once.
      if (!list.empty()) record_debt_pass_event(in.journal, in.project, list);
      report_debt_pass_failure(result, in.out, filed.error().message);
      return result;
    }
    // By now the issue exists, so an answer without an "iid" is recorded as null rather than
    // failing the pass.
    const auto iid = filed->is_object() ? filed->find("iid") : filed->end();
    summary["iid"] = filed->is_object() && iid != filed->end() ? *iid : json(nullptr);
    in.out.emit_step("debt pass: filed " + title);
    list.push_back(std::move(summary));
  }
  result[list_key] = list;
  if (chosen.empty()) result["reason"] = "no file has churn and no open refactor issue";
  // A pass that found nothing to file is recorded too, with count 0, and so also starts the week's
  // wait.
  if (in.apply) record_debt_pass_event(in.journal, in.project, list);
  return result;
}

}  // namespace tavrel

#include "cli/src/issues/dispatch/main_red.hpp"

#include <algorithm>

#include "cli/src/base/text/words.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/issues/reconcile/issues_reconcile.hpp"
#include "cli/src/services/loop_delivery/ci_classes.hpp"
#include "cli/src/services/loop_delivery/delivery.hpp"
#include "cli/src/base/text/escape.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;

// The owner areas of the brief's table, sorted by name.
std::set<std::string> owner_area_names() {
  std::set<std::string> names;
  for (const OwnerAreaPaths& area : kOwnerAreaTable) names.emplace(area.area);
  return names;
}

enum class MainState { kGreen, kNotGreen, kUnavailable, kRed };

struct MainStatus {
  MainState state = MainState::kUnavailable;
  MainRedFailure failure;
};

std::vector<json> as_list(const std::optional<json>& body) {
  if (!body || !body->is_array()) return {};
  return std::vector<json>(body->begin(), body->end());
}

bool has(const std::vector<std::string>& labels, std::string_view label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// Every job of a pipeline through the one reader; a 404 reads as unavailable.
std::expected<std::optional<std::vector<json>>, CommandError> read_pipeline_jobs(const GitLabApi& api,
                                                                                 std::uint64_t pipeline) {
  return read_every_pipeline_job([&](int page) {
    return call_gitlab_project_list_or_none(api, "/pipelines/" + std::to_string(pipeline) + "/jobs",
                                            {{"per_page", std::to_string(kPipelineJobsPage)}, {"page", std::to_string(page)}});
  });
}

std::expected<MainStatus, CommandError> read_main_status(const GitLabApi& api) {
  auto pipelines = TAVREL_TRY(call_gitlab_project_list_or_none(
      api, "/pipelines", {{"ref", "main"}, {"source", "push"}, {"order_by", "id"}, {"sort", "desc"}, {"per_page", "20"}}));
  // No pipeline, or an answer that is no list, leaves main's status unknown: the pause stays.
  const auto newest = pick_newest_pipeline(as_list(pipelines));
  if (!newest) return MainStatus{MainState::kUnavailable, {}};
  if (newest->status == "success") return MainStatus{MainState::kGreen, {}};
  if (newest->status != "failed") return MainStatus{MainState::kNotGreen, {}};
  auto jobs = TAVREL_TRY(read_pipeline_jobs(api, newest->id));
  if (!jobs) return MainStatus{MainState::kUnavailable, {}};
  MainStatus status{MainState::kRed, {newest->id, newest->sha, failed_job_names(*jobs), std::nullopt}};
  if (status.failure.blocking_jobs.empty()) return MainStatus{MainState::kGreen, {}};
  // The commit is GitLab's word: only a full commit id names the commit whose merge requests are
  // asked for, so another text changes no address the bot's token goes to. Main stays red.
  if (!is_full_commit_sha(newest->sha)) return status;
  auto merge_requests =
      TAVREL_TRY(call_gitlab_project_list_or_none(api, "/repository/commits/" + newest->sha + "/merge_requests",
                                                  {{"per_page", "20"}}));
  for (const json& mr : merge_requests.value_or(json::array())) {
    auto iid = mr.is_object() ? json_non_negative(mr.value("iid", json())) : std::nullopt;
    if (!iid) continue;
    const json url = mr.value("web_url", json());
    status.failure.merge_request = std::pair(*iid, url.is_string() ? url.get<std::string>() : std::string());
    break;
  }
  return status;
}

OwnerAreaPause keep_existing_pause(const std::optional<IssueRecord>& issue, std::optional<std::uint64_t> id,
                                   std::string message) {
  if (!issue) return {};
  OwnerAreaPause pause{std::move(message), {}, id};
  for (const std::string& area : owner_area_names())
    if (has(issue->labels, "owner::" + area)) pause.areas.insert(area);
  return pause;
}

}  // namespace

std::vector<std::string> owner_areas_of_job(std::string_view job) {
  switch (classify_ci_job(job)) {
    case OwnerClass::kPortal: return {"portal"};
    case OwnerClass::kLab: return {"miltrane"};
    case OwnerClass::kLearner:
    case OwnerClass::kInfra: return {"corvexa"};
    case OwnerClass::kChecks:
    case OwnerClass::kOther: break;
  }
  // A shared check, or a job of no area, holds all three.
  const std::set<std::string> all = owner_area_names();
  return {all.begin(), all.end()};
}

std::string render_main_red_reason(const MainRedFailure& f) {
  std::string text = "main is red (pipeline #" + std::to_string(f.pipeline_id) +
                     "; failing job(s): " + markdown_code_list(f.blocking_jobs);
  if (f.merge_request) text += "; caused by merge request !" + std::to_string(f.merge_request->first);
  return text + ")";
}

std::string render_main_red_body(const MainRedFailure& f) {
  std::string mr_line = "No merge request could be derived from the main commit.";
  if (f.merge_request)
    mr_line = f.merge_request->second.empty()
                  ? "Merge request: !" + std::to_string(f.merge_request->first) + "."
                  : "Merge request: !" + std::to_string(f.merge_request->first) + " (" +
                        markdown_web_address(f.merge_request->second) + ")";
  // The commit and the merge request's address are GitLab's words: the commit a code span, the
  // address as written only while it is a plain address, so that neither starts a line (a quick
  // action) nor mentions anyone.
  return "Main pipeline #" + std::to_string(f.pipeline_id) + " failed on commit " + markdown_code(f.sha) + ".\n\n" +
         "Blocking jobs: " + markdown_code_list(f.blocking_jobs) + ".\n\n" + mr_line + "\n\n" +
         "The dispatcher pauses claims in the affected owner areas until main is green again.\n\n"
         "## Goal\nRestore a green `main` pipeline and verify the failing jobs.\n"
         "## Non-goals\nNo unrelated changes.\n"
         "## Allowed paths\nOnly paths in the affected owner areas.\n"
         "## Verification plan\nRun the failing jobs and the required checks.\n"
         "## Tier hint\n0: main is red.";
}

std::optional<LabelUpdate> p0_label_update(const IssueRecord& issue, const std::vector<std::string>& wanted,
                                           std::string_view body, bool busy_capped) {
  const auto& labels = issue.labels;
  const bool stray = std::any_of(labels.begin(), labels.end(),
                                 [&](const std::string& l) { return l.starts_with("owner::") && !has(wanted, l); });
  const bool busy = busy_capped || has(labels, "agent::working") || has(labels, "agent::review") ||
                    has(labels, "agent::hold");
  const bool all_wanted = std::all_of(wanted.begin(), wanted.end(), [&](const std::string& l) { return has(labels, l); });
  const bool ready = has(labels, "agent::ready") && !has(labels, "agent::blocked") && !has(labels, "agent::question");
  if (!stray && all_wanted && has(labels, "severity::P0") && issue.description == body && (busy || ready))
    return std::nullopt;
  LabelUpdate update;
  if (!busy) update.add.emplace_back("agent::ready");
  update.add.emplace_back("severity::P0");
  update.add.insert(update.add.end(), wanted.begin(), wanted.end());
  for (const std::string& label : labels) {
    const bool state = label == "agent::hold" || label == "agent::review" || label == "agent::working" ||
                       label == "agent::blocked" || label == "agent::question";
    if ((label.starts_with("owner::") || (!busy && state)) && !has(update.add, label)) update.remove.push_back(label);
  }
  return update;
}

std::expected<OwnerAreaPause, CommandError> pause_on_red_main(Output& out, std::optional<std::uint64_t> bot_user_id,
                                                              const GitLabApi& api, const std::vector<json>& journal,
                                                              std::string_view project, bool apply,
                                                              std::uint64_t now) {
  // An answer that is no list fails the pass: read as no open incident, a red main would file a
  // second one and an unknown main would lift the pause.
  auto listed = TAVREL_TRY(call_gitlab_project_array(
      api, "/issues",
      {{"state", "opened"}, {"labels", "severity::P0"}, {"per_page", "100"}, {"order_by", "created_at"}, {"sort", "asc"}}));
  // The oldest is the loop's incident (it files one only while none is open); a later one was
  // filed by another holder of the bot's token and is trusted as no incident.
  std::optional<IssueRecord> issue;
  std::optional<std::uint64_t> issue_id;
  std::vector<std::uint64_t> incidents;
  for (const json& candidate : listed.value_or(json::array())) {
    if (!is_red_main_incident(bot_user_id, candidate)) continue;
    auto record = read_issue_record(candidate);
    if (!record) continue;
    incidents.push_back(record->iid);
    if (issue && issue->iid < record->iid) continue;
    issue = std::move(record);
    issue_id = json_non_negative(candidate.value("id", json()));
  }
  const bool busy_capped = issue && restart_capped_recently(journal, project, issue->iid, now);

  const MainStatus status = TAVREL_TRY(read_main_status(api));
  switch (status.state) {
    case MainState::kUnavailable:
      return keep_existing_pause(issue, issue_id, "main status is unavailable; the existing main-red pause remains");
    case MainState::kNotGreen:
      return keep_existing_pause(issue, issue_id, "main is not green; the existing main-red pause remains");
    case MainState::kGreen:
      // Every open one goes: one left open would be the oldest, and so the incident, next.
      if (apply)
        for (const std::uint64_t iid : incidents) {
          TAVREL_TRY_VOID(post_issue_note(
              api, iid, "Dispatcher: main is green again; the main-red pause is lifted and claims resume."));
          TAVREL_TRY(send_gitlab_project_json(api, "PUT", "/issues/" + std::to_string(iid), json{{"state_event", "close"}}));
        }
      return OwnerAreaPause{};
    case MainState::kRed: break;
  }

  const MainRedFailure& failure = status.failure;
  OwnerAreaPause pause{render_main_red_reason(failure), {}, issue_id};
  for (const std::string& job : failure.blocking_jobs)
    for (std::string& area : owner_areas_of_job(job)) pause.areas.insert(std::move(area));
  std::vector<std::string> wanted;
  for (const std::string& area : pause.areas) wanted.push_back("owner::" + area);
  const std::string body = render_main_red_body(failure);
  if (!apply) return pause;
  if (!issue) {
    std::vector<std::string> labels{"agent::ready", "severity::P0"};
    labels.insert(labels.end(), wanted.begin(), wanted.end());
    TAVREL_TRY(send_gitlab_project_json(api, "POST", "/issues",
                                        json{{"title", "main is red"}, {"description", body}, {"labels", join_texts(labels, ",")}}));
    out.emit_step("filed the P0 issue: main is red");
    return pause;
  }
  if (auto update = p0_label_update(*issue, wanted, body, busy_capped)) {
    if (issue->description != body)
      TAVREL_TRY_VOID(post_issue_note(api, issue->iid, "Dispatcher: main is red again.\n\n" + body));
    TAVREL_TRY_VOID(set_agent_state_label(api, issue->iid, update->add, update->remove));
    TAVREL_TRY(send_gitlab_project_json(api, "PUT", "/issues/" + std::to_string(issue->iid), json{{"description", body}}));
  }
  return pause;
}

}  // namespace tavrel

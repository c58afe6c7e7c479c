/*
 * Decides, from GitLab's JSON and the reasons of a gate evaluation, what stands between a merge
 * request and its merge. The two reason filters, only_behind_main and only_pending_ci, share one
 * notion of a pending status; the first opens the way to a rebase plan, the second to arming
 * auto-merge again. Other functions pick the CI job that proves the head and the time the veto
 * window starts. The JSON is read through helpers that treat a missing or wrongly typed member as
 * absent, and nothing here keeps state between calls.
 */
#include "cli/src/issues/gate/gate_checks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/services/loop_gitlab/ci_jobs.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {
namespace {

using Kind = GateReasonKind;

// Demands the JSON boolean true: the string "true", the number 1, a missing key and a value that
// is no object all give false.
bool is_true(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return false;
  const auto found = object.find(key);
  return found != object.end() && *found == true;
}

// A missing key, a value of another type and a non-object all give none, so callers need one
// fallback for the three.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A check without a status counts as pending too, because is_pending_pipeline_status takes an
// absent status that way.
bool is_pending_check(const GateReason& reason) {
  return (reason.kind == Kind::kCheckNotGreen || reason.kind == Kind::kMutantsNotGreen) &&
         is_pending_pipeline_status(reason.status);
}

}  // namespace

std::vector<MergeBlocker> check_mergeability(const nlohmann::json& mr) {
  std::vector<MergeBlocker> blockers;
  if (is_true(mr, "draft") || is_true(mr, "work_in_progress"))
    blockers.push_back({"draft", "the merge request is a draft"});
  if (is_true(mr, "has_conflicts")) blockers.push_back({"conflicts", "the merge request has conflicts"});
  std::optional<std::string> shown;
  // detailed_merge_status decides alone whenever it is text: "mergeable" leaves no blocker even if
  // merge_status says "cannot_be_merged". The older field is consulted when the detailed one is
  // absent or not a string.
  if (auto detailed = text_member(mr, "detailed_merge_status")) {
    if (*detailed != "mergeable") shown = *detailed;
  } else if (auto status = text_member(mr, "merge_status"); status != "can_be_merged") {
    // Reached with no merge_status as well, since an empty optional differs from "can_be_merged";
    // a reply without either field therefore blocks.
    shown = status.value_or("no status");
  }
  if (shown) blockers.push_back({"not_mergeable", fmt::format("GitLab says it is not mergeable ({})", *shown)});
  return blockers;
}

// The order of the tests decides the answer when several apply. A draft gets no plan even with
// merge commits in the branch, and merge commits block even while GitLab reports a rebase in
// progress.
RebasePlan plan_rebase(const std::vector<GateReason>& reasons, bool merge_commits, bool rebase_already_asked,
                       const nlohmann::json& mr, bool local_delivery) {
  if (!only_behind_main(reasons)) return {};
  if (is_true(mr, "draft") || is_true(mr, "work_in_progress")) return {};
  if (merge_commits) return {RebasePlanKind::kBlocked, "merge_commits_in_branch", ""};
  // Must come before the test of rebase_already_asked, or a rebase that is still running would be
  // reported as no progress.
  if (is_true(mr, "rebase_in_progress")) return {RebasePlanKind::kRebaseInProgress, "", ""};
  if (local_delivery) return {RebasePlanKind::kBlocked, "local_needs_rebase", ""};
  // Looked at before rebase_already_asked, so a rebase that was asked for and failed on a conflict
  // is reported as blocked with GitLab's text. An error with neither word in it, such as "pipeline
  // must succeed", falls through.
  if (auto error = text_member(mr, "merge_error"); error && !error->empty()) {
    // The lower-case copy serves the search; the plan carries GitLab's message unchanged.
    std::string lower = *error;
    for (char& c : lower) c = ascii_lower(c);
    if (lower.find("rebase") != std::string::npos || lower.find("conflict") != std::string::npos)
      return {RebasePlanKind::kBlocked, "rebase_conflict", *error};
  }
  if (rebase_already_asked) return {RebasePlanKind::kNoProgress, "", ""};
  return {RebasePlanKind::kRebase, "", ""};
}

bool is_pending_pipeline_status(const std::optional<std::string>& status) {
  // only_pending_ci does not want this reading of an absent status and tests for the status itself
  // before calling.
  if (!status) return true;
  static constexpr std::string_view kPending[] = {"created",   "pending",   "running",
                                                  "preparing", "scheduled", "waiting_for_resource"};
  return std::find(std::begin(kPending), std::end(kPending), *status) != std::end(kPending);
}

bool only_behind_main(const std::vector<GateReason>& reasons) {
  const bool behind = std::any_of(reasons.begin(), reasons.end(), [](const GateReason& r) { return r.kind == Kind::kBehindMain; });
  // Worked out over the whole list first, so that a pending check is accepted whether its reason
  // stands before or after the pipeline's.
  const bool ci_running = std::any_of(reasons.begin(), reasons.end(), [](const GateReason& r) {
    return r.kind == Kind::kPipelineNotGreen && is_pending_pipeline_status(r.status);
  });
  // An empty list gives false through `behind`. Any kind not named in the switch, a hold for
  // instance, makes the answer false, so a newly added kind stops the rebase until it is listed
  // here.
  return behind && std::all_of(reasons.begin(), reasons.end(), [&](const GateReason& r) {
           switch (r.kind) {
             case Kind::kAutomergeUnknown:
             case Kind::kNoVerifyStamp:
             case Kind::kBehindMain:
             case Kind::kVetoWindow: return true;
             case Kind::kPipelineNotGreen: return ci_running && is_pending_pipeline_status(r.status);
             case Kind::kCheckNotGreen:
             case Kind::kMutantsNotGreen: return ci_running && is_pending_check(r);
             default: return false;
           }
         });
}

bool only_pending_ci(const std::vector<GateReason>& reasons) {
  // Here a pipeline without a status is not "still running": nothing ran.
  auto running = [](const GateReason& r) {
    return r.kind == Kind::kPipelineNotGreen && r.status && is_pending_pipeline_status(r.status);
  };
  // The any_of is needed because all_of holds for an empty list, and because pending checks
  // without a running pipeline are not enough.
  return std::any_of(reasons.begin(), reasons.end(), running) &&
         std::all_of(reasons.begin(), reasons.end(),
                     [&](const GateReason& r) { return running(r) || is_pending_check(r); });
}

// Jobs are tried in array order and the first that meets every condition is returned, so an
// earlier failed attempt does not spoil a later good one. Otherwise the complaint comes from the
// job that got furthest: one that passed but fell short on its runner or id outranks one that did
// not pass.
std::variant<VerifyJob, std::string> check_verify_job(const nlohmann::json& jobs,
                                                      const std::vector<std::uint64_t>& trusted_runners) {
  bool seen = false;
  std::optional<std::string> status_complaint;
  std::optional<std::string> runner_complaint;
  if (jobs.is_array())
    for (const auto& job : jobs) {
      if (!is_verify_job(job)) continue;
      seen = true;
      const std::string status = text_member(job, "status").value_or("unknown");
      if (status != "success") {
        // The first job that did not pass keeps this complaint, while a runner complaint is
        // overwritten by later jobs.
        if (!status_complaint) status_complaint = fmt::format("the `verify` job is {}", status);
        continue;
      }
      std::optional<std::uint64_t> runner;
      // The contains tests come first because operator[] on a const json must not be given a
      // missing key.
      if (job.contains("runner") && job["runner"].is_object() && job["runner"].contains("id"))
        runner = json_non_negative(job["runner"]["id"]);
      if (!runner) {
        runner_complaint = "the `verify` job names no runner";
        continue;
      }
      // An empty trusted list matches nothing, so no job can then serve as proof.
      if (std::find(trusted_runners.begin(), trusted_runners.end(), *runner) == trusted_runners.end()) {
        runner_complaint = fmt::format("the `verify` job ran on untrusted runner {}", *runner);
        continue;
      }
      // A job without a usable id cannot be named as the proof: it does not count.
      const auto id = job.contains("id") ? json_non_negative(job["id"]) : std::nullopt;
      if (!id) {
        runner_complaint = "the `verify` job names no job id";
        continue;
      }
      return VerifyJob{*id, *runner, text_member(job, "finished_at")};
    }
  if (!seen) return std::string("no `verify` job on the head");
  // One of the two is set here: a `verify` job was seen, and each path that skips such a job
  // leaves a complaint behind.
  return runner_complaint ? *runner_complaint : *status_complaint;
}

bool is_passed_verify_job(const nlohmann::json& job) {
  return is_verify_job(job) && text_member(job, "status") == "success";
}

std::string verify_job_evidence(std::uint64_t job_id, std::uint64_t runner_id) {
  return fmt::format("verify_job {} runner {}", job_id, runner_id);
}

std::optional<std::uint64_t> veto_start_time(const std::vector<nlohmann::json>& notes,
                                             const std::vector<ReviewVote>& votes, const nlohmann::json& pipeline) {
  const auto finished = text_member(pipeline, "finished_at");
  const auto end = finished ? parse_rfc3339_seconds(*finished) : std::nullopt;
  if (!end) return std::nullopt;
  std::optional<std::uint64_t> approved;
  // Votes other than approvals are passed over, so a later request for changes does not move the
  // start. A vote counts through the creation time of its note, and a note that is gone or has no
  // readable time is skipped.
  for (const auto& vote : votes) {
    if (vote.verdict != Verdict::kApprove) continue;
    const auto note = std::find_if(notes.begin(), notes.end(), [&](const nlohmann::json& n) {
      return n.is_object() && n.contains("id") && json_non_negative(n["id"]) == vote.note_id;
    });
    if (note == notes.end()) continue;
    const auto created = text_member(*note, "created_at");
    const auto at = created ? parse_rfc3339_seconds(*created) : std::nullopt;
    if (at && (!approved || *at >= *approved)) approved = at;
  }
  if (!approved) return std::nullopt;
  // Approvals at 10:00 and 12:00 with a pipeline that ended at 11:00 give 12:00; a single approval
  // at 10:00 gives 11:00.
  return std::max(*end, *approved);
}

std::optional<std::uint64_t> veto_start(bool no_review, const std::vector<nlohmann::json>& notes,
                                        const std::vector<ReviewVote>& votes, const nlohmann::json& pipeline) {
  if (!no_review) return veto_start_time(notes, votes, pipeline);
  // Notes and votes play no part in this mode, so a missing or unreadable end time leaves the
  // window without a start.
  const auto finished = text_member(pipeline, "finished_at");
  return finished ? parse_date_prefix(*finished) : std::nullopt;
}

bool rebase_asked_from(const std::vector<nlohmann::json>& notes, std::string_view merger_user,
                       std::string_view head_sha) {
  // The marker names the head it was asked from, so once the head changes the old marker no longer
  // matches and a rebase can be asked for again.
  return has_note_first_line(notes, merger_user, fmt::format("<!-- gate-rebase from={} -->", head_sha));
}

bool should_rearm(const std::vector<GateReason>& reasons, const nlohmann::json& mr,
                  const std::vector<nlohmann::json>& notes, std::string_view merger_user) {
  if (!mr.is_object() || !mr.contains("head_pipeline") || !mr["head_pipeline"].is_object()) return false;
  const auto& pipeline = mr["head_pipeline"];
  const auto id = pipeline.contains("id") ? json_non_negative(pipeline["id"]) : std::nullopt;
  const auto sha = text_member(mr, "sha");
  if (!id || !sha) return false;
  if (is_true(mr, "merge_when_pipeline_succeeds")) return false;
  // A pipeline of another commit says nothing about the current head. `sha` is known to hold a
  // value here, so an absent pipeline sha also ends in false.
  if (text_member(pipeline, "sha") != sha) return false;
  if (!only_pending_ci(reasons)) return false;
  if (!has_rebase_marker_note(notes, merger_user)) return false;
  // The marker holds both the head and the pipeline id, so the same head can be armed again when
  // it gets a new pipeline, but not twice for one pipeline.
  return !has_note_first_line(notes, merger_user, fmt::format("<!-- gate-arm sha={} pipeline={} -->", *sha, *id));
}

bool needs_diffs(const nlohmann::json& changes, const std::vector<ChangedFile>& summary) {
  if (is_true(changes, "overflow")) return true;
  // Uses >= because any count from kUnknownLines upwards means that the lines are not known.
  return std::any_of(summary.begin(), summary.end(), [](const ChangedFile& f) { return f.added >= kUnknownLines; });
}

}  // namespace tavrel

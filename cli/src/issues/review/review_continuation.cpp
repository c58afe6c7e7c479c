/*
 * Asks a fixed series of questions about one reviewer run and returns the reason of the first that
 * fails, or nothing when the run may be continued. The order runs from the caller's flags to the
 * issue, the merge request, the journal and herdr, and last the notes, so a verdict that arrived
 * while the other checks ran is still seen. A read that fails counts as a reason too, so doubt
 * holds the prompt back.
 */
#include "cli/src/issues/review/review_continuation.hpp"

#include <algorithm>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/issues/review/review_runs.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_delivery/delivery.hpp"
#include "cli/src/services/loop_gitlab/gitlab_pages.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// Matches a whole label, case included; entries that are not strings are ignored. Callers check
// first that `labels` is an array.
bool has_text_label(const json& labels, std::string_view label) {
  return std::ranges::any_of(labels, [&](const json& entry) { return entry.is_string() && entry == label; });
}

// A local delivery is proved by its verify stamp and any other by GitLab's head pipeline. A
// missing stamp status or pipeline is no proof.
bool green_proof(const ReviewContinuation& check, const json& merge_request) {
  if (check.local_delivery) {
    const StampResult stamp = read_local_verify_stamp(check.env, merge_request);
    return local_verify_status(merge_request, &stamp) == std::optional<std::string>("success");
  }
  // The pipeline's own sha is compared as well, because a success that belongs to another commit
  // says nothing about this head.
  const json* pipeline = records::member_at(merge_request, "head_pipeline");
  return pipeline && event_text_is(*pipeline, "status", "success") && event_text_is(*pipeline, "sha", check.head);
}

}  // namespace

std::optional<std::string> check_merge_request_held(const ReviewContinuation& check) {
  if (!check.review_on || check.kill_switch) return "review continuation is disabled or frozen";

  const auto issue = get_gitlab_project_list(check.gitlab, "/issues/" + std::to_string(check.iid));
  if (!issue) return "current issue state could not be verified";
  const json* issue_labels = records::member_at(*issue, "labels");
  if (!issue->is_object() || !issue_labels || !issue_labels->is_array()) return "current issue labels could not be verified";
  // "agent::hold" wins even when "agent::working" is also set.
  if (!event_text_is(*issue, "state", "opened") || !has_text_label(*issue_labels, "agent::working") ||
      has_text_label(*issue_labels, "agent::hold"))
    return "the issue is closed, held, or no longer actively working";

  const auto mr = get_gitlab_project_list(check.gitlab, "/merge_requests/" + std::to_string(check.mr_iid));
  if (!mr) return "current merge request state could not be verified";
  // A push since the run began changes the merge request's sha, and a verdict on the old head
  // would no longer be of use.
  if (!event_text_is(*mr, "state", "opened") || !event_text_is(*mr, "sha", check.head) || !green_proof(check, *mr))
    return "the merge request is closed or its exact head no longer has a green pipeline (or local verify stamp)";
  const json* mr_labels = records::member_at(*mr, "labels");
  if (!mr_labels || !mr_labels->is_array()) return "current merge request labels could not be verified";
  if (has_text_label(*mr_labels, "agent::hold")) return "the merge request is held";

  // The run is compared with the journal by these fields, so a later start in the same slot makes
  // this one out of date.
  const ReviewRunIdentity run{check.label, check.head, check.agent_name, check.kind, check.model,
                              check.lens == Lens::kSecurityScope, check.run};
  if (auto latest = verify_review_run_is_latest(check.env, check.project, check.iid, run); !latest) return latest.error();
  if (auto not_ready = check_reviewer_tab_ready(check.run, check.agent_name, check.herdr)) return not_ready;

  const auto vendor = resolve_agent_vendor(check.kind);
  if (!vendor) return "the planned reviewer has no trusted vendor identity";
  const auto identities = lookup_gitlab_user(check.gitlab, check.identities);
  if (!identities) return "reviewer identity could not be verified";
  const auto account = identities->find(std::string(*vendor));
  if (account == identities->end()) return "reviewer identity is unavailable";
  // Notes are read through the paged call, since a verdict on a page left unread would be missed
  // and the reviewer prompted again.
  const auto notes = fetch_notes_paged(check.gitlab, "/merge_requests/" + std::to_string(check.mr_iid) + "/notes");
  if (!notes) return "complete merge-request note history is unavailable";
  // Only notes of this vendor's account on this head are collected, and model and lens must both
  // match. An approval and a change request stop the prompt alike.
  for (const ReviewVerdict& verdict : collect_review_verdicts(*notes, {account->second}, check.head))
    if (verdict.model == check.model && verdict.lens == check.lens)
      return "an authenticated note for this exact model/lens now exists; the late verdict takes precedence";
  return std::nullopt;
}

}  // namespace tavrel

/*
 * Flattens GitLab's JSON for one merge request and the context its pass shares into a single
 * MergeRequestEvidence. The JSON is read through small getters that answer null or nullopt for a
 * wrong shape, so a gap in the record becomes an absent field instead of an exception. The head
 * sha is read before the votes because they are matched against it, and a hold is looked for among
 * the issue's labels as well as the merge request's.
 */
#include "cli/src/issues/gate/delivery_evidence.hpp"

#include <algorithm>

#include "cli/src/issues/gate/gate_evidence.hpp"
#include "cli/src/services/loop_delivery/delivery.hpp"
#include "cli/src/services/loop_delivery/empty_mr.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// A missing member and a non-object parent both come back as null, which lets reads be chained:
// with "head_pipeline" set to the string "running", text() finds no object and both pipeline
// fields stay empty.
json member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? json() : *found;
}

std::optional<std::string> text(const json& object, const char* key) {
  const json value = member(object, key);
  return value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
}

bool names(const std::vector<std::string>& labels, std::string_view label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

}  // namespace

MergeRequestEvidence build_gate_evidence(const GateEvidenceContext& context, const IssueRecord& issue,
                                         const json& merge_request, const std::vector<json>& merge_request_notes,
                                         const std::vector<json>& issue_notes, std::vector<ChangedFile> changes) {
  MergeRequestEvidence e;
  e.behind = json_non_negative(member(merge_request, "diverged_commits_count"));
  e.changes = std::move(changes);
  e.head_sha = text(merge_request, "sha");
  const json pipeline = member(merge_request, "head_pipeline");
  e.pipeline_status = text(pipeline, "status");
  e.pipeline_sha = text(pipeline, "sha");
  // A vote is tied to a head, so without a sha no notes are read and the votes stay empty.
  if (e.head_sha) e.votes = head_votes(merge_request_notes, context.reviewers, *e.head_sha);
  e.author_vendor = claimed_author_vendor(issue_notes, context.bot_user_id);
  e.author_model = claimed_author_model(issue_notes, context.bot_user_id);
  e.owner_prefixes = owner_prefixes(issue.labels);
  e.kill_switch = context.kill_switch;
  e.veto_hours = context.policy.tier3_veto_hours;
  // The policy's one limit, when it names one, stands for every tier.
  e.size_limit_low = context.policy.max_lines.value_or(context.max_lines);
  // With a policy limit of 50 both limits become 50; without one, the context's defaults give 400
  // and 200.
  e.size_limit_high = context.policy.max_lines.value_or(context.max_lines_infra);
  e.big_limit = context.max_lines_big;
  e.now = context.clock.unix_seconds();
  const std::vector<std::string> labels = issue_labels(merge_request).value_or(std::vector<std::string>{});
  if (auto tier = read_tier_label(labels)) e.tier_label = static_cast<std::uint8_t>(*tier);
  // Reads e.changes because the parameter was moved from above.
  e.manifest_changed = std::any_of(e.changes.begin(), e.changes.end(),
                                   [](const ChangedFile& f) { return is_dependency_manifest(f.path); });
  e.local_delivery = context.local_delivery;
  e.merges_with_merge_commits = context.merge_method == "merge";
  e.same_vendor_admitted = context.policy.reviewer_policy == "same-vendor-other-model";
  e.no_review = context.policy.reviewer_policy == "alpha-no-review";
  e.closes_issue = closes_issue_reference(text(merge_request, "description").value_or(""), issue.iid);
  e.held = names(issue.labels, "agent::hold") || names(labels, "agent::hold");
  e.automerge = context.automerge;
  e.max_tier = context.policy.max_tier;
  return e;
}

}  // namespace tavrel

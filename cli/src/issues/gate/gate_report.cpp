/*
 * Turns one assessed merge request into a JSON entry, a block of text lines and a MergeCandidate
 * for the step that acts on it. The three public builders read the same AssessedMergeRequest and
 * leave it unchanged, so the report and the action rest on one assessment. Values GitLab did not
 * supply mostly become null in the JSON, while the candidate gets empty strings or its defaults.
 * GateReportContext affects only the two renderings, not the candidate.
 */
#include "cli/src/issues/gate/gate_report.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/src/base/text/utf8.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/services/loop_gitlab/path_risk.hpp"

namespace tavrel {
namespace {

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// A missing member, a member of another type and an empty string all give the same empty result,
// so callers need only one test.
std::string member_text(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Reduces the votes to one word per vendor, whereas votes_json keeps every vote. No votes give an
// empty object, not null.
nlohmann::json verdicts_json(const std::vector<ReviewVote>& votes) {
  nlohmann::json verdicts = nlohmann::json::object();
  // One request for changes outweighs any number of approvals of the same vendor.
  for (const auto& vote : votes) {
    // CHANGES is written unconditionally and APPROVE only where the vendor has no entry yet, so
    // vote order does not matter: APPROVE, CHANGES, APPROVE from one vendor ends as CHANGES. Any
    // verdict other than kChanges takes the APPROVE branch.
    if (vote.verdict == Verdict::kChanges)
      verdicts[vote.vendor] = "CHANGES";
    else if (!verdicts.contains(vote.vendor))
      verdicts[vote.vendor] = "APPROVE";
  }
  return verdicts;
}

std::vector<std::string> protected_paths(const std::vector<ChangedFile>& changes) {
  std::vector<std::string> paths;
  for (const auto& file : changes)
    if (classify_repo_path(file.path).path_class != PathClass::kOrdinary) paths.push_back(file.path);
  return paths;
}

}  // namespace

// The words are part of the JSON entry and of the text report, so changing one changes both
// outputs. kRearm leaves the switch for the final return, which gives the function a value on
// every path.
std::string_view gate_action_word(GateActionKind kind) {
  switch (kind) {
    case GateActionKind::kRebase: return "rebase";
    case GateActionKind::kRebaseInProgress: return "rebase_in_progress";
    case GateActionKind::kSendBack: return "send_back";
    case GateActionKind::kReReview: return "re_review";
    case GateActionKind::kRebaseNoProgress: return "rebase_no_progress";
    case GateActionKind::kRearm: break;
  }
  return "rearm";
}

// Unset optional fields are written as null, so every vote has the same five keys and a reader can
// tell an unknown `available` from false.
nlohmann::json votes_json(const std::vector<ReviewVote>& votes) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& vote : votes)
    out.push_back({{"vendor", vote.vendor},
                   {"decision", verdict_word(vote.verdict)},
                   {"model", text_or_null(vote.model)},
                   {"lens", vote.lens ? nlohmann::json(lens_name(*vote.lens)) : nlohmann::json(nullptr)},
                   {"available", vote.available ? nlohmann::json(*vote.available) : nlohmann::json(nullptr)}});
  return out;
}

nlohmann::json gate_report_entry(const GateReportContext& context, const AssessedMergeRequest& a) {
  const auto& e = a.evidence;
  const auto& evaluation = a.evaluation;
  const ReviewLineCounts review = count_review_lines(e.changes);
  const ChangeTotals totals = change_totals(e.changes);
  nlohmann::json reasons = nlohmann::json::array();
  for (const auto& reason : evaluation.reasons) reasons.push_back(gate_reason_json(reason));
  // The entry starts from the shared review evidence, and update() below adds to it, replacing any
  // key of the same name; a key added to that evidence therefore also appears here unless it is
  // overridden.
  nlohmann::json entry = review_evidence_json(evaluation);
  entry.erase("tier");
  const auto url = a.merge_request.is_object() ? a.merge_request.find("web_url") : a.merge_request.end();
  // Under CI delivery `verify_stamp` is null because no local stamp applies; under local delivery
  // it is true exactly when there is no verify_problem. `tier_computed` comes from the paths alone
  // and stands beside the evaluated `tier`, so a difference between them is visible.
  entry.update({
      {"iid", a.iid},
      {"issue", a.issue},
      {"url", a.merge_request.is_object() && url != a.merge_request.end() ? *url : nlohmann::json(nullptr)},
      {"head", text_or_null(e.head_sha)},
      {"decision", gate_decision_word(evaluation.eligible, evaluation.reasons)},
      {"eligible", evaluation.eligible},
      {"tier", evaluation.tier},
      {"tier_computed", path_tier(e.changes, e.manifest_changed)},
      {"tier_label", e.tier_label ? nlohmann::json(*e.tier_label) : nlohmann::json(nullptr)},
      {"reasons", std::move(reasons)},
      {"lines", review_lines(review)},
      {"review", review_breakdown_json(review)},
      {"total_lines", totals.total},
      {"lockfile_lines", totals.lockfile},
      {"files", e.changes.size()},
      {"protected", protected_paths(e.changes)},
      {"pipeline", {{"status", text_or_null(e.pipeline_status)}, {"sha", text_or_null(e.pipeline_sha)}}},
      {"delivery", context.local_delivery ? "local" : "ci"},
      {"verify_stamp", context.local_delivery ? nlohmann::json(!e.verify_problem) : nlohmann::json(nullptr)},
      {"verify_evidence", text_or_null(e.verify_evidence)},
      {"behind", e.behind ? nlohmann::json(*e.behind) : nlohmann::json(nullptr)},
      {"author_vendor", text_or_null(e.author_vendor)},
      {"author_model", text_or_null(e.author_model)},
      {"verdicts", verdicts_json(e.votes)},
      {"votes", votes_json(e.votes)},
      {"carried", a.carried.empty() ? nlohmann::json::object() : nlohmann::json(a.carried)},
      {"plan", a.plan ? nlohmann::json(gate_action_word(a.plan->kind)) : nlohmann::json(nullptr)},
  });
  // The key exists only for a merging pass: its absence means blockers were not reported, an empty
  // array that there were none. Only the codes go in, while the text report also prints their
  // wording.
  if (context.merge) {
    nlohmann::json codes = nlohmann::json::array();
    for (const auto& blocker : a.merge_blockers) codes.push_back(blocker.code);
    entry["merge_blockers"] = std::move(codes);
  }
  if (a.intake) entry["intake"] = *a.intake;
  return entry;
}

// Appends to `text` without clearing it, so blocks of several merge requests can be collected in
// one string. The first line looks like "!12 (#7) tier 2" followed by the decision word, and the
// detail lines are indented below it.
void gate_report_text(const GateReportContext& context, std::string& text, const AssessedMergeRequest& a) {
  const ReviewLineCounts review = count_review_lines(a.evidence.changes);
  text += fmt::format("!{} (#{}) tier {} {}\n", a.iid, a.issue, a.evaluation.tier,
                      gate_decision_word(a.evaluation.eligible, a.evaluation.reasons));
  text += fmt::format("    - size: {} review lines ({}); {} generated lockfile lines\n", review_lines(review),
                      review_breakdown_text(review), change_totals(a.evidence.changes).lockfile);
  for (const auto& reason : a.evaluation.reasons)
    text += fmt::format("    - {}: {}\n", gate_reason_code(reason), describe_gate_reasons(reason));
  for (const auto& blocker : a.merge_blockers) text += fmt::format("    - {}: {}\n", blocker.code, blocker.text);
  // The SHA is shortened to ten characters for reading only; the JSON entry keeps it as written.
  for (const auto& [label, sha] : a.carried)
    text += fmt::format("    - the {} verdict carries over from {} (same diff)\n", label, first_utf8_chars(sha, 10));
  // A pass that does not merge prints "plan: would: rebase", a merging one "plan: rebase", so a
  // dry report is not mistaken for an action.
  if (a.plan) text += fmt::format("    - plan: {}{}\n", context.merge ? "" : "would: ", gate_action_word(a.plan->kind));
}

// The head SHA is required because rebasing, comparing and arming all name the exact commit that
// was assessed.
std::optional<MergeCandidate> build_merge_candidate(const AssessedMergeRequest& a) {
  if (!a.evidence.head_sha) return std::nullopt;
  const nlohmann::json& mr = a.merge_request;
  MergeCandidate candidate;
  // The pipeline member may be missing or null, so its shape is checked before the id is read.
  // Without an id, rebase_and_rearm cannot treat the candidate as a re-arm.
  if (mr.is_object() && mr.contains("head_pipeline") && mr["head_pipeline"].is_object() &&
      mr["head_pipeline"].contains("id"))
    candidate.head_pipeline = json_non_negative(mr["head_pipeline"]["id"]);
  candidate.head = *a.evidence.head_sha;
  // Assigned only when GitLab names a target, so the default "main" of MergeCandidate survives a
  // missing or empty member.
  if (const std::string target = member_text(mr, "target_branch"); !target.empty()) candidate.target_branch = target;
  // Kept as text and compared as text by pick_rebase_candidate; a missing timestamp becomes an
  // empty string and sorts before all others.
  candidate.updated_at = member_text(mr, "updated_at");
  candidate.web_url = member_text(mr, "web_url");
  candidate.title = member_text(mr, "title");
  candidate.merge_blockers = a.merge_blockers;
  candidate.intake_summary = a.intake_summary;
  candidate.plan = a.plan;
  nlohmann::json evidence = review_evidence_json(a.evaluation);
  candidate.evidence = std::move(evidence);
  candidate.iid = a.iid;
  candidate.issue = a.issue;
  // The table decides the order, not the labels: with two matching owner labels, the area listed
  // first in kOwnerAreaTable wins. Without a match the area stays unset, so no breaker applies to
  // the candidate and no tier 3 arming event is journalled.
  for (const OwnerAreaPaths& area : kOwnerAreaTable)
    if (std::find(a.issue_labels.begin(), a.issue_labels.end(), "owner::" + std::string(area.area)) !=
        a.issue_labels.end()) {
      candidate.area = std::string(area.area);
      break;
    }
  candidate.eligible = a.evaluation.eligible;
  // Only a JSON true sets the flag; null or a missing member leaves it false. It feeds the hourly
  // cap, where candidates already armed are counted.
  candidate.merge_when_pipeline_succeeds =
      mr.is_object() && mr.contains("merge_when_pipeline_succeeds") && mr["merge_when_pipeline_succeeds"] == true;
  const auto& reasons = a.evaluation.reasons;
  // Lifted out of the reasons because the candidate does not carry the reason list;
  // rebase_and_rearm uses it to hold back arming.
  candidate.veto_window = std::any_of(reasons.begin(), reasons.end(),
                                      [](const GateReason& r) { return r.kind == GateReasonKind::kVetoWindow; });
  candidate.rebase_conflict = std::any_of(reasons.begin(), reasons.end(),
                                          [](const GateReason& r) { return r.kind == GateReasonKind::kRebaseConflict; });
  candidate.tier = a.evaluation.tier;
  return candidate;
}

}  // namespace tavrel

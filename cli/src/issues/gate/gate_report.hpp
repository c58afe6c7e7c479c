#pragma once
// One assessed merge request as the gate reports it: its entry of the result's `mrs` list, its
// block of the human report, and the candidate the finishing step acts on. Both renderings come
// from the same assessed value and decide nothing.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/issues/gate/gate_checks.hpp"
#include "cli/src/issues/gate/gate_rules.hpp"

namespace tavrel {

enum class GateActionKind : std::uint8_t { kRebase, kRebaseInProgress, kSendBack, kReReview, kRebaseNoProgress, kRearm };

/// What the gate does with a merge request it does not merge now; a send-back carries its
/// blocking code and text.
struct GateAction {
  GateActionKind kind = GateActionKind::kRebase;
  std::string code;
  std::string text;
  bool operator==(const GateAction&) const = default;
};

/// "rebase", "rebase_in_progress", "send_back", "re_review", "rebase_no_progress", "rearm".
std::string_view gate_action_word(GateActionKind kind);

/// One merge request after its assessment.
struct AssessedMergeRequest {
  std::uint64_t iid = 0;
  std::uint64_t issue = 0;
  std::vector<std::string> issue_labels;
  nlohmann::json merge_request;  ///< as GitLab gave it
  MergeRequestEvidence evidence;
  GateEvaluation evaluation;
  std::vector<MergeBlocker> merge_blockers;
  std::optional<GateAction> plan;
  std::map<std::string, std::string> carried;  ///< reviewer label → the SHA as written
  std::optional<nlohmann::json> intake;        ///< the intake object, for an intake merge request
  std::optional<std::string> intake_summary;   ///< "intake=… actor=…(#…) head=…"
};

/// What the report needs of the pass.
struct GateReportContext {
  bool local_delivery = false;
  bool merge = false;
};

/// [{vendor, decision, model, lens, available}] in vote order.
nlohmann::json votes_json(const std::vector<ReviewVote>& votes);

/// The entry of the `mrs` list.
nlohmann::json gate_report_entry(const GateReportContext& context, const AssessedMergeRequest& assessed);

/// Appends the merge request's block of lines, each ending in "\n".
void gate_report_text(const GateReportContext& context, std::string& text, const AssessedMergeRequest& assessed);

/// What the finishing step acts on.
struct MergeCandidate {
  std::optional<std::uint64_t> head_pipeline;
  std::string head;
  std::string updated_at;
  std::string web_url;
  std::string title;
  std::vector<MergeBlocker> merge_blockers;
  std::optional<std::string> intake_summary;
  std::optional<GateAction> plan;
  nlohmann::json evidence;
  std::uint64_t iid = 0;
  std::uint64_t issue = 0;
  std::optional<std::string> area;
  bool eligible = false;
  bool merge_when_pipeline_succeeds = false;
  bool veto_window = false;
  bool rebase_conflict = false;
  std::uint8_t tier = 0;
  std::string target_branch = "main";
};

/// The candidate of an assessed merge request; none without a head SHA.
std::optional<MergeCandidate> build_merge_candidate(const AssessedMergeRequest& assessed);

}  // namespace tavrel

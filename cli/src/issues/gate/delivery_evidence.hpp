#pragma once
// One merge request of an issue as the merge gate's rules read it: what GitLab says of its
// head, its labels and notes and its changes, with the pass's own bounds and switches. Built
// once per merge request; nothing here asks the network, and no read fails (a member that is
// absent or of another type leaves its field absent).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/issues/gate/gate_changes.hpp"
#include "cli/src/issues/gate/gate_rules.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {

/// What a gate pass knows that the evidence of each of its merge requests shares.
struct GateEvidenceContext {
  const std::map<std::string, std::uint64_t>& reviewers;  ///< vendor → trusted reviewer account
  std::optional<std::uint64_t> bot_user_id;
  std::optional<std::string> kill_switch;
  const AutomergePolicy& policy;
  GateSwitch automerge = GateSwitch::kUnknown;
  std::uint64_t max_lines = 400;        ///< tiers 0 and 1, unless the policy names one limit
  std::uint64_t max_lines_infra = 200;  ///< tiers 2 and 3, likewise
  std::uint64_t max_lines_big = 1000;
  bool local_delivery = false;
  std::string_view merge_method = "ff";
  Clock& clock;
};

/// The evidence of `merge_request` (GitLab's record with its diverged count) of `issue`, with
/// the notes of both and the change summary; the clock is read once.
MergeRequestEvidence build_gate_evidence(const GateEvidenceContext& context, const IssueRecord& issue,
                                         const nlohmann::json& merge_request,
                                         const std::vector<nlohmann::json>& merge_request_notes,
                                         const std::vector<nlohmann::json>& issue_notes,
                                         std::vector<ChangedFile> changes);

}  // namespace tavrel

#pragma once
// The pure decisions at the end of one working issue's reconciliation: what the observation
// alone says becomes of the issue, and the one final action once the author's session, the
// earlier steps' block reason, the gate's send-back and the review step are weighed.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/src/issues/reconcile/reconcile_rows.hpp"

namespace tavrel {

/// What the observation of a working issue says: hand it to review, block it or let it wait.
struct WorkingOutcome {
  enum class Kind { kReview, kBlocked, kWaiting };
  Kind kind = Kind::kWaiting;
  std::string reason;  ///< empty for kReview
  bool operator==(const WorkingOutcome&) const = default;
};

/// The outcome from the observation, the merge request as GitLab gave it (none without one),
/// whether a fix round was sent at the head and whether the head is ready for a direct
/// hand-over. Never fails.
WorkingOutcome decide_working_issue_outcome(const ReviewRoundOptions& options, std::uint64_t wall_time_cap_s,
                                            const ReconcileView& view,
                                            const std::optional<nlohmann::json>& merge_request,
                                            bool fix_round_at_head, bool ready);

/// The one final action: the author's quota, then the session's stalls, then (only without a
/// stall) the earlier block reason, the gate's send-back against --max-rounds, the wait after a
/// gate note, the prepared review step, and last the observation's own outcome. Takes the gate
/// note and the review step out of `state` when it uses them.
ReconcileAction choose_reconcile_action(const ReviewRoundOptions& options, const PassLimits& limits,
                                        const ReconcileView& view, const std::optional<nlohmann::json>& merge_request,
                                        WorkingState& state, std::optional<std::string> block_reason);

/// Why a round's first reviewer kind fits the author's: "same_vendor_other_model" when both
/// kinds have the same vendor (two kinds without a vendor count as one), else "other_vendor".
std::string_view reviewer_vendor_reason(std::string_view chosen, std::string_view author);

}  // namespace tavrel

#pragma once
// The values one working issue's reconciliation passes between its steps: the pass's options
// and limits, the working state, the final actions, and the rows and move notes every action
// reports with. Builders only: nothing here changes anything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/issues/review/issues_review.hpp"
#include "cli/src/services/loop_delivery/reconcile_view.hpp"
#include "cli/src/services/loop_gitlab/ci_jobs.hpp"

namespace tavrel {

/// The review-round switches and limits a pass reads, built once per pass.
struct ReviewRoundOptions {
  std::uint32_t max_rounds = 3;
  std::uint32_t max_ci_rounds = 2;
  bool reviews_on = true;            ///< no --no-review and no kill switch
  bool agent_review_waived = false;  ///< the reviewer policy is alpha-no-review
  bool dispatcher_disabled = false;  ///< the kill switch is on
  bool local_delivery = false;
  bool no_review = false;  ///< --no-review itself (the straight hand-over)
  bool same_vendor_review = false;  ///< the reviewer policy lets the author's vendor review with another model
  bool journal_reviewer_choice = false;  ///< a round start journals why its first reviewer's vendor was chosen
  bool quotas_read = false;              ///< whether the pass read the vendors' quotas
  /// The pass's vendor report as that line carries it: one member per vendor, keyed by its name.
  nlohmann::json quotas = nlohmann::json::object();
};

/// The pass's limits on one author.
struct PassLimits {
  std::uint64_t stall_minutes = 20;
  std::uint64_t wall_time_cap_s = 4 * 3600;
};

/// A review verdict that lets a merge request on or sends it back.
struct CarriedVerdict {
  std::string head_sha;
  bool changes = false;  ///< REVIEW CHANGES, else APPROVE
  std::optional<std::string> url;
};

/// The merge gate's note that sends an issue back.
struct GateNote {
  std::uint64_t id = 0;
  std::string body;
};

/// The final actions on one working issue (the kinds the review loop adds are not built here).
struct MoveToReview {
  std::optional<CarriedVerdict> verdict;
};
struct Block {
  std::string reason;
};
struct Wait {
  std::string reason;
};
struct GateRound {
  GateNote note;
  std::uint32_t round = 0;
};
/// A person's or a reviewer's change request handed to the author.
struct FixRound {
  ReviewVerdict verdict;
  std::uint32_t round = 0;
};
struct NudgeAuthor {
  std::uint64_t minutes = 0;
};
struct RequeueQuota {
  std::optional<std::uint64_t> reset_at;
  bool logged = false;  ///< found in the author's own transcript, not in the gateway's reading
};
/// The reviewers planned for a round on the head, in order, with the plan's own journal events
/// (the lost reviewers it starts again) and the vendors the reviewers are told were available.
struct StartReview {
  std::uint32_t round = 0;
  std::vector<ReviewerSlot> slots;
  std::vector<std::string> vendors;
  std::vector<nlohmann::json> events;
};
/// A silent reviewer's follow-ups: the one reminder, the one continuation, the overdue report.
struct PromptReviewer {
  ReviewerPrompt prompt;
};
struct ResumeReviewer {
  ContinuationReservation reservation;
};
struct ReviewStall {
  StallStep step;
};
using ReconcileAction = std::variant<MoveToReview, Block, Wait, GateRound, FixRound, NudgeAuthor, RequeueQuota,
                                     StartReview, PromptReviewer, ResumeReviewer, ReviewStall>;

/// What the author-session check found.
struct AuthorSession {
  enum class State { kNone, kIdleWithoutMr, kIdleAfterNudge, kWaitingForInput };
  State state = State::kNone;
  bool out_of_quota = false;
  std::optional<std::uint64_t> quota_reset_at;
  bool limit_logged = false;  ///< the author's own transcript logged the limit
  /// herdr answered for the author's agent and lists none of its name, or reports it idle, done
  /// or blocked: an author that is not at work.
  bool agent_quiet = false;
};

/// The working state of one issue that the later steps of its reconciliation read.
struct WorkingState {
  AuthorSession session;
  std::uint32_t round = 0;
  std::optional<std::string> reviewer;
  std::optional<std::string> author_agent;
  std::optional<std::string> worktree;
  std::optional<std::string> gateway;  ///< the author's gateway route, when it runs through one
  std::optional<std::string> block_reason;
  std::optional<GateNote> pending_gate_note;
  std::optional<std::vector<CiJob>> green_failed_jobs;  ///< mutation jobs a green head pipeline failed
  bool gate_note_sent_here = false;
  std::optional<ReconcileAction> review_step;
  bool fix_round_sent_here = false;
  bool ready_for_review = false;
};

/// The value, or JSON null when there is none.
template <typename T>
nlohmann::json value_or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

/// Below 60 s "<s>s", below an hour "<m>m", else "<h>h<mm>m".
std::string elapsed_text(std::uint64_t seconds);

/// The row of one issue with every key present (absent values null).
nlohmann::json build_reconcile_row(const ReconcileView& view, const WorkingState& state, std::string_view action,
                                   const std::optional<std::string>& reason, bool applied);
/// The row of an action that waits.
nlohmann::json build_waiting_row(const ReconcileView& view, const WorkingState& state, std::string_view reason);

/// A label move out of agent::working: the label, its journal event name and the issue note.
struct LabelMove {
  std::string label;
  std::string event;
  std::string note;
  std::optional<std::string> reason;
  std::optional<CarriedVerdict> verdict;
};

/// The move of a green merge request to agent::review.
LabelMove build_review_move(const ReconcileView& view, const ReviewRoundOptions& options, const WorkingState& state,
                            const std::optional<CarriedVerdict>& verdict);
/// The move to agent::blocked with its reason and failure fingerprint.
LabelMove build_block_move(const ReconcileView& view, std::string_view reason);

}  // namespace tavrel

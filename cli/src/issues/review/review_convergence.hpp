#pragma once
// One working issue's review on its current head: the reviewers' verdicts tallied into one next
// step (converged, a fix pass for the author, a new round, a re-prompt or follow-up of one
// reviewer, waiting, or blocked for a person), with lost reviewers found and restarted. Only
// GitLab is read; the caller carries the outcome out.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/issues/review/review_disputes.hpp"
#include "cli/src/issues/review/review_followups.hpp"
#include "cli/src/issues/review/review_slots.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel {

/// What convergence knows of the round on the head.
struct ReviewRound {
  std::string project;
  std::uint64_t iid = 0;
  std::string head;
  std::vector<nlohmann::json> notes;                            ///< the newest 100
  std::vector<std::pair<std::string, std::uint64_t>> trusted;  ///< (vendor, user id) by vendor name
  std::vector<VotedVerdict> pairs;
  std::vector<ReviewVote> votes;
  VoteTally tally;
  std::uint8_t tier = 0;
  std::uint32_t required_approvals = 1;
  std::uint32_t rounds = 0;  ///< N: the head is in round N+1
  std::vector<std::string> heads_sent_back;
  std::vector<std::string> lenses_fixed;
  std::vector<ReviewerSlot> slots;
  std::vector<std::string> vendors;
  std::vector<nlohmann::json> journal;  ///< the issue's lines
  std::vector<ReviewRun> starts;        ///< the reviewer starts the journal holds
};

/// The herdr agent listing, none when herdr cannot be asked.
using HerdrAgentList = std::function<std::optional<nlohmann::json>()>;

/// The agent name a slot's start recorded, else the worktree label of "<iid>-<label>".
std::string reviewer_agent_name(const ReviewRound& round, const ReviewerSlot& slot, const std::optional<ReviewRun>& start);
/// The newest start on the head of the slot's label whose kind, model and lens agree where recorded.
std::optional<ReviewRun> latest_slot_start(const ReviewRound& round, const ReviewerSlot& slot);

/// The `review_lost` events and the slots to start, in slot order.
struct LostReviewers {
  std::vector<nlohmann::json> events;
  std::vector<ReviewerSlot> to_start;
};
/// Slots never started or closed without their vote go back to be started; a started slot
/// without a vote whose agent herdr no longer lists is lost. Unknown herdr judges nothing.
LostReviewers find_lost_reviewers(const ReviewRound& round, const std::vector<ReviewerSlot>& slots,
                                  const HerdrAgentList& herdr_list);
/// The lenses of a comma-separated list; unknown words skipped.
std::vector<Lens> parse_lens_list(std::string_view text);
/// The approval to converge on when the lost reviewer's lens is tolerated
/// (TAVREL_DISPATCH_REVIEW_ALLOW_FAILURE) and the others answered enough.
std::optional<ReviewVerdict> converge_without_lost_reviewer(const ReviewRound& round, const Env& env,
                                                            const std::vector<ReviewerSlot>& slots,
                                                            const std::vector<nlohmann::json>& lost);

/// The findings still to fix: within `paths` when given, not refuted, not blank, each once.
std::vector<kit::Finding> unresolved_findings(const std::vector<ReviewVerdict>& changes,
                                              const std::optional<std::vector<std::string>>& paths);
/// The highest path tier of the change (0 without files), one higher with a dependency change, at most 3.
std::uint8_t change_tier(const std::vector<std::string>& paths, bool dependency_change);
/// The user ids of the identities of vendors other than the author kind's, sorted.
std::vector<std::uint64_t> trusted_reviewer_ids(const std::map<std::string, std::uint64_t>& identities,
                                                std::string_view author_kind);

struct ReviewConverged {
  ReviewVerdict approval;
};
struct ReviewBlocked {
  std::string message;
};
struct ReviewWaiting {
  std::string message;
};
struct ReviewFixPass {
  ReviewVerdict change_request;
  std::vector<kit::Finding> findings;
  std::vector<std::string> lenses;
  std::uint32_t round = 0;
};
struct ReviewNextRound {
  std::vector<ReviewerSlot> slots;
  std::vector<std::string> vendors;
  std::vector<nlohmann::json> lost;
  std::uint32_t round = 0;
};
struct ReviewNothing {};
using ReviewOutcome = std::variant<ReviewConverged, ReviewBlocked, ReviewWaiting, ReviewFixPass, ReviewNextRound,
                                   ReviewerPrompt, ContinuationReservation, StallStep, ReviewNothing, CommandError>;

/// The one corrected-note request for a malformed CHANGES note of a planned, silent slot.
std::optional<ReviewerPrompt> reprompt_malformed_reviews(const ReviewRound& round,
                                                         const std::vector<ReviewVerdict>& malformed);
/// Follow-ups of the silent slots (nudge, continuation, overdue watch), else waiting for the
/// missing verdicts, else blocked: every reviewer answered without enough counted approvals.
ReviewOutcome round_outcome(const ReviewRound& round, const Env& env, std::int64_t now, const HerdrAgentLookup& herdr);

/// The reviewer identities' GitLab users, looked up once and kept for every issue of the run.
struct ReviewerIdentityCache {
  std::mutex lock;
  std::optional<std::map<std::string, std::uint64_t>> identities;
};
/// vendor → user id of each "tavrel-reviewer-<vendor>" user GitLab knows.
std::expected<std::map<std::string, std::uint64_t>, CommandError> lookup_gitlab_user(const GitLabApi& api,
                                                                                     ReviewerIdentityCache& cache);

/// Everything one convergence reads besides GitLab.
struct ConvergeInput {
  const GitLabApi& api;
  const Env& env;
  ReviewPlanPass& pass;
  ReviewerIdentityCache& identities;
  std::string project;
  std::uint64_t iid = 0;
  std::uint64_t mr_iid = 0;
  std::string head;
  std::vector<std::string> labels;
  std::string author_kind;
  std::optional<std::uint64_t> author_user_id;  ///< whose REBUTTAL lines count
  std::uint32_t max_rounds = 1;
  bool alpha_no_review = false;
  bool has_routes = false;
  bool stop_before_follow_ups = false;  ///< the caller's hold: nothing but convergence itself
  bool check_vendor_sessions = false;
  std::vector<nlohmann::json> journal;  ///< the issue's lines
  std::int64_t now = 0;
  HerdrAgentLookup herdr;
  HerdrAgentList herdr_list;
};
/// The next step of the review.
ReviewOutcome converge_reviews(const ConvergeInput& input);

}  // namespace tavrel

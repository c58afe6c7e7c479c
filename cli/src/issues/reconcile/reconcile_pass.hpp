#pragma once
// The working-issue pass of every dispatcher pass: each agent::working issue with a broken state
// is repaired, every other one is reconciled with its bot merge request (observation, the
// server-side rebase, out-of-area job retries, the final action and its label move), and issues
// in review get their empty merge requests closed. A dry run takes the same decisions through a
// GitLab road that refuses every write and a journal that refuses every append.

#include <cstdint>
#include <filesystem>
#include <expected>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/issues/reconcile/reconcile_rows.hpp"
#include "cli/src/issues/review/issues_review.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_delivery/delivery.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel {

class UsageLimitReading;

/// The review loop's part of a pass: the slot planning, the reviewer accounts looked up once,
/// and the round starts sharing one capacity reading.
struct ReviewLoop {
  ReviewPlanPass plan;
  ReviewerIdentityCache identities;
  ReviewRoundPass rounds;
};

/// What one working-issue pass works with. `journal` refuses appends and `gitlab` refuses
/// writes when `acting` is false; `events` is the pass's journal list, grown in memory.
struct ReconcilePass {
  JournalContext& journal;
  const GitLabApi& gitlab;
  std::string project;
  std::vector<nlohmann::json>& events;
  bool acting = false;
  std::uint64_t now = 0;
  std::optional<std::uint64_t> bot_user_id;
  std::string bot_username;
  ReviewRoundOptions options;
  PassLimits limits;
  std::optional<std::string> reviewer;  ///< --reviewer, checked before any issue
  std::vector<nlohmann::json> review_merge_requests;  ///< the review phase's fresh listing
  std::map<std::string, std::optional<std::uint64_t>> reviewer_ids;  ///< user searches of this pass
  std::optional<AutomergePolicy> automerge;  ///< the checked automerge secret, when one was read
  ReviewLoop* review = nullptr;  ///< none: a green head waits, no reviewer is planned or started
  /// What starting a gone author again takes: the run, the bot's secret (a live run's only) and
  /// GitLab's host and address; without the secret a gone author is only reported.
  RunContext* run = nullptr;
  const BotIdentity* bot = nullptr;
  std::string gitlab_host, gitlab_url;
  /// The dispatcher pass's one reading of the agents' transcripts, which its vendor step reads
  /// again; none outside a dispatcher pass, where each author's are read on their own.
  UsageLimitReading* transcripts = nullptr;
};

/// The same project handle over a client that answers every method but GET with a transport
/// failure, so a dry run that forgot its acting switch cannot change GitLab.
GitLabApi read_only_gitlab_api(const GitLabApi& api);

/// The reviewer policy of a pass: 2 when only tier 0 can merge (no policy, or none that
/// reads), else 1 for same-vendor-other-model and 0 for the rest; and whether it is
/// alpha-no-review.
struct PassReviewerPolicy {
  std::uint8_t reviewer_policy = 2;
  bool alpha_no_review = false;
  bool operator==(const PassReviewerPolicy&) const = default;
};
PassReviewerPolicy pass_reviewer_policy(const std::optional<AutomergeSecret>& automerge);

/// The review-round switches of a pass.
ReviewRoundOptions build_review_round_options(bool no_review, const std::optional<std::string>& kill_switch,
                                              const std::optional<AutomergeSecret>& automerge, bool local_delivery,
                                              std::uint32_t max_rounds, std::uint32_t max_ci_rounds);

/// The journal event of why a round's first reviewer kind `chosen` reviews the work of the
/// author's kind, with the quotas the pass's options carry.
nlohmann::json reviewer_vendor_choice_event(std::string_view project, std::uint64_t iid, std::string_view chosen,
                                            std::string_view author, const ReviewRoundOptions& options);

/// One reconciled issue: its row and whether it stays out of the pass's reconciled count.
struct ReconcileResult {
  nlohmann::json row;
  bool skip = false;
};

/// TAVREL_CI_VERIFY_WAIT: the seconds a `verify` job may wait for a runner before a local run
/// replaces it (decimal digits, one leading "+", blanks around); 600 for anything else.
std::uint64_t verify_wait_seconds(const Env& env);

/// Whether an active-verify marker in one of `places` (a run's own HOME's, then the loop's stamp
/// folder's) names `worktree`: a plain file whose first line is "worktree <path>" (separators of
/// either kind), its second "phase waiting" or "phase running", written no more than
/// `max_age_s` before `now`.
bool local_verify_active(const VerifyMarkerPlaces& places, const std::filesystem::path& worktree,
                         std::uint64_t max_age_s, std::uint64_t now);
/// The author-session state of an issue without a merge request: idle past --stall-minutes,
/// still idle as long after its one nudge, or waiting for input; an active local verify run
/// counts as work (journaled at most once a minute).
/// Whether the author's session is still this pass's to judge: no merge request yet, within the
/// wall-time cap, the dispatcher on and the issue not held.
bool author_session_watched(const ReconcilePass& pass, const ReconcileView& view);
AuthorSession check_idle_author(ReconcilePass& pass, const ReconcileView& view);

/// Hands `prompt` to the issue's author: typed into its running agent (the claim's kind, the
/// pane it was started in), else a failure text; a prompt over the multiplexer's cap is refused.
std::expected<AuthorRestart, std::string> hand_author_prompt(ReconcilePass& pass, const IssueRecord& issue,
                                                             const std::optional<std::string>& branch,
                                                             std::string_view prompt);

/// The notes that tell the issue its author was sent back by a review verdict on `head` (a commit id
/// is shortened; `ref` names the verdict, else the merge request) or by the gate: "started again"
/// for an author started anew, "prompted" for one prompted in place.
std::string fix_round_note(std::uint32_t round, std::uint32_t most, std::string_view head, std::string_view ref,
                           std::string_view kind, const AuthorRestart& author);
std::string gate_round_note(std::uint32_t round, std::uint32_t most, std::string_view kind,
                            const AuthorRestart& author);

/// The owner text ("corvexa+portal") of the issue's newest "claim" event: the areas whose
/// `owner::` labels passed the setter check when it was claimed; empty when no claim names one.
std::string claimed_owner_areas(const std::vector<nlohmann::json>& events, std::string_view project,
                                std::uint64_t iid);

/// What the journal recorded of the issue's author at its claim and start.
AuthorClaim author_claim_of(const ReconcilePass& pass, std::uint64_t iid);

/// Before a review round can start at the head, the claude author's model is settled once per
/// claim (a note, a `model::` label, an "author_model" line) and the pass's events learn it.
/// Fails as GitLab fails.
std::expected<void, CommandError> record_author_model(ReconcilePass& pass, const ReconcileView& view);

/// Settles the author's model from the issue's notes (newest first) as `record_author_model`
/// does, and gives the model it settled on, when it names one.
std::expected<std::optional<std::string>, CommandError> settle_author_model(ReconcilePass& pass,
                                                                             const IssueRecord& issue,
                                                                             const std::vector<nlohmann::json>& notes);

/// The chain for one working issue, given the pass's open bot merge requests. Fails with the
/// first GitLab write or read that fails; what was written before stays.
std::expected<ReconcileResult, CommandError> reconcile_issue(ReconcilePass& pass, const IssueRecord& issue,
                                                             const std::vector<nlohmann::json>& merge_requests);

/// Carries out the final action: a wait writes nothing; a move relabels, notes and journals
/// (the label stays when the note fails, and nothing is journaled then).
std::expected<ReconcileResult, CommandError> apply_reconcile_action(ReconcilePass& pass, const ReconcileAction& action,
                                                                    const ReconcileView& view,
                                                                    const WorkingState& state);

/// An issue in review sent back to its author: the record and the short kind the pass prints.
struct SendBack {
  nlohmann::json record;
  std::string kind;
};

/// A person's change request on the merge request of a claimed issue in review sends it back.
std::expected<std::optional<SendBack>, CommandError> check_change_request(ReconcilePass& pass,
                                                                          const IssueRecord& issue);
/// A claimed issue in review whose merge request conflicts in a way GitLab cannot rebase goes
/// back, once per pair of heads and while fewer than five conflict rounds were sent; a parked
/// merge request stays.
std::expected<std::optional<SendBack>, CommandError> check_conflict_send_back(ReconcilePass& pass,
                                                                              const IssueRecord& issue);
/// A head without a countable agent review (none, or only votes cast with the author's model)
/// sends the issue back, once per reason since it was last blocked.
std::expected<std::optional<SendBack>, CommandError> check_review_recorded(ReconcilePass& pass,
                                                                           const IssueRecord& issue);

/// The whole pass: progress lines, records appended to `results`, and the number of issues
/// reconciled. Stops at the first error; records and journal lines already made stay.
std::expected<std::uint64_t, CommandError> reconcile_working_issues(ReconcilePass& pass, nlohmann::json& results);

}  // namespace tavrel

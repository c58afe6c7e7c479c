#pragma once
// What the loop knows of an issue's current run, folded from its journal events on demand (no
// database of runs is kept), and how an agent's failure is classed and fingerprinted.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/issues/core/issues_ground.hpp"

namespace tavrel {

/// One reviewer slot, keyed by its label.
struct ReviewSlot {
  std::string label;
  std::optional<std::string> kind, model, lens, agent_name, tab, worktree;
  bool operator==(const ReviewSlot&) const = default;
};

/// One started review of a head.
struct ReviewRun {
  std::string sha;
  std::string label;
  std::optional<std::string> kind, model, lens, agent_name;
  bool operator==(const ReviewRun&) const = default;
};

/// The last verdict: "CHANGES" or "APPROVE", and the head it concerns.
struct LastVerdict {
  std::string verdict;
  std::string sha;
  bool operator==(const LastVerdict&) const = default;
};

/// One vendor's quota as a vendor choice of the run journaled it: its room ("ok", "low" or
/// "exhausted") and, when the room is short, when it comes back.
struct QuotaEntry {
  std::string room;
  std::optional<std::uint64_t> reset_at;
  bool limited() const { return room == "exhausted"; }
  bool operator==(const QuotaEntry&) const = default;
};

/// An issue's run since its last claim.
struct IssueRunState {
  std::optional<std::string> kind, model, model_arg;
  std::optional<ReasoningEffort> reasoning;
  std::optional<GatewaySession> gateway;
  /// The owner areas the claim settled (their setters checked), as the claim journaled them.
  std::optional<std::string> owner;
  std::optional<std::string> agent_name, worktree, pane;
  /// The branch the author was started on, as the start journaled it.
  std::optional<std::string> branch;
  /// The herdr session the author was started in.
  std::optional<std::string> session;
  std::optional<std::string> reviewer_kind, reviewer_agent_name, reviewer_tab, reviewer_worktree;
  std::vector<ReviewSlot> slots;
  std::vector<ReviewRun> review_runs;
  std::vector<std::string> reviewed_shas, fix_shas, gate_shas, lenses;
  std::optional<LastVerdict> last_verdict;
  std::uint32_t rounds = 0;
  /// The quota per agent kind, from the run's "vendor_choice" events: a later event's reading of
  /// a kind replaces an earlier one's.
  std::map<std::string, QuotaEntry, std::less<>> quotas;
};

/// Replays the issue's events (in file order) from its last claim, or all of them without one.
IssueRunState replay_issue_run_state(const std::vector<nlohmann::json>& events, std::string_view project,
                                     std::uint64_t iid);

/// True when the issue is claimed, no "cleanup" follows the last claim and the replayed worktree
/// exists on disk.
bool has_live_author_run(const std::vector<nlohmann::json>& events, std::string_view project, std::uint64_t iid);

/// One issue whose author run is live (as `has_live_author_run` says), and that run.
struct LiveAuthorRun {
  std::uint64_t iid = 0;
  IssueRunState state;
};
/// Every issue of the project with a live author run, in the order of their first claims among
/// `events`: what `has_live_author_run` and `replay_issue_run_state` give for each, from one walk
/// over the events, so its cost grows with the journal and not with the journal times its issues.
std::vector<LiveAuthorRun> live_author_runs(const std::vector<nlohmann::json>& events, std::string_view project);

/// What a failed agent's text says happens next.
enum class AgentFailureClass { kTransient, kDeterministic, kBudgetExhausted };

/// "transient", "deterministic" or "budget-exhausted".
std::string_view failure_class_name(AgentFailureClass cls);
/// What the loop does with a failure of the class: "retried as before", "escalated to the
/// owner", "too big for one session: a planner can split it".
std::string_view class_hint(AgentFailureClass cls);

/// Budget phrases first, then transient phrases, then a 5xx status after "status", "error",
/// "http" or "code"; deterministic otherwise.
AgentFailureClass classify_agent_failure(std::string_view text);

/// 12 hex digits of the SHA-256 of "<step>\n<class>\n<normalized text>".
std::string failure_fingerprint(std::string_view step, AgentFailureClass cls, std::string_view text);

/// Classifies and fingerprints the text, sets "fingerprint" and "class" on `event`, and returns
/// both.
std::pair<std::string, AgentFailureClass> agent_failure_fingerprint(nlohmann::json& event, std::string_view step,
                                                                    std::string_view text);

/// " Failure fingerprint `<fp>` (step <step>, class <class>): <hint>."
std::string failure_fingerprint_suffix(std::string_view step, std::string_view text);

/// The journal event a claim writes before it changes anything in GitLab: its labels, its note,
/// its "claim" and "route_selected" events and its branch.
inline constexpr std::string_view kClaimIntentEvent = "claim_intent";

/// The journal event that closes a claim intent the loop will not finish: GitLab's records do
/// not show the claim as this machine's (its labels added by the bot after the intent), or the
/// issue fails a claim's trust checks. Its "reason" says which.
inline constexpr std::string_view kHalfClaimClosedEvent = "half_claim_closed";

/// The issue's newest claim intent that no "claim" nor "half_claim_closed" followed: a claim of
/// this machine that GitLab may hold in part; null when there is none.
const nlohmann::json* find_half_claim(const std::vector<nlohmann::json>& journal, std::string_view project,
                                      std::uint64_t iid);

}  // namespace tavrel

#pragma once
// The claim phase of a dispatcher pass: for each chosen issue in order, an earlier claim's merge
// request (waiting, or handed to the merge gate), host capacity, memory, the earlier author and
// its restart limits, the author's route; then the claim itself (one label update, one note,
// journal lines) and the author's start. A dry run reads and decides the same and writes nothing.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/admit/admit.hpp"
#include "cli/src/base/context/run_context.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/issues/dispatch/dispatch_setup.hpp"
#include "cli/src/issues/review/issues_review.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_gitlab/ready_selection.hpp"

namespace tavrel {

/// The lists of one pass that selection and claims append to, and its extra text lines.
struct PassLists {
  nlohmann::json& reconciled;
  nlohmann::json& skipped;
  nlohmann::json& claimed;
  nlohmann::json& started;
  nlohmann::json& failed;
  nlohmann::json& deferred;
  nlohmann::json& planners;
  std::vector<std::string>& notes;  ///< emitted as warnings when the pass ends
  std::string& text;                ///< lines added to the pass's human text
  nlohmann::json* debt = nullptr;   ///< the weekly debt pass's result, when the pass keeps it
  nlohmann::json* refill = nullptr; ///< the refill's report, when the pass keeps it
};

/// Who runs the dispatcher, as its claim notes and records name it: "the machine identity", the
/// person's lab account name, or "unknown". The gate reads a claim note back for the author's
/// agent and model, so a name from the session (the sign-in's token or the portal said it) is
/// taken only as a lab account name (`is_lab_account`): one holding " with ", ";", a blank or a
/// line break would read as another agent, model or quick action there. Only these makers give one.
class OperatorLabel {
 public:
  static OperatorLabel machine_identity() { return OperatorLabel("the machine identity"); }
  static OperatorLabel of_session(const std::optional<std::string>& username);
  std::string_view text() const { return text_; }

 private:
  explicit OperatorLabel(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

/// Everything one pass's selection and claims read, made once by the pass.
struct DispatchPassContext {
  RunContext& ctx;
  JournalContext& journal_out;
  const DispatchArgs& args;
  std::string_view project;
  const GitLabApi& gitlab;
  const AuthorityIds& authority;
  const DispatchSetup& setup;
  std::string_view identity;        ///< "machine" or "person"
  const OperatorLabel& operator_label;
  std::optional<std::uint64_t> bot_id;
  std::string_view bot_username;
  const BotIdentity* bot_secret = nullptr;  ///< the bot's Vault secret, in a real run
  bool live = false;
  bool local_delivery = false;  ///< merge requests run no pipeline
  const std::vector<nlohmann::json>& journal;  ///< as the pass read it, oldest first
  std::uint64_t now = 0;
  PassLists lists;
  PortalClientSlot& portal;  ///< the person's portal client, one for the pass
  AgentAdmission& admission;
  EarlierAuthorObserver observe_earlier_author;  ///< empty: the pass's own observation
};

/// {identity, reconciled, claimed, skipped, started}: what a pass that fails before it claims
/// gives as its error's data.
nlohmann::json pass_object(const DispatchPassContext& pass);

/// "low", "medium", "high" or "xhigh".
std::string_view reasoning_effort_name(ReasoningEffort effort);

/// The labels a claim takes away: `agent::ready`, then the other author labels, then the other
/// model labels, in the issue's order (all of them when the new one is absent).
std::vector<std::string> claim_labels_to_remove(const std::vector<std::string>& labels,
                                                const std::optional<std::string>& author_label,
                                                const std::optional<std::string>& model_label);

/// The route a claimed author runs: its model, model argument and reasoning, with the policy's
/// choice when one routed it.
struct AuthorRoute {
  std::string model;
  std::optional<std::string> model_arg;
  std::optional<ReasoningEffort> reasoning;
  std::optional<RouteChoice> choice;
};

/// What the claim note names.
struct ClaimNoteFacts {
  const OperatorLabel& operator_label;
  std::string_view kind;
  const AuthorRoute& route;
  std::optional<std::pair<std::string, std::string>> gateway;  ///< model and session
  std::string_view contract;
  std::string_view owner;
  const std::vector<std::string>& paths;
};
/// "Dispatcher: claimed by the dispatcher run by ...": who, with what, the owner areas and their
/// paths, and how to stop it.
std::string build_claim_note(const ClaimNoteFacts& facts);

/// (0, 0) go on, (1, minutes) in backoff, (2, restarts) at the cap, from the issue's
/// "author_restarted" events of the last 24 hours.
std::pair<int, std::uint64_t> check_restart_gate(const std::vector<nlohmann::json>& journal, std::string_view project,
                                                 std::uint64_t iid, std::uint64_t now);
/// The newest "error", else "reason", of the issue's events other than restarts and caps.
std::optional<std::string> find_last_issue_error(const std::vector<nlohmann::json>& journal, std::string_view project,
                                                 std::uint64_t iid);
/// The block note at the restart cap.
std::string format_restart_block_note(std::uint64_t restarts, const std::optional<std::string>& last_error);

/// Finishes this machine's half-done claims of the `agent::working` issues: the claim note when
/// GitLab lacks it, the claim's journal lines, the author's start (a failed start blocks the
/// issue as in a fresh claim). A dry run says what it would finish. A failed read or write is the
/// error. Gives how many it found: each is this machine's working issue, which the reconciliation
/// left out of its count.
std::expected<std::uint64_t, CommandError> finish_half_claims(DispatchPassContext& pass);

/// The claim phase over `candidates` in order. A failed claim label update or note, a write at
/// the restart cap or the gate's handover, or unreadable memory in a real run is the error; a
/// failed start blocks its issue and the phase goes on. Each claim journals its intent before it
/// writes GitLab; an intent that cannot be journaled writes nothing and is the error.
std::expected<void, CommandError> claim_issue(DispatchPassContext& pass, std::vector<ReadyCandidate> candidates);

}  // namespace tavrel

// The final action of one working issue's reconciliation: waiting, or the label move out of
// agent::working with its note and journal line.

#include <stdexcept>

#include "cli/src/issues/reconcile_pass.hpp"
#include "cli/src/issues/run_state.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;

std::expected<ReconcileResult, CommandError> move_label(ReconcilePass& pass, const LabelMove& move,
                                                        const ReconcileView& view, const WorkingState& state) {
  const std::uint64_t iid = view.issue.iid;
  if (pass.acting) {
    // The Parts' order: the label first, so a failed note leaves the move visible and the next
    // pass decides again from GitLab; nothing is journaled for a half-done move.
    if (auto moved = set_agent_state_label(pass.gitlab, iid, {move.label}, {"agent::working"}); !moved)
      return std::unexpected(moved.error());
    if (auto noted = post_issue_note(pass.gitlab, iid, move.note); !noted) return std::unexpected(noted.error());
    const bool waived_review = move.event == "review" && pass.options.agent_review_waived;
    json event{{"event", move.event},
               {"project", pass.project},
               {"iid", iid},
               {"kind", view.context.kind},
               {"mr", value_or_null(view.iid)},
               {"pipeline", value_or_null(view.pipeline_id)},
               {"elapsed_s", view.context.elapsed_s},
               {"reason", value_or_null(move.reason)},
               {"sha", move.verdict ? json(move.verdict->head_sha) : value_or_null(view.sha)},
               {"verdict", move.verdict ? json(move.verdict->changes ? "CHANGES" : "APPROVE") : json(nullptr)},
               {"verdict_url", move.verdict ? value_or_null(move.verdict->url) : json(nullptr)},
               {"round", state.round},
               {"reviewer", waived_review ? json(nullptr) : value_or_null(state.reviewer)}};
    if (move.reason) agent_failure_fingerprint(event, "blocked", *move.reason);
    append_dispatch_event(pass.journal, event,
                          state.worktree ? std::optional<std::filesystem::path>(*state.worktree) : std::nullopt);
  }
  const std::string action = move.event == "blocked" ? "blocked" : "review";
  return ReconcileResult{build_reconcile_row(view, state, action, move.reason, pass.acting), true};
}

}  // namespace

std::expected<ReconcileResult, CommandError> apply_reconcile_action(ReconcilePass& pass, const ReconcileAction& action,
                                                                    const ReconcileView& view,
                                                                    const WorkingState& state) {
  if (const auto* wait = std::get_if<Wait>(&action)) return ReconcileResult{build_waiting_row(view, state, wait->reason)};
  if (const auto* review = std::get_if<MoveToReview>(&action))
    return move_label(pass, build_review_move(view, pass.options, state, review->verdict), view, state);
  if (const auto* block = std::get_if<Block>(&action))
    return move_label(pass, build_block_move(view, block->reason), view, state);
  // The author-session checks and the gate's send-back that choose these are not part of this
  // pass yet, so reaching one is a fault of the chain.
  throw std::logic_error("reconcile action without a carrier in this pass");
}

}  // namespace tavrel

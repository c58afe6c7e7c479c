// The final action of one working issue's reconciliation: waiting, or the label move out of
// agent::working with its note and journal line.

#include <stdexcept>

#include <fmt/format.h>

#include "cli/src/issues/reconcile_pass.hpp"
#include "cli/src/issues/run_state.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/services/multiplexer/agent_watch.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;

// Carries out a move from build_review_move or build_block_move: swap the label, post the note,
// append the journal event, each step only after the one before succeeded. A GitLab error is
// returned at once, without a row.
std::expected<ReconcileResult, CommandError> move_label(ReconcilePass& pass, const LabelMove& move,
                                                        const ReconcileView& view, const WorkingState& state) {
  const std::uint64_t iid = view.issue.iid;
  // A dry run skips all three writes but still gets the row below, with applied false.
  if (pass.acting) {
    // The Parts' order: the label first, so a failed note leaves the move visible and the next
    // pass decides again from GitLab; nothing is journaled for a half-done move.
    if (auto moved = set_agent_state_label(pass.gitlab, iid, {move.label}, {"agent::working"}); !moved)
      return std::unexpected(moved.error());
    if (auto noted = post_issue_note(pass.gitlab, iid, move.note); !noted) return std::unexpected(noted.error());
    // The plain "review" event means the move has no verdict. If the policy also waived the
    // review, the journal line must not credit a reviewer, even when state.reviewer is set; a
    // "review_approve" event keeps the name.
    const bool waived_review = move.event == "review" && pass.options.agent_review_waived;
    // With a verdict, sha is the head that was reviewed rather than the view's current head;
    // without one, as in every block move, it falls back to view.sha and both verdict fields are
    // null.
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
    // Uses the same "blocked" and reason pair that build_block_move gave to the note's fingerprint
    // suffix, so both derive from the same input; change them together. Review moves set no reason
    // and skip this.
    if (move.reason) agent_failure_fingerprint(event, "blocked", *move.reason);
    append_dispatch_event(pass.journal, event,
                          state.worktree ? std::optional<std::filesystem::path>(*state.worktree) : std::nullopt);
  }
  // Both review events, "review" and "review_approve", are reported as the action "review"; only
  // the journal tells them apart.
  const std::string action = move.event == "blocked" ? "blocked" : "review";
  return ReconcileResult{build_reconcile_row(view, state, action, move.reason, pass.acting), true};
}

// One reminder to an author idle without a merge request; one herdr cannot deliver waits.
std::expected<ReconcileResult, CommandError> nudge_author(ReconcilePass& pass, const NudgeAuthor& nudge,
                                                          const ReconcileView& view, const WorkingState& state) {
  const std::string reason = fmt::format("the author has been idle for {} min without a merge request", nudge.minutes);
  // Built before anything is sent, so it describes a successful nudge; a dry run returns it with
  // applied false, and a failed delivery discards it for a waiting row.
  json row = build_reconcile_row(view, state, "author_nudge", reason, pass.acting);
  if (!pass.acting) return ReconcileResult{row, false};
  const std::string agent = state.author_agent.value_or("");
  const std::string prompt = fmt::format(
      "Dispatcher: you have been idle for {} min without a merge request. Continue with the issue under your "
      "contract; if you are blocked, say why with {}.",
      nudge.minutes, "agent::blocked");
  const WorkspaceContext workspace = build_herdr_environment(pass.journal.env);
  // A missing herdr session is turned into the same error type as a failed delivery, so the one
  // check below handles both: no note, no journal event, and a waiting row that carries the cause.
  auto sent = workspace.herdr ? watch_agent(pass.journal.runner, pass.journal.clock, *workspace.herdr, agent,
                                            view.context.kind, prompt)
                              : std::expected<void, std::string>(std::unexpect, "no herdr session here");
  if (!sent)
    return ReconcileResult{build_waiting_row(view, state, "the author could not be nudged: " + sent.error()), false};
  // Posted only once the reminder was delivered, so the issue never reports a nudge that did not
  // go out. With the default limit and 25 idle minutes it reads "idle for 25 min" and announces
  // the move after 20 more.
  if (auto noted = post_issue_note(
          pass.gitlab, view.issue.iid,
          fmt::format("Dispatcher: the author {} has been idle for {} min without a merge request: nudged once. If it "
                      "stays idle for {} more min the issue moves to `{}`.",
                      view.context.kind, nudge.minutes, pass.limits.stall_minutes, "agent::blocked"));
      !noted)
    return std::unexpected(noted.error());
  // Reached only after both the reminder and the note went through, so a recorded author_nudge
  // stands for a delivered one.
  json event{{"event", "author_nudge"}, {"project", pass.project}, {"iid", view.issue.iid},
             {"kind", view.context.kind}, {"agent_name", agent}, {"idle_min", nudge.minutes}};
  append_dispatch_event(pass.journal, event,
                        state.worktree ? std::optional<std::filesystem::path>(*state.worktree) : std::nullopt);
  // The copy kept in pass.events gets the pass's own time, and is added so that the pass's
  // in-memory events include this nudge as well as the journal. The event is moved from here and
  // must not be used afterwards.
  event["ts"] = pass.now;
  pass.events.push_back(std::move(event));
  return ReconcileResult{row, false};
}

}  // namespace

// Tries the alternatives this pass can carry out, one by one: Wait, MoveToReview, Block and
// NudgeAuthor. The remaining kinds of the variant fall through to the throw, so a new kind needs
// its own branch here; the compiler will not point out a missing one.
std::expected<ReconcileResult, CommandError> apply_reconcile_action(ReconcilePass& pass, const ReconcileAction& action,
                                                                    const ReconcileView& view,
                                                                    const WorkingState& state) {
  if (const auto* wait = std::get_if<Wait>(&action)) return ReconcileResult{build_waiting_row(view, state, wait->reason)};
  if (const auto* review = std::get_if<MoveToReview>(&action))
    return move_label(pass, build_review_move(view, pass.options, state, review->verdict), view, state);
  if (const auto* block = std::get_if<Block>(&action))
    return move_label(pass, build_block_move(view, block->reason), view, state);
  if (const auto* nudge = std::get_if<NudgeAuthor>(&action)) return nudge_author(pass, *nudge, view, state);
  // The gate's send-back and the quota check and the gate's send-back that choose these are not part of this
  // pass yet, so reaching one is a fault of the chain.
  throw std::logic_error("reconcile action without a carrier in this pass");
}

}  // namespace tavrel

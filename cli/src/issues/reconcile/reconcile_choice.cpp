/*
 * Turns what one pass observed about a working issue into a single decision.
 * choose_reconcile_action weighs the author's session, an earlier block reason, the gate note and
 * the review step; only when none of them settles it does it ask decide_working_issue_outcome,
 * whose result it maps to a final action. Both are chains of early returns, so the order of the
 * checks is their priority. The only state changed is the gate note or review step taken out of
 * WorkingState, so a second call on the same state can decide differently.
 */
#include "cli/src/issues/reconcile/reconcile_choice.hpp"
#include "cli/src/services/loop_delivery/runner_trust.hpp"

#include <fmt/format.h>

namespace tavrel {
namespace {

using json = nlohmann::json;
using Kind = WorkingOutcome::Kind;

WorkingOutcome waiting(std::string reason) { return {Kind::kWaiting, std::move(reason)}; }
WorkingOutcome blocked(std::string reason) { return {Kind::kBlocked, std::move(reason)}; }

// Each level's type is tested before it is read, so a null head_pipeline or a non-text sha counts
// as no match instead of throwing.
bool head_pipeline_on(const std::optional<json>& merge_request, const std::string& head) {
  if (!merge_request || !merge_request->is_object()) return false;
  const auto pipeline = merge_request->find("head_pipeline");
  if (pipeline == merge_request->end() || !pipeline->is_object()) return false;
  const auto sha = pipeline->find("sha");
  return sha != pipeline->end() && sha->is_string() && sha->get_ref<const std::string&>() == head;
}

std::string changes_requested(const std::string& head) {
  return fmt::format("changes requested on {}: waiting for the author's push", short_head(head));
}

}  // namespace

WorkingOutcome decide_working_issue_outcome(const ReviewRoundOptions& options, std::uint64_t wall_time_cap_s,
                                            const ReconcileView& view, const std::optional<json>& merge_request,
                                            bool fix_round_at_head, bool ready) {
  // An empty sha counts as no head, so the checks below need to test only one thing.
  const std::optional<std::string> head =
      view.sha && !view.sha->empty() ? view.sha : std::optional<std::string>();
  const bool has_mr = merge_request.has_value();
  const auto& status = view.pipeline_status;
  if (options.reviews_on && options.agent_review_waived && !options.dispatcher_disabled && !view.past_wall_time_cap &&
      ready && head && (options.local_delivery || head_pipeline_on(merge_request, *head)) &&
      !issue_has_label(view.issue, "agent::hold"))
    return fix_round_at_head ? waiting(changes_requested(*head)) : WorkingOutcome{Kind::kReview, ""};
  // Reached when the direct hand-over above did not apply, for example on a held issue. It stands
  // before the failed-pipeline rule, so a red pipeline at a head already sent back waits for the
  // push instead of blocking.
  if (fix_round_at_head && options.reviews_on && options.agent_review_waived && head)
    return waiting(changes_requested(*head));
  if (status == "failed" || status == "canceled") {
    const std::string ref = view.pipeline_id ? fmt::format("#{}", *view.pipeline_id) : std::string();
    return blocked(fmt::format("the merge request's pipeline {} ({})", ref, *status));
  }
  // Comes before the cap, so finished work is still handed over when time has run out.
  if (options.no_review && !options.dispatcher_disabled && head_pipeline_succeeded(status) && view.closes_issue)
    return {Kind::kReview, ""};
  if (view.past_wall_time_cap) {
    std::string why = !has_mr ? "no merge request was opened"
                      : !status ? "the merge request has no pipeline"
                                : fmt::format("the pipeline is still {}", *status);
    // Whole hours only: 14400 s reads as 4h, and 5400 s would read as 1h.
    return blocked(fmt::format("the wall-time cap of {}h was reached ({})", wall_time_cap_s / 3600, why));
  }
  if (!status) {
    if (!has_mr) return waiting("no merge request yet");
    // stamp_result has two layers: the outer optional says whether there is a result at all, the
    // inner one holds either success or the error text shown here.
    if (view.stamp_result && !view.stamp_result->has_value()) return waiting(view.stamp_result->error());
    return waiting("pipeline not started");
  }
  if (!head_pipeline_succeeded(status)) return waiting(has_mr ? fmt::format("pipeline {}", *status) : "no merge request yet");
  if (!view.closes_issue)
    return waiting(
        fmt::format("pipeline green but the merge request's description does not close #{}", view.issue.iid));
  if (options.dispatcher_disabled) return waiting("the dispatcher is switched off: the review waits");
  if (view.pipeline_is_stale) return waiting("pipeline green but for an older commit than the HEAD");
  if (!head) return waiting("pipeline green but the merge request gave no HEAD sha to review");
  return waiting(fmt::format("pipeline green at {}: the review round decides", short_head(*head)));
}

ReconcileAction choose_reconcile_action(const ReviewRoundOptions& options, const PassLimits& limits,
                                        const ReconcileView& view, const std::optional<json>& merge_request,
                                        WorkingState& state, std::optional<std::string> block_reason) {
  using State = AuthorSession::State;
  const std::uint64_t minutes = view.context.elapsed_s / 60;
  if (state.session.out_of_quota) return RequeueQuota{state.session.quota_reset_at, state.session.limit_logged};
  switch (state.session.state) {
    case State::kIdleWithoutMr:
      return NudgeAuthor{minutes};
    case State::kIdleAfterNudge:
      // Names the configured limit, because this stall is counted from the nudge or a later verify
      // run and not from the elapsed time in `minutes`.
      return Block{fmt::format("author idle without a merge request for {} min (nudged once)", limits.stall_minutes)};
    case State::kWaitingForInput:
      return Block{fmt::format(
          "the author's session is waiting for input (a permission prompt or a question) for {} min", minutes)};
    case State::kNone:
      break;
  }
  if (block_reason) return Block{std::move(*block_reason)};
  if (state.pending_gate_note) {
    GateNote note = std::move(*state.pending_gate_note);
    state.pending_gate_note.reset();
    // The round about to start is what counts: with a maximum of 3, state.round 2 gives round 3
    // and goes on, while 3 gives 4 and blocks.
    const std::uint32_t round = state.round + 1;
    if (round > options.max_rounds)
      return Block{fmt::format("the merge gate sent the issue back in round {}, past --max-rounds {}", round,
                               options.max_rounds)};
    return GateRound{std::move(note), round};
  }
  if (state.gate_note_sent_here && options.reviews_on)
    return Wait{"the gate's note was sent at this head: waiting for the author's new push or merge request"};
  if (state.review_step) {
    ReconcileAction step = std::move(*state.review_step);
    // Moving from an optional leaves it engaged, so without the reset a later call would return
    // the emptied step again.
    state.review_step.reset();
    return step;
  }
  const WorkingOutcome outcome = decide_working_issue_outcome(options, limits.wall_time_cap_s, view, merge_request,
                                                              state.fix_round_sent_here, state.ready_for_review);
  switch (outcome.kind) {
    case WorkingOutcome::Kind::kReview:
      return MoveToReview{};
    case WorkingOutcome::Kind::kBlocked:
      return Block{outcome.reason};
    case WorkingOutcome::Kind::kWaiting:
      break;
  }
  return Wait{outcome.reason};
}

std::string_view reviewer_vendor_reason(std::string_view chosen, std::string_view author) {
  return resolve_agent_vendor(chosen) == resolve_agent_vendor(author) ? "same_vendor_other_model" : "other_vendor";
}

}  // namespace tavrel

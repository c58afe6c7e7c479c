/*
 * Turns the state of one working issue into what a reconciliation pass reports: a JSON row for its
 * output, and a LabelMove holding the label, event name and note text of a move out of
 * agent::working. The functions only compute values from their arguments; move_label in
 * reconcile_act.cpp carries a move out and then builds the row for it.
 */
#include "cli/src/issues/reconcile/reconcile_rows.hpp"

#include <fmt/format.h>

#include "cli/src/base/text/escape.hpp"
#include "cli/src/issues/core/issues_core.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;

}  // namespace

// Integer division drops the remainder, so 3599 gives "59m"; hours pad the minutes to two digits,
// so 7500 gives "2h05m" and 3600 gives "1h00m".
std::string elapsed_text(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m", seconds / 60);
  return fmt::format("{}h{:02}m", seconds / 3600, seconds % 3600 / 60);
}

json build_reconcile_row(const ReconcileView& view, const WorkingState& state, std::string_view action,
                         const std::optional<std::string>& reason, bool applied) {
  return json{{"iid", view.issue.iid},
              {"mr", value_or_null(view.iid)},
              {"mr_url", value_or_null(view.web_url)},
              {"pipeline", value_or_null(view.pipeline_id)},
              {"pipeline_status", value_or_null(view.pipeline_status)},
              {"elapsed_s", view.context.elapsed_s},
              {"kind", view.context.kind},
              {"head", value_or_null(view.sha)},
              {"round", state.round},
              {"action", action},
              {"reason", value_or_null(reason)},
              {"applied", applied}};
}

// A waiting row has applied false in a real run too, since waiting writes nothing.
json build_waiting_row(const ReconcileView& view, const WorkingState& state, std::string_view reason) {
  return build_reconcile_row(view, state, "waiting", std::string(reason), false);
}

LabelMove build_review_move(const ReconcileView& view, const ReviewRoundOptions& options, const WorkingState& state,
                            const std::optional<CarriedVerdict>& verdict) {
  // The stamp counts as evidence only when the outer optional is set and its inner result holds a
  // value; otherwise the note cites the pipeline, as #0 when there is no id.
  const bool stamped = view.stamp_result && view.stamp_result->has_value();
  const std::string evidence =
      stamped ? std::string("local verify stamp") : fmt::format("pipeline #{}", view.pipeline_id.value_or(0));
  std::string sentence;
  // A verdict wins over the waiver. Both sentences start with a space because the note format puts
  // none before them, and with neither the note simply runs on.
  if (verdict)
    sentence = fmt::format(" Reviewed by {} after {} round(s): {} (REVIEW {} {}).",
                           state.reviewer.value_or("the reviewer"), state.round,
                           verdict->url.value_or("verdict note"), short_head(verdict->head_sha),
                           verdict->changes ? "CHANGES" : "APPROVE");
  else if (options.agent_review_waived)
    sentence = " Policy alpha-no-review: no agent review was performed; the merge gate still applies.";
  const std::string label = "agent::review";
  LabelMove move;
  move.label = label;
  // move_label reads this name back to decide whether the journal line names a reviewer.
  move.event = verdict ? "review_approve" : "review";
  move.verdict = verdict;
  move.note = fmt::format("Dispatcher: the merge request {} ({}) is green after {} with {}.{} Moving to {}: {}.",
                          view.web_url.value_or("?"), evidence, elapsed_text(view.context.elapsed_s),
                          view.context.kind, sentence, markdown_code(label),
                          options.agent_review_waived ? "the merge gate evaluates it" : "a person approves and merges");
  return move;
}

LabelMove build_block_move(const ReconcileView& view, std::string_view reason) {
  const std::string label = "agent::blocked";
  // Empty without a URL; otherwise it brings its own leading space.
  const std::string mr = view.web_url ? fmt::format(" Merge request: {}.", *view.web_url) : std::string();
  LabelMove move;
  move.label = label;
  move.event = "blocked";
  move.reason = std::string(reason);
  move.note = fmt::format("Dispatcher: moving to {} after {}: {}.{}{} A person decides what happens next.", markdown_code(label),
                          elapsed_text(view.context.elapsed_s), reason, mr,
                          failure_fingerprint_suffix("blocked", reason));
  return move;
}

}  // namespace tavrel

// The final action of one working issue's reconciliation: waiting, or the label move out of
// agent::working with its note and journal line.


#include <fmt/format.h>

#include "cli/src/base/text/escape.hpp"
#include "cli/src/issues/reconcile/reconcile_choice.hpp"
#include "cli/src/issues/reconcile/reconcile_pass.hpp"
#include "cli/src/issues/review/issues_review.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/services/loop_gitlab/gitlab_pages.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/services/multiplexer/agent_watch.hpp"
#include "cli/src/services/multiplexer/herdr_client.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;

// Both ways out of the working state, review and blocked, end here; they differ only in the
// LabelMove they bring. A pass that is not acting skips all writes and still returns the row, with
// the second member true in either case.
std::expected<ReconcileResult, CommandError> move_label(ReconcilePass& pass, const LabelMove& move,
                                                        const ReconcileView& view, const WorkingState& state) {
  const std::uint64_t iid = view.issue.iid;
  if (pass.acting) {
    // The Parts' order: the label first, so a failed note leaves the move visible and the next
    // pass decides again from GitLab; nothing is journaled for a half-done move.
    if (auto moved = set_agent_state_label(pass.gitlab, iid, {move.label}, {"agent::working"}); !moved)
      return std::unexpected(moved.error());
    if (auto noted = post_issue_note(pass.gitlab, iid, move.note); !noted) return std::unexpected(noted.error());
    // When the agent review is waived, a move to review records no reviewer, since none judged the
    // change. A blocked move keeps its reviewer even with that option on.
    const bool waived_review = move.event == "review" && pass.options.agent_review_waived;
    // With a verdict, the recorded sha is the commit the verdict judged, not the head the view
    // shows now. Without one, the view's sha is used, and the verdict and its link are null.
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
    // The fingerprint has to be added before the append below, which writes the event out. A move
    // without a reason gets none.
    if (move.reason) agent_failure_fingerprint(event, "blocked", *move.reason);
    // This event goes to the journal but not to pass.events, so the replay that follows for the
    // cleanup sees the issue's run as it stood before the move.
    append_dispatch_event(pass.journal, event,
                          state.worktree ? std::optional<std::filesystem::path>(*state.worktree) : std::nullopt);
    // The issue left its working rounds: its reviewers' tabs and worktrees have nothing more to do.
    remove_review_worktrees(pass.journal, pass.project, iid, replay_issue_run_state(pass.events, pass.project, iid));
  }
  // Any event other than `blocked` is shown as a review, so a third kind of move would need its
  // own name here.
  const std::string action = move.event == "blocked" ? "blocked" : "review";
  return ReconcileResult{build_reconcile_row(view, state, action, move.reason, pass.acting), true};
}

// No worktree in the state gives an empty optional, and the event is then journaled without a run
// to read token usage from.
std::optional<std::filesystem::path> worktree_of(const WorkingState& state) {
  return state.worktree ? std::optional<std::filesystem::path>(*state.worktree) : std::nullopt;
}

// Journals the event and lets the rest of the pass see it; `worktree` names the author run whose
// token usage the event carries to the metrics (none: the event reads no transcripts).
void remember(ReconcilePass& pass, json event, const std::optional<std::filesystem::path>& worktree) {
  // The journal gets the event first. The copy kept in memory is then stamped with the pass's own
  // time, so code that reads pass.events later in the same pass finds a `ts` on it.
  append_dispatch_event(pass.journal, event, worktree);
  event["ts"] = pass.now;
  pass.events.push_back(std::move(event));
}

// One reminder to an author idle without a merge request; one herdr cannot deliver waits.
std::expected<ReconcileResult, CommandError> nudge_author(ReconcilePass& pass, const NudgeAuthor& nudge,
                                                          const ReconcileView& view, const WorkingState& state) {
  const std::string reason = fmt::format("the author has been idle for {} min without a merge request", nudge.minutes);
  json row = build_reconcile_row(view, state, "author_nudge", reason, pass.acting);
  // A pass that is not acting stops here, before herdr or GitLab is touched, and shows the nudge
  // it would have sent.
  if (!pass.acting) return ReconcileResult{row, false};
  const std::string agent = state.author_agent.value_or("");
  const std::string prompt = fmt::format(
      "Dispatcher: you have been idle for {} min without a merge request. Continue with the issue under your "
      "contract; if you are blocked, say why with {}.",
      nudge.minutes, "agent::blocked");
  const WorkspaceContext workspace = build_herdr_environment(pass.journal.env);
  // Without a herdr session the missing workspace is turned into the same kind of failure as a
  // prompt that did not arrive, so one check below covers both.
  auto sent = workspace.herdr ? watch_agent(pass.journal.runner, pass.journal.clock, *workspace.herdr, agent,
                                            view.context.kind, prompt)
                              : std::expected<void, std::string>(std::unexpect, "no herdr session here");
  // An undelivered nudge leaves no note and no event, so nothing records the one reminder as used.
  // The issue just shows as waiting.
  if (!sent)
    return ReconcileResult{build_waiting_row(view, state, "the author could not be nudged: " + sent.error()), false};
  // The note follows the delivery, because it states that the author was nudged. It also announces
  // the further idle minutes after which the issue is blocked.
  if (auto noted = post_issue_note(
          pass.gitlab, view.issue.iid,
          fmt::format("Dispatcher: the author {} has been idle for {} min without a merge request: nudged once. If it "
                      "stays idle for {} more min the issue moves to `agent::blocked`.",
                      view.context.kind, nudge.minutes, pass.limits.stall_minutes));
      !noted)
    return std::unexpected(noted.error());
  // The idle minutes are those that set off the nudge, the same number as in the prompt and the
  // note.
  json event{{"event", "author_nudge"}, {"project", pass.project}, {"iid", view.issue.iid},
             {"kind", view.context.kind}, {"agent_name", agent}, {"idle_min", nudge.minutes}};
  remember(pass, std::move(event), worktree_of(state));
  return ReconcileResult{row, false};
}

// The description is stored under `message`, and a finding without a line gets null there instead
// of losing the member. An empty list gives an empty array, not null.
json findings_json(const std::vector<kit::Finding>& findings) {
  json list = json::array();
  for (const kit::Finding& finding : findings)
    list.push_back(json{{"id", finding.id}, {"path", finding.path}, {"line", value_or_null(finding.line)},
                        {"message", finding.description}, {"fix", finding.fix}});
  return list;
}

// A change request on the head goes to the author as one fix round; the issue stays working.
std::expected<ReconcileResult, CommandError> send_fix_round(ReconcilePass& pass, const FixRound& fix,
                                                            const ReconcileView& view, const WorkingState& state) {
  // The sha and the link are dereferenced below, so this test must stay first. It runs before the
  // check for acting, so a pass that only shows its plans reports the same obstacle.
  if (!view.sha || !view.web_url || !view.owner_areas)
    return ReconcileResult{build_waiting_row(view, state, "no owner label or merge request to fix"), false};
  const std::uint32_t most = pass.options.max_rounds;
  json row = build_reconcile_row(
      view, state, "fix_round",
      fmt::format("changes requested on {} (round {} of {})", short_head(*view.sha), fix.round, most), pass.acting);
  row["verdict"] = fix.verdict.verdict == Verdict::kChanges ? "CHANGES" : "APPROVE";
  row["verdict_url"] = value_or_null(fix.verdict.web_url);
  row["round"] = fix.round;
  if (!pass.acting) return ReconcileResult{row, false};
  // The author is pointed at the verdict note; if it has no link of its own, the merge request's
  // link takes its place in the prompt and in the note.
  const std::string ref = fix.verdict.web_url.value_or(*view.web_url);
  // This either prompts the author or starts it again. The result says which, and both the note
  // and the event repeat it.
  auto author = hand_author_prompt(
      pass, view.issue, std::nullopt,
      build_fix_prompt(ref, fix.round, most, fix.verdict.findings, *view.web_url, pass.options.local_delivery));
  if (!author)
    return ReconcileResult{
        // An author that could not be reached leaves the round unrecorded: no note is posted and
        // no event is written, and the row turns into a waiting one with the cause.
        build_waiting_row(view, state, "the author could not be sent back to work: " + author.error()), false};
  if (auto noted = post_issue_note(pass.gitlab, view.issue.iid,
                                   fix_round_note(fix.round, most, *view.sha, ref, view.context.kind, *author));
      !noted)
    return std::unexpected(noted.error());
  // The member is a list even though one verdict has at most one lens: it holds one name, or
  // nothing when the verdict names none.
  json lenses = json::array();
  if (fix.verdict.lens) lenses.push_back(std::string(lens_name(*fix.verdict.lens)));
  // The event is remembered only once the author has its prompt and the issue has its note.
  // `note_id` ties the round to the very verdict that asked for it.
  remember(pass,
           json{{"event", "fix_round"},
                {"project", pass.project},
                {"iid", view.issue.iid},
                {"kind", view.context.kind},
                {"sha", *view.sha},
                {"round", fix.round},
                {"verdict", "CHANGES"},
                {"note_id", fix.verdict.note_id},
                {"note_url", value_or_null(fix.verdict.web_url)},
                {"restarted", author->restarted},
                {"agent_name", author->agent_name},
                {"lenses", std::move(lenses)},
                {"findings", findings_json(fix.verdict.findings)}},
           worktree_of(state));
  return ReconcileResult{row, false};
}

// The merge gate's send-back note goes to the author as it was written.
std::expected<ReconcileResult, CommandError> send_gate_round(ReconcilePass& pass, const GateRound& gate,
                                                             const ReconcileView& view, const WorkingState& state) {
  // Unlike a fix round, this needs no head and no merge request: the gate's note is all the author
  // works from. A missing sha is therefore journaled as null below.
  if (!view.owner_areas)
    return ReconcileResult{build_waiting_row(view, state, "no owner label to send the gate's note"), false};
  const std::uint32_t most = pass.options.max_rounds;
  json row = build_reconcile_row(view, state, "gate_round",
                                 fmt::format("the gate sent the issue back (round {} of {})", gate.round, most),
                                 pass.acting);
  row["round"] = gate.round;
  row["note_id"] = gate.note.id;
  if (!pass.acting) return ReconcileResult{row, false};
  // The note's body is passed on together with the round and the limit, so the author sees how
  // many rounds are left.
  auto author = hand_author_prompt(pass, view.issue, std::nullopt,
                                   build_gate_prompt(gate.note.body, gate.round, most, pass.options.local_delivery));
  if (!author)
    return ReconcileResult{
        // As with a fix round, a failed delivery posts and journals nothing, so the gate's note is
        // not marked as handed on.
        build_waiting_row(view, state, "the author could not be sent the gate's note: " + author.error()), false};
  if (auto noted = post_issue_note(pass.gitlab, view.issue.iid, gate_round_note(gate.round, most, view.context.kind, *author));
      !noted)
    return std::unexpected(noted.error());
  // The gate note's id is kept in the event, so the journal shows which note this round answered.
  remember(pass,
           json{{"event", "gate_round"},
                {"project", pass.project},
                {"iid", view.issue.iid},
                {"kind", view.context.kind},
                {"sha", value_or_null(view.sha)},
                {"round", gate.round},
                {"note_id", gate.note.id},
                {"restarted", author->restarted},
                {"agent_name", author->agent_name}},
           worktree_of(state));
  return ReconcileResult{row, false};
}

// An author whose vendor ran out of quota gives its issue back to the queue; claims of its kind
// pause until the quota resets (an hour when the reset is not known).
std::expected<ReconcileResult, CommandError> requeue_for_quota(ReconcilePass& pass, const RequeueQuota& requeue,
                                                               const ReconcileView& view, const WorkingState& state) {
  // The fallback is chosen to fit the sentences it is set into: without a known time they read "is
  // out of quota until its reset". The row's own `until` stays null in that case, so a reader of
  // the data is not given a made-up time.
  const std::string until = requeue.reset_at ? format_unix_time(*requeue.reset_at) : "its reset";
  const std::string reason = fmt::format("{} is out of quota until {}", view.context.kind, until);
  // The action is named differently in a pass that does not act, so its row cannot be taken for a
  // requeue that happened.
  json row = build_reconcile_row(view, state, pass.acting ? "requeued" : "would_requeue", reason, pass.acting);
  row["until"] = value_or_null(requeue.reset_at);
  if (!pass.acting) return ReconcileResult{row, false};
  const std::uint64_t iid = view.issue.iid;
  // Both `agent::working` and `agent::blocked` are taken off, so the ready issue does not keep a
  // second state. This comes before the note, and an error in either returns before the tab is
  // closed or claims are paused.
  if (auto moved = set_agent_state_label(pass.gitlab, iid, {"agent::ready"}, {"agent::working", "agent::blocked"});
      !moved)
    return std::unexpected(moved.error());
  if (auto noted = post_issue_note(pass.gitlab, iid,
                                   fmt::format("Dispatcher: {} is out of quota until {}; back to `agent::ready`, next claim "
                                               "picks a vendor with room.",
                                               view.context.kind, until));
      !noted)
    return std::unexpected(noted.error());
  // The tab closes only when herdr names it for this very author, in the pane its start
  // recorded; an undetermined or absent author leaves it.
  const EarlierAuthorObservation author =
      observe_author_agent(pass.journal.runner, pass.journal.env, pass.project, iid, view.issue.title,
                           view.issue.branch, view.context.kind, pass.events, *pass.journal.transcripts);
  // The author's processes that outlive the close are ended and journaled.
  if (author && *author && (*author)->tab)
    if (const WorkspaceContext workspace = build_herdr_environment(pass.journal.env); workspace.herdr) {
      const std::string& tab = *(*author)->tab;
      // The processes that had to be ended are journaled whether or not the tab closed.
      const CloseOutcome closed =
          close_tab_and_reap(pass.journal.runner, *workspace.herdr, pass.journal.env, pass.journal.clock, tab);
      journal_stopped_processes(pass.journal, pass.project, iid, state.author_agent.value_or(""), closed.killed);
      // A tab that stays open is only a warning: the issue is already back in the queue, and the
      // claims of this kind must still be paused below.
      if (!closed.closed) pass.journal.out.emit_warning(fmt::format("herdr tab {} did not close", tab));
    }
  // Neither event is an author's run: they are journaled without the worktree, so the metrics
  // read no transcripts for them.
  remember(pass,
           json{{"event", "requeued_quota"},
                {"project", pass.project},
                {"iid", iid},
                {"kind", view.context.kind},
                {"until", value_or_null(requeue.reset_at)},
                {"reason", reason}},
           std::nullopt);
  // The pause needs a definite end, so `until` is a number here although it can be null in the
  // event before. With pass.now at 10000 and no known reset it becomes 13600. The event names the
  // author's kind and gateway but no issue, because it concerns all claims of that kind.
  remember(pass,
           json{{"event", "claims_paused"},
                {"project", pass.project},
                {"kind", view.context.kind},
                {"gateway", value_or_null(state.gateway)},
                {"reason", reason},
                {"until", requeue.reset_at.value_or(pass.now + 3600)},
                {kClaimsPauseLoggedMember, requeue.logged}},
           std::nullopt);
  return ReconcileResult{row, true};
}

// The round's reviewers started one after another, each announced on the issue once it runs.
std::expected<ReconcileResult, CommandError> start_review(ReconcilePass& pass, const StartReview& start,
                                                          const ReconcileView& view, const WorkingState& state) {
  // The areas the claim settled, as the author was briefed: an `owner::` label anybody added
  // since must not move the contract the reviewers hold the change to.
  const std::optional<std::string>& owner = view.owner_areas;
  // The sha, the merge request number, its link, the owner areas and pass.review are all
  // dereferenced below. An empty sha is refused as well, because the review is bound to an exact
  // commit.
  if (!view.sha || view.sha->empty() || !view.iid || !view.web_url || !owner || !pass.review)
    return ReconcileResult{build_waiting_row(view, state, "no owner label or merge request to review")};
  // The first slot gives the row its short `reviewer` and reason, while `reviewers` lists the
  // whole plan. With no slots the name is empty and the loop below starts nobody.
  const std::string first = start.slots.empty() ? std::string() : start.slots.front().kind;
  const std::string reason = fmt::format("{} reviews {} (round {})", first, short_head(*view.sha), start.round);
  json row = build_reconcile_row(view, state, "review_start", reason, pass.acting);
  row["reviewer"] = first;
  row["reviewers"] = write_planned_reviewers(start.slots);
  if (!pass.acting) return ReconcileResult{row};
  // These planned events are written before a reviewer starts. They are not added to pass.events,
  // so the replay below does not see them.
  for (const json& event : start.events) append_dispatch_event(pass.journal, event);
  if (pass.options.journal_reviewer_choice)
    append_dispatch_event(pass.journal,
                          reviewer_vendor_choice_event(pass.project, view.issue.iid, first, view.context.kind, pass.options));
  // The state is replayed once, before the loop. Reviewers started inside it therefore do not
  // change what the later slots see as their previous run.
  const IssueRunState run = replay_issue_run_state(pass.events, pass.project, view.issue.iid);
  // Plan and slots are matched by position, so write_planned_reviewers must give one entry for
  // each slot in the same order.
  const std::vector<json> planned = row["reviewers"];
  for (std::size_t index = 0; index < start.slots.size(); ++index) {
    const ReviewerSlot& slot = start.slots[index];
    std::optional<ReviewSlot> last;
    // The loop keeps going after a hit, so the last recorded slot with this label wins. A label
    // not recorded before leaves `last` empty.
    for (const ReviewSlot& recorded : run.slots)
      if (recorded.label == slot.label) last = recorded;
    const ReviewRoundRequest request{pass.project, view.issue, *owner, view.context.kind, slot, start.vendors,
                                     *view.iid,    *view.web_url, *view.sha, last, start.round};
    auto started = start_review_round(pass.journal.runner, pass.journal.clock, pass.journal.env, pass.review->rounds,
                                      request);
    // The slots before this one keep their start: with two slots and a failure on the second, the
    // first reviewer runs on, announced and journaled, while the row says waiting.
    if (!started)
      return ReconcileResult{build_waiting_row(view, state, "the reviewer could not be started: " + started.error())};
    const json how = started->value("how", json());
    const json& plan = planned[index];
    // A slot without a route adds nothing to the note. With one, the text names the route and the
    // planned reasoning, or "default" when the plan holds no string for it.
    const std::string route =
        slot.route ? fmt::format(" (route {}, reasoning {})", markdown_code(*slot.route),
                                 plan["reasoning"].is_string() ? plan["reasoning"].get<std::string>() : "default")
                   : std::string();
    if (auto noted = post_issue_note(
            pass.gitlab, view.issue.iid,
            fmt::format("Dispatcher: review round {}: {} reviews {} at {} ({}); requested model {}{}, lens {}. "
                        "The model is the launch setting, not served-provider evidence. The verdict is the merge "
                        "request note whose first line is `REVIEW <sha> APPROVE` or `REVIEW <sha> CHANGES`.",
                        start.round, slot.kind, *view.web_url, head_code(*view.sha),
                        how.is_string() ? how.get<std::string>() : "started", markdown_code(slot.model.name), route,
                        markdown_code(plan["lens"].get<std::string>())));
        !noted)
      return std::unexpected(noted.error());
    // This is the worktree the start itself reported, the reviewer's own and not the author's. If
    // it is missing or not a string, the event is journaled without one.
    const json worktree = started->value("worktree", json());
    append_dispatch_event(pass.journal, *started,
                          worktree.is_string() ? std::optional<std::filesystem::path>(worktree.get<std::string>())
                                               : std::nullopt);
    // Later steps of this pass must see that the review has started. The event is kept exactly as
    // the start returned it, without the time stamp that remember() would add.
    pass.events.push_back(*started);
  }
  return ReconcileResult{row};
}

// The one reminder to a reviewer that finished without its verdict, behind its receipt note.
ReconcileResult prompt_reviewer(ReconcilePass& pass, const PromptReviewer& reminder, const ReconcileView& view,
                                const WorkingState& state) {
  const ReviewerPrompt& prompt = reminder.prompt;
  json row = build_reconcile_row(view, state, "prompt_reviewer", prompt.status, pass.acting);
  if (!pass.acting) return ReconcileResult{row};
  // The bundle holds all that the reminder needs, including the event to journal, so sending,
  // receipt and record are left to one call. The bot's id goes along as it is, even when it is not
  // known.
  const ReservedPrompt run{pass.journal, pass.gitlab, view.issue.iid, pass.bot_user_id,
                           prompt.agent_name, prompt.prompt, prompt.event};
  // A failed reminder becomes a waiting row instead of an error, so this step alone does not
  // report the issue as failed.
  if (auto sent = send_reminder_with_receipt(run, prompt.status); !sent)
    return ReconcileResult{build_waiting_row(view, state, "the reviewer was not prompted: " + sent.error())};
  return ReconcileResult{row};
}

// The one continuation of an interrupted reviewer run, reserved on the issue before it is sent.
ReconcileResult resume_reviewer(ReconcilePass& pass, const ResumeReviewer& resume, const ReconcileView& view,
                                const WorkingState& state) {
  const ContinuationReservation& reservation = resume.reservation;
  const ReviewerSlot& slot = reservation.slot;
  json row = build_reconcile_row(view, state, "resume_reviewer", reservation.status, pass.acting);
  row["kind"] = slot.kind;
  row["model"] = slot.model.name;
  row["lens"] = lens_name(slot.lens);
  // The row was built under the name of the real action, so a pass that is not acting renames it
  // before returning.
  if (!pass.acting) {
    row["action"] = "would_resume_reviewer";
    return ReconcileResult{row};
  }
  // This rewrites the row already built instead of making a new one, so the reviewer's kind, model
  // and lens stay visible beside the reason for waiting.
  const auto waiting = [&](std::string reason) {
    row["action"] = "waiting";
    row["applied"] = false;
    row["reason"] = std::move(reason);
    return ReconcileResult{row};
  };
  // The merge request number and the head are dereferenced for the check below, so both tests must
  // come first. A missing value means waiting, not an error.
  if (!view.iid) return waiting("the review merge request disappeared before continuation");
  if (!view.sha || view.sha->empty()) return waiting("the review head disappeared before continuation");
  const json& event = reservation.event;
  // The check describes one exact run: its tab, start time and round come from the reserved event,
  // and a member the event lacks becomes null. Together with the head, label, model and lens they
  // tell this run from an earlier or later one of the same reviewer.
  const ReviewContinuation check{pass.journal.env,
                                 pass.gitlab,
                                 pass.options.reviews_on,
                                 pass.options.dispatcher_disabled,
                                 pass.options.local_delivery,
                                 pass.project,
                                 *view.sha,
                                 slot.label,
                                 reservation.agent_name,
                                 slot.kind,
                                 slot.model.name,
                                 slot.lens,
                                 json{{"run_tab", event.value("run_tab", json())},
                                      {"run_started_at", event.value("run_started_at", json())},
                                      {"run_round", event.value("run_round", json())}},
                                 view.issue.iid,
                                 *view.iid,
                                 herdr_agent_lookup(pass.journal.runner, pass.journal.env),
                                 pass.review->identities};
  const ReservedPrompt run{pass.journal, pass.gitlab, view.issue.iid, pass.bot_user_id,
                           reservation.agent_name, reservation.prompt, event};
  // The check is passed as a function and not evaluated here, so the sender can run it at the
  // point where its answer matters. It refers to the local `check`, which lives until this call
  // has returned.
  auto sent = send_reserved_continuation(run, reservation.note, [&] { return check_merge_request_held(check); });
  if (!sent) {
    // The comparison needs this text to match the sender's message letter for letter. A match is
    // shown unchanged; any other error gets the prefix saying that the continuation was not sent.
    // If the wording changes in one place, it must change in the other.
    constexpr std::string_view kReserved =
        "this exact reviewer run already has its one continuation reserved; an interrupted prompt is never retried "
        "automatically";
    return waiting(sent.error() == kReserved ? sent.error() : "review continuation was not sent: " + sent.error());
  }
  row["action"] = "resume_reviewer";
  row["applied"] = true;
  return ReconcileResult{row};
}

// A note by the bot itself (not a system note) that carries the marker.
bool bot_note_with_marker_exists(const std::vector<json>& notes, std::uint64_t bot, std::string_view marker) {
  // The marker is searched for as plain text inside the body, so an empty one would match any note
  // of the bot with a text body, and one marker must not be the beginning of another: `stall-1`
  // would also be found in `stall-12`.
  return std::ranges::any_of(notes, [&](const json& note) {
    // The object test comes first because value() throws on anything that is not an object. A
    // missing author, id or body falls back to null and simply fails the type tests below.
    if (!note.is_object() || note.value("system", json()) == json(true)) return false;
    const json author = note.value("author", json());
    const json id = author.is_object() ? author.value("id", json()) : json();
    const json body = note.value("body", json());
    return id.is_number_unsigned() && id.get<std::uint64_t>() == bot && body.is_string() &&
           body.get_ref<const std::string&>().find(marker) != std::string::npos;
  });
}

// An overdue reviewer reported once on the issue; the escalation also hands it to a person.
std::expected<ReconcileResult, CommandError> report_review_stall(ReconcilePass& pass, const ReviewStall& stall,
                                                                 const ReconcileView& view,
                                                                 const WorkingState& state) {
  const StallStep& step = stall.step;
  const bool escalated = step.step == StallStep::Step::kEscalation;
  json row = build_reconcile_row(view, state, escalated ? "review_stall_escalated" : "review_stall_observed",
                                 step.status, pass.acting);
  if (!pass.acting) return ReconcileResult{row};
  // The marker is what recognises an earlier report. Without a usable one each pass could post the
  // same note again, so nothing is written and the issue waits.
  const json marker = step.event.value("marker", json());
  if (!marker.is_string() || marker.get_ref<const std::string&>().empty())
    return ReconcileResult{build_waiting_row(view, state, "the overdue reviewer observation has no idempotency marker")};
  // Without the bot's id its own notes cannot be told from those of other people who quote the
  // marker.
  if (!pass.bot_user_id)
    return ReconcileResult{build_waiting_row(
        view, state, "the overdue reviewer observation cannot be recorded without the bot's identity")};
  const std::uint64_t iid = view.issue.iid;
  // A failed read must not count as "no such note", which could post the report twice. The step
  // waits for a pass that can read the whole history.
  auto notes = fetch_notes_paged(pass.gitlab, fmt::format("/issues/{}/notes", iid));
  if (!notes)
    return ReconcileResult{build_waiting_row(
        view, state,
        "the overdue reviewer observation could not verify the complete issue-note history; it remains pending")};
  // Finding the marker skips just the note, not the steps below. If the note was posted but the
  // label failed, the next pass finds the note, tries the label again and then journals. This
  // works only if the step's note text contains its marker.
  if (!bot_note_with_marker_exists(*notes, *pass.bot_user_id, marker.get<std::string>()))
    if (auto noted = post_issue_note(pass.gitlab, iid, "Dispatcher: " + step.note + "."); !noted)
      return std::unexpected(noted.error());
  // `add_labels` leaves the labels already on the issue in place, so repeating this after an
  // interrupted pass does no harm.
  if (escalated)
    if (auto labelled = send_gitlab_project_json(pass.gitlab, "PUT", fmt::format("/issues/{}", iid),
                                                 json{{"add_labels", "needs::human"}});
        !labelled)
      return std::unexpected(labelled.error());
  // The event comes last, so its presence in the journal means that the note is on the issue and,
  // for an escalation, that the label was accepted.
  append_dispatch_event(pass.journal, step.event);
  pass.events.push_back(step.event);
  return ReconcileResult{row};
}

}  // namespace

std::string fix_round_note(std::uint32_t round, std::uint32_t most, std::string_view head, std::string_view ref,
                           std::string_view kind, const AuthorRestart& author) {
  // With round 2 of 3 and a running author this reads "review round 2 of 3: ... was prompted to
  // fix them". `restarted` picks the other wording.
  return fmt::format("Dispatcher: review round {} of {}: changes requested on {} ({}). The author {} was {} to fix "
                     "them.",
                     round, most, head_code(head), ref, kind, author.restarted ? "started again" : "prompted");
}

std::string gate_round_note(std::uint32_t round, std::uint32_t most, std::string_view kind,
                            const AuthorRestart& author) {
  // The gate's round asks for a new branch, while the fix round's note above asks only for the
  // findings to be fixed.
  return fmt::format("Dispatcher: the gate's note (round {} of {}): the author {} was {} to redo the change on a new "
                     "branch.",
                     round, most, kind, author.restarted ? "started again" : "prompted");
}

// The action has been chosen before this call; here it is only carried out. Most steps turn an
// agent they cannot reach into a waiting row, while a failed label or note on GitLab comes back as
// an error.
std::expected<ReconcileResult, CommandError> apply_reconcile_action(ReconcilePass& pass, const ReconcileAction& action,
                                                                    const ReconcileView& view,
                                                                    const WorkingState& state) {
  // Waiting writes nothing to GitLab or the journal, whether or not the pass is acting.
  if (const auto* wait = std::get_if<Wait>(&action)) return ReconcileResult{build_waiting_row(view, state, wait->reason)};
  if (const auto* review = std::get_if<MoveToReview>(&action))
    return move_label(pass, build_review_move(view, pass.options, state, review->verdict), view, state);
  if (const auto* block = std::get_if<Block>(&action))
    return move_label(pass, build_block_move(view, block->reason), view, state);
  if (const auto* nudge = std::get_if<NudgeAuthor>(&action)) return nudge_author(pass, *nudge, view, state);
  if (const auto* fix = std::get_if<FixRound>(&action)) return send_fix_round(pass, *fix, view, state);
  if (const auto* gate = std::get_if<GateRound>(&action)) return send_gate_round(pass, *gate, view, state);
  if (const auto* review = std::get_if<StartReview>(&action)) return start_review(pass, *review, view, state);
  if (const auto* reminder = std::get_if<PromptReviewer>(&action)) return prompt_reviewer(pass, *reminder, view, state);
  if (const auto* resume = std::get_if<ResumeReviewer>(&action)) return resume_reviewer(pass, *resume, view, state);
  if (const auto* stall = std::get_if<ReviewStall>(&action)) return report_review_stall(pass, *stall, view, state);
  // What is left must be the quota case: std::get throws for another type, so a new action needs
  // its own branch above.
  return requeue_for_quota(pass, std::get<RequeueQuota>(action), view, state);
}

}  // namespace tavrel

/*
 * Acts on the plan that each merge candidate already carries, by posting notes, changing labels
 * and sending rebase and merge requests to GitLab. Control enters at rebase_and_rearm: it hands
 * back the candidates planned as send-back or re-review, then picks at most one other and takes it
 * through rebase, wait for the new head, comparison and arming. A re-arm skips the rebase and the
 * head checks. Expected refusals are appended to the caller's `refused` list and end the step
 * normally, while failed calls and unexpected statuses come back as errors. Marker notes on the
 * merge request record what was asked for which head.
 */
#include "cli/src/issues/gate/gate_rebase.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "cli/src/issues/gate/gate_compare.hpp"
#include "cli/src/services/loop_delivery/self_heal.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;

// Upper bound on the reads in wait_for_new_head, so a rebase that stays in progress cannot hold
// the pass forever.
constexpr int kHeadReads = 10;
// Matched against MergeBlocker::code in rebase_and_rearm; if the two spellings differ, unapproved
// candidates are no longer filtered out there.
constexpr std::string_view kNotApprovedBlocker = "ready_not_approved";

// Statuses of the merge request that count as GitLab saying no: they become a refusal entry, and
// other statuses outside 2xx become an error. The rebase request has its own list, which takes 403
// and leaves out 406.
bool refusal_status(std::uint16_t status) { return status == 405 || status == 406 || status == 409 || status == 422; }

// Gives the sentence fragment that send_back_note puts after the merge request number. It has no
// final period because the note adds one, and an unknown code gets the general wording.
std::string_view send_back_reason(std::string_view code) {
  if (code == "rebase_conflict") return "the server-side rebase onto main conflicted";
  if (code == "local_needs_rebase")
    return "the branch is behind main and, with local delivery, the gate does not rebase it on the server (a rebased "
           "head has no local verify stamp and no pipeline runs)";
  if (code == "merge_commits_in_branch")
    return "the branch of the merge request contains merge commits, so it cannot be rebased onto main";
  return "the merge request cannot be rebased onto main";
}

// Reads candidate.plan without a check, so the caller must pass only candidates that have one. A
// kind other than kSendBack is worded as a re-review, and the two kinds differ only in note and
// reason, not in the label change.
std::expected<void, CommandError> hand_back(const GateMergeContext& context, const MergeCandidate& candidate,
                                            RebaseOutcome& outcome) {
  std::string note;
  std::string reason;
  if (candidate.plan->kind == GateActionKind::kSendBack) {
    note = send_back_note(candidate.plan->code, candidate.plan->text, candidate.iid);
    reason = candidate.plan->code;
  } else {
    note = fmt::format(
        "Gate: re-review needed after rebase (diff changed): !{} was rebased and its diff is no longer the one the "
        "reviewer approved. Back to `agent::working` so the dispatcher asks a reviewer again on the new head. The "
        "author has nothing to do.",
        candidate.iid);
    reason = "re_review";
  }
  // The note comes before the label, so a failed post leaves the issue in `agent::review` rather
  // than moving it without an explanation. The outcome entry is added only after both calls
  // succeeded.
  TAVREL_TRY_VOID(post_issue_note(context.api, candidate.issue, note));
  TAVREL_TRY_VOID(set_agent_state_label(context.api, candidate.issue, {"agent::working"}, {"agent::review"}));
  outcome.sent_back.push_back({{"iid", candidate.iid}, {"issue", candidate.issue}, {"reason", reason}});
  return {};
}

// The head GitLab's rebase left, read at most ten times with short waits in between.
std::expected<std::optional<std::string>, CommandError> wait_for_new_head(const GateMergeContext& context,
                                                                         const MergeCandidate& candidate) {
  // The configured interval is cut to five seconds: 30 becomes 5, 2 stays 2, and 0 means no pause.
  // The first read does not wait, so ten reads pause at most nine times, 45 seconds in total.
  const auto pause = std::chrono::seconds(std::min<std::uint64_t>(poll_interval_secs(context.env), 5));
  for (int read = 0; read < kHeadReads; ++read) {
    if (read > 0 && pause.count() > 0) context.clock.sleep_for(pause);
    const auto found = TAVREL_TRY(call_gitlab_project(context.api, "/merge_requests/" + std::to_string(candidate.iid),
                                                      {{"include_rebase_in_progress", "true"}}));
    // A merge request GitLab no longer shows has no new head: nothing to arm, and the pass goes on.
    if (!found) return std::nullopt;
    const json& mr = *found;
    // Only a literal true keeps the loop going; a missing or null member counts as finished. This
    // test must come first, because the error and the head are judged only once the rebase has
    // ended.
    if (mr.is_object() && mr.value("rebase_in_progress", json()) == true) continue;
    if (mr.is_object() && mr.contains("merge_error") && mr["merge_error"].is_string() &&
        !mr["merge_error"].get_ref<const std::string&>().empty())
      return std::nullopt;
    // A head counts only if it differs from the one the candidate was assessed on.
    if (mr.is_object() && mr.contains("sha") && mr["sha"].is_string()) {
      const std::string& sha = mr["sha"].get_ref<const std::string&>();
      if (!sha.empty() && sha != candidate.head) return sha;
    }
    // The rebase is over but the head is empty, missing or unchanged; further reads are not tried.
    return std::nullopt;
  }
  // All ten reads still showed the rebase in progress.
  return std::nullopt;
}

// The check before the lookup matters, since operator[] on a const json must not be given a
// missing key. Null keeps the keys of the armed entry stable whatever GitLab answered.
json answer_member(const json& answer, const char* key) {
  return answer.is_object() && answer.contains(key) ? answer[key] : json(nullptr);
}

// Called after GitLab has accepted the auto-merge, so a missing area costs only the change event:
// it warns and the arming stands.
void journal_tier3_armed(const GateMergeContext& context, const MergeCandidate& candidate, const std::string& head) {
  if (!candidate.area) {
    context.out.emit_warning(fmt::format("no change event for !{}: its issue has no owner:: label", candidate.iid));
    return;
  }
  journal_gate_event(context,
                     gate_change_event(context, fmt::format("MR !{} auto-merge armed by the gate (tier 3, head {})", candidate.iid, head),
                                       "merge",
                                       {{"area", *candidate.area},
                                        {"sha", head},
                                        {"target", fmt::format("MR !{}", candidate.iid)},
                                        {"outcome", "ok"},
                                        {"url", candidate.web_url},
                                        {"tier", candidate.tier},
                                        {"title", candidate.title},
                                        {"via", "armed"}}));
}

void refuse(json& refused, std::uint64_t iid, std::string reason) {
  refused.push_back({{"iid", iid}, {"reason", std::move(reason)}});
}

}  // namespace

// The result points into `candidates`, so that vector must outlive it and stay unchanged; it is
// null when nothing fits. Timestamps are compared as text, which gives time order as long as they
// share one format and zone. With equal timestamps, iid 9 wins over iid 12. A candidate without an
// area passes the breaker test.
const MergeCandidate* pick_rebase_candidate(const std::vector<MergeCandidate>& candidates,
                                            const std::map<std::string, std::uint64_t>& breakers,
                                            GateActionKind wanted) {
  const MergeCandidate* best = nullptr;
  for (const auto& candidate : candidates) {
    if (!candidate.plan || candidate.plan->kind != wanted) continue;
    if (candidate.area && breakers.contains(*candidate.area)) continue;
    if (!best || candidate.updated_at < best->updated_at ||
        (candidate.updated_at == best->updated_at && candidate.iid < best->iid))
      best = &candidate;
  }
  return best;
}

// The period after the reason belongs to the format, so GitLab's text starts with its own space:
// "...conflicted. GitLab said: ...". With an empty text that part disappears. The iid is used
// twice, for the heading and for the old merge request to close.
std::string send_back_note(std::string_view code, std::string_view text, std::uint64_t iid) {
  return fmt::format(
      "Gate: sent back to the author ({}): !{}: {}.{}\n\nDo not merge main into your branch, do not rebase and do not "
      "force-push. Create a NEW branch from the current `origin/main` named `<iid>-<slug>-v<N>` (N one more than the "
      "version you have now; the first redo is `-v2`), redo the change there (cherry-pick your commits if they apply, "
      "else re-implement it), keep the history linear, open a new merge request that closes the issue, and close the "
      "old merge request !{} with a note that links the new one.",
      code, iid, send_back_reason(code), text.empty() ? "" : fmt::format(" GitLab said: {}", text), iid);
}

// Head and pipeline id together form the key, so a second pipeline on the same head yields a
// different marker. As an HTML comment it stays in the note's source but is not rendered.
std::string gate_arm_marker(std::string_view head, std::uint64_t pipeline) {
  return fmt::format("<!-- gate-arm sha={} pipeline={} -->", head, pipeline);
}

// On an error the outcome gathered so far is not returned, although notes and labels already sent
// remain on GitLab; entries already in `refused` stay with the caller.
std::expected<RebaseOutcome, CommandError> rebase_and_rearm(const GateMergeContext& context,
                                                            const std::vector<MergeCandidate>& candidates,
                                                            const WatchRecord& watch, bool merged_nothing,
                                                            json& refused) {
  RebaseOutcome outcome;
  // With the switch off, even the hand-backs are skipped and the outcome lists stay empty.
  if (context.automerge != GateSwitch::kOn) return outcome;
  // Hand-backs cover all matching candidates and happen whether or not the pass merged something.
  // The first one that fails ends the loop and the function.
  for (const auto& candidate : candidates)
    if (candidate.plan &&
        (candidate.plan->kind == GateActionKind::kSendBack || candidate.plan->kind == GateActionKind::kReReview))
      TAVREL_TRY_VOID(hand_back(context, candidate, outcome));
  // After a merge the target has moved, so a rebase or re-arm is left to a pass that merged
  // nothing. Local delivery stops here too, since a head rebased on the server has no local verify
  // stamp.
  if (!merged_nothing || context.args.delivery == DeliveryMode::kLocal) return outcome;

  // Auto-merge is armed only where every check of an eligible merge request passes; the issue's
  // approval is one of them, so an unapproved one is neither rebased nor armed.
  std::vector<MergeCandidate> approved;
  // Each unapproved candidate planned for a rebase or re-arm gets its own refusal, even though
  // only one could have moved. Candidates with other plans are copied along and do no harm, as the
  // picker filters by kind.
  for (const auto& candidate : candidates) {
    const auto unapproved = std::find_if(candidate.merge_blockers.begin(), candidate.merge_blockers.end(),
                                         [](const MergeBlocker& b) { return b.code == kNotApprovedBlocker; });
    const bool moves = candidate.plan && (candidate.plan->kind == GateActionKind::kRebase ||
                                          candidate.plan->kind == GateActionKind::kRearm);
    if (moves && unapproved != candidate.merge_blockers.end())
      refuse(refused, candidate.iid, "auto_merge_not_armed: " + std::string(kNotApprovedBlocker) + ": " + unapproved->text);
    else
      approved.push_back(candidate);
  }
  // A planned rebase takes precedence over any re-arm, however old the re-arm is. The pointer
  // refers to the copies in `approved`, which live until the function returns.
  const MergeCandidate* chosen = pick_rebase_candidate(approved, watch.breakers, GateActionKind::kRebase);
  if (!chosen) chosen = pick_rebase_candidate(approved, watch.breakers, GateActionKind::kRearm);
  if (!chosen) return outcome;
  const MergeCandidate& candidate = *chosen;
  const std::string base = "/merge_requests/" + std::to_string(candidate.iid);
  // True only when a head pipeline id is known, which is what makes the later dereferences of
  // head_pipeline valid. Everything else follows the rebase path.
  const bool rearm = candidate.plan->kind == GateActionKind::kRearm && candidate.head_pipeline.has_value();

  if (!rearm) {
    // The marker goes first: a pass that dies after asking never asks again for this head.
    TAVREL_TRY(send_gitlab_project_json(
        context.api, "POST", base + "/notes",
        {{"body", fmt::format("<!-- gate-rebase from={} -->\nGate: asking GitLab to rebase head {} onto main, once: if "
                              "the head does not move, the gate stops with rebase_no_progress",
                              candidate.head, candidate.head)}}));
    const GitLabAnswer answer = TAVREL_TRY(
        send_gitlab_request(context.api, "PUT", gitlab_project_url(context.api, base + "/rebase"), {}, std::nullopt));
    // These answers concern this one merge request, so they are recorded and the pass continues;
    // the marker note is already posted by then.
    if (answer.status == 403 || answer.status == 405 || answer.status == 409 || answer.status == 422) {
      refuse(refused, candidate.iid, "rebase_refused: " + gitlab_refusal_reason(context.api, answer.body));
      return outcome;
    }
    if (answer.status < 200 || answer.status > 299) return std::unexpected(gitlab_answer_error(answer, base + "/rebase"));
    // The sha here is the head the rebase started from. The entry is written once GitLab accepts
    // the request, before it is known whether a new head appears.
    outcome.rebased.push_back({{"iid", candidate.iid}, {"sha", candidate.head}});
  }

  // From here on, the checks hold back only the arming: a rebase accepted above is already under
  // way and stays in the outcome.
  if (watch.stop) {
    refuse(refused, candidate.iid, "auto_merge_not_armed: " + *watch.stop);
    return outcome;
  }
  if (candidate.veto_window) {
    refuse(refused, candidate.iid, "auto_merge_not_armed: veto_window");
    return outcome;
  }
  // Candidates already set to auto-merge count towards the hourly cap as well, because they may
  // merge without another pass. With a cap of 5, three recent merges and two armed candidates give
  // 5, so nothing more is armed. A cap of 0 turns the limit off.
  std::uint64_t count =
      TAVREL_TRY(list_recent_merges(context.api, context.merger_user, context.clock.unix_seconds()));
  count += static_cast<std::uint64_t>(std::count_if(candidates.begin(), candidates.end(),
                                                    [](const MergeCandidate& c) { return c.merge_when_pipeline_succeeds; }));
  if (context.args.max_per_hour > 0 && count >= context.args.max_per_hour) {
    refuse(refused, candidate.iid,
           fmt::format("auto_merge_not_armed: cap ({} of {} per hour)", count, context.args.max_per_hour));
    return outcome;
  }

  std::string head = candidate.head;
  if (!rearm) {
    auto new_head = TAVREL_TRY(wait_for_new_head(context, candidate));
    if (!new_head) {
      refuse(refused, candidate.iid, "auto_merge_not_armed: the rebase did not finish with a new head");
      return outcome;
    }
    // Whatever head GitLab shows now may carry a push made during the wait: it is armed only when
    // its change is the one judged, else a later pass judges it first.
    const MainDiff judged = TAVREL_TRY(compare_with_main(context.api, candidate.target_branch, candidate.head));
    const MainDiff now = TAVREL_TRY(compare_with_main(context.api, candidate.target_branch, *new_head));
    if (!same_main_diff(judged, now)) {
      refuse(refused, candidate.iid,
             "auto_merge_not_armed: the new head " + *new_head +
                 " does not carry the judged change (its diff against main differs, or cannot be compared); a later "
                 "pass judges it");
      return outcome;
    }
    // GitLab's rebase leaves the head on the target's tip: the judged change pushed on another
    // base (the old one) has a pipeline that never ran on the target as it is.
    const auto base = TAVREL_TRY(read_merge_base(context.api, candidate.target_branch, *new_head));
    const auto tip = TAVREL_TRY(read_branch_head_sha(context.api, candidate.target_branch));
    if (!base || !tip || *base != *tip) {
      refuse(refused, candidate.iid,
             fmt::format("auto_merge_not_armed: the new head {} does not sit on the head of {} ({}); a later pass "
                         "judges it",
                         *new_head, candidate.target_branch, tip.value_or("unknown")));
      return outcome;
    }
    head = *new_head;
  }
  const std::string prefix = rearm ? gate_arm_marker(head, *candidate.head_pipeline) + "\n" : "";
  // Sending the sha ties the request to the head checked above: if another push has replaced it,
  // GitLab refuses instead of arming an unjudged commit.
  const GitLabAnswer answer = TAVREL_TRY(send_gitlab_request(
      context.api, "PUT", gitlab_project_url(context.api, base + "/merge"), {},
      json{{"sha", head}, {"merge_when_pipeline_succeeds", true}, {"should_remove_source_branch", true}}));
  if (answer.status >= 200 && answer.status <= 299) {
    if (candidate.tier == 3) journal_tier3_armed(context, candidate, head);
    const std::string rules = gate_rules_text(false);
    const std::string evidence = describe_merge_evidence(candidate.evidence);
    const std::string note =
        rearm ? fmt::format("Auto-merge armed again by the gate on head {} (pipeline {}, after its rebase): tier {}, "
                            "reasons checked: {}, {}; GitLab merges it as the merger when the pipeline passes",
                            head, *candidate.head_pipeline, candidate.tier, rules, evidence)
              : fmt::format("Auto-merge armed by the gate after its rebase: tier {}, reasons checked: {}, {} (evaluated "
                            "on {}), new head {}; GitLab merges it as the merger when the pipeline passes",
                            candidate.tier, rules, evidence, candidate.head, head);
    // For a re-arm the note begins with the marker of this head and pipeline; after a rebase the
    // prefix is empty.
    post_gate_note(context.out, context.api, candidate, prefix, note);
    // `from` is the head the candidate was assessed on, so for a re-arm it equals `sha`.
    outcome.armed.push_back({{"iid", candidate.iid},
                             {"sha", head},
                             {"from", candidate.head},
                             {"rearm", rearm},
                             {"state", answer_member(answer.body, "state")},
                             {"merge_when_pipeline_succeeds", answer_member(answer.body, "merge_when_pipeline_succeeds")}});
    return outcome;
  }
  if (refusal_status(answer.status)) {
    const std::string reason = gitlab_refusal_reason(context.api, answer.body);
    refuse(refused, candidate.iid, "auto_merge_refused: " + reason);
    // A refused re-arm leaves the same marker as a successful one, so the attempt for this head
    // and pipeline is on record either way. A refusal after a rebase goes only into `refused`.
    if (rearm)
      post_merge_request_note(context.out, context.api, candidate.iid,
                              fmt::format("{}Gate: auto-merge not armed again on head {}: GitLab said {}; the gate tries "
                                          "again only on a new pipeline or head",
                                          prefix, head, reason));
    return outcome;
  }
  // Statuses that are neither success nor a listed refusal, such as 403 or 500, end the pass as an
  // error.
  return std::unexpected(gitlab_answer_error(answer, base + "/merge"));
}

}  // namespace tavrel

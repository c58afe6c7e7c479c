// The chain of one working issue: what this machine knows of it (claim, work clock, merge
// request), the server-side rebase of a failed merge request behind main, the retries of failed
// jobs outside the change's area, then the final action.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "cli/src/base/host/env.hpp"
#include "cli/src/issues/reconcile/reconcile_choice.hpp"
#include "cli/src/issues/review/issues_review.hpp"
#include "cli/src/services/agent_transcripts/usage_limit.hpp"
#include "cli/src/base/text/escape.hpp"
#include "cli/src/services/loop_gitlab/issue_trust.hpp"
#include "cli/src/issues/reconcile/reconcile_ci.hpp"
#include "cli/src/issues/reconcile/reconcile_conflict.hpp"
#include "cli/src/issues/delivery/issues_delivery.hpp"
#include "cli/src/issues/reconcile/reconcile_journal.hpp"
#include "cli/src/issues/reconcile/reconcile_pass.hpp"
#include "cli/src/services/loop_gitlab/work_time.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/services/multiplexer/herdr_client.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"
#include "cli/src/services/loop_delivery/ci_classes.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/services/loop_delivery/ci_readings.hpp"
#include "cli/src/services/loop_delivery/ci_verify.hpp"
#include "cli/src/services/loop_delivery/empty_mr.hpp"
#include "cli/src/services/loop_delivery/runner_trust.hpp"
#include "cli/src/services/loop_delivery/self_heal.hpp"
#include "cli/src/services/loop_delivery/verify_status.hpp"
#include "cli/src/services/loop_gitlab/label_history.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;

// Counted per job name and head, so a new push gives a job two fresh retries.
constexpr std::size_t kJobRetryCap = 2;
constexpr std::string_view kConflictBlock = "conflicts with main: a person rebases";

// A step either settles the issue with its result or hands on (nothing).
using Settled = std::expected<std::optional<ReconcileResult>, CommandError>;

// For issues settled before a view of them exists: the row carries just these three fields, unlike
// the rows of build_reconcile_row.
ReconcileResult short_row(std::uint64_t iid, std::string_view action, std::string_view reason, bool skip) {
  return {json{{"iid", iid}, {"action", action}, {"reason", reason}}, skip};
}

// Writes the event to the journal and to the pass's own list, so later steps of the same pass
// already see it. The list's copy gets the pass time as "ts". Callers log after the action they
// record, because the once-per-head checks and the retry and round counts read these events back.
void remember(ReconcilePass& pass, json event) {
  append_dispatch_event(pass.journal, event);
  event["ts"] = pass.now;
  pass.events.push_back(std::move(event));
}

// The repository's verification is the author's code: it runs in the author's kind of sandbox,
// on the loop's own checkout of the head (`verify_run_places`).
struct VerifyRun {
  VerifyCheckout checkout;
  CodeSandbox sandbox;
};
// Gathers what a local verification needs: the loop's checkout of the issue and a wrapper that
// puts a child process into the author's sandbox. Errors are plain text because the callers turn
// them into warnings and do not fail the pass.
std::expected<VerifyRun, std::string> verify_run(ReconcilePass& pass, std::uint64_t iid) {
  auto home = require_home_dir(pass.journal.env);
  if (!home) return std::unexpected(home.error());
  const VerifyRunPlaces places = verify_run_places(*home, pass.project, iid);
  const auto files = verify_sandbox_files(pass.journal.env, places.checkout);
  if (!files) return std::unexpected(std::string("no state directory for the verify run's sandbox"));
  // The closure leaves this function inside the returned VerifyRun, so it holds its own `work` and
  // `files`. `pass` is held by reference and must outlive the run. A sandbox that cannot be set up
  // is returned as an error, so the child is not handed back unsandboxed.
  CodeSandbox sandbox = [&pass, work = places.work, files = *files](const ChildSpec& run) -> std::expected<ChildSpec, std::string> {
    auto sandboxed = sandbox_author_code(pass.journal.runner, pass.journal.env, work, files, run);
    if (!sandboxed) return std::unexpected(sandboxed.error().message);
    return std::move(*sandboxed);
  };
  return VerifyRun{places.checkout, std::move(sandbox)};
}

// Starts the loop's verification of the head from the author's clone the journal names.
std::optional<std::string> start_loop_verify(ReconcilePass& pass, std::uint64_t iid, const json& merge_request) {
  // The result reads the other way round from most here: nothing means the verification was
  // started, a text says why it was not.
  const std::optional<std::string> worktree = last_start_worktree(pass.events, pass.project, iid);
  if (!worktree) return std::string("no author worktree is logged");
  auto run = verify_run(pass, iid);
  if (!run) return run.error();
  // The author's clone as the loop's record names it.
  return start_ci_verify_fallback(pass.journal.env, AgentClone(*worktree), run->checkout, merge_request, iid,
                                  run->sandbox);
}

// Matches on project and head without the issue number, which makes it the once-per-head guard for
// both kinds of local verification.
bool journal_has_head_event(const ReconcilePass& pass, std::string_view name, std::string_view head) {
  return std::any_of(pass.events.begin(), pass.events.end(), [&](const json& event) {
    return event.value("event", json()) == name && event.value("project", json()) == pass.project &&
           event.value("head", json()) == head;
  });
}

// With local delivery a head is proven only by the loop's own stamp, which the loop writes from
// a verification it runs itself, once per head: what a run wrote in its own folders proves
// nothing.
void verify_head_locally(ReconcilePass& pass, std::uint64_t iid, const json& merge_request) {
  const json sha = merge_request.value("sha", json());
  // A merge request may come with "diff_refs" null or missing: then it has no merge base.
  const json refs = merge_request.value("diff_refs", json());
  const json base = refs.is_object() ? refs.value("base_sha", json()) : json();
  // Both ends of the change must be full commit ids. A merge request without a usable base is left
  // alone silently, and a later pass looks again.
  if (!sha.is_string() || !is_full_commit_sha(sha.get<std::string>()) || !base.is_string() ||
      !is_full_commit_sha(base.get<std::string>()))
    return;
  const std::string head = sha.get<std::string>();
  if (journal_has_head_event(pass, "local_verify", head)) return;
  // A start that fails is warned about but not logged as "local_verify", so the guard above stays
  // open and the next pass tries this head again.
  if (auto failed = start_loop_verify(pass, iid, merge_request)) {
    pass.journal.out.emit_warning(fmt::format("#{}: the head {} is not verified: {}", iid, head.substr(0, 12), *failed));
    return;
  }
  remember(pass, json{{"event", "local_verify"},
                      {"project", pass.project},
                      {"iid", iid},
                      {"mr", merge_request.value("iid", json())},
                      {"head", head}});
}

// A head proven by its local stamp whose `verify` job no runner takes is verified here instead:
// the job is cancelled only once the local run has started, and once per head.
void replace_stuck_verify_job(ReconcilePass& pass, std::uint64_t iid, const json& merge_request) {
  Output& out = pass.journal.out;
  const json pipeline = merge_request.value("head_pipeline", json());
  const json sha = merge_request.value("sha", json());
  if (!pipeline.is_object() || !sha.is_string()) return;
  const json status = pipeline.value("status", json());
  // The pipeline must still be waiting and must belong to the merge request's present head.
  // Cancelling a job of an older head's pipeline would say nothing about the commit that was
  // verified.
  if ((status != "pending" && status != "created") || pipeline.value("sha", json()) != sha) return;
  const auto pipeline_id = json_non_negative(pipeline.value("id", json()));
  if (!pipeline_id) return;
  const std::string head = sha.get<std::string>();
  if (journal_has_head_event(pass, "ci_verify_fallback", head)) return;
  auto jobs =
      call_gitlab_project_array(pass.gitlab, fmt::format("/pipelines/{}/jobs", *pipeline_id), {{"per_page", "100"}});
  if (!jobs || !*jobs) return;
  const std::uint64_t wait = verify_wait_seconds(pass.journal.env);
  std::optional<std::uint64_t> job_id;
  for (const json& job : **jobs) {
    if (!is_verify_job(job) || job.value("status", json()) != "pending") continue;
    const json created = job.value("created_at", json());
    const auto at = created.is_string() ? parse_rfc3339_seconds(created.get<std::string>()) : std::nullopt;
    if (!at) continue;
    // The first test keeps the unsigned subtraction from wrapping when GitLab's clock is ahead of
    // this machine's. With a wait of 600 s, a job created at 1000 is passed over at 1500 (500 s
    // old) and taken at 1600.
    if (*at > pass.now || pass.now - *at < wait) continue;
    job_id = json_non_negative(job.value("id", json()));
    break;
  }
  if (!job_id) return;
  if (!last_start_worktree(pass.events, pass.project, iid)) {
    out.emit_warning(fmt::format("#{}: the `verify` job is stuck but no author worktree is logged", *pipeline_id));
    return;
  }
  // The local run has to start before the job is cancelled: if it cannot, the job stays and a
  // runner may still take it.
  if (auto failed = start_loop_verify(pass, iid, merge_request)) {
    out.emit_warning(fmt::format("#{}: the stuck `verify` job stays: local verify not started: {}", *pipeline_id,
                                 *failed));
    return;
  }
  // A cancel that fails is just a warning. The event below is logged all the same, because the
  // local run has started and must not be started again for this head.
  if (auto cancelled =
          send_gitlab_project_json(pass.gitlab, "POST", fmt::format("/jobs/{}/cancel", *job_id), json::object());
      !cancelled)
    out.emit_warning(fmt::format("job {} was not canceled: {}", *job_id, cancelled.error().message));
  remember(pass, json{{"event", "ci_verify_fallback"},
                      {"project", pass.project},
                      {"iid", iid},
                      {"mr", merge_request.value("iid", json())},
                      {"head", head},
                      {"job", *job_id},
                      {"reason", fmt::format("no runner took the `verify` job in {}s: canceled, local verify started",
                                             wait)}});
}

struct Observed {
  ReconcileView view;
  std::optional<json> merge_request;
};

// Either settles the issue at once or returns the view and merge request that the rest of the
// chain works on. On the way it closes an empty merge request, publishes or starts verifications,
// and measures the author's time against the cap. The writes to GitLab are tied to `pass.acting`,
// which is also handed to the helpers that decide for themselves.
std::expected<std::variant<ReconcileResult, Observed>, CommandError> observe_working_issue(
    ReconcilePass& pass, const IssueRecord& issue, const std::vector<json>& merge_requests) {
  const auto claim = read_last_claim_event(pass.events, pass.project, issue.iid);
  // A claim this machine began and could not finish is its own, and the claim phase finishes it.
  if (find_half_claim(pass.events, pass.project, issue.iid))
    return short_row(issue.iid, "half_claimed",
                     "agent::working after this machine's own half-done claim (its intent is in this machine's "
                     "dispatch log, its claim is not): the claim phase finishes it",
                     true);
  if (!claim)
    return short_row(issue.iid, "ignored",
                     "agent::working but no claim in this machine's dispatch log (started elsewhere)", true);
  // A first reckoning without any human returns. The label history is fetched just when this one
  // is over the cap, which spares the GitLab reading for issues well within their time.
  std::uint64_t start = working_since(pass.events, pass.project, issue.iid, claim->ts, {});
  // Stops at zero, since a start later than the pass time would wrap around to a huge unsigned age
  // and look far past the cap.
  auto since = [&](std::uint64_t from) { return pass.now > from ? pass.now - from : 0; };
  if (since(start) > pass.limits.wall_time_cap_s) {
    // A person who sent the issue back to work restarted the author's clock.
    auto returns = record_label_history(pass.journal, pass.gitlab, pass.bot_user_id, pass.events,
                                        {pass.project, issue.iid, 0, pass.now, pass.acting});
    // Without the full history a restart of the clock could be missed, and the author would be
    // judged by too long a time. The issue waits for another pass instead.
    if (!returns) return short_row(issue.iid, "waiting", "human return history is incomplete", false);
    start = working_since(pass.events, pass.project, issue.iid, claim->ts, *returns);
  }
  auto merge_request = get_merge_request(pass.gitlab, merge_requests, issue.iid);
  if (!merge_request) return std::unexpected(merge_request.error());
  // Checked before the view is built, because a merge request that gets closed here settles the
  // issue and nothing below applies to it. A hold label or a disabled dispatcher keeps it open.
  if (*merge_request && !pass.options.dispatcher_disabled && !issue_has_label(issue, "agent::hold")) {
    auto closed = close_empty_mr(pass.journal, pass.project, pass.gitlab, issue.iid, **merge_request, pass.now,
                                 pass.acting);
    if (!closed) return std::unexpected(closed.error());
    if (*closed) return ReconcileResult{(*closed)->outcome, false};
  }
  std::optional<std::string> owner = claimed_owner_areas(pass.events, pass.project, issue.iid);
  // An empty text becomes no value, since later code tests for presence: run_conflict_round sends
  // no round when `owner_areas` is missing.
  if (owner->empty()) owner.reset();
  // The merge request is kept beside the view as an optional. The view is built from null JSON
  // when there is none, while later steps such as run_conflict_round need to tell that case apart.
  Observed observed{build_reconcile_view(merge_request->value_or(json()), issue, pass.options.local_delivery,
                                         pass.journal.env, {claim->kind, start, since(start), std::move(owner)}),
                    *merge_request};
  ReconcileView& view = observed.view;
  if (pass.acting && view.stamp_result && head_pipeline_succeeded(view.pipeline_status) && observed.merge_request)
    publish_verify_status(pass.bot_user_id, pass.journal, pass.gitlab, pass.events, pass.project,
                          *observed.merge_request, issue.iid);
  // `stamp_result` has two layers: the outer one says that a stamp was looked for, the inner one
  // that there is a value. With a value the stuck job may be replaced; without one, the next
  // condition starts a local verification under local delivery.
  if (pass.acting && pass.journal.env.get("TAVREL_CI_VERIFY") == std::optional<std::string_view>("1") &&
      view.stamp_result && view.stamp_result->has_value() && observed.merge_request)
    replace_stuck_verify_job(pass, issue.iid, *observed.merge_request);
  if (pass.acting && pass.options.local_delivery && view.stamp_result && !view.stamp_result->has_value() &&
      observed.merge_request && view.pipeline_status != "failed" && !pass.options.dispatcher_disabled)
    verify_head_locally(pass, issue.iid, *observed.merge_request);
  // Elapsed time is the cheap upper bound; the costlier reading of real work follows when it is
  // exceeded. With a cap of 4 hours, an issue 6 hours old with 3 hours of work is not past the
  // cap, and one with 5 hours is.
  if (view.context.elapsed_s > pass.limits.wall_time_cap_s) {
    // Time in review or waiting for CI is not the author's: only real working time meets the cap.
    auto worked = read_agent_work_time(pass.gitlab, pass.project, issue.iid, view.iid, pass.events, start, pass.now);
    if (!worked) return std::unexpected(worked.error());
    view.past_wall_time_cap = *worked > pass.limits.wall_time_cap_s;
  }
  return observed;
}

// One server-side rebase per head of a failed merge request that lags main; a merge request
// GitLab cannot rebase leaves its block reason for the final action.
Settled rebase_behind_main(ReconcilePass& pass, const ReconcileView& view, const WorkingState& state,
                           std::optional<std::string>& block_reason) {
  const ReviewRoundOptions& options = pass.options;
  // The rebase gives way to whatever else is pending for this head: a review step, a gate note
  // already sent here, a stale pipeline or a spent time cap. It must therefore run after the steps
  // that fill `state`.
  if (view.pipeline_status != "failed" || options.local_delivery || options.dispatcher_disabled ||
      view.pipeline_is_stale || view.past_wall_time_cap || state.gate_note_sent_here || state.review_step ||
      !view.sha || !view.iid)
    return std::nullopt;
  const std::uint64_t iid = view.issue.iid;
  // Refused rebases are logged with the same event as successful ones, so a refusal is not tried
  // again until the head changes.
  if (rebased_by_dispatcher_from(pass.events, pass.project, iid, *view.sha)) return std::nullopt;
  const std::string path = fmt::format("/merge_requests/{}", *view.iid);
  // Read afresh rather than taken from the view, because the count of commits behind the target
  // and the running-rebase flag come just when asked for.
  auto merge_request = call_gitlab_project(
      pass.gitlab, path, {{"include_diverged_commits_count", "true"}, {"include_rebase_in_progress", "true"}});
  if (!merge_request) return std::unexpected(merge_request.error());
  if (!*merge_request || !mr_needs_rebase(**merge_request)) return std::nullopt;
  // GitLab could not carry out this rebase, so no request is sent. The reason goes out through the
  // parameter and the empty result lets the chain go on to the final action.
  if ((*merge_request)->value("has_conflicts", json()) == true) {
    block_reason = std::string(kConflictBlock);
    return std::nullopt;
  }
  json row = build_reconcile_row(view, state, "rebase",
                                 "the branch is behind main and its pipeline failed: GitLab rebases it onto main",
                                 pass.acting);
  // A pass that does not act stops here, before the write: it shows the row but leaves GitLab and
  // the journal unchanged.
  if (!pass.acting) return ReconcileResult{row, false};
  const std::string rebase = path + "/rebase";
  auto answer = send_gitlab_request(pass.gitlab, "PUT", gitlab_project_url(pass.gitlab, rebase), {}, std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  json event{{"event", "rebased_by_dispatcher"}, {"project", pass.project}, {"iid", iid}, {"mr", *view.iid},
             {"from_head", *view.sha}};
  const std::uint16_t status = answer->status;
  if (status >= 200 && status <= 299) {
    // Success means that GitLab took the request, not that the rebase is finished. The row
    // therefore speaks of waiting for the new head.
    row["reason"] = "rebased by the dispatcher: waiting for the new head";
  } else if (status == 403 || status == 405 || status == 409 || status == 422) {
    const json& body = answer->body;
    std::string why = "no reason given";
    if (body.is_object() && body.value("message", json()).is_string()) why = body["message"].get<std::string>();
    else if (body.is_object() && body.value("error", json()).is_string()) why = body["error"].get<std::string>();
    // These codes are GitLab's answer about this merge request, not a failed call. The "refused"
    // text on the event is what needs_conflict_round looks for at the same head, so a refusal here
    // can lead to a conflict round in a later pass.
    event["refused"] = why;
    row["applied"] = false;
    row["reason"] = "the server-side rebase was refused: " + why;
  } else {
    // Any other status fails the step before an event is logged, so the once-per-head guard stays
    // open for another try.
    return std::unexpected(gitlab_status_error(status, rebase));
  }
  remember(pass, std::move(event));
  return ReconcileResult{row, false};
}

// Failed jobs of another area than the change's, which pass on main, are retried twice per head
// and then reported once to their owner; anything that may be the author's hands on.
Settled retry_out_of_area_jobs(ReconcilePass& pass, const ReconcileView& view, const WorkingState& state) {
  if (view.pipeline_status != "failed" || state.review_step || view.pipeline_is_stale || view.past_wall_time_cap ||
      state.gate_note_sent_here || state.pending_gate_note || !view.sha || !view.iid || !view.pipeline_id)
    return std::nullopt;
  const std::uint64_t iid = view.issue.iid;
  const std::string& head = *view.sha;
  // Jobs that are no list fail the reading: they are no pipeline without a failed job.
  auto answer = call_gitlab_project_array(pass.gitlab, fmt::format("/pipelines/{}/jobs", *view.pipeline_id),
                                          {{"per_page", "100"}});
  if (!answer) return std::unexpected(answer.error());
  std::vector<CiJob> failed;
  for (CiJob& job : parse_pipeline_jobs(answer->value_or(json())))
    if (job.status == "failed" && !job.allow_failure) failed.push_back(std::move(job));
  if (failed.empty()) return std::nullopt;
  auto changes = call_gitlab_project(pass.gitlab, fmt::format("/merge_requests/{}/changes", *view.iid));
  if (!changes) return std::unexpected(changes.error());
  const ChangeAreas areas = classify_changed_paths(changed_paths(changes->value_or(json())));
  std::map<std::string, OwnerClass> classes;
  for (const CiJob& job : failed) {
    const auto outside = job_outside_change(job.name, areas);
    // One job that may belong to the change hands the whole pipeline on, even if the others are
    // clearly outside: the author has to push anyway, and that push starts all of them again.
    if (!outside) return std::nullopt;
    classes[job.name] = *outside;
  }
  auto main_jobs = list_pipeline_jobs(pass.gitlab);
  if (!main_jobs) return std::unexpected(main_jobs.error());
  // Equal sizes mean that every failed job passes on main. If two of three do, the third may be
  // broken for everybody or be the author's, and this step does not decide it.
  if (!*main_jobs || jobs_passing_on_main(failed, **main_jobs).size() != failed.size()) return std::nullopt;

  std::vector<std::string> retried;
  for (const CiJob& job : failed) {
    const std::size_t count = count_job_retries(pass.events, pass.project, iid, head, job.name);
    // The count comes from the journal: 0 logged retries gives attempt 1, 1 gives attempt 2, and 2
    // leaves the job out. Jobs are counted by name because a retried job gets a new id in GitLab.
    if (count >= kJobRetryCap) continue;
    if (pass.acting) {
      auto sent = send_gitlab_project_json(pass.gitlab, "POST", fmt::format("/jobs/{}/retry", job.id), json::object());
      if (!sent) return std::unexpected(sent.error());
      // Logged inside the loop, directly after each retry. If the request for the next job fails,
      // the attempts already made still count towards the cap.
      remember(pass, json{{"event", "job_retry"}, {"project", pass.project}, {"iid", iid}, {"mr", *view.iid},
                          {"head", head}, {"job", job.name}, {"attempt", count + 1}});
    }
    retried.push_back(fmt::format("{} (attempt {})", markdown_code(job.name), count + 1));
  }
  // One retried job is enough to wait for its result. The owner is told when all the failed jobs
  // have used up their retries, so the note names the lasting failures together.
  if (!retried.empty()) {
    const std::string action = pass.acting ? "job_retry" : "would_job_retry";
    return ReconcileResult{
        build_reconcile_row(view, state, action,
                            fmt::format("out-of-area job(s) failed and pass on main: retried {}",
                                        fmt::join(retried, ", ")),
                            pass.acting),
        false};
  }
  const std::string jobs = describe_ci_jobs(failed, classes);
  // The note is posted before the event is logged: if posting fails, the report is not marked as
  // done and a later pass posts it. Once logged, further passes at this head return the waiting
  // row alone.
  if (pass.acting && !job_failure_reported(pass.events, pass.project, iid, head)) {
    auto posted = post_issue_note(
        pass.gitlab, iid,
        fmt::format("Dispatcher: the merge request's pipeline fails in job(s) outside this change's area: {}. They "
                    "pass on main and were retried {} times, so this is not the author's to fix: the owner of the "
                    "area looks at them. The issue keeps waiting.",
                    jobs, kJobRetryCap));
    if (!posted) return std::unexpected(posted.error());
    json names = json::array();
    for (const CiJob& job : failed) names.push_back(job.name);
    remember(pass, json{{"event", "job_failure_reported"}, {"project", pass.project}, {"iid", iid},
                        {"mr", *view.iid}, {"head", head}, {"jobs", std::move(names)}});
  }
  return ReconcileResult{
      build_waiting_row(view, state,
                        fmt::format("out-of-area job(s) {} still fail after {} retries; waiting for their owner",
                                    jobs, kJobRetryCap)),
      false};
}

// The merge gate's newest send-back note that no "gate_round" handed to the author yet.
std::expected<std::optional<GateNote>, CommandError> read_pending_gate_note(ReconcilePass& pass, std::uint64_t iid) {
  const std::string merger = std::string(pass.journal.env.get("TAVREL_MERGER_USER").value_or("tavrel-merger"));
  // Notes that are no list fail the reading: a send-back they hold would be lost.
  auto notes = call_gitlab_project_array(pass.gitlab, fmt::format("/issues/{}/notes", iid),
                                         {{"per_page", "100"}, {"sort", "desc"}, {"order_by", "created_at"}});
  if (!notes) return std::unexpected(notes.error());
  // Notes already given to the author are known by their ids from the journal, so the same
  // send-back does not start a second round.
  const std::vector<std::uint64_t> handed = gate_round_note_ids(pass.events, pass.project, iid);
  std::optional<GateNote> pending;
  if (!*notes) return pending;
  for (const json& note : **notes) {
    if (!note.is_object() || note.value("system", json()) == true) continue;
    const json author = note.value("author", json());
    // The author must be the merger's account: the opening words alone prove nothing, as anyone
    // who can comment could write them.
    if (!author.is_object() || author.value("username", json()) != merger) continue;
    const json body = note.value("body", json());
    if (!body.is_string() || !body.get_ref<const std::string&>().starts_with("Gate: sent back to the author")) continue;
    const auto id = json_non_negative(note.value("id", json()));
    if (!id || std::find(handed.begin(), handed.end(), *id) != handed.end()) continue;
    // The highest id wins whatever order the notes arrive in: of two unhanded notes 48 and 55, the
    // result is 55.
    if (!pending || *id > pending->id) pending = GateNote{*id, body.get<std::string>()};
  }
  return pending;
}

// A merge request GitLab cannot rebase sends its author back to merge the target branch in, at
// most five times and once per pair of heads; a parked one waits for a person instead.
Settled run_conflict_round(ReconcilePass& pass, const ReconcileView& view, const std::optional<json>& merge_request,
                           WorkingState& state) {
  if (view.past_wall_time_cap || pass.options.dispatcher_disabled || state.gate_note_sent_here ||
      state.pending_gate_note || !merge_request)
    return std::nullopt;
  const auto summary = read_merge_request_summary(*merge_request);
  if (!summary) return std::nullopt;
  const std::uint64_t iid = view.issue.iid;
  // The head comes from the summary of this same merge request, so the conflict signs and the
  // logged refusal are judged for one commit.
  if (!needs_conflict_round(*merge_request, pass.events, pass.project, iid, summary->sha)) return std::nullopt;
  if (heal_issue(pass.events, pass.project, iid, pass.journal, pass.gitlab, pass.automerge, *merge_request,
                 pass.acting))
    return std::nullopt;
  auto target = read_branch_head_sha(pass.gitlab, summary->target_branch);
  if (!target) return std::unexpected(target.error());
  // Without the target's head there is no pair to look up or log, so the step hands on instead of
  // sending a round that could not be recognised later.
  if (!*target) return std::nullopt;
  const std::size_t count = count_conflict_rounds(pass.events, pass.project, iid);
  auto row = [&](std::string_view action, bool applied, const std::string& reason) {
    return ReconcileResult{heal_action_record(iid, summary->iid, summary->sha, action, applied, reason), false};
  };
  // Asked before the cap, so the last round gets its chance too: with 5 rounds sent and neither
  // head moved, the row says waiting. Once either head moves and the conflict remains, the check
  // below blocks.
  if (conflict_round_sent(pass.events, pass.project, iid, summary->sha, **target))
    return row("waiting", false,
               fmt::format("the author was sent back to rebase !{} at this head and {}: waiting for its push",
                           summary->iid, markdown_code(summary->target_branch)));
  if (count >= kMaxConflictRounds) {
    // The reason is left in `state` because the chain still has steps to run; reconcile_issue
    // takes it out and passes it to the final action.
    state.block_reason = fmt::format("the merge request !{} still conflicts with {} after {} conflict rounds",
                                     summary->iid, summary->target_branch, count);
    return std::nullopt;
  }
  if (!view.owner_areas) return std::nullopt;
  // Rounds are numbered from 1: a count of 0 makes round 1, and a count of 4 makes round 5, the
  // last.
  const auto round = static_cast<std::uint32_t>(count + 1);
  const std::string head = short_head(summary->sha), main = short_head(**target);
  const std::string reason = fmt::format("!{} conflicts with {} (head {}, {} at {}): conflict round {} of {}",
                                         summary->iid, summary->target_branch, head, summary->target_branch, main,
                                         round, kMaxConflictRounds);
  if (!pass.acting) return row("would_conflict_round", false, reason);
  auto author = hand_author_prompt(pass, view.issue, summary->source_branch,
                                   conflict_round_prompt(summary->web_url, summary->target_branch,
                                                         summary->source_branch, round, pass.options.local_delivery));
  // An author who cannot be reached makes a waiting row, not an error. No "conflict_round" is
  // logged, so the attempt uses up none of the five rounds.
  if (!author) return row("waiting", false, "the author could not be sent back to rebase: " + author.error());
  if (auto noted = post_issue_note(
          pass.gitlab, iid,
          fmt::format("Dispatcher: the merge request {} conflicts with {} (head {}, {} at {}) and GitLab cannot "
                      "rebase it: conflict round {} of {}. The author {} was {} to merge origin/{} into its branch, "
                      "resolve keeping both sides, run `just verify` and push (a plain push, no force).",
                      summary->web_url, markdown_code(summary->target_branch), head_code(summary->sha),
                      markdown_code(summary->target_branch), head_code(**target), round,
                      kMaxConflictRounds, author->agent_name,
                      author->restarted ? "started again on the merge request's branch" : "prompted",
                      summary->target_branch));
      !noted)
    return std::unexpected(noted.error());
  // "head" and "main" hold the full commit ids, not the short forms of the reason text:
  // conflict_round_sent compares them for equality with the full heads of later passes.
  remember(pass, json{{"event", "conflict_round"}, {"project", pass.project}, {"iid", iid}, {"mr", summary->iid},
                      {"head", summary->sha}, {"main", **target}, {"round", round}, {"kind", author->kind},
                      {"agent_name", author->agent_name}, {"branch", summary->source_branch},
                      {"restarted", author->restarted}});
  return row("conflict_round", true, reason);
}

// A person's change request on the head that the author was not handed yet becomes the next
// fix round.
std::expected<void, CommandError> read_review_step(ReconcilePass& pass, const ReconcileView& view,
                                                   const std::optional<json>& merge_request, WorkingState& state) {
  if (!pass.options.reviews_on || pass.options.dispatcher_disabled || view.past_wall_time_cap ||
      state.gate_note_sent_here || state.pending_gate_note || issue_has_label(view.issue, "agent::hold") ||
      !merge_request)
    return {};
  const AuthorityIds authority = read_authority_ids(pass.journal.env);
  // When the configured human ids are not usable, an empty set is passed on, so no account is
  // named to the search as a person with authority.
  auto request = find_change_request(pass.events, pass.project, view.issue.iid, view.issue.labels, pass.gitlab,
                                     authority.human_usable() ? authority.human_ids : std::set<std::uint64_t>{},
                                     *merge_request);
  if (!request) return std::unexpected(request.error());
  // Overwrites whatever step the reviewers' verdicts left. The new round is one above the rounds
  // replayed from the journal: after 2 rounds this becomes round 3.
  if (*request) state.review_step = FixRound{std::move(**request), state.round + 1};
  return {};
}

// Mutation jobs that a green head pipeline failed over a critical path the change touches keep
// the head from review: the CI fix round sends the author back for them.
std::expected<void, CommandError> read_green_failed_jobs(ReconcilePass& pass, const ReconcileView& view,
                                                         WorkingState& state) {
  // These jobs fail without failing the pipeline, so the green status alone would let the head go
  // to review. The steps that handle a failed pipeline do not see them either.
  if (head_pipeline_succeeded(view.pipeline_status) && !pass.options.local_delivery && !view.pipeline_is_stale &&
      view.closes_issue && !view.past_wall_time_cap && !state.gate_note_sent_here && !state.pending_gate_note &&
      view.iid && view.pipeline_id && view.sha) {
    auto failed = read_failed_jobs(pass.gitlab, *view.iid, *view.pipeline_id);
    if (!failed) return std::unexpected(failed.error());
    state.green_failed_jobs = std::move(*failed);
  }
  // Clearing the flag is what stops read_review_outcome, so this step has to run before it. The
  // jobs stay in `state` for reconcile_ci_failure, which takes them out.
  if (state.green_failed_jobs) state.ready_for_review = false;
  return {};
}

// A green head of a claimed issue: its reviewers' verdicts decide the next step (converged, a
// fix pass, a new round to start, a follow-up of a silent reviewer, waiting or blocked). A green,
// closing head is the author's work done, so the wall-time cap does not hold it back.
std::expected<void, CommandError> read_review_outcome(ReconcilePass& pass, const ReconcileView& view,
                                                      WorkingState& state) {
  const ReviewRoundOptions& options = pass.options;
  // `ready_for_review` also vouches for the head: working_state_of sets it just when `view.sha` is
  // present and not empty, which is why the sha is read below without a test of its own.
  if (!pass.review || !state.ready_for_review || !options.reviews_on ||
      options.agent_review_waived || options.dispatcher_disabled || state.gate_note_sent_here || state.pending_gate_note || !view.iid)
    return {};
  const Env& env = pass.journal.env;
  CommandRunner& runner = pass.journal.runner;
  // The issue's own lines, gathered once: the follow-up rules never walk the whole journal.
  std::vector<json> lines;
  for (const json& event : pass.events)
    if (is_issue_event(event, pass.project, view.issue.iid)) lines.push_back(event);
  const WorkspaceContext workspace = build_herdr_environment(env);
  ConvergeInput input{pass.gitlab, env, pass.review->plan, pass.review->identities};
  input.project = pass.project;
  input.iid = view.issue.iid;
  input.mr_iid = *view.iid;
  input.head = *view.sha;
  input.labels = view.issue.labels;
  input.author_kind = view.context.kind;
  input.author_user_id = pass.bot_user_id;
  input.max_rounds = options.max_rounds;
  input.has_routes = pass.review->plan.routes != nullptr;
  // The seats follow the vendors that can review here (read once per pass): without them the
  // same-vendor-other-model policy would find no reviewer at all.
  input.check_vendor_sessions = true;
  input.journal = std::move(lines);
  input.now = static_cast<std::int64_t>(pass.now);
  input.herdr = herdr_agent_lookup(runner, env);
  // The list is fetched on demand. Without a herdr it returns nothing, which tells the caller that
  // no list could be had, as opposed to an empty one.
  input.herdr_list = [&runner, herdr = workspace.herdr]() -> std::optional<json> {
    if (!herdr) return std::nullopt;
    return read_herdr_agent_list(runner, *herdr);
  };
  // Translates the verdict into the step that the final action works with. The kinds exclude each
  // other, so at most one branch sets `review_step`; an outcome that none of them names leaves it
  // as it was.
  ReviewOutcome outcome = converge_reviews(input);
  if (auto* failed = std::get_if<CommandError>(&outcome)) return std::unexpected(std::move(*failed));
  if (auto* converged = std::get_if<ReviewConverged>(&outcome))
    state.review_step = MoveToReview{CarriedVerdict{converged->approval.head, false, converged->approval.web_url}};
  else if (auto* blocked = std::get_if<ReviewBlocked>(&outcome))
    state.review_step = Block{std::move(blocked->message)};
  else if (auto* waiting = std::get_if<ReviewWaiting>(&outcome))
    state.review_step = Wait{std::move(waiting->message)};
  else if (auto* fix = std::get_if<ReviewFixPass>(&outcome))
    state.review_step = FixRound{std::move(fix->change_request), fix->round};
  else if (auto* next = std::get_if<ReviewNextRound>(&outcome))
    state.review_step = StartReview{next->round, std::move(next->slots), std::move(next->vendors), std::move(next->lost)};
  else if (auto* prompt = std::get_if<ReviewerPrompt>(&outcome))
    state.review_step = PromptReviewer{std::move(*prompt)};
  else if (auto* resume = std::get_if<ContinuationReservation>(&outcome))
    state.review_step = ResumeReviewer{std::move(*resume)};
  else if (auto* stall = std::get_if<StallStep>(&outcome))
    state.review_step = ReviewStall{std::move(*stall)};
  return {};
}

// A vendor that cut its author off shows in the author's own transcripts; without such a mark the
// quota a vendor choice of the run found exhausted counts, once herdr says the author is not at
// work. Once the merge request is up (or the issue is held) the author's quota no longer decides:
// requeuing then would drop a change that is on its way to review.
void check_author_quota(const ReconcilePass& pass, const ReconcileView& view, WorkingState& state) {
  const std::string& kind = view.context.kind;
  if (!author_session_watched(pass, view)) return;
  const IssueRunState run = replay_issue_run_state(pass.events, pass.project, view.issue.iid);
  const auto entry = run.quotas.find(kind);
  const QuotaEntry* quota = entry == run.quotas.end() ? nullptr : &entry->second;
  if (state.worktree && (kind == "claude" || kind == "codex")) {
    std::optional<UsageLimitReading> own;
    // The pass's shared reader is used when there is one. `own` is declared outside the expression
    // so that a reader made here lives as long as the reference to it.
    UsageLimitReading& transcripts = pass.transcripts ? *pass.transcripts : own.emplace(pass.journal.env, pass.now, warn_skipped_lines(pass.journal.out));
    const UsageLimit limit = transcripts.latest(
        {{kind, *state.worktree, TranscriptPlaces::of_author(pass.journal.env, pass.project, view.issue.iid)}});
    if (limit.in_force) {
      state.session.out_of_quota = true;
      state.session.limit_logged = true;
      // The later of the two reset times wins, so the author is not taken as available too early:
      // a transcript reset at 5000 and a journal reset at 7200 give 7200.
      state.session.quota_reset_at =
          quota && quota->reset_at ? std::max(limit.reset, *quota->reset_at) : limit.reset;
      // The author's own transcript is the stronger evidence, so the weaker journal rule below is
      // skipped, along with its need for a quiet agent.
      return;
    }
  }
  // `agent_quiet` comes from check_idle_author, so the session must be filled before this runs. An
  // exhausted quota found by another choice of the run does not count against an author who is
  // still working.
  if (state.session.agent_quiet && quota && quota->limited()) {
    state.session.out_of_quota = true;
    state.session.quota_reset_at = quota->reset_at;
  }
}

// Replays the issue's journal lines into the starting state of the chain. The steps that follow
// add to it what GitLab and herdr say.
WorkingState working_state_of(const ReconcilePass& pass, const ReconcileView& view) {
  const IssueRunState run = replay_issue_run_state(pass.events, pass.project, view.issue.iid);
  WorkingState state;
  state.round = run.rounds;
  state.reviewer = run.reviewer_agent_name;
  state.author_agent = run.agent_name;
  state.worktree = run.worktree;
  if (run.gateway) state.gateway = run.gateway->model;
  // True when a fix round was already sent at this very head. After a push the sha is no longer in
  // the list and the flag falls back to false, with nothing to reset.
  state.fix_round_sent_here =
      view.sha && std::find(run.fix_shas.begin(), run.fix_shas.end(), *view.sha) != run.fix_shas.end();
  state.gate_note_sent_here =
      view.sha && std::find(run.gate_shas.begin(), run.gate_shas.end(), *view.sha) != run.gate_shas.end();
  // Green is not enough: the pipeline must belong to the current head and the merge request must
  // close the issue, otherwise reviewers would judge a commit or a change that does not finish the
  // work.
  state.ready_for_review = head_pipeline_succeeded(view.pipeline_status) && !view.pipeline_is_stale && view.closes_issue &&
                           view.sha && !view.sha->empty();
  return state;
}

}  // namespace

std::uint64_t verify_wait_seconds(const Env& env) { return ci_verify_wait_seconds(env); }

// Runs the steps in a fixed order and stops at the first one that settles the issue or fails.
// Steps that only read leave their findings in `state`, and later steps test these before they
// act, so moving one changes what the others do.
std::expected<ReconcileResult, CommandError> reconcile_issue(ReconcilePass& pass, const IssueRecord& issue,
                                                             const std::vector<json>& merge_requests) {
  auto observed = observe_working_issue(pass, issue, merge_requests);
  if (!observed) return std::unexpected(observed.error());
  if (auto* settled = std::get_if<ReconcileResult>(&*observed)) return std::move(*settled);
  const Observed& seen = std::get<Observed>(*observed);
  const ReconcileView& view = seen.view;
  if (auto model = record_author_model(pass, view); !model) return std::unexpected(model.error());
  WorkingState state = working_state_of(pass, view);
  // Read before the conflict and review steps because a pending send-back makes them stand aside.
  if (pass.options.reviews_on && !view.past_wall_time_cap) {
    auto gate_note = read_pending_gate_note(pass, issue.iid);
    if (!gate_note) return std::unexpected(gate_note.error());
    state.pending_gate_note = std::move(*gate_note);
  }
  auto conflict = run_conflict_round(pass, view, seen.merge_request, state);
  if (!conflict) return std::unexpected(conflict.error());
  if (*conflict) return std::move(**conflict);
  if (auto green = read_green_failed_jobs(pass, view, state); !green) return std::unexpected(green.error());
  if (auto reviewed = read_review_outcome(pass, view, state); !reviewed) return std::unexpected(reviewed.error());
  // A person's change request replaces what the reviewers' verdicts made of the head.
  auto changes = read_review_step(pass, view, seen.merge_request, state);
  if (!changes) return std::unexpected(changes.error());
  // This assignment replaces the whole session record, so the quota check has to come after it or
  // its findings would be lost.
  state.session = check_idle_author(pass, view);
  check_author_quota(pass, view, state);

  std::optional<std::string> block_reason = std::move(state.block_reason);
  // Moving from an optional leaves it engaged with a moved-from string. The reset makes sure that
  // `state` no longer seems to hold a block reason.
  state.block_reason.reset();
  auto rebased = rebase_behind_main(pass, view, state, block_reason);
  if (!rebased) return std::unexpected(rebased.error());
  if (*rebased) return std::move(**rebased);
  // Comes before the CI fix round, so failures outside the author's area are retried or reported
  // first and do not cost the author a round.
  auto retried = retry_out_of_area_jobs(pass, view, state);
  if (!retried) return std::unexpected(retried.error());
  if (*retried) return std::move(**retried);
  // May replace the block reason that the conflict or rebase step left, since all three share one
  // variable; the final choice gets the last value.
  auto ci_round = reconcile_ci_failure(pass, view, state, block_reason);
  if (!ci_round) return std::unexpected(ci_round.error());
  if (*ci_round) return std::move(**ci_round);
  // Choosing is kept apart from applying: the choice is made from the collected state, and the
  // next call carries it out and builds the row.
  const ReconcileAction action =
      choose_reconcile_action(pass.options, pass.limits, view, seen.merge_request, state, std::move(block_reason));
  return apply_reconcile_action(pass, action, view, state);
}

}  // namespace tavrel

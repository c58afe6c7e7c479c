/*
 * Runs one housekeeping pass over a project and gathers what each step did, or would do, as JSON
 * records. The project's events are grouped once and shared by the worktree, label and session
 * steps; an error in one of these ends the pass and goes to the caller. The steps after them cost
 * only their own records when they fail, and the failure is told as a warning. Worktree cleanup
 * and label clearing run only when changes are to be applied, while the other steps also run in a
 * dry run.
 */
#include <algorithm>

#include <fmt/format.h>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/issues/housekeeping/housekeeping.hpp"
#include "cli/src/issues/housekeeping/housekeeping_cleanup.hpp"
#include "cli/src/issues/review/issues_review.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/services/loop_gitlab/ready_sections.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;
using Records = std::vector<json>;

// Used when neither the option nor the environment setting gives a limit.
constexpr std::uint64_t kDefaultCacheLimitGib = 120;

// Whether the issue was claimed, and whether its events after its latest claim hold `name`.
struct SinceClaim {
  bool claimed = false, seen = false;
};
// Each claim starts the count afresh: "claim, labels_cleared" gives claimed and seen, but a
// further claim after these gives claimed and not seen, so the issue is due for clearing again.
SinceClaim since_last_claim(const IssueEventRefs& issue, std::string_view name) {
  SinceClaim since;
  for (std::size_t k = 0; k < issue.size(); ++k) {
    const std::string_view event = issue.name(k);
    if (event == "claim") since = {true, false};
    else if (event == name) since.seen = true;
  }
  return since;
}

// Takes the "agent::" labels off issues that were claimed and are now closed on GitLab. The
// journal picks the candidates and GitLab's present state decides, so an issue still open is asked
// about again by later passes.
std::expected<Records, CommandError> clear_closed_issue_labels(HousekeepingContext& ctx,
                                                              const IssueEventGroups& issues) {
  Records records;
  // Each issue's own events are walked, never the whole journal once per issue; a closed run's
  // row says whether it was claimed and cleared since. They are visited in the order of their
  // first claims, which the reading notes however long ago they were.
  std::vector<std::pair<IssueEventGroups::Place, std::uint64_t>> uncleared;  // (first claim, issue)
  for (const IssueEventRefs& own : issues)
    if (const SinceClaim since = since_last_claim(own, "labels_cleared"); since.claimed && !since.seen)
      uncleared.emplace_back(issues.first_begun(own, true), own.iid);
  for (const PassJournal::ClosedRun& run : issues.journal().closed_runs())
    if ((run.flags & PassJournal::kRunClaimed) != 0 && (run.flags & PassJournal::kRunLabelsCleared) == 0)
      uncleared.emplace_back(issues.first_begun(run, true), run.iid);
  // The sort is stable, so entries with equal places keep the order they were added in, open runs
  // before closed ones.
  std::stable_sort(uncleared.begin(), uncleared.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& one : uncleared) {
    const std::uint64_t iid = one.second;
    const auto answer = TAVREL_TRY(call_gitlab_project(ctx.gitlab, fmt::format("/issues/{}", iid)));
    // One GitLab does not know now is passed over, nothing journaled: should it be seen again,
    // a later pass still clears its labels.
    if (!answer) continue;
    const auto issue = read_issue_record(*answer);
    if (!issue || issue->state != "closed") continue;
    std::vector<std::string> removed;
    for (const std::string& label : issue->labels)
      if (label.starts_with("agent::")) removed.push_back(label);
    // Nothing to clear leaves no event: an agent label put on it later, while it stays closed,
    // is still cleared by a later pass.
    if (removed.empty()) continue;
    // The empty list means no label is added. The event follows the change on GitLab, so a failed
    // call leaves the issue uncleared in the journal and a later pass takes it up again.
    TAVREL_TRY_VOID(set_agent_state_label(ctx.gitlab, iid, {}, removed));
    append_dispatch_event(ctx.journal,
                          json{{"event", "labels_cleared"}, {"project", ctx.project}, {"iid", iid}, {"removed", removed}});
    records.push_back(json{{"action", "labels_cleared"}, {"iid", iid}, {"removed", removed}});
  }
  return records;
}

// Moves ready issues whose description lacks a required section back to planning. In a dry run it
// gives the reason and changes nothing.
std::expected<Records, CommandError> check_ready_specs(HousekeepingContext& ctx) {
  Records records;
  for (const IssueRecord& issue : TAVREL_TRY(list_open_issues_by_label(ctx.gitlab, "agent::ready"))) {
    const std::vector<std::string> missing = missing_ready_sections(issue.description);
    // An issue already being worked on keeps its labels even with sections missing, so that its
    // run is not disturbed.
    if (missing.empty() || issue_has_label(issue, "agent::working")) continue;
    const std::string reason = fmt::format("missing or empty sections: {}", fmt::join(missing, ", "));
    if (!ctx.apply) {
      records.push_back(json{{"action", "would_split_ready"}, {"iid", issue.iid}, {"reason", reason}});
      continue;
    }
    // The labels change before the note is posted, so the note never announces a move that failed.
    // Once "agent::ready" is gone, the next pass does not list the issue here and does not repeat
    // the note.
    TAVREL_TRY_VOID(set_agent_state_label(ctx.gitlab, issue.iid, {"plan::split"}, {"agent::ready"}));
    TAVREL_TRY_VOID(post_issue_note(
        ctx.gitlab, issue.iid,
        fmt::format("Dispatcher: this issue no longer passes the spec template ({}), so it is no longer `agent::ready` and "
                    "goes to `plan::split` for a planner to complete.",
                    reason)));
    records.push_back(json{{"action", "ready_split"}, {"iid", issue.iid}, {"reason", reason}});
  }
  return records;
}

// A later step's failure is told and costs only that step's records.
void keep_or_warn(HousekeepingContext& ctx, std::expected<Records, CommandError> step, std::string_view what,
                  Records& into) {
  if (!step) {
    ctx.journal.out.emit_warning(fmt::format("{} not looked at: {}", what, step.error().message));
    return;
  }
  for (json& record : *step) into.push_back(std::move(record));
}

}  // namespace

std::uint64_t resolve_cache_limit_gib(const std::optional<std::uint64_t>& option, const Env& env) {
  // A given option wins even when it is 0; the environment and the default are not consulted then.
  if (option) return *option;
  return number_setting_or(env, "TAVREL_CACHE_LIMIT_GIB", kDefaultCacheLimitGib, {0, std::numeric_limits<std::uint64_t>::max(), true});
}

// With HOME at /home/u and a project whose last segment is "app", this gives /home/u/src/app.
// USERPROFILE stands in when HOME is unset or empty; with neither there is no path. Whether the
// folder exists is not checked.
std::optional<std::filesystem::path> project_checkout_path(const Env& env, std::string_view project) {
  auto home = env.get_nonempty("HOME");
  if (!home) home = env.get_nonempty("USERPROFILE");
  if (!home) return std::nullopt;
  return std::filesystem::path(std::string(*home)) / "src" / std::string(last_path_segment(project));
}

// Reads the part before the first hyphen: "12-fix-login" gives 12. A branch without a hyphen is
// read whole, since `find` then returns npos and `substr` takes everything, so "12" gives 12 as
// well.
std::optional<std::uint64_t> issue_from_branch(std::string_view branch) {
  return parse_decimal_seconds(branch.substr(0, branch.find('-')));
}

std::expected<Records, CommandError> run_housekeeping_pass(HousekeepingContext& ctx, const PassJournal& journal,
                                                           std::uint64_t now) {
  Records records;
  // Filled by position, so the order has to follow the fields of `CleanupContext`. Without a bot
  // identity there are no push settings, and the steps that receive this context have to do
  // without them.
  CleanupContext cleanup{ctx.journal,
                         ctx.gitlab,
                         ctx.project,
                         ctx.apply,
                         housekeeping_herdr(ctx.journal.env),
                         ctx.bot_user_id,
                         ctx.bot_username,
                         ctx.bot ? std::optional<PushSettings>(PushSettings{ctx.bot->username, ctx.bot->token})
                                 : std::nullopt,
                         ctx.options.idle_close_minutes};
  // The project's events grouped once, for the three steps that look at every issue.
  const IssueEventGroups issues = issue_event_refs(journal, ctx.project);
  // A dry run skips both steps here, as `clear_closed_issue_labels` has no dry mode of its own and
  // would change labels.
  if (ctx.apply) {
    records = TAVREL_TRY(cleanup_finished_worktrees(cleanup, issues, now));
    for (json& record : TAVREL_TRY(clear_closed_issue_labels(ctx, issues))) records.push_back(std::move(record));
  }
  // Runs in a dry run too, since the session cleanup looks at `apply` itself and then lists what
  // it would close.
  for (json& record : TAVREL_TRY(cleanup_finished_sessions(cleanup, issues, now))) records.push_back(std::move(record));

  keep_or_warn(ctx, sweep_stale_merge_requests(ctx, journal, now), "stale merge requests", records);

  Records board;
  keep_or_warn(ctx, note_idle_issues(ctx, now), "idle issues", board);
  if (auto ready = check_ready_specs(ctx))
    for (json& record : *ready) board.push_back(std::move(record));
  else
    ctx.journal.out.emit_warning("ready specs not checked: " + ready.error().message);
  if (auto archived = archive_board_branches(ctx))
    for (json& record : *archived) board.push_back(std::move(record));
  else
    ctx.journal.out.emit_warning("merged branches not looked at: " + archived.error().message);
  // Without a home folder there is no checkout to look in, and merged worktrees are left out
  // without a warning.
  if (const auto checkout = project_checkout_path(ctx.journal.env, ctx.project))
    for (json& record : list_merged_worktrees(ctx.journal.runner, *checkout)) board.push_back(std::move(record));
  for (json& record : board) records.push_back(std::move(record));
  // These last two steps add nothing to the returned records. The final argument here is the
  // dry-run flag, hence the negation.
  build_cache_hygiene(ctx.journal, journal, ctx.project, now, !ctx.apply);
  run_friction_digest(ctx, journal, now);
  return records;
}

}  // namespace tavrel

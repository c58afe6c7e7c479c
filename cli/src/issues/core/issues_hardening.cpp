/*
 * Writes the survivors of the mutation jobs into a milestone's ledger issue on GitLab, reports
 * that ledger, and decides whether the milestone may close. A sync takes survivors from local
 * files or from the nightly jobs' artifacts, renders them as a block in the issue's description,
 * and creates or updates the issue. The status and the close check read that block back through
 * open_ledger, so the description is what carries the ledger from one command to the next. A
 * failed step leaves through TAVREL_TRY or fail before anything later runs.
 */
#include "cli/src/issues/core/issues_hardening.hpp"

#include <algorithm>

#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/issues/core/loop_identity.hpp"
#include "cli/src/services/loop_gitlab/hardening_ledger.hpp"
#include "cli/src/services/loop_gitlab/loop_milestones.hpp"
#include "cli/src/services/loop_gitlab/nightly_jobs.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

// A check that finds the milestone not ready to close, like a failed doctor check.
constexpr int kMayNotClose = exit_code::kDoctorFailed;

// An absent value becomes an explicit null, so the result keeps the same keys in every case.
json or_null(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// `ledger` is empty both when there is no issue and when the issue's description yields no block,
// so `issue` can be set without it. The status and the close check unpack this struct by position:
// a member added or moved here must be followed there.
struct LedgerView {
  std::string project;
  DispatchIdentity identity;
  std::optional<IssueRecord> issue;
  std::optional<HardeningLedger> ledger;
};

// All three commands get their GitLab access here, the sync directly and the other two through
// open_ledger.
std::expected<DispatchIdentity, CommandError> resolve_hardening_identity(RunContext& ctx, std::string_view project) {
  const PortalHost host{ctx.services.clock, ctx.services.http};
  return resolve_dispatch_identity(ctx.out, ctx.env, ctx.config_dir, project, host, ctx.services.runner);
}

// The commit goes into the ledger's block as one code span: a full commit id only, so that no
// value can break the block's lines or its fence.
bool is_full_commit_id(std::string_view sha) {
  // 40 digits is the length of a SHA-1 id and 64 that of a SHA-256 one. Capital letters are
  // refused, as is a short id such as "abc1234".
  return (sha.size() == 40 || sha.size() == 64) &&
         std::all_of(sha.begin(), sha.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// `sha` stays empty when files are given without --sha. `run` tells the result's reader where the
// survivors came from: the file names, or the pipeline and its jobs.
struct SyncInput {
  std::vector<Survivor> survivors;
  std::optional<std::string> sha;
  json run;
};

// The survivors of both nightly jobs of the newest run that has either; a run that lacks one,
// or whose artifacts do not read whole, is no run.
std::expected<SyncInput, CommandError> read_nightly_survivors(RunContext& ctx, const GitLabApi& api) {
  // A failed request leaves here with its own error; an empty answer means the search worked and
  // found no run.
  const auto found = TAVREL_TRY(find_nightly_mutation_run(api));
  if (!found)
    return fail(with_next_hint(
        new_command_error(exit_code::kUnavailable, "no finished " + std::string(kMutationJobs[0]) + " or " +
                                                       std::string(kMutationJobs[1]) +
                                                       " job in main's last 20 scheduled pipelines"),
        "check the pipeline schedule with TAVREL_SCHEDULE=hardening, or sync --from <survivors.json>"));
  const NightlyRun& run = *found;
  // Looks for each expected name instead of counting the jobs, so one job listed twice could not
  // stand in for the other. The names found missing go into both the message and the error data.
  std::vector<std::string> missing;
  for (const std::string_view name : kMutationJobs)
    if (std::none_of(run.jobs.begin(), run.jobs.end(), [&](const MutationJob& job) { return job.name == name; }))
      missing.emplace_back(name);
  if (!missing.empty())
    return fail(with_error_data(
        new_command_error(exit_code::kUnavailable, "pipeline #" + std::to_string(run.pipeline) + " has no finished " +
                                                       join_texts(missing, ", ") + ": a partial run would undercount"),
        {{"pipeline", run.pipeline}, {"sha", run.sha}, {"missing", missing}}));
  ctx.out.emit_step("nightly run: pipeline #" + std::to_string(run.pipeline) + " on " + run.sha);
  SyncInput input{{}, run.sha, {{"pipeline", run.pipeline}, {"jobs", json::array()}}};
  for (const MutationJob& job : run.jobs) {
    const std::string base =
        "/jobs/" + std::to_string(job.id) + "/artifacts/" + std::string(mutation_artifact_folder(job.name));
    // The survivor list is read together with the job's summary. Whatever is wrong with them is
    // reported with the job's name and id, and the whole sync stops, even if the other job's
    // artifacts were read.
    auto survivors = read_artifact_survivors(get_gitlab_project_text(api, base + "/survivors.json"),
                                             get_gitlab_project_text(api, base + "/summary.txt"));
    if (!survivors)
      return fail(with_error_data(
          with_next_hint(new_command_error(exit_code::kUnavailable,
                                           job.name + " (#" + std::to_string(job.id) + "): " + survivors.error()),
                         "nothing was written; fix or rerun the nightly job, then sync again"),
          {{"pipeline", run.pipeline}, {"sha", run.sha}, {"job", job.name}, {"id", job.id}}));
    input.survivors.insert(input.survivors.end(), survivors->begin(), survivors->end());
    input.run["jobs"].push_back({{"name", job.name}, {"id", job.id}});
  }
  // Runs once over both jobs' survivors together, before the caller takes the size of this list as
  // the ledger's count.
  input.survivors = collect_survivor_set(std::move(input.survivors));
  return input;
}

// Besides the view, it hands back through `resolved_milestone` the title that was settled on,
// which the callers need for their output even when no ledger exists.
std::expected<LedgerView, CommandError> open_ledger(RunContext& ctx, const std::optional<std::string>& project_option,
                                                    const std::optional<std::string>& milestone,
                                                    std::string& resolved_milestone) {
  std::string project = resolve_dispatch_project(ctx.env, project_option);
  DispatchIdentity identity = TAVREL_TRY(resolve_hardening_identity(ctx, project));
  resolved_milestone = TAVREL_TRY(resolve_loop_milestone(identity.api, milestone));
  auto issue = TAVREL_TRY(read_hardening_ledger(identity.api, resolved_milestone));
  std::optional<HardeningLedger> ledger;
  // The description has to be parsed before the issue is moved into the view on the next line.
  if (issue) ledger = parse_hardening_block(issue->description);
  return LedgerView{std::move(project), std::move(identity), std::move(issue), std::move(ledger)};
}

}  // namespace

// Checks the commit id and reads the given files before any identity is resolved, so a usage
// mistake ends the command early. A dry run still reads from GitLab and builds the same ledger,
// but sends no POST or PUT.
Outcome sync_hardening_ledger(const HardeningSyncArgs& args, RunContext& ctx) {
  const std::string project = resolve_dispatch_project(ctx.env, args.project);
  if (args.sha && !is_full_commit_id(*args.sha))
    return fail(with_next_hint(new_command_error(exit_code::kUsage, "--sha must be a full commit id of main"),
                               "--sha $(git rev-parse origin/main)"));
  SyncInput input;
  // Files choose the source: with them the commit is the one from --sha, or none; without them the
  // commit comes from the nightly run and args.sha does not reach the ledger.
  if (!args.from.empty()) {
    auto survivors = read_survivor_files(args.from);
    if (!survivors) return fail(exit_code::kUsage, survivors.error());
    input = SyncInput{std::move(*survivors), args.sha, {{"from", args.from}}};
  }
  const DispatchIdentity identity = TAVREL_TRY(resolve_hardening_identity(ctx, project));
  const std::string milestone = TAVREL_TRY(resolve_loop_milestone(identity.api, args.milestone));
  // Has to wait until here because it needs the identity's API. Coming after the milestone also
  // means that an unknown milestone fails before artifacts are fetched.
  if (args.from.empty()) input = TAVREL_TRY(read_nightly_survivors(ctx, identity.api));

  const std::uint64_t count = input.survivors.size();
  // Copies the survivors and the commit instead of moving them, since the result below still reads
  // `input`.
  const HardeningLedger ledger{input.survivors, input.sha, count};
  const std::string title = ledger_title(milestone);
  const std::string description = render_ledger_description(milestone, format_hardening_block(ledger));
  const std::optional<IssueRecord> existing = TAVREL_TRY(read_hardening_ledger(identity.api, milestone));
  json issue = nullptr;
  std::string action;
  if (!existing) {
    // A new issue has no labels yet, hence the empty list, and only the plan's additions are used.
    const LedgerLabelPlan labels = plan_ledger_labels({}, count > 0);
    if (args.dry_run) {
      action = "would create";
    } else {
      // GitLab takes a milestone's id when an issue is created, not its title. The lookup belongs
      // to the real creation only, so a dry run reports "would create" without it.
      const json milestones = TAVREL_TRY(get_gitlab_project_array(identity.api, "/milestones", {{"title", milestone}}));
      const auto found = find_by_title(milestones, milestone);
      // An entry without a usable id counts as not found, so the issue is not created outside its
      // milestone.
      const auto id = found ? json_non_negative(found->value("id", json())) : std::nullopt;
      if (!id) return fail(exit_code::kUsage, "no milestone titled " + milestone);
      const json created = TAVREL_TRY(send_gitlab_project_json(
          identity.api, "POST", "/issues",
          {{"title", title}, {"description", description}, {"labels", join_texts(labels.add, ",")}, {"milestone_id", *id}}));
      // If the answer carries no number, `issue` stays null and the action is still "created": the
      // request itself succeeded.
      if (auto iid = created.is_object() ? json_non_negative(created.value("iid", json())) : std::nullopt) issue = *iid;
      action = "created";
    }
  } else {
    issue = existing->iid;
    // No fields means the issue already says all this, so nothing is sent and even a dry run
    // answers "unchanged". This keeps a repeated sync of the same run from editing the issue
    // again.
    const json fields = ledger_update_fields(*existing, description, existing->labels, count > 0);
    if (fields.empty()) {
      action = "unchanged";
    } else if (args.dry_run) {
      action = "would update";
    } else {
      TAVREL_TRY(send_gitlab_project_json(identity.api, "PUT", "/issues/" + std::to_string(existing->iid), fields));
      action = "updated";
    }
  }
  // With 3 survivors and issue 12 the line reads "<title> #12: updated, 3 survivors, run <sha>".
  // The number is left out while `issue` is null, as in a dry run that would create it.
  const std::string text = one_line(title) + (issue.is_null() ? "" : " #" + issue.dump()) + ": " + action + ", " +
                           std::to_string(count) + " survivors, run " + one_line(input.sha.value_or("unknown")) + "\n";
  return ctx.out.emit_result({{"dry_run", args.dry_run},
                              {"project", project},
                              {"milestone", milestone},
                              {"issue", issue},
                              {"action", action},
                              {"count", count},
                              {"sha", or_null(input.sha)},
                              {"run", input.run}},
                             text);
}

// A missing ledger is an answer here, not a failure: the fields are null, the text says "no
// ledger" and the command succeeds.
Outcome run_hardening_status(const LedgerArgs& args, RunContext& ctx) {
  std::string milestone;
  const LedgerView view = TAVREL_TRY(open_ledger(ctx, args.project, args.milestone, milestone));
  const auto& [project, identity, issue, ledger] = view;
  // Count is null without a ledger and 0 for a ledger without survivors; a reader must not treat
  // the two alike.
  json data = {{"project", project},
               {"milestone", milestone},
               {"issue", issue ? json(issue->iid) : json(nullptr)},
               {"url", issue ? json(issue->web_url) : json(nullptr)},
               {"state", issue ? json(issue->state) : json(nullptr)},
               {"count", ledger ? json(ledger->count) : json(nullptr)},
               {"sha", ledger ? or_null(ledger->run_sha) : json(nullptr)}};
  const std::string title = one_line(ledger_title(milestone));
  // Needs both parts: an issue whose description has no block is still named in the data, while
  // the text says "no ledger".
  const std::string text =
      issue && ledger ? title + " #" + std::to_string(issue->iid) + ": " + std::to_string(ledger->count) +
                            " survivors, run " + one_line(ledger->run_sha.value_or("unknown")) + "\n"
                      : title + ": no ledger\n";
  return ctx.out.emit_result(data, text);
}

// A refusal ends with kMayNotClose, while a failed read leaves earlier with its own error, so a
// caller can tell "not ready" from "could not be judged".
Outcome run_hardening_close_check(const CloseArgs& args, RunContext& ctx) {
  std::string milestone;
  const LedgerView view = TAVREL_TRY(open_ledger(ctx, args.project, args.milestone, milestone));
  const auto& [project, identity, issue, ledger] = view;
  // Main's head is read on each check because the ledger speaks only for the commit its run
  // tested.
  const std::optional<std::string> head = TAVREL_TRY(read_main_head(identity.api));
  // Built before the verdict so that both outcomes report the same facts; a refusal adds only
  // `reason`.
  json data = {{"project", project},
               {"milestone", milestone},
               {"issue", issue ? json(issue->iid) : json(nullptr)},
               {"count", ledger ? json(ledger->count) : json(nullptr)},
               {"sha", ledger ? or_null(ledger->run_sha) : json(nullptr)},
               {"head", or_null(head)}};
  // An empty ledger or head is passed on as it is, leaving the verdict on missing facts to
  // close_check_hardening too.
  if (auto refusal = close_check_hardening(ledger, head)) {
    data["reason"] = refusal->reason;
    return fail(with_error_data(
        with_next_hint(new_command_error(kMayNotClose,
                                         "milestone " + milestone + " may not close: " + refusal->message),
                       "work the ledger, then `tavrel issues hardening sync` after the next nightly run"),
        std::move(data)));
  }
  return ctx.out.emit_result(data, "milestone " + one_line(milestone) + " may close: no survivor at main's head\n");
}

}  // namespace tavrel

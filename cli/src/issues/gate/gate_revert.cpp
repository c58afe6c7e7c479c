/*
 * Watches the pipelines of main after the gate's merges, reverts a merge that broke main, and
 * counts reverts per owner area to open a breaker that stops further merges there.
 * revert_failed_merges drives a run: it loads the recent merges and main's history, finds where
 * main turned red, tries a one-time retry of infrastructure failures, and only then decides on a
 * revert. What one run must know of another is read back from GitLab: note prefixes, "revert-<n>"
 * branch names and commits on main. Changing one of those texts therefore means changing its
 * reader too. reset_breaker takes reverts out of the count by writing the note that the counting
 * looks for.
 */
#include "cli/src/issues/gate/gate_revert.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "cli/src/base/plumbing/prompt_journal.hpp"
#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/issues/gate/gate_pass.hpp"
#include "cli/src/services/loop_gitlab/ci_jobs.hpp"
#include "cli/src/services/loop_gitlab/gitlab_pages.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;

constexpr std::uint64_t kDay = 86400;


// The contains check is needed: operator[] on a const json object with a missing key is undefined
// behaviour.
std::optional<std::uint64_t> number_at(const json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) return std::nullopt;
  return json_non_negative(object[key]);
}

// A missing or unreadable time gives no value, which callers treat as "unknown" and not as old.
std::optional<std::uint64_t> time_at(const json& object, const char* key) {
  const auto text = gate_text_at(object, key);
  return text ? parse_rfc3339_seconds(*text) : std::nullopt;
}

// "revert-<n>": an optional "+" and decimal digits that fit.
std::optional<std::uint64_t> revert_number(std::string_view branch) {
  // Reads back the branch name that attempt_revert builds from a merge request number. Anything
  // after the digits rejects the name, so "revert-12-fix" is not number 12.
  if (!branch.starts_with("revert-")) return std::nullopt;
  std::string_view rest = branch.substr(7);
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit of
    // 5 still fits and gives the 64-bit maximum, while 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// The table's order decides, not the order of the labels, so an issue with several owner labels
// gets the same area however they are listed.
std::optional<std::string> owner_area_of(const std::vector<std::string>& labels) {
  for (const OwnerAreaPaths& area : kOwnerAreaTable)
    if (std::find(labels.begin(), labels.end(), "owner::" + std::string(area.area)) != labels.end())
      return std::string(area.area);
  return std::nullopt;
}

bool accepted(std::uint16_t status) { return status >= 200 && status <= 299; }

// Hands back the status and body of a refusal as a value, because attempt_revert has to tell a 4xx
// from a 5xx and quote the reason.
std::expected<GitLabAnswer, CommandError> post_gitlab_project_answer(const GateMergeContext& context,
                                                                    std::string_view path, const json& body) {
  return send_gitlab_request(context.api, "POST", gitlab_project_url(context.api, path), {}, body);
}

// The value of via says which optionals are set: "commit" has revert_sha, "mr" has revert_sha and
// revert_mr, "none" has reason. revert_gate_merge dereferences them on that promise, so each early
// return in attempt_revert must set reason first.
struct Attempt {
  std::string outcome = "failed";
  std::string via = "none";
  std::optional<std::string> revert_sha;
  std::optional<std::string> revert_mr;
  std::optional<std::string> reason;
};

// Tries a revert commit directly on main, and if GitLab refuses it, makes the same revert on a
// branch and proposes that as a merge request. Each failed step ends the attempt with its reason,
// and an earlier step is not undone: a branch made here stays when a later call fails.
Attempt attempt_revert(const GateMergeContext& context, const GateMerge& merge, const std::string& label) {
  Attempt a;
  const std::string revert_path = "/repository/commits/" + merge.sha + "/revert";
  const std::string branch = fmt::format("revert-{}", merge.iid);
  auto on_main = post_gitlab_project_answer(context, revert_path, {{"branch", "main"}});
  if (!on_main) {
    a.reason = on_main.error().message;
    return a;
  }
  if (accepted(on_main->status)) {
    a.outcome = "ok";
    a.via = "commit";
    a.revert_sha = gate_text_at(on_main->body, "id").value_or("unknown");
    return a;
  }
  const std::string refusal = describe_gitlab_refusal(context.api, on_main->status, on_main->body);
  // A server error says nothing about whether main accepts the revert, so it ends the attempt
  // here; only a refusal below 500 leads on to the branch.
  if (on_main->status >= 500) {
    a.reason = refusal;
    return a;
  }
  auto made = post_gitlab_project_answer(context, "/repository/branches", {{"branch", branch}, {"ref", "main"}});
  if (!made) {
    a.reason = made.error().message;
    return a;
  }
  // A branch that already exists is taken as it is, so a branch left by an earlier attempt does
  // not block this one.
  if (!accepted(made->status) && gate_text_at(made->body, "message").value_or("").find("already exists") == std::string::npos) {
    a.reason = refusal + "; the revert branch: " + describe_gitlab_refusal(context.api, made->status, made->body);
    return a;
  }
  auto on_branch = post_gitlab_project_answer(context, revert_path, {{"branch", branch}});
  if (!on_branch) {
    a.reason = on_branch.error().message;
    return a;
  }
  if (!accepted(on_branch->status)) {
    a.reason = fmt::format("{}; on {}: {}", refusal, branch,
                           describe_gitlab_refusal(context.api, on_branch->status, on_branch->body));
    return a;
  }
  const std::string revert_sha = gate_text_at(on_branch->body, "id").value_or("unknown");
  const std::string short_merge = gate_short_sha(merge.sha);
  // The description quotes the refusal from main, so the person who merges this can see why no
  // direct revert was made.
  auto proposed = post_gitlab_project_answer(
      context, "/merge_requests",
      {{"source_branch", branch},
       {"target_branch", "main"},
       {"title", fmt::format("Revert !{}: main pipeline {} failed on {}", merge.iid, label, short_merge)},
       {"description", fmt::format("Reverts {} (!{}): the main pipeline {} failed on it. The gate could not revert on "
                                   "main ({}), so a person reviews and merges this.\n\nReverted-by-gate: !{}",
                                   merge.sha, merge.iid, label, refusal, merge.iid)},
       {"remove_source_branch", true}});
  if (!proposed) {
    a.reason = proposed.error().message;
    return a;
  }
  if (!accepted(proposed->status)) {
    a.reason = refusal + "; the revert merge request: " + describe_gitlab_refusal(context.api, proposed->status, proposed->body);
    return a;
  }
  // The outcome stays "failed" although a request was opened, since main itself still holds the
  // broken merge; via is what tells this case from one with no revert at all.
  a.via = "mr";
  a.revert_sha = revert_sha;
  a.revert_mr = gate_text_at(proposed->body, "web_url").value_or("(no url)");
  return a;
}

json optional_json(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// A job's name as GitLab gives it, "?" when it gives none.
std::string job_name(const json& job) { return gate_text_at(job, "name").value_or("?"); }

}  // namespace

std::string describe_gitlab_refusal(const GitLabApi& api, std::uint16_t status, const json& answer) {
  return fmt::format("GitLab answered {}: {}", status, gitlab_refusal_reason(api, answer));
}

// Collects the merges made by the merger user together with main's commits and the numbers of
// existing revert requests. A failed call ends the whole listing, so callers do not decide on half
// a picture.
std::expected<GateMergeWindow, CommandError> list_gate_merges(const GateMergeContext& context, std::uint64_t days,
                                                              bool at_least_one_day) {
  GateMergeWindow window;
  window.now = context.clock.unix_seconds();
  // A day count too large to turn into seconds becomes the largest span, and the start of the
  // window then falls to time 0 instead of wrapping round.
  const std::uint64_t span = days > std::numeric_limits<std::uint64_t>::max() / kDay
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : days * kDay;
  // The watch needs at least the last 24 hours of merges even when the breaker window is shorter.
  // With 0 days and the flag set, the queries go back 86400 seconds while the breaker's span stays
  // 0.
  const std::uint64_t asked = at_least_one_day ? std::max(span, kDay) : span;
  const std::string since = format_unix_time(window.now > asked ? window.now - asked : 0);
  const auto& api = context.api;
  // An answer that is no list is not "no merges" (nor no commits, nor no revert requests): read so,
  // the reverts it holds would be forgotten and an open breaker would close.
  const json merged = TAVREL_TRY(get_gitlab_project_array(
      api, "/merge_requests", {{"state", "merged"}, {"updated_after", since}, {"per_page", "100"}}));
  for (const auto& mr : merged) {
    // The object check must come first, because value() throws on anything that is not an object.
    if (!mr.is_object() || gate_text_at(mr.value("merged_by", json()), "username") != context.merger_user) continue;
    const auto iid = number_at(mr, "iid");
    if (!iid) continue;
    GateMerge merge;
    merge.iid = *iid;
    // Takes the first sha present: merge commit, then squash commit, then the head of the source
    // branch, as in a fast-forward merge that makes no commit of its own. Pipelines are matched to
    // merges by this sha, so it has to be the one that landed on main.
    for (const char* key : {"merge_commit_sha", "squash_commit_sha", "sha"})
      if (auto sha = gate_text_at(mr, key); sha && !sha->empty()) {
        merge.sha = *sha;
        break;
      }
    // Without a sha the merge could be neither matched to a pipeline nor reverted.
    if (merge.sha.empty()) continue;
    merge.title = gate_text_at(mr, "title").value_or("");
    merge.web_url = gate_text_at(mr, "web_url").value_or("");
    merge.merged_at = time_at(mr, "merged_at");
    if (auto branch = gate_text_at(mr, "source_branch")) merge.issue_iid = issue_number_of_branch(*branch);
    window.merges.push_back(std::move(merge));
  }
  // Several merges can belong to one issue, so each issue is fetched once. An issue without an
  // area is remembered too, as an empty value.
  std::map<std::uint64_t, std::optional<std::string>> areas;
  for (auto& merge : window.merges) {
    if (!merge.issue_iid) continue;
    auto cached = areas.find(*merge.issue_iid);
    if (cached == areas.end()) {
      const auto issue = TAVREL_TRY(call_gitlab_project(api, "/issues/" + std::to_string(*merge.issue_iid)));
      std::optional<std::string> area;
      if (issue)
        if (auto record = read_issue_record(*issue)) area = owner_area_of(record->labels);
      cached = areas.emplace(*merge.issue_iid, area).first;
    }
    merge.area = cached->second;
  }
  const auto commits = TAVREL_TRY(call_gitlab_project_array(
      api, "/repository/commits", {{"ref_name", "main"}, {"since", since}, {"per_page", "100"}}));
  if (commits)
    for (const auto& c : *commits) {
      MainCommit commit;
      commit.id = gate_text_at(c, "id").value_or("");
      // Falls back to the title when a commit has no message, and below to the committed date when
      // it has no creation date.
      commit.message = gate_text_at(c, "message").or_else([&] { return gate_text_at(c, "title"); }).value_or("");
      commit.time = time_at(c, "created_at");
      if (!commit.time) commit.time = time_at(c, "committed_date");
      window.main.commits.push_back(std::move(commit));
    }
  // Requests in any state are read, so a merged or closed revert request still puts its number in
  // revert_numbers. The author filter keeps out other people's branches that happen to be named
  // the same way.
  const auto reverts = TAVREL_TRY(call_gitlab_project_array(
      api, "/merge_requests",
      {{"state", "all"}, {"author_username", context.merger_user}, {"updated_after", since}, {"per_page", "100"}}));
  if (reverts)
    for (const auto& mr : *reverts)
      if (auto branch = gate_text_at(mr, "source_branch"))
        if (auto number = revert_number(*branch)) window.main.revert_numbers.insert(*number);
  // Uses the plain span and not the widened one, so main.since marks the breaker's own window even
  // when the queries above reached further back.
  window.main.since = window.now > span ? window.now - span : 0;
  return window;
}

// Gives the merges that count against their area's breaker: reverted on main or with a revert
// request, and not reset by a note. The pointers lead into the merges argument, which must outlive
// the result and not be resized meanwhile.
std::vector<const GateMerge*> count_breaker_reverts(const GitLabApi& api, const std::vector<GateMerge>& merges,
                                                    const MainHistory& main, std::string_view merger_user) {
  std::vector<const GateMerge*> counted;
  for (const auto& merge : merges) {
    // A merge without an area has no breaker to count against. reset_breaker dereferences the area
    // of each result and relies on this line.
    if (!merge.area) continue;
    if (!reverted_on_main(main, merge, true) && !main.revert_numbers.contains(merge.iid)) continue;
    // Every page of the notes: a reset among older notes still resets. Unread notes (GitLab away,
    // a page that is no list) reset nothing: the revert counts.
    auto notes = fetch_notes_paged(api, fmt::format("/merge_requests/{}/notes", merge.iid));
    // Only the merger's own note resets: the reset is posted with its access, and a note of
    // anyone else (the merge request's author, its agent) would lift the breaker it trips.
    const bool reset = notes && std::any_of(notes->begin(), notes->end(), [&](const json& note) {
      return gate_text_at(note.value("author", json()), "username") == merger_user &&
             gate_text_at(note, "body").value_or("").starts_with("Breaker-reset:");
    });
    if (!reset) counted.push_back(&merge);
  }
  return counted;
}

// Makes the revert, then tells the merge request, the linked issue and the journal about it. It
// returns a record and no error, since a later write that fails cannot take back what was done on
// GitLab.
json revert_gate_merge(const GateMergeContext& context, std::optional<std::uint64_t> pipeline, const GateMerge& merge) {
  const std::string label = pipeline ? fmt::format("#{}", *pipeline) : "?";
  const Attempt a = attempt_revert(context, merge, label);
  std::string message;
  if (a.via == "commit")
    message = fmt::format("Reverted by the gate: main pipeline {} failed on {}; revert {}", label, merge.sha, *a.revert_sha);
  else if (a.via == "mr")
    message = fmt::format("The gate could not revert on main: main pipeline {} failed on {}. It proposed the revert {} "
                          "in {}; a person reviews and merges it",
                          label, merge.sha, *a.revert_sha, *a.revert_mr);
  else
    message = fmt::format("The gate could not revert: main pipeline {} failed on {}: {}. A person decides", label,
                          merge.sha, *a.reason);
  // Failures are collected and reported as warnings, so one refused note does not keep the issue
  // from being updated or the event from being recorded.
  std::vector<std::string> failures;
  if (auto posted = send_gitlab_project_json(context.api, "POST", fmt::format("/merge_requests/{}/notes", merge.iid),
                                             {{"body", message}});
      !posted)
    failures.push_back(posted.error().message);
  // The issue is updated whichever way the attempt ended, as a person may have to act in each
  // case. Its note adds the merge request number, which the shared message lacks.
  if (merge.issue_iid) {
    if (auto moved = set_agent_state_label(context.api, *merge.issue_iid, {"agent::blocked"}, {"agent::review"}); !moved)
      failures.push_back(moved.error().message);
    if (auto noted = post_issue_note(context.api, *merge.issue_iid, fmt::format("{} (!{})", message, merge.iid)); !noted)
      failures.push_back(noted.error().message);
  }
  for (const auto& failure : failures)
    context.out.emit_warning(fmt::format("a write after the revert of !{} failed: {}", merge.iid, failure));
  if (merge.area) {
    record_revert_loop_event(context.env, *merge.area, a.outcome);
    // "sha" is the revert commit when one was made and the merge itself otherwise; "reverted_sha"
    // is the merge in both cases.
    json extra = {{"area", *merge.area},
                  {"sha", a.revert_sha.value_or(merge.sha)},
                  {"target", fmt::format("MR !{}", merge.iid)},
                  {"outcome", a.outcome},
                  {"via", a.via},
                  {"reverted_sha", merge.sha},
                  {"url", merge.web_url}};
    if (a.via == "mr") extra["revert_mr"] = *a.revert_mr;
    if (a.via == "none") extra["reason"] = *a.reason;
    journal_gate_event(context, gate_change_event(context,
                                                  fmt::format("MR !{} reverted by the gate: main pipeline {} failed on {} ({})",
                                                              merge.iid, label, gate_short_sha(merge.sha), a.outcome),
                                                  "revert", std::move(extra)));
  } else {
    context.out.emit_warning(
        fmt::format("no change event for the revert of !{}: its issue has no owner:: label", merge.iid));
  }
  return {{"id", merge.iid},
          {"sha", merge.sha},
          {"pipeline", pipeline ? json(*pipeline) : json(nullptr)},
          {"outcome", a.outcome},
          {"via", a.via},
          {"revert_sha", optional_json(a.revert_sha)},
          {"revert_mr", optional_json(a.revert_mr)},
          {"reason", optional_json(a.reason)}};
}

// Retries the failed jobs of a red main pipeline once when infrastructure alone is to blame. An
// empty result means "not handled here" and sends the caller on to its revert decision; a filled
// one tells it to wait.
std::optional<RevertOutcome> retry_infra_jobs(const GateMergeContext& context, const PipelineRecord& pipeline,
                                              const GateMergeWindow& window) {
  const auto merge = std::find_if(window.merges.begin(), window.merges.end(),
                                  [&](const GateMerge& m) { return m.sha == pipeline.sha; });
  if (merge == window.merges.end()) return std::nullopt;
  // The space after the id keeps pipeline 81's note from claiming pipeline 812.
  const std::string marker = fmt::format("Main-retry: pipeline #{} ", pipeline.id);
  if (!merge_still_actionable(*merge, window.main, window.now)) return std::nullopt;
  const auto& api = context.api;
  // Notes or jobs that cannot be read as lists retry nothing: an answer that is no list would hide
  // the marker of an earlier retry, or leave no failed job to judge. Every page of the notes is
  // read: an earlier retry's marker past the first hundred notes still stops a second one.
  auto notes = fetch_notes_paged(api, fmt::format("/merge_requests/{}/notes", merge->iid));
  if (!notes) return std::nullopt;
  // Only the merger's own marker claims the retry: the gate writes it with its access, and one of
  // anyone else (an author's agent holds the bot's token) would turn an infrastructure failure
  // into the revert of a merge that did not break main.
  if (std::any_of(notes->begin(), notes->end(), [&](const json& note) {
        return gate_text_at(note.value("author", json()), "username") == context.merger_user &&
               gate_text_at(note, "body").value_or("").starts_with(marker);
      }))
    return std::nullopt;
  auto jobs = call_gitlab_project_array(api, fmt::format("/pipelines/{}/jobs", pipeline.id),
                                        {{"scope[]", "failed"}, {"per_page", "100"}});
  if (!jobs || !*jobs) return std::nullopt;
  std::vector<std::pair<std::uint64_t, FailedJob>> failed;
  for (const auto& job : **jobs) {
    // A job that is allowed to fail does not turn the pipeline red, so it takes no part in the
    // judgement and is not retried.
    if (job.is_object() && job.value("allow_failure", json()) == true) continue;
    const auto id = number_at(job, "id");
    // Without an id the job could not be retried and the pipeline would stay red, so the whole
    // retry is given up.
    if (!id) return std::nullopt;
    FailedJob read{job_name(job), gate_text_at(job, "failure_reason").value_or(""), ""};
    // An unreadable log is no obstacle: the tail stays empty and the job is judged on its name and
    // failure reason.
    if (auto log = read_job_log(api, *id, 40)) read.log_tail = std::move(*log);
    failed.emplace_back(*id, std::move(read));
  }
  std::vector<FailedJob> decided;
  std::vector<std::string> names;
  for (const auto& [id, job] : failed) {
    decided.push_back(job);
    names.push_back(job.name);
  }
  // One failure that is not transient is enough to leave the pipeline to the revert decision.
  if (!every_failure_transient(decided)) return std::nullopt;
  const std::string joined = join_texts(names, ", ");
  auto claimed = send_gitlab_project_json(
      api, "POST", fmt::format("/merge_requests/{}/notes", merge->iid),
      {{"body", marker + fmt::format("retried once by the gate: every failed job ({}) is an infrastructure failure, not "
                                     "the merge's",
                                     markdown_code_list(names))}});
  // The marker must be on the merge request before any job is started again. Without it the next
  // run would find no trace of this retry and could start another, so no confirmed note means no
  // retry.
  if (!claimed || claimed->is_null()) return std::nullopt;
  // The first refused retry ends the attempt, even if earlier jobs were already restarted; the
  // marker stays, so the next run will not retry this pipeline either.
  for (const auto& [id, job] : failed)
    if (auto retried = send_gitlab_project_json(api, "POST", fmt::format("/jobs/{}/retry", id), json::object()); !retried) {
      context.out.emit_warning(fmt::format("retry of job {} failed: {}", job.name, retried.error().message));
      return std::nullopt;
    }
  json extra = {{"sha", pipeline.sha},
                {"target", fmt::format("MR !{}", merge->iid)},
                {"pipeline", pipeline.id},
                {"jobs", names},
                {"url", merge->web_url}};
  if (merge->area) extra["area"] = *merge->area;
  journal_gate_event(context, gate_change_event(context,
                                                fmt::format("main pipeline #{} failed on {} (!{}) only for infrastructure "
                                                            "({}): jobs retried once",
                                                            pipeline.id, gate_short_sha(pipeline.sha), merge->iid, joined),
                                                "main_retry", std::move(extra)));
  RevertOutcome outcome;
  // Holds back merges in this run, as main is still red until the restarted jobs finish.
  outcome.hold = "waiting_main";
  outcome.message = fmt::format("main pipeline #{} failed on {} (!{}) only for infrastructure: {} job(s) retried once, waiting",
                                pipeline.id, gate_short_sha(pipeline.sha), merge->iid, failed.size());
  outcome.entry = {{"pipeline", pipeline.id}, {"sha", pipeline.sha}, {"action", "infra_retry"}, {"jobs", names}};
  return outcome;
}

// One pass of the watch: breakers first, then the merges whose pipelines are unfinished, then the
// start of a red main. The result carries the lines to print, a JSON value, one stop for the whole
// run and the open breakers by area.
std::expected<WatchRecord, CommandError> revert_failed_merges(const GateMergeContext& context) {
  const GateArgs& args = context.args;
  const GateMergeWindow window = TAVREL_TRY(list_gate_merges(context, args.breaker_days, true));
  const auto& api = context.api;
  const std::uint64_t now = window.now;

  std::map<std::string, std::uint64_t> counts;
  for (const GateMerge* merge : count_breaker_reverts(api, window.merges, window.main, context.merger_user))
    ++counts[merge->area.value_or("")];
  // The limit itself opens the breaker: with breaker_reverts at 2, one revert leaves the area open
  // for merges and the second closes it. An area without reverts is not in counts, so even a limit
  // of 0 does not stop it.
  std::map<std::string, std::uint64_t> open;
  for (const auto& [area, count] : counts)
    if (count >= args.breaker_reverts) open[area] = count;

  // An answer that is no list is no "main has no pipeline": the run fails rather than find main green.
  const auto listed = TAVREL_TRY(call_gitlab_project_array(
      api, "/pipelines", {{"ref", "main"}, {"source", "push"}, {"per_page", "100"}}));
  std::vector<PipelineRecord> pipelines;
  std::size_t listed_count = 0;
  if (listed) {
    listed_count = listed->size();
    for (const auto& p : *listed)
      if (auto record = read_pipeline(p)) pipelines.push_back(std::move(*record));
  }
  // Puts the pipelines oldest first by id before the search for the start of the red streak.
  std::sort(pipelines.begin(), pipelines.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  // Fewer than 100 entries means the page held the whole list. A full page may begin in the middle
  // of a red streak, so its oldest entry proves nothing about where the streak started. The raw
  // count is used because unreadable records were dropped from pipelines.
  const bool complete = listed_count < 100;

  std::vector<const GateMerge*> recent;
  for (const auto& merge : window.merges) {
    // The comparison with kDay keeps the subtraction from wrapping below zero. A merge with no
    // known time stays in, since it cannot be shown to be old.
    if (merge.merged_at && *merge.merged_at < (now > kDay ? now - kDay : 0)) continue;
    if (reverted_on_main(window.main, merge, false)) continue;
    recent.push_back(&merge);
  }
  // Merges with an unknown time come first, then oldest to newest, with the number breaking ties;
  // this is also the order of the waiting list.
  std::sort(recent.begin(), recent.end(), [](const GateMerge* a, const GateMerge* b) {
    if (a->merged_at.has_value() != b->merged_at.has_value()) return !a->merged_at.has_value();
    if (a->merged_at != b->merged_at) return *a->merged_at < *b->merged_at;
    return a->iid < b->iid;
  });

  std::vector<std::string> lines;
  std::optional<std::string> hold;
  json waiting = json::array();
  std::vector<PipelineRecord> early;
  for (const GateMerge* merge : recent) {
    const PipelineRecord* found = nullptr;
    // A commit can have several pipelines; the one with the highest id speaks for it.
    for (const auto& p : pipelines)
      if (p.sha == merge->sha && (!found || p.id > found->id)) found = &p;
    bool waits = false;
    if (!found || found->status == "none") {
      // A merge with no pipeline yet gets 900 seconds for one to appear. Merged at 1000, it still
      // waits at 1899 and no longer at 1900; with an unknown merge time it does not wait.
      waits = merge->merged_at && *merge->merged_at + 900 > now;
    } else if (found->status == "created" || found->status == "waiting_for_resource" || found->status == "preparing" ||
               found->status == "pending" || found->status == "running" || found->status == "scheduled") {
      const auto jobs_answer = TAVREL_TRY(
          call_gitlab_project_array(api, fmt::format("/pipelines/{}/jobs", found->id), {{"per_page", "100"}}));
      const auto jobs = read_pipeline_jobs(jobs_answer ? *jobs_answer : json());
      // A pipeline still running with a failed job already counts as red, so the revert need not
      // wait for the rest. The same pipeline can also put its merge on the waiting list below.
      if (first_failed_job(jobs)) early.push_back({found->id, found->sha, "failed"});
      waits = has_unfinished_jobs(jobs);
    }
    if (!waits) continue;
    waiting.push_back({{"id", merge->iid},
                       {"sha", merge->sha},
                       {"status", found ? found->status : "none"},
                       {"pipeline", found ? json(found->id) : json(nullptr)}});
    hold = "waiting_main";
  }
  if (hold)
    lines.push_back(fmt::format("waiting_main: {} gate merge(s) with a main pipeline not finished; no merge in this run",
                                waiting.size()));

  json red_main = nullptr;
  json reverted = json::array();
  if (auto red = pick_earliest_merged(find_red_streak_start(pipelines, complete), early, window.merges)) {
    // The retry comes before any revert, so a merge is not taken out for a failure it did not
    // cause.
    std::optional<RevertOutcome> outcome = retry_infra_jobs(context, *red, window);
    if (!outcome) {
      outcome.emplace();
      const std::string short_red = gate_short_sha(red->sha);
      const auto merge = std::find_if(window.merges.begin(), window.merges.end(),
                                      [&](const GateMerge& m) { return m.sha == red->sha; });
      std::string action;
      std::string text;
      // The order of these cases matters: each one rules out a reason not to revert, and only what
      // passes them all reaches the last branch. Reverting a revert would bring the removed change
      // back, and a second revert request for the same merge would repeat one that exists.
      if (merge == window.merges.end()) {
        action = "not_a_gate_merge";
        text = "not a merge of the gate (a direct push or a person's merge): not reverted, a person decides";
      } else if (reverted_on_main(window.main, *merge, false)) {
        action = "already_reverted";
        text = fmt::format("!{} is reverted already", merge->iid);
      } else if (is_revert_merge(window.main.commits, *merge)) {
        action = "is_a_revert";
        text = fmt::format("!{} is a revert itself: not reverted, a person decides", merge->iid);
      } else if (merge->merged_at && *merge->merged_at < (now > kDay ? now - kDay : 0)) {
        // An unknown merge time does not count as too old, the same reading as in the list of
        // recent merges.
        action = "too_old";
        text = fmt::format("!{} merged more than 24 h ago: not reverted, a person decides", merge->iid);
      } else if (window.main.revert_numbers.contains(merge->iid)) {
        action = "revert_pending";
        text = fmt::format("main pipeline failed on {} (!{}); its revert merge request is waiting for a person",
                           short_red, merge->iid);
        outcome->hold = "revert_pending";
      } else {
        action = "reverted";
        json record = revert_gate_merge(context, red->id, *merge);
        outcome->message = fmt::format("main pipeline failed on {} (!{}): revert {}", short_red, merge->iid,
                                       gate_text_at(record, "outcome").value_or("?"));
        outcome->details.push_back(std::move(record));
        outcome->hold = "reverted";
      }
      // The reverted case has already set its own message, which names the outcome; the other
      // cases share this one.
      if (action != "reverted")
        outcome->message = fmt::format("main is red since {} (pipeline #{}): {}", short_red, red->id, text);
      outcome->entry = {{"pipeline", red->id}, {"sha", red->sha}, {"action", action}};
    }
    lines.push_back(outcome->message);
    red_main = outcome->entry;
    reverted = outcome->details;
    // A hold from the red pipeline replaces waiting_main. Cases that set none, such as a direct
    // push, leave the earlier value, so they do not stop merges by themselves.
    if (outcome->hold) hold = outcome->hold;
  }
  for (const auto& [area, count] : open)
    lines.push_back(fmt::format("breaker_open({}, {}): {} revert(s) in the last {} day(s); no merges for this area", area,
                                count, count, args.breaker_days));

  WatchRecord watch;
  watch.lines = std::move(lines);
  // revert_counts holds areas below the limit too, while breakers carries only the open ones. hold
  // stops merges for the whole run, a breaker just those of its area.
  watch.value = {{"checked", recent.size()},
                 {"waiting_main", std::move(waiting)},
                 {"red_main", std::move(red_main)},
                 {"reverted", std::move(reverted)},
                 {"hold", optional_json(hold)},
                 {"breaker_reverts", args.breaker_reverts},
                 {"breaker_days", args.breaker_days},
                 {"revert_counts", counts}};
  watch.stop = hold;
  watch.breakers = std::move(open);
  return watch;
}

// Writes a reset note on each counted revert of the given area, or of each area when none is
// given. Merges already reset are no longer counted, so after a failure halfway a second call goes
// on with those left.
std::expected<json, CommandError> reset_breaker(const GateMergeContext& context, const std::optional<std::string>& area,
                                                const std::string& note, const std::string& person) {
  const GateMergeWindow window = TAVREL_TRY(list_gate_merges(context, context.args.breaker_days, false));
  json noted = json::array();
  for (const GateMerge* merge : count_breaker_reverts(context.api, window.merges, window.main, context.merger_user)) {
    if (area && merge->area != *area) continue;
    // The text must begin with "Breaker-reset:" and be posted as the merger user, or
    // count_breaker_reverts will not accept it. The note comes before the event, so a failed write
    // is not journaled as a reset.
    TAVREL_TRY(send_gitlab_project_json(context.api, "POST", fmt::format("/merge_requests/{}/notes", merge->iid),
                                        {{"body", fmt::format("Breaker-reset: {} (by {})", note, person)}}));
    json event = {{"_time", format_unix_time(window.now)},
                  {"_msg", fmt::format("breaker reset for {}: MR !{} no longer counted ({})", *merge->area, merge->iid, note)},
                  {"kind", "change"},
                  {"type", "breaker_reset"},
                  {"area", *merge->area},
                  {"actor", person},
                  {"target", fmt::format("MR !{}", merge->iid)},
                  {"note", note},
                  {"url", merge->web_url}};
    journal_gate_event(context, event);
    noted.push_back({{"iid", merge->iid}, {"area", *merge->area}});
  }
  return noted;
}

}  // namespace tavrel

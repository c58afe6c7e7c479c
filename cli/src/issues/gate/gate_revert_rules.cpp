/*
 * Decides, from merges, commits, pipelines and jobs the caller has already read, what main's state
 * allows. Job JSON becomes plain records first, and the checks for unfinished and failed jobs work
 * on those. For pipelines, the finished ones are kept, turned into green or red flags, and the
 * last change from green to red marks the start of the streak. A merge stays open to action only
 * after the revert checks have been asked. No state is kept between calls, and returned pointers
 * lead into the caller's own vectors.
 */
#include "cli/src/issues/gate/gate_revert_rules.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include <fmt/format.h>

#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/services/dispatch_journal/loop_spool.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;

// Long-running jobs of main that never hold the gate.
constexpr std::array<std::string_view, 9> kNeverAwaited = {
    "portal-deps",         "portal-mutants",      "portal-coverage",       "portal-image-api",        "lab-data-sqlserver",
    "portal-web-mutants",  "lab-data-rs-windows", "lab-data-rs-sqlserver", "portal-image-cli-windows"};
// A status missing from this list, such as "manual" or the empty text of an unreadable job, does
// not hold the gate.
constexpr std::array<std::string_view, 6> kUnfinished = {"created",   "pending", "preparing",
                                                         "scheduled", "running", "waiting_for_resource"};

bool contains(auto list, std::string_view word) { return std::find(list.begin(), list.end(), word) != list.end(); }

}  // namespace

std::string gate_short_sha(std::string_view sha) { return std::string(first_utf8_chars(sha, 10)); }

std::optional<std::uint64_t> issue_number_of_branch(std::string_view branch) {
  // Without a "-" the find gives npos and substr takes the whole name; "-42" leaves an empty text,
  // which is no number.
  return parse_decimal_seconds(branch.substr(0, branch.find('-')));
}

namespace {

// The gate's revert line for the merge request `by_gate` names: its number whole, so that
// "Reverted-by-gate: !160" says nothing of !16.
bool names_gate_revert(std::string_view message, std::string_view by_gate) {
  // The search goes on after a longer number, because a message may name !160 first and !16
  // further down.
  for (std::size_t at = message.find(by_gate); at != std::string_view::npos; at = message.find(by_gate, at + 1)) {
    const std::size_t end = at + by_gate.size();
    if (end == message.size() || message[end] < '0' || message[end] > '9') return true;
  }
  return false;
}

}  // namespace

bool reverted_on_main(const MainHistory& main, const GateMerge& merge, bool window_only) {
  const std::string by_commit = "This reverts commit " + merge.sha;
  const std::string by_gate = fmt::format("Reverted-by-gate: !{}", merge.iid);
  return std::any_of(main.commits.begin(), main.commits.end(), [&](const MainCommit& c) {
    // A commit without a time passes this filter, so an unreadable date cannot hide a revert.
    if (window_only && c.time && *c.time < main.since) return false;
    return c.message.find(by_commit) != std::string::npos || names_gate_revert(c.message, by_gate);
  });
}

bool is_revert_merge(const std::vector<MainCommit>& commits, const GateMerge& merge) {
  if (merge.title.starts_with("Revert")) return true;
  // The commit message is asked too, since a merge request's title may not show that its commit is
  // a revert.
  return std::any_of(commits.begin(), commits.end(),
                     [&](const MainCommit& c) { return c.id == merge.sha && c.message.starts_with("Revert"); });
}

bool merge_still_actionable(const GateMerge& merge, const MainHistory& main, std::uint64_t now) {
  if (reverted_on_main(main, merge, false) || is_revert_merge(main.commits, merge)) return false;
  if (main.revert_numbers.contains(merge.iid)) return false;
  if (!merge.merged_at) return true;
  // The times are unsigned, so a clock below 86400 would wrap around to a huge limit; 0 is used
  // instead.
  return *merge.merged_at >= (now > 86400 ? now - 86400 : 0);
}

std::vector<PipelineJob> read_pipeline_jobs(const json& jobs) {
  std::vector<PipelineJob> out;
  if (!jobs.is_array()) return out;
  for (const auto& job : jobs) {
    // An entry that is no object still adds a blank job, so the result has as many jobs as the
    // answer and does not look empty.
    PipelineJob read;
    if (job.is_object()) {
      if (job.contains("name") && job["name"].is_string()) read.name = job["name"].get<std::string>();
      if (job.contains("status") && job["status"].is_string()) read.status = job["status"].get<std::string>();
      // Only the JSON boolean counts: the text "true" leaves the job as one that must pass.
      read.allow_failure = job.contains("allow_failure") && job["allow_failure"] == true;
    }
    out.push_back(std::move(read));
  }
  return out;
}

bool has_unfinished_jobs(const std::vector<PipelineJob>& jobs) {
  // any_of over no jobs would be false and would pass an empty pipeline off as finished.
  if (jobs.empty()) return true;
  return std::any_of(jobs.begin(), jobs.end(), [](const PipelineJob& j) {
    return !contains(kNeverAwaited, j.name) && contains(kUnfinished, j.status);
  });
}

// The pointer leads into `jobs` and is valid only while that vector lives unchanged; null means no
// failure that counts.
const PipelineJob* first_failed_job(const std::vector<PipelineJob>& jobs) {
  for (const auto& job : jobs)
    if (job.status == "failed" && !job.allow_failure) return &job;
  return nullptr;
}

bool is_finished_status(std::string_view status) {
  return status == "success" || status == "failed" || status == "manual";
}

std::vector<const PipelineRecord*> finished_pipelines(const std::vector<PipelineRecord>& pipelines) {
  std::vector<const PipelineRecord*> kept;
  for (const auto& p : pipelines)
    if (is_finished_status(p.status)) kept.push_back(&p);
  return kept;
}

std::vector<std::size_t> break_points(const std::vector<bool>& flags, std::size_t start, std::size_t end) {
  std::vector<std::size_t> points;
  // Index 0 has no flag before it, so the scan starts at 1 even when `start` is 0.
  for (std::size_t i = std::max<std::size_t>(start, 1); i < end && i < flags.size(); ++i)
    if (!flags[i] && flags[i - 1]) points.push_back(i);
  return points;
}

std::optional<PipelineRecord> find_red_streak_start(const std::vector<PipelineRecord>& pipelines, bool complete) {
  const auto kept = finished_pipelines(pipelines);
  if (kept.empty() || kept.back()->status != "failed") return std::nullopt;
  std::vector<bool> flags;
  // True means not failed, so a "manual" pipeline counts as green here.
  for (const auto* p : kept) flags.push_back(p->status != "failed");
  const auto points = break_points(flags, 1, flags.size());
  // For success, failed, failed, success, failed, failed the break points are 1 and 4; the last
  // one, index 4, starts the current streak.
  if (!points.empty()) return *kept[points.back()];
  // With no green pipeline in the list, the streak may have begun before its oldest entry, so that
  // entry is named only when the list is complete.
  if (std::none_of(flags.begin(), flags.end(), [](bool f) { return f; }) && complete) return *kept.front();
  return std::nullopt;
}

std::optional<PipelineRecord> pick_earliest_merged(const std::optional<PipelineRecord>& first,
                                                   const std::vector<PipelineRecord>& further,
                                                   const std::vector<GateMerge>& merges) {
  std::vector<PipelineRecord> candidates;
  if (first) candidates.push_back(*first);
  candidates.insert(candidates.end(), further.begin(), further.end());
  auto key = [&](const PipelineRecord& p) {
    const auto merge = std::find_if(merges.begin(), merges.end(), [&](const GateMerge& m) { return m.sha == p.sha; });
    // A commit pushed past the gate sorts before the merges, so the gate's merge is not blamed for
    // a main that was already red.
    if (merge == merges.end()) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
    return std::pair<std::uint64_t, std::uint64_t>{merge->merged_at.value_or(0), merge->iid};
  };
  std::optional<PipelineRecord> best;
  for (const auto& c : candidates)
    if (!best || key(c) < key(*best)) best = c;
  return best;
}

bool every_failure_transient(const std::vector<FailedJob>& jobs) {
  // all_of is true for no jobs, which would make a pipeline without known failures look worth a
  // retry.
  if (jobs.empty()) return false;
  return std::all_of(jobs.begin(), jobs.end(), [](const FailedJob& j) {
    // The job's name is left out, so a job called "network-e2e" is not taken for a network
    // failure.
    return classify_agent_failure(j.failure_reason + "\n" + j.log_tail) == AgentFailureClass::kTransient;
  });
}

void record_revert_loop_event(const Env& env, std::string_view area, std::string_view outcome) {
  append_loop_event(env, {{"type", "revert"}, {"area", std::string(area)}, {"outcome", std::string(outcome)}});
}

}  // namespace tavrel

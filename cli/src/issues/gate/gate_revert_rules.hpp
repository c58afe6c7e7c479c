#pragma once
// The narrow questions the revert watch answers before it touches main: whether main's pipeline
// can be judged yet, which pipeline started its red streak, whose merge that was, whether the
// merge is reverted already or a revert itself, and whether its failures are only infrastructure.
// Pure functions of what the watch read.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {

/// One merge the gate made on main.
struct GateMerge {
  std::uint64_t iid = 0;
  std::string sha;
  std::string title;
  std::string web_url;
  std::optional<std::uint64_t> merged_at;
  std::optional<std::uint64_t> issue_iid;
  std::optional<std::string> area;
};

struct MainCommit {
  std::string id;
  std::string message;
  std::optional<std::uint64_t> time;
};

/// What main says about the window: its commits, the merges a revert merge request exists for,
/// and the window's start.
struct MainHistory {
  std::vector<MainCommit> commits;
  std::set<std::uint64_t> revert_numbers;
  std::uint64_t since = 0;
};

struct PipelineJob {
  std::string name;
  std::string status;
  bool allow_failure = false;
};

/// The first 10 characters of a commit id (all of it when shorter).
std::string gate_short_sha(std::string_view sha);

/// The issue a merged branch is for: the text before its first "-" (all of it without one) read
/// as a decimal number, one leading "+" allowed; none for anything else.
std::optional<std::uint64_t> issue_number_of_branch(std::string_view branch);

/// A main commit says "This reverts commit <sha>" or "Reverted-by-gate: !<iid>" of the merge;
/// `window_only` counts only commits of unknown time or from the window's start on.
bool reverted_on_main(const MainHistory& main, const GateMerge& merge, bool window_only);
/// The merge's title, or its commit's message on main, begins with "Revert".
bool is_revert_merge(const std::vector<MainCommit>& commits, const GateMerge& merge);
/// Neither reverted nor a revert, no revert merge request, and merged at most 24 h before `now`.
bool merge_still_actionable(const GateMerge& merge, const MainHistory& main, std::uint64_t now);

/// Every job's "name" and "status" (empty when not texts) and whether it may fail.
std::vector<PipelineJob> read_pipeline_jobs(const nlohmann::json& jobs);
/// True while main's pipeline cannot be judged: no jobs, or one still running that counts.
bool has_unfinished_jobs(const std::vector<PipelineJob>& jobs);
/// The first failed job that may not fail.
const PipelineJob* first_failed_job(const std::vector<PipelineJob>& jobs);

/// "success", "failed" or "manual".
bool is_finished_status(std::string_view status);
std::vector<const PipelineRecord*> finished_pipelines(const std::vector<PipelineRecord>& pipelines);
/// The indices i in [start, end) where flag i is false and flag i-1 true.
std::vector<std::size_t> break_points(const std::vector<bool>& flags, std::size_t start, std::size_t end);
/// The first pipeline of main's current red streak (pipelines in id order); `complete` when the
/// page held all of main's pipelines.
std::optional<PipelineRecord> find_red_streak_start(const std::vector<PipelineRecord>& pipelines, bool complete);
/// The candidate whose gate merge was merged first (no gate merge counts as the oldest).
std::optional<PipelineRecord> pick_earliest_merged(const std::optional<PipelineRecord>& first,
                                                   const std::vector<PipelineRecord>& further,
                                                   const std::vector<GateMerge>& merges);

/// One failed job as the retry decides on it.
struct FailedJob {
  std::string name;
  std::string failure_reason;
  std::string log_tail;
};
/// True when there is a job and each one's reason and log tail read as a transient failure.
bool every_failure_transient(const std::vector<FailedJob>& jobs);

/// The loop event {"type":"revert","area","outcome"}.
void record_revert_loop_event(const Env& env, std::string_view area, std::string_view outcome);

}  // namespace tavrel

#pragma once
// The gate's small checks on one merge request's JSON and on the reasons of its evaluation:
// GitLab's mergeability, the plan for a branch that is only behind main, whether what is left is
// only CI still running, the head pipeline's `verify` job, and the gate's own earlier rebase and
// re-arm markers among the notes. All pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/issues/gate/gate_changes.hpp"
#include "cli/src/issues/gate/gate_reasons.hpp"
#include "cli/src/issues/review/issues_review.hpp"

namespace tavrel {

/// Why GitLab, or the approval, would not let a merge through.
struct MergeBlocker {
  std::string code;
  std::string text;
  bool operator==(const MergeBlocker&) const = default;
};

/// "draft", "conflicts" and "not_mergeable", each on its own test, in that order.
std::vector<MergeBlocker> check_mergeability(const nlohmann::json& merge_request);

/// What to do with a merge request that is only behind main.
enum class RebasePlanKind : std::uint8_t { kNone, kRebase, kRebaseInProgress, kNoProgress, kBlocked };
struct RebasePlan {
  RebasePlanKind kind = RebasePlanKind::kNone;
  std::string code;  ///< kBlocked: "merge_commits_in_branch", "rebase_conflict" or "local_needs_rebase"
  std::string text;  ///< kBlocked "rebase_conflict": GitLab's merge error
  bool operator==(const RebasePlan&) const = default;
};

RebasePlan plan_rebase(const std::vector<GateReason>& reasons, bool merge_commits, bool rebase_already_asked,
                       const nlohmann::json& merge_request, bool local_delivery);

/// Absent, or "created", "pending", "running", "preparing", "scheduled", "waiting_for_resource".
bool is_pending_pipeline_status(const std::optional<std::string>& status);

/// Being behind main is the blocker, with at most CI still running and the veto window beside it.
bool only_behind_main(const std::vector<GateReason>& reasons);

/// Only CI still running: a pending pipeline status, and checks that are pending too.
bool only_pending_ci(const std::vector<GateReason>& reasons);

/// A passed `verify` job on a trusted runner.
struct VerifyJob {
  std::uint64_t job_id = 0;
  std::uint64_t runner_id = 0;
  std::optional<std::string> finished_at;
  bool operator==(const VerifyJob&) const = default;
};

/// The first `verify` job that passed on a trusted runner, or the complaint that says why none did.
std::variant<VerifyJob, std::string> check_verify_job(const nlohmann::json& jobs,
                                                      const std::vector<std::uint64_t>& trusted_runners);

/// A job named exactly "verify" whose status is exactly "success".
bool is_passed_verify_job(const nlohmann::json& job);

/// "verify_job <job id> runner <runner id>": the proof of a head verified by a CI job.
std::string verify_job_evidence(std::uint64_t job_id, std::uint64_t runner_id);

/// The later of the pipeline's `finished_at` and the newest approval of the head whose note is
/// still among `notes`; none when the pipeline has not ended or no approval note has a time.
std::optional<std::uint64_t> veto_start_time(const std::vector<nlohmann::json>& notes,
                                             const std::vector<ReviewVote>& votes, const nlohmann::json& pipeline);

/// Where the veto window starts: in no-review mode the pipeline's end alone (a full date and time
/// with its zone), else `veto_start_time`.
std::optional<std::uint64_t> veto_start(bool no_review, const std::vector<nlohmann::json>& notes,
                                        const std::vector<ReviewVote>& votes, const nlohmann::json& pipeline);

/// True when a note of `merger_user` has "<!-- gate-rebase from=<head> -->" as its first line.
bool rebase_asked_from(const std::vector<nlohmann::json>& notes, std::string_view merger_user,
                       std::string_view head_sha);

/// True when only CI is pending on the head pipeline, the gate rebased this merge request
/// before, auto-merge is off and the gate has not armed it for this head pipeline yet.
bool should_rearm(const std::vector<GateReason>& reasons, const nlohmann::json& merge_request,
                  const std::vector<nlohmann::json>& notes, std::string_view merger_user);

/// True when GitLab cut the change list short or some file's lines are not known.
bool needs_diffs(const nlohmann::json& changes, const std::vector<ChangedFile>& summary);

}  // namespace tavrel

#pragma once
// Whose a CI failure is: the owner class of a job by its name and of the paths a merge request
// changes, the failed jobs that lie in the change's own area, the ones main contradicts, and
// the journal look-ups the reconciliation's CI decisions make (retries, reports, rebases).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/loop_gitlab/ci_jobs.hpp"

namespace tavrel {

/// The owner class of a CI job or a repository path. The first four are areas; jobs also answer
/// `kChecks` and `kOther`, which no path yields. The numbers are the ones records carry.
enum class OwnerClass : std::uint8_t { kPortal = 0, kLab = 1, kLearner = 2, kInfra = 3, kChecks = 4, kOther = 6 };

/// True for the four areas.
bool is_owner_area(OwnerClass owner);
/// The repository prefix an area stands for in texts ("portal/", "lab/", "infra/data",
/// "infra/"); empty for `kChecks` and `kOther`.
std::string_view owner_class_label(OwnerClass owner);

/// The class of a job name, byte for byte: the exact infra and checks names first, then the
/// prefixes "portal-", "lab-", "learner-"; every other name is `kOther`.
OwnerClass classify_ci_job(std::string_view name);

/// The areas a change touches (ascending, no repeats) and whether it touches code of no area.
struct ChangeAreas {
  std::vector<OwnerClass> areas;
  bool touches_other = false;
  bool operator==(const ChangeAreas&) const = default;
};

/// The areas of the changed paths: "portal/", "lab/", "infra/data" (which is also infra),
/// "infra/", "images/", "targets/"; paths under "docs/" and ".md" files of at least three
/// characters add nothing; any other path sets `touches_other`. A path equal to a prefix
/// matches it.
ChangeAreas classify_changed_paths(const std::vector<std::string>& paths);

/// The job's class when it lies outside the change's areas (an area class, a change that
/// touches no other code, and not one of its areas), else none.
std::optional<OwnerClass> job_outside_change(std::string_view job_name, const ChangeAreas& change);

/// The jobs, in order, with status exactly "failed", no `allow_failure`, and not outside the
/// change's areas.
std::vector<CiJob> failed_jobs_in_own_area(const std::vector<CiJob>& jobs, const ChangeAreas& change);

/// The jobs, in order, that main's latest finished pipeline does not contradict: a job goes when
/// main has one of its name whose status is not exactly "success"; a job main does not run stays.
std::vector<CiJob> jobs_passing_on_main(const std::vector<CiJob>& jobs, const std::vector<CiJob>& main_jobs);

/// "`name` (label)" for each job, joined by ", "; `classes` holds the class of every job passed.
std::string describe_ci_jobs(const std::vector<CiJob>& jobs, const std::map<std::string, OwnerClass>& classes);

/// Whether a merge request (read with its diverged count and rebase state) must be rebased: never
/// while it merges when its pipeline succeeds or a rebase runs; yes when it lags main by a
/// commit or more, or GitLab says "need_rebase".
bool mr_needs_rebase(const nlohmann::json& merge_request);

/// The "job_retry" events of this issue, head and job.
std::size_t count_job_retries(const std::vector<nlohmann::json>& events, std::string_view project,
                              std::uint64_t iid, std::string_view head, std::string_view job);
/// Whether a "job_failure_reported" event of this issue and head exists.
bool job_failure_reported(const std::vector<nlohmann::json>& events, std::string_view project, std::uint64_t iid,
                          std::string_view head);
/// Whether a "rebased_by_dispatcher" event of this issue rebased from this head.
bool rebased_by_dispatcher_from(const std::vector<nlohmann::json>& events, std::string_view project,
                                std::uint64_t iid, std::string_view head);

}  // namespace tavrel

#pragma once
// What the loop reads of a merge request's CI and of main's: the failed mutation jobs that
// cover a critical path the change touches and that main does not fail likewise, and the jobs
// of main's latest finished pipeline as the baseline.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/loop_delivery/ci_classes.hpp"
#include "cli/src/services/loop_gitlab/ci_jobs.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel {

/// The jobs of a job list answer (`read_ci_job` for each element, the others skipped); none for
/// an answer that is no list (an error object).
std::vector<CiJob> parse_pipeline_jobs(const nlohmann::json& answer);

/// Whether a changed path is one that mutation job `job` tests: ".rs" sources of the portal's
/// api, cli and devkit for "portal-mutants", the web front end's ".ts"/".tsx" sources (not
/// tests or declarations) for any other.
bool in_mutation_scope(std::string_view job, std::string_view path);

/// The jobs of main's latest finished ("success" or "failed") pipeline among its 20 newest,
/// first page of 100; none when there is none or GitLab answers 404. Fails as the request does.
std::expected<std::optional<std::vector<CiJob>>, CommandError> list_pipeline_jobs(const GitLabApi& api);

/// The failed mutation jobs of pipeline `pipeline` that cover a critical path merge request `iid`
/// changes and that main's baseline does not fail too, in the pipeline's order; none when no
/// job is left, the jobs answer 404 or main has no baseline. Fails as the requests do.
std::expected<std::optional<std::vector<CiJob>>, CommandError> read_failed_jobs(const GitLabApi& api,
                                                                               std::uint64_t iid,
                                                                               std::uint64_t pipeline);

/// One text per job: "`name` (label)" with the label of its owner area from `classes`.
std::vector<std::string> format_job_list(const std::vector<CiJob>& jobs,
                                         const std::map<std::string, OwnerClass>& classes);

}  // namespace tavrel

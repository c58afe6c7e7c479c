/*
 * Finds the failed mutation jobs a merge request has to answer for. read_failed_jobs narrows the
 * pipeline's jobs in turn by name and status, by the paths the merge request changes and by main's
 * latest finished pipeline, and it returns as soon as nothing is left, which spares the later
 * requests. Results have three states: an error when a request fails, an empty optional when there
 * is nothing to report, and otherwise a list.
 */
#include "cli/src/services/loop_delivery/ci_readings.hpp"

#include <algorithm>

#include "cli/src/services/loop_delivery/self_heal.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

constexpr std::string_view kRustMutants = "portal-mutants";
constexpr std::string_view kWebMutants = "portal-web-mutants";

// An empty optional (no answer to read) is kept apart from an empty list (a pipeline without
// readable jobs), and callers rely on the difference.
std::expected<std::optional<std::vector<CiJob>>, CommandError> pipeline_jobs(const GitLabApi& api,
                                                                             std::uint64_t pipeline) {
  auto answer = TAVREL_TRY(
      call_gitlab_project_array(api, "/pipelines/" + std::to_string(pipeline) + "/jobs", {{"per_page", "100"}}));
  if (!answer) return std::optional<std::vector<CiJob>>();
  return std::optional<std::vector<CiJob>>(parse_pipeline_jobs(*answer));
}

}  // namespace

std::vector<CiJob> parse_pipeline_jobs(const json& answer) {
  std::vector<CiJob> jobs;
  if (!answer.is_array()) return jobs;
  for (const json& element : answer)
    if (auto job = read_ci_job(element)) jobs.push_back(std::move(*job));
  return jobs;
}

bool in_mutation_scope(std::string_view job, std::string_view path) {
  // Any name other than this one falls to the web rule below, so a further mutation job would need
  // its own branch here.
  if (job == kRustMutants)
    return path.ends_with(".rs") &&
           (path.starts_with("portal/api/") || path.starts_with("portal/cli/") || path.starts_with("portal/devkit/"));
  // ".test.ts" and ".d.ts" files also end in ".ts", hence the explicit exclusions.
  return path.starts_with("portal/web/src/") && (path.ends_with(".ts") || path.ends_with(".tsx")) &&
         !path.ends_with(".test.ts") && !path.ends_with(".test.tsx") && !path.ends_with(".d.ts");
}

std::expected<std::optional<std::vector<CiJob>>, CommandError> list_pipeline_jobs(const GitLabApi& api) {
  auto answer = TAVREL_TRY(call_gitlab_project_array(
      api, "/pipelines", {{"ref", "main"}, {"order_by", "id"}, {"sort", "desc"}, {"per_page", "20"}}));
  if (!answer) return std::optional<std::vector<CiJob>>();
  for (const json& pipeline : *answer) {
    if (!pipeline.is_object()) continue;
    // Held as JSON so that a missing or non-text status simply differs from both words and the
    // pipeline is passed over.
    const json status = pipeline.value("status", json());
    if (status != "success" && status != "failed") continue;
    const auto id = json_non_negative(pipeline.value("id", json()));
    // The newest finished pipeline decides alone: without a usable id the answer is none, and no
    // older pipeline is tried.
    if (!id) return std::optional<std::vector<CiJob>>();
    return pipeline_jobs(api, *id);
  }
  return std::optional<std::vector<CiJob>>();
}

std::expected<std::optional<std::vector<CiJob>>, CommandError> read_failed_jobs(const GitLabApi& api,
                                                                               std::uint64_t iid,
                                                                               std::uint64_t pipeline) {
  using Found = std::optional<std::vector<CiJob>>;
  auto jobs = TAVREL_TRY(pipeline_jobs(api, pipeline));
  if (!jobs) return Found();
  // allow_failure is not consulted here, unlike in failed_jobs_in_own_area.
  std::vector<CiJob> failed;
  for (CiJob& job : *jobs)
    if (job.status == "failed" && (job.name == kRustMutants || job.name == kWebMutants)) failed.push_back(std::move(job));
  if (failed.empty()) return Found();

  const json changes = TAVREL_TRY(get_gitlab_project_list(api, "/merge_requests/" + std::to_string(iid) + "/changes"));
  const std::vector<std::string> paths = changed_paths(changes);
  std::erase_if(failed, [&paths](const CiJob& job) {
    return std::none_of(paths.begin(), paths.end(), [&job](const std::string& path) {
      // One and the same path must be in scope and critical. A critical .sql migration beside an
      // uncritical .rs file keeps no job, and an empty path list removes them all.
      return in_mutation_scope(job.name, path) && is_critical_path(path);
    });
  });
  if (failed.empty()) return Found();

  auto baseline = TAVREL_TRY(list_pipeline_jobs(api));
  // Without a baseline nothing is reported, since a failure could not be told from one main
  // already has.
  if (!baseline) return Found();
  std::vector<CiJob> left = jobs_passing_on_main(failed, *baseline);
  if (left.empty()) return Found();
  return Found(std::move(left));
}

std::vector<std::string> format_job_list(const std::vector<CiJob>& jobs,
                                         const std::map<std::string, OwnerClass>& classes) {
  std::vector<std::string> texts;
  // Passing one job at a time gives each its own text, without the ", " that joins a longer list.
  for (const CiJob& job : jobs) texts.push_back(describe_ci_jobs({job}, classes));
  return texts;
}

}  // namespace tavrel

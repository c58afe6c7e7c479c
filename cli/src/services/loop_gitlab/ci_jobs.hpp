#pragma once
// What the loop reads of GitLab CI: one job of a jobs answer, a failed job's trace cut to a
// clean excerpt that may be quoted to an agent or in a note, and the critical paths whose
// mutation testing must be green before the gate merges.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel {

/// One CI job.
struct CiJob {
  std::uint64_t id = 0;
  std::string name;
  std::string status;
  bool allow_failure = false;  ///< only the JSON value true counts
  bool operator==(const CiJob&) const = default;
};

/// The job in `value`; none unless it is an object with a non-negative integer `id` and text
/// `name` and `status`.
std::optional<CiJob> read_ci_job(const nlohmann::json& value);

/// The jobs' names as a note or a description shows them (`markdown_code_list`): a name is
/// written by the change whose pipeline ran it, so GitLab must read it as text only.
std::string shown_job_names(const std::vector<CiJob>& jobs);

/// The last `max_lines` lines of a job trace as a terminal would show them: overwrites and
/// escape sequences gone, trailing blanks trimmed, GitLab tokens and the secret patterns every
/// shown text loses masked (an address's user-info, a secret query value), and lines that are
/// empty, section markers or mention a password, secret, token or authorization dropped.
std::string redact_job_log(std::string_view trace, std::size_t max_lines);

struct GitLabApi;
/// Job `job`'s log as `redact_job_log` cuts it, the one reading of a job's trace (tests/raw_roads
/// fails on another); none when GitLab gives none.
std::optional<std::string> read_job_log(const GitLabApi& api, std::uint64_t job, std::size_t max_lines);

/// True when `job` is the head pipeline's verify job: an object whose own "name" is exactly the
/// text "verify". The merge gate reads that job's status, runner, finish time and id.
bool is_verify_job(const nlohmann::json& job);

/// The built-in critical-paths policy: comment lines, then one exact file or folder ("/") a line.
extern const std::string_view kCriticalPathsPolicy;

/// True when `path` is a file entry of the policy or lies in one of its folders.
bool is_critical_path(std::string_view path);

}  // namespace tavrel

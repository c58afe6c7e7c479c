#pragma once
// The nightly run on main as the loop and the health reading meet it: the jobs of main's newest
// scheduled pipeline that has any, the newest run of the two mutation jobs, and the reading of
// their artifacts (summary.txt says whether a run finished, survivors.json what survived).txt.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/loop_gitlab/ci_jobs.hpp"
#include "cli/src/base/plumbing/record_readers.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"
#include "cli/src/services/loop_gitlab/hardening_ledger.hpp"

namespace tavrel {

/// Refuses a summary.txt without lines ("summary.txt is empty") or with a line that reports a
/// failed or incomplete run ("summary.txt: <the line>").
std::expected<void, std::string> check_mutation_summary(std::string_view text);

/// One page of main's scheduled pipelines, newest first (20), then for each one page of its
/// jobs (100): the jobs of the first pipeline that has any; none when none has. A failed read, or
/// an answer that is not a list, fails.
std::expected<std::optional<std::vector<CiJob>>, CommandError> read_nightly_jobs(const GitLabApi& api);

/// The surviving mutants (outcome MISSED or TIMEOUT) of a survivors.json, in file order; the
/// first faulty entry is the error.
std::expected<std::vector<Survivor>, std::string> parse_survivors_json(std::string_view text);
/// One job's survivors from its two artifact texts (none: the file is missing); a missing file,
/// an incomplete summary or survivors that do not parse is the error.
std::expected<std::vector<Survivor>, std::string> read_artifact_survivors(const std::optional<std::string>& survivors,
                                                                         const std::optional<std::string>& summary);
/// The survivors of every file, merged; the first file that cannot be read or parsed is the error
/// ("<path>: <why>").
std::expected<std::vector<Survivor>, std::string> read_survivor_files(const std::vector<std::string>& paths);
/// Sorted by file, line and mutant, each once.
std::vector<Survivor> collect_survivor_set(std::vector<Survivor> survivors);
/// The readable pipelines of a page (id and sha), largest id first.
std::vector<PipelineIdAndSha> pipelines_newest_first(const nlohmann::json& page);

/// One finished mutation job of a nightly run.
struct MutationJob {
  std::string name;
  std::uint64_t id = 0;
  bool operator==(const MutationJob&) const = default;
};
/// The newest nightly pipeline with a finished mutation job, and its finished jobs in the order
/// of `kMutationJobs` (the newest of each name).
struct NightlyRun {
  std::uint64_t pipeline = 0;
  std::string sha;
  std::vector<MutationJob> jobs;
};
/// The artifact folder of a mutation job.
std::string_view mutation_artifact_folder(std::string_view job);
/// Searches main's 20 newest scheduled pipelines; none when none has a finished mutation job.
std::expected<std::optional<NightlyRun>, CommandError> find_nightly_mutation_run(const GitLabApi& api);

}  // namespace tavrel

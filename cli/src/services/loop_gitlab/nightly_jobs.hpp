#pragma once
// The nightly run on main as the loop and the health reading meet it: the jobs of main's newest
// scheduled pipeline that has any, and the check of a mutation run's summary.txt.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/loop_gitlab/ci_jobs.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel {

/// Refuses a summary.txt without lines ("summary.txt is empty") or with a line that reports a
/// failed or incomplete run ("summary.txt: <the line>").
std::expected<void, std::string> check_mutants_summary(std::string_view text);

/// One page of main's scheduled pipelines, newest first (20), then for each one page of its
/// jobs (100): the jobs of the first pipeline that has any; none when none has. A failed read, or
/// an answer that is not a list, fails.
std::expected<std::optional<std::vector<CiJob>>, CommandError> read_nightly_jobs(const GitLabApi& api);

}  // namespace tavrel

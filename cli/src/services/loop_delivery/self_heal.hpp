#pragma once
// Small readings that the loop's self-healing steps share: a branch's head commit, whether a
// head pipeline failed, the surviving-mutant lines of a job log, the diff entries of a changes
// answer and the paths they change, and a note's body.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel {

/// The head commit id of `branch` (a raw name, encoded here as one path segment): none when
/// GitLab does not know the branch or its answer has no text "commit"."id"; fails as the
/// project request does.
std::expected<std::optional<std::string>, CommandError> read_branch_head_sha(const GitLabApi& api,
                                                                            std::string_view branch);

/// True exactly when the head pipeline's status is the text "failed".
bool head_pipeline_failed(const std::optional<std::string>& head_pipeline_status);

/// True when the line, lower-cased, holds "missed", "timeout" or "survived".
bool is_mutant_outcome_line(std::string_view line);

/// Up to `count` lines of `log` that report a mutant's outcome, in order, each trimmed and cut to
/// 140 characters (a carriage return before a line feed is dropped).
std::vector<std::string> mutant_lines(std::string_view log, std::size_t count);

/// The entries of a changes answer: its "diffs" array, else the answer itself when it is an
/// array, else none.
std::vector<nlohmann::json> diff_entries(const nlohmann::json& changes);

/// The file entries of a merge request's changes: the "changes" array of GitLab's changes
/// answer, else `diff_entries`.
std::vector<nlohmann::json> change_entries(const nlohmann::json& changes);

/// The paths `change_entries` touch, in order and without repeats: each entry's text
/// "new_path", then its "old_path" when that differs (a rename leaves both sides changed).
std::vector<std::string> changed_paths(const nlohmann::json& changes);

/// The note's text "body", else none.
std::optional<std::string> note_body(const nlohmann::json& note);

}  // namespace tavrel

#pragma once
// What a work target names (an issue, a merge request or a branch of a GitLab project) and the
// checkout under ~/src that the work happens in.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// The usage of `work`, the next hint of every target error.
inline constexpr std::string_view kWorkUsage =
    "tavrel work <issue or MR URL> | <project>#<issue> | <project>!<mr> | <project> <branch>";

/// An issue number (never 0).
struct IssueRef {
  std::uint64_t iid = 0;
};
/// A merge request number (never 0).
struct MergeRequestRef {
  std::uint64_t iid = 0;
};
/// A branch name as given.
struct BranchRef {
  std::string name;
};

/// A parsed work target.
struct WorkReference {
  /// A GitLab path (group/…/name) or a short name, slashes and ".git" trimmed.
  std::string project;
  /// The URL's authority, only when the target was a URL.
  std::optional<std::string> host;
  std::variant<IssueRef, MergeRequestRef, BranchRef> kind;
};

/// The checkout a reference names.
struct WorkProject {
  std::string repo;
  std::filesystem::path repo_dir;
  std::optional<std::string> project;
  std::optional<std::string> host;
};

/// The error with exit code 2 and the usage of `work` as next hint.
CommandError work_usage_error(CommandError error);

/// The project with its leading/trailing "/" and trailing ".git" removed; "the project is
/// empty" when nothing is left, and a refusal for an empty, "." or ".." part (or one holding a
/// backslash) and, in a GitLab path (one with a "/"), for a part `is_gitlab_path_part` refuses,
/// all exit 2 with the usage of `work`.
std::expected<std::string, CommandError> trim_project_path(std::string_view text);

/// Whether `part` can name a GitLab group or project in a path: letters, digits, "_", "-" and
/// "." only, neither "." nor "..", not beginning with "-".
bool is_gitlab_path_part(std::string_view part);

/// An unsigned decimal other than 0 ("+" allowed); "{what} must be a number, not {text}".
std::expected<std::uint64_t, CommandError> parse_reference_number(std::string_view text,
                                                                  std::string_view what);

/// One word (URL, project#N, project!N) or two (project, branch); usage errors otherwise.
std::expected<WorkReference, CommandError> parse_work_reference(const std::vector<std::string>& words);

/// The checkout, project path and host of a reference; a short name must be a checkout in
/// ~/src ("no checkout {folder} …", exit 2).
std::expected<WorkProject, CommandError> resolve_work_project(
    CommandRunner& runner, const std::filesystem::path& home, const WorkReference& reference,
    const std::optional<std::string>& context_host);

/// "issue", "merge_request" or "branch".
std::string_view reference_kind_name(const WorkReference& reference);

}  // namespace tavrel

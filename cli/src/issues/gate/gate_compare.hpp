#pragma once
// Whether a reviewer's verdict on an older commit still holds for the head after a rebase: the
// diff of each commit against its merge base with the target branch, compared file by file and
// hunk by hunk with the hunks' context, only their line numbers left out. A hunk that moved
// keeps its verdict; the same lines with other context around them (another function, a main
// that changed what they sit in) need a new review. What cannot be compared is never carried.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/issues/review/issues_review.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel {

/// One file of a commit's diff against its merge base.
struct ComparedFile {
  std::string old_path;
  std::string new_path;
  std::vector<std::string> lines;  ///< the hunks as `hunk_lines` gives them
  std::optional<std::string> a_mode;
  std::optional<std::string> b_mode;
  bool new_file = false;
  bool deleted_file = false;
  bool renamed_file = false;
  bool operator==(const ComparedFile&) const = default;
};

/// A commit's files sorted by new and old path; none when it cannot be compared.
using MainDiff = std::optional<std::vector<ComparedFile>>;

/// The hunks of a diff text as they compare: each hunk header without its line numbers ("@@"
/// and the heading after its second "@@"), then every line of the hunk whole (context, changed
/// and "\ No newline" lines), trailing "\r" removed. Lines before the first hunk are dropped.
std::vector<std::string> hunk_lines(std::string_view diff);

/// GitLab's compare answer as a `MainDiff`: unknown on a time-out, an empty diff, a binary or
/// withheld file, or modes and flags that contradict each other.
MainDiff parse_compare_diffs(const nlohmann::json& answer);

/// Equal and both known.
bool same_main_diff(const MainDiff& a, const MainDiff& b);

/// The merge base of `target` and `sha`; none when GitLab names none.
std::expected<std::optional<std::string>, CommandError> read_merge_base(const GitLabApi& api, std::string_view target,
                                                                        std::string_view sha);

/// The diff of `sha` against its merge base with `target`; a 404 on the way makes it unknown,
/// other failures are GitLab's error.
std::expected<MainDiff, CommandError> compare_with_main(const GitLabApi& api, std::string_view target,
                                                        std::string_view sha);

/// What the carry step found: reviewer key → the SHA as written, and whether some reviewer's
/// latest verdict on an older commit could not be carried.
struct CarriedVerdicts {
  std::map<std::string, std::string> carried;
  bool stale = false;
};

/// Carries each trusted reviewer's latest verdicts on older commits whose diff against main
/// equals the head's, appending their votes to `votes`.
std::expected<CarriedVerdicts, CommandError> carry_verdicts_across_rebase(
    const GitLabApi& api, std::string_view target, const std::vector<nlohmann::json>& notes, std::string_view head,
    const std::map<std::string, std::uint64_t>& reviewers, std::vector<ReviewVote>& votes);

}  // namespace tavrel

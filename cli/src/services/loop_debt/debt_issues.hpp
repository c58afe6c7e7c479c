#pragma once
// Which debt candidates become refactoring issues, in which order, and the three texts of each
// issue: its title, its description in the loop's issue format, and its labels. Pure: no git, no
// GitLab, no files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/services/loop_debt/debt_signals.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {

/// The owner area of a repository path ("corvexa", "portal" or "miltrane") by its first matching
/// prefix; none for any other path.
std::optional<std::string_view> owner_area_of_path(std::string_view path);

/// How many lines the issue asks to move: what is over the gate's file-size limit (3000 for a
/// test path, 1500 otherwise), else a quarter, kept within 100 to 600.
std::uint64_t refactor_move_lines(const DebtCandidate& candidate);

/// The qualifying candidates (churn, lines, an owner area, and no open refactor issue quoting the
/// path between backticks in its title or description) by rank score, highest first, equal
/// scores by path; at most `n`.
std::vector<DebtCandidate> select_debt_candidates(const std::vector<DebtCandidate>& candidates,
                                                  const std::vector<IssueRecord>& open_refactors, std::size_t n);

/// "Refactor `<path>`: move about N lines out (L lines, C commits in 14 days)".
std::string refactor_issue_title(const DebtCandidate& candidate);

/// The issue's description, each line ending in "\n".
std::string refactor_issue_body(const DebtCandidate& candidate);

/// The labels as GitLab takes them, comma-joined: "agent::ready,owner::<area>,kind::refactor", so
/// the issue is ready for the dispatcher at once.
std::string refactor_issue_labels(std::string_view owner_area);

}  // namespace tavrel

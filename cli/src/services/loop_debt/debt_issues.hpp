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

/// Who files the issue. The loop's own account files without `agent::ready`, since only a
/// Maintainer's label approves a bot's issue; a person's issue is ready at once.
enum class DebtFiler { kBot, kPerson };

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

/// The issue's description, each line ending in "\n"; a bot's starts with the line asking a
/// Maintainer to set `agent::ready`.
std::string refactor_issue_body(const DebtCandidate& candidate, DebtFiler filer);

/// The labels as GitLab takes them, comma-joined: "agent::ready,owner::<area>,kind::refactor"
/// for a person, the same without "agent::ready" for the bot.
std::string refactor_issue_labels(std::string_view owner_area, DebtFiler filer);

}  // namespace tavrel

#pragma once
// The debt signals of the checkout's main branch, read from git alone: each recently changed
// source file's size, its churn, the files of other modules that change with it, and whether one
// person made all its recent commits. Nothing is written and no service is asked.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/command_runner.hpp"

namespace tavrel {

/// Commits within this many days are churn (the issue texts quote the same number).
inline constexpr unsigned kDebtChurnDays = 14;
/// Commits within this many days tell who knows a file.
inline constexpr unsigned kDebtKnowledgeDays = 90;

/// One source file that changed within the churn window and has lines at the base ref.
struct DebtCandidate {
  std::string path;                        ///< as git prints it (non-ASCII bytes unquoted)
  std::vector<std::string> coupled;        ///< other modules' files that change with it, sorted
  std::optional<std::string> sole_author;  ///< the one person behind 3 or more recent commits
  std::uint64_t lines = 0;                 ///< at the base ref
  std::uint64_t commits = 0;               ///< non-merge commits of the churn window
  bool operator==(const DebtCandidate&) const = default;
};

/// True for a path the signals consider: longer than 2 bytes, ending in .rs, .ts, .tsx, .py or
/// .sh, no segment "dist", "graft", "target", "generated" or "node_modules", and neither
/// ".min." nor ".generated." in it.
bool is_source_file(std::string_view path);

/// The module of a path: the text before its second "/", before its only "/", or all of it.
std::string_view path_module(std::string_view path);

/// Runs `git` in `dir` with `args` (each one argument, no shell; git's repository variables and
/// prompts off, non-ASCII paths unquoted, pathspecs literal) and gives its standard output when
/// it exits 0 or `tolerated`. Errors: "git: " and the system's reason when git cannot start
/// ("git: No such file or directory"), or "git <first argument>: <standard error>".
std::expected<std::string, std::string> run_debt_git(CommandRunner& runner, const std::filesystem::path& dir,
                                                     const std::vector<std::string>& args,
                                                     std::optional<int> tolerated = std::nullopt);

/// The candidates of the checkout `dir`, ordered by path bytewise: origin/main as the base when it
/// exists, else main, else the error "neither origin/main nor main exists in this checkout". A
/// failing git run fails the whole collection with its error; no partial list is given.
std::expected<std::vector<DebtCandidate>, std::string> collect_debt_signals(CommandRunner& runner,
                                                                            const std::filesystem::path& dir);

}  // namespace tavrel

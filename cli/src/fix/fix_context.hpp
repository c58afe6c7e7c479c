#pragma once
// The fix context file `.tavrel/fix-context.md` at the root of a fix worktree: the agent's
// working rules, where the finding was seen, and the issue's own text fenced as untrusted data.
// Its first line, the fix marker, is what makes a worktree a fix and names its issue; the file
// is kept out of Git through info/exclude.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// The file's place inside a worktree, and the line that keeps it out of Git.
inline constexpr std::string_view kFixContextFile = ".tavrel/fix-context.md";

/// What the issue's footer says: environment and version of the first "Tested on:" line, and
/// the first "pack: <name>" line ("not stated", "none named" when absent).
struct FixFooter {
  std::string environment = "not stated";
  std::string version = "not stated";
  std::string pack = "none named";
};

/// The footer facts of an issue's description.
FixFooter read_fix_footer(std::string_view description);

/// A run of backticks longer than any run in `text`, and at least three.
std::string issue_fence(std::string_view text);

/// The file's text for an issue (the title already without line breaks).
std::string render_fix_context(std::string_view project, std::uint64_t iid, std::string_view title,
                               std::string_view url, std::string_view description);

/// Writes the file unless it already holds exactly `text`; whether it wrote. Exit 6 when a link
/// is on its path (one that leads out of the worktree too) or the file there is not one tavrel
/// wrote (no fix marker on its first line): nothing is written; exit 1 "{file}: {system error}"
/// when it cannot.
std::expected<bool, CommandError> write_fix_context(const std::filesystem::path& worktree, std::string_view text);

/// Adds ".tavrel/fix-context.md" to the exclude file git names for the worktree, once. Exit 1
/// "git does not say where info/exclude is" or "{exclude file}: {system error}".
std::expected<void, CommandError> exclude_fix_context(CommandRunner& runner, const std::filesystem::path& worktree);

/// The issue and project of the fix marker.
struct FixMarker {
  std::uint64_t issue = 0;
  std::string project;
};

/// The marker on the file's first line ("<!-- tavrel-fix issue=N project=P -->", words in any
/// order); none when the file is unreadable or its first line is no valid marker. The file and
/// the title below are read only as a regular file standing in the worktree's own `.tavrel`
/// folder: a link on the way, a pipe or a folder there names nothing.
std::optional<FixMarker> read_fix_marker(const std::filesystem::path& worktree);

/// The rest of the file's first line that begins with "Title: "; none without one.
std::optional<std::string> read_fix_title(const std::filesystem::path& worktree);

}  // namespace tavrel

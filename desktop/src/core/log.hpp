#pragma once
// The desktop program's log: every line goes to standard error with the program's prefix and,
// once a log file is open, into that file with its Unix time. The last lines are kept in memory
// for the diagnostics page.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::desktop {

/// How many of the latest log texts are kept in memory.
inline constexpr std::size_t kKeptLogLines = 500;
/// A log file larger than this is moved to its ".log.1" name when a process opens it.
inline constexpr std::uintmax_t kLogRotateBytes = 1048576;

/// Writes "[tavrel-desktop] TEXT" to standard error and "SECONDS TEXT" to the open log file;
/// each whole line under one lock, so lines of two threads never mix. Every control character of
/// TEXT (a line break, an escape) is written as a blank: a text starts no line of its own. Never
/// fails.
void log_line(std::string_view text);

/// Makes MODE.log in `logs_dir` the process's log file (folder 0700, file 0600), after moving a
/// file larger than `kLogRotateBytes` to MODE.log.1. A folder or file that cannot be made is
/// said once through `log_line` ("no log file: ...") and the process goes on without a file.
void open_log_file(const std::filesystem::path& logs_dir, std::string_view mode);

/// Closes the process's log file (lines then reach standard error only).
void close_log_file();

/// The latest logged texts, oldest first, at most `kKeptLogLines`.
std::vector<std::string> recent_log_lines();

/// The system clock as whole Unix seconds, 0 before 1970.
std::uint64_t unix_now_secs();

}  // namespace tavrel::desktop

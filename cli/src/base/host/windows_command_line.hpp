#pragma once
// The command line a Windows program is started with, built from its words: one owner for both
// programs, so that no start reads a word another way than it was written.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

/// What CreateProcessW is given: the program it runs and that program's whole command line.
struct WindowsLaunch {
  std::filesystem::path application;
  std::string line;  ///< UTF-8
  friend bool operator==(const WindowsLaunch&, const WindowsLaunch&) = default;
};

/// One word as the C runtime's command-line reader (CommandLineToArgvW) reads it back: as it is
/// when it holds no blank, line break or double quote and is not empty, else in double quotes,
/// each quote escaped and the backslashes before a quote or the end doubled.
void append_windows_word(std::string& line, std::string_view word);

/// Whether Windows runs `program` through cmd.exe: a batch file (.bat or .cmd, any case).
bool is_windows_batch_file(const std::filesystem::path& program);

/// How `program` starts with `args`. An ordinary program gets each word by
/// `append_windows_word`. A batch file would have CreateProcessW start cmd.exe, which reads the
/// line again as a command: "&", "|", "<", ">", "^" and "%" there start other commands or are
/// replaced. So a batch file runs through `command_interpreter` (the system's cmd.exe) with
/// AutoRun off, delayed expansion off and the line's outer quotes stripped as given ("/s /c"),
/// each word in double quotes, where cmd takes those characters as they are. A word cmd cannot
/// carry that way (one holding a double quote, a "%", a line break or a NUL) is refused, naming
/// the program, as is a batch file when `command_interpreter` is empty.
std::expected<WindowsLaunch, std::string> windows_launch(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         const std::filesystem::path& command_interpreter);

}  // namespace tavrel

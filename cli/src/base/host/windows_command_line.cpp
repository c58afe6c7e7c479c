#include "cli/src/base/host/windows_command_line.hpp"

#include "cli/src/base/text/ascii.hpp"

namespace tavrel {

namespace {

// The path's words as UTF-8, whatever the system's code page.
std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A word between double quotes, the backslashes before a quote or the end doubled so that the
// C runtime keeps them as they are.
void append_quoted_word(std::string& line, std::string_view word) {
  line.push_back('"');
  std::size_t backslashes = 0;
  for (const char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, '\\');
  line.push_back('"');
}

// Whether cmd.exe reads `word` as itself between double quotes: a quote would end them, "%"
// names a variable even there, and a line break or a NUL ends the command.
bool batch_carries(std::string_view word) {
  return word.find_first_of(std::string_view("\"%\r\n\0", 5)) == std::string_view::npos;
}

}  // namespace

void append_windows_word(std::string& line, std::string_view word) {
  if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    line += word;
    return;
  }
  append_quoted_word(line, word);
}

bool is_windows_batch_file(const std::filesystem::path& program) {
  const std::string extension = program.extension().string();
  return ascii_iequal(extension, ".bat") || ascii_iequal(extension, ".cmd");
}

std::expected<WindowsLaunch, std::string> windows_launch(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         const std::filesystem::path& command_interpreter) {
  const std::string name = utf8_of(program);
  if (!is_windows_batch_file(program)) {
    WindowsLaunch launch{program, {}};
    append_windows_word(launch.line, name);
    for (const std::string& arg : args) {
      launch.line.push_back(' ');
      append_windows_word(launch.line, arg);
    }
    return launch;
  }
  if (command_interpreter.empty()) return std::unexpected(name + " cannot be started: the system's cmd.exe is not known");
  if (!batch_carries(name))
    return std::unexpected(name + " cannot be started: cmd.exe would read its path as more than a path");
  WindowsLaunch launch{command_interpreter, {}};
  append_windows_word(launch.line, utf8_of(command_interpreter));
  launch.line += " /d /e:on /v:off /s /c \"";
  append_quoted_word(launch.line, name);
  for (const std::string& arg : args) {
    if (!batch_carries(arg))
      return std::unexpected(name + " cannot be given an argument that holds a double quote, a \"%\" or a line "
                                    "break: cmd.exe, which runs it, would read it as more than a value");
    launch.line.push_back(' ');
    append_quoted_word(launch.line, arg);
  }
  launch.line.push_back('"');
  return launch;
}

}  // namespace tavrel

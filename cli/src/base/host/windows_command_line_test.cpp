#include "cli/src/base/host/windows_command_line.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

const std::filesystem::path kCmd = "C:\\Windows\\System32\\cmd.exe";

// The characters cmd.exe acts on where they stand outside double quotes, as it reads a line:
// each quote opens or closes; "%" is replaced wherever it stands.
std::string cmd_reads_outside_quotes(std::string_view line) {
  std::string acted;
  bool quoted = false;
  for (const char c : line) {
    if (c == '"') quoted = !quoted;
    else if (c == '%' || (!quoted && std::string_view("&|<>^()").find(c) != std::string_view::npos)) acted += c;
  }
  return acted;
}

TEST(WindowsLaunch, ABatchFileGetsEachWordAsAValueThatCmdDoesNotReadAsACommand) {
  const std::filesystem::path code = "C:\\Users\\a\\AppData\\Local\\Programs\\Microsoft VS Code\\bin\\code.cmd";
  // A portal's editor command names a folder on the remote; "&" there would end the batch's
  // command and start the next word as a program of this computer.
  const std::vector<std::string> hostile = {"--folder-uri", "vscode-remote://ssh-remote+ws1/home/x&calc.exe",
                                           "a|b", "<in", ">out", "^", "(x)", "C:\\dir\\", ""};
  for (const std::filesystem::path& program : {code, std::filesystem::path("C:\\tools\\RUN.BAT")}) {
    SCOPED_TRACE(program.string());
    const auto launch = windows_launch(program, hostile, kCmd);
    ASSERT_TRUE(launch.has_value()) << launch.error();
    EXPECT_EQ(launch->application, kCmd);
    const std::string prefix = "C:\\Windows\\System32\\cmd.exe /d /e:on /v:off /s /c \"";
    ASSERT_TRUE(launch->line.starts_with(prefix)) << launch->line;
    // "/s" strips the outer quotes: what cmd reads as a command is what stands between them.
    const std::string command = launch->line.substr(prefix.size(), launch->line.size() - prefix.size() - 1);
    EXPECT_EQ(cmd_reads_outside_quotes(command), "") << command;
    EXPECT_TRUE(command.starts_with("\"" + program.string() + "\" \"--folder-uri\" ")) << command;
    // A last backslash stays the folder's own, not an escape of the closing quote.
    EXPECT_NE(command.find(" \"C:\\dir\\\\\" \"\""), std::string::npos) << command;
  }
}

TEST(WindowsLaunch, AWordCmdWouldReadAnotherWayIsRefusedForABatchFileAlone) {
  const std::filesystem::path code = "C:\\VS Code\\bin\\code.cmd";
  for (const std::string& word : std::vector<std::string>{"%PATH%", "50%", "say \"hi\"", "a\r\nb", std::string("a\0b", 3)}) {
    SCOPED_TRACE(word);
    const auto refused = windows_launch(code, {word}, kCmd);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find(code.string()), std::string::npos) << refused.error();
    EXPECT_TRUE(windows_launch("C:\\VS Code\\Code.exe", {word}, kCmd).has_value());
  }
  EXPECT_FALSE(windows_launch("C:\\50%\\code.cmd", {}, kCmd).has_value());
}

TEST(WindowsLaunch, AProgramGetsEachWordAsTheCRuntimeReadsItBack) {
  const auto launch = windows_launch("C:\\Program Files\\Git\\bin\\git.exe",
                                     {"plain", "two words", "", "say \"hi\"", "C:\\a b\\", "tail\\\\", "a&b"}, kCmd);
  ASSERT_TRUE(launch.has_value());
  EXPECT_EQ(launch->application, std::filesystem::path("C:\\Program Files\\Git\\bin\\git.exe"));
  EXPECT_EQ(launch->line,
            "\"C:\\Program Files\\Git\\bin\\git.exe\" plain \"two words\" \"\" \"say \\\"hi\\\"\" \"C:\\a b\\\\\" "
            "tail\\\\ a&b");
}

}  // namespace
}  // namespace tavrel

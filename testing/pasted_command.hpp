#pragma once
// What a command the program hands a person to paste does when a shell runs it: a test judges
// the command by its effect, not by its spelling, so that a path with a space or a quote is
// checked for what the program really wrote.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include <filesystem>
#include <string>
#include <string_view>

#include "cli/src/base/host/env.hpp"
#include "testing/external_programs.hpp"
#include "testing/program_driver.hpp"

namespace tavrel::testing {

/// Runs `command` through dash as a person's shell would run what they pasted, then gives the
/// permission bits of `file` (-1 when the command failed or the file cannot be looked at).
inline int mode_after_pasting(std::string_view command, const std::filesystem::path& file) {
  const ProgramResult ran =
      ProgramDriver(require_program("dash")).run({"-c", std::string(command)}, Env({{"PATH", "/usr/bin:/bin"}}, "."));
  struct stat status {};
  if (ran.exit_code != 0 || ::stat(file.c_str(), &status) != 0) return -1;
  return static_cast<int>(status.st_mode & 07777);
}

/// Whether `line` is the warning that `file`, of mode `mode`, can be read by others, ending in a
/// command that, pasted into a shell, leaves the file of mode 0600 (it is run, and changes the
/// file).
inline ::testing::AssertionResult is_mode_warning_for(std::string_view line, const std::filesystem::path& file,
                                                      unsigned mode) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", mode);
  const std::string head = file.string() + " can be read by others than its owner (mode " + octal + "): ";
  if (!line.starts_with(head + "chmod 600 ")) return ::testing::AssertionFailure() << "not the warning: " << line;
  const int after = mode_after_pasting(line.substr(head.size()), file);
  if (after != 0600) return ::testing::AssertionFailure() << "pasted, it leaves mode " << after << ": " << line;
  return ::testing::AssertionSuccess();
}

}  // namespace tavrel::testing

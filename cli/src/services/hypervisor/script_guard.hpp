#pragma once
// One bound for every PowerShell script that travels on a command line (the host's encoded
// command, libvirt's guest-exec and the SSH guest channel): Windows cuts command lines at 32767
// characters, and a cut-off encoded command would run something other than what was written.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// The longest PowerShell command line this program hands to a process.
inline constexpr std::size_t kMaxPowerShellCommandLine = 30000;

/// `program` and `args` joined by single blanks: the command line Windows would see.
std::string powershell_command_line(std::string_view program, const std::vector<std::string>& args);

/// None when `command_line` fits the bound; else "<what> is too long for powershell's command
/// line" (exit code 1), `what` naming the script ("an in-site guest script", "a guest script",
/// "a host PowerShell script").
std::optional<CommandError> refuse_long_powershell(std::string_view what,
                                                   std::string_view command_line);

}  // namespace tavrel

/*
 * Joins a PowerShell command line and measures it against the bound. Neither function starts a
 * process, so a caller has to run the check before it does.
 */
#include "cli/src/services/hypervisor/script_guard.hpp"

namespace tavrel {

std::string powershell_command_line(std::string_view program,
                                    const std::vector<std::string>& args) {
  std::string line(program);
  for (const auto& arg : args) {
    line += ' ';
    line += arg;
  }
  return line;
}

std::optional<CommandError> refuse_long_powershell(std::string_view what,
                                                   std::string_view command_line) {
  // The bound is inclusive: 30000 bytes pass, 30001 are refused.
  if (command_line.size() <= kMaxPowerShellCommandLine) return std::nullopt;
  return new_command_error(exit_code::kUnexpected,
                           std::string(what) + " is too long for powershell's command line");
}

}  // namespace tavrel

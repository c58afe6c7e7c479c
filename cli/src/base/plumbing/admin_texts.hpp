#pragma once
// The small texts around the commands that setup and its VM preparation hand to the system
// shell or to the run's one administrator batch: how a command line becomes a program run, how
// root commands are joined for sudo, how an administrator fragment is described, and how a
// step's outcome is marked.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/plumbing/setup_shared.hpp"

namespace tavrel {

/// A program and its arguments.
struct ShellCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const ShellCommand&) const = default;
};

/// "cmd" "/C" <line> on Windows, else "sh" "-c" <line>; the line is one argument, unchanged.
ShellCommand shell_command(bool windows, std::string_view line);

/// Runs `shell_command` with the person's terminal attached (so that sudo can ask for the
/// password); true only when it ran and succeeded.
bool run_shell_attached(CommandRunner& runner, bool windows, std::string_view line);

/// What an administrator fragment changes: the rest of its first line after "# tavrel: " (line
/// end dropped) when it is at least 10 characters and begins so; else the whole fragment.
std::string admin_script_summary(std::string_view fragment);

/// Root commands for the administrator batch: the text shown (each command prefixed with
/// "sudo -n ", joined with " && ") and the shell line that runs them as they are when already
/// root, else through "sudo -n ".
struct PackageInstall {
  std::string sudo_command;
  std::string script;
  bool operator==(const PackageInstall&) const = default;
};

/// Joins root commands as `PackageInstall` describes.
PackageInstall join_root_commands(const std::vector<std::string>& commands);

/// One package manager and the commands that install with it.
struct PackageManagerRow {
  std::string program;
  std::vector<std::string> commands;
};

/// The commands of the first row whose program is found, joined for root; none when no row's
/// program is found.
std::optional<PackageInstall> package_install_command(CommandRunner& runner,
                                                      const std::vector<PackageManagerRow>& table);

/// "sudo " in place of every "sudo -n ", so that the person's sudo may ask for the password.
std::string interactive_sudo(std::string_view command);

/// Sets the done flag of `step` when the record lists it; changes nothing otherwise.
void mark_admin_step(AdminSteps& record, AdminStep step, bool done);

}  // namespace tavrel

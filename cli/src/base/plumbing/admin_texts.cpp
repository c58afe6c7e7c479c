#include "cli/src/base/plumbing/admin_texts.hpp"

namespace tavrel {

ShellCommand shell_command(bool windows, std::string_view line) {
  if (windows) return {"cmd", {"/C", std::string(line)}};
  return {"sh", {"-c", std::string(line)}};
}

bool run_shell_attached(CommandRunner& runner, bool windows, std::string_view line) {
  const auto command = shell_command(windows, line);
  return runner.run_attached(command.program, command.args) == AttachedOutcome::kSucceeded;
}

std::string admin_script_summary(std::string_view fragment) {
  constexpr std::string_view kPrefix = "# tavrel: ";
  if (fragment.size() < 10 || !fragment.starts_with(kPrefix)) return std::string(fragment);
  auto rest = fragment.substr(kPrefix.size());
  rest = rest.substr(0, rest.find('\n'));
  if (rest.ends_with('\r')) rest.remove_suffix(1);
  return std::string(rest);
}

PackageInstall join_root_commands(const std::vector<std::string>& commands) {
  std::string root;
  std::string sudo;
  for (const auto& command : commands) {
    if (!root.empty()) {
      root += " && ";
      sudo += " && ";
    }
    root += command;
    sudo += "sudo -n " + command;
  }
  return {sudo, "if [ \"$(id -u)\" = 0 ]; then " + root + "; else " + sudo + "; fi >&2"};
}

std::optional<PackageInstall> package_install_command(CommandRunner& runner,
                                                      const std::vector<PackageManagerRow>& table) {
  for (const auto& row : table) {
    if (runner.has_program(row.program)) return join_root_commands(row.commands);
  }
  return std::nullopt;
}

std::string interactive_sudo(std::string_view command) {
  constexpr std::string_view kNonInteractive = "sudo -n ";
  std::string out;
  for (std::size_t at = 0; at < command.size();) {
    if (command.substr(at).starts_with(kNonInteractive)) {
      out += "sudo ";
      at += kNonInteractive.size();
    } else {
      out += command[at++];
    }
  }
  return out;
}

void mark_admin_step(AdminSteps& record, AdminStep step, bool done) {
  if (auto it = record.find(step); it != record.end()) it->second = done;
}

}  // namespace tavrel

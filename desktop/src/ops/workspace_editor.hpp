#pragma once
// A remote workspace opened from this computer: in a terminal that runs the command-line
// program's interactive `connect`, or in VS Code or Cursor with the remote-editing command the
// portal publishes for the workspace, once `connect --no-connect` has prepared the access.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "desktop/src/core/runner.hpp"
#include "desktop/src/ops/person_program.hpp"

namespace tavrel::desktop {

/// A code editor by the page's word for it (`how`) and the program it starts.
struct WorkspaceEditor {
  std::string_view how;
  std::string_view program;
};
/// The editors, in the order the page lists them: the list of present ones and the opening
/// both read this one table.
inline constexpr WorkspaceEditor kWorkspaceEditors[] = {{"vscode", "code"}, {"cursor", "cursor"}};

/// The own program of the editor the page calls `how` ("vscode", "cursor") when it is present;
/// none for another word. Only a row of the table names the program.
std::optional<PersonProgram> find_workspace_editor(const Env& env, std::string_view how);

/// Opens a terminal window running a program line (the program first).
using TerminalOpener = std::function<std::expected<void, std::string>(const std::vector<std::string>& line)>;
/// Starts a program of the person's with its arguments, detached.
using ProgramStarter =
    std::function<std::expected<void, std::string>(const PersonProgram& program, const std::vector<std::string>& args)>;

/// Opens the workspace `name` with `how` ("terminal", "vscode" or "cursor"): {"opened": how}, or
/// the failure text ("\"NAME\" is not a plain name", "cannot open in HOW", the program's own
/// failure, "the portal gave no editor command for this workspace", "the portal's editor command
/// is not `code …`", the starter's text).
std::expected<nlohmann::json, std::string> open_workspace_editor(const Cli& cli, const Env& env, std::string_view name,
                                                                 std::string_view how, const TerminalOpener& terminal,
                                                                 const ProgramStarter& start);

}  // namespace tavrel::desktop

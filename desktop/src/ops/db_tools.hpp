#pragma once
// The database tools of this computer that a person may open on the site's SQL Server.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "desktop/src/ops/person_program.hpp"

namespace tavrel::desktop {

/// One found tool: its id ("ssms", "azuredatastudio", "dbeaver", "vscode") and the candidate
/// as it was tried (a full path, or the bare name found on PATH).
struct DbTool {
  std::string id;
  std::string path;
};

/// The candidates of each tool, in search order: on Windows SQL Server Management Studio's
/// versions under ProgramFiles and ProgramFiles(x86), Azure Data Studio and DBeaver under
/// LOCALAPPDATA and ProgramFiles, then the bare names; elsewhere the bare names on PATH only. A
/// candidate whose variable is unset or empty is left out.
std::vector<DbTool> db_tool_candidates(const Env& env, bool windows = kHostIsWindows);

/// A tool found on this computer: its id and its program.
struct FoundDbTool {
  std::string id;
  PersonProgram program;
};

/// The first present candidate of each tool, in the fixed order of the ids; never fails.
std::vector<FoundDbTool> find_db_tools(const Env& env, bool windows = kHostIsWindows);

/// The address of the site's SQL Server from this computer (the VM's host-only address).
inline constexpr std::string_view kSiteSqlServer = "172.31.250.10,1433";

/// The words a tool is started with on `database` as `user`: SQL Server Management Studio and
/// Azure Data Studio name the server, database and user; DBeaver takes one connection text,
/// whose "|" separates its fields, so a database or user holding "|" is refused
/// (`"TEXT" cannot be handed to DBeaver`). A database or user that is no plain value of a command
/// line (`check_text_arg`: one beginning with "-", a control character) is refused for every tool.
/// None for a tool started without words.
std::expected<std::optional<std::vector<std::string>>, std::string> db_tool_args(std::string_view id,
                                                                                 std::string_view database,
                                                                                 std::string_view user);

}  // namespace tavrel::desktop

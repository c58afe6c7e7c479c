#include "desktop/src/ops/db_tools.hpp"

#include <algorithm>

#include "desktop/src/ops/terminal.hpp"

namespace tavrel::desktop {
namespace {

void add_under(std::vector<DbTool>& out, const Env& env, const char* variable, const char* id, std::string_view rest) {
  const auto folder = env.get(variable);
  if (!folder || folder->empty()) return;
  std::string path(*folder);
  if (!path.ends_with('\\')) path += '\\';
  out.push_back({id, path + std::string(rest)});
}

}  // namespace

std::vector<DbTool> db_tool_candidates(const Env& env, bool windows) {
  std::vector<DbTool> out;
  if (windows) {
    for (const char* version : {"21\\Release", "20", "19", "18"}) {
      const std::string v(version);
      if (v.find("Release") != std::string::npos) {
        add_under(out, env, "ProgramFiles", "ssms", "Microsoft SQL Server Management Studio " + v + "\\Common7\\IDE\\SSMS.exe");
      } else {
        add_under(out, env, "ProgramFiles(x86)", "ssms",
                  "Microsoft SQL Server Management Studio " + v + "\\Common7\\IDE\\Ssms.exe");
      }
    }
    add_under(out, env, "LOCALAPPDATA", "azuredatastudio", "Programs\\Azure Data Studio\\azuredatastudio.exe");
    add_under(out, env, "ProgramFiles", "azuredatastudio", "Azure Data Studio\\azuredatastudio.exe");
  }
  out.push_back({"azuredatastudio", "azuredatastudio"});
  if (windows) {
    add_under(out, env, "ProgramFiles", "dbeaver", "DBeaver\\dbeaver.exe");
    add_under(out, env, "LOCALAPPDATA", "dbeaver", "DBeaver\\dbeaver.exe");
  }
  out.push_back({"dbeaver", "dbeaver"});
  out.push_back({"vscode", "code"});
  return out;
}

std::vector<DbTool> find_db_tools(const Env& env, bool windows) {
  std::vector<DbTool> found;
  for (const DbTool& candidate : db_tool_candidates(env, windows)) {
    const bool known = std::any_of(found.begin(), found.end(), [&](const DbTool& t) { return t.id == candidate.id; });
    if (!known && present_program(env, candidate.path)) found.push_back(candidate);
  }
  return found;
}

}  // namespace tavrel::desktop

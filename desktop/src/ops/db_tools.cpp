/*
 * Lists where each database tool may be installed, keeps the first present candidate per tool, and
 * builds the words that open such a tool on the site's SQL Server. `find_db_tools` walks the list
 * from `db_tool_candidates` in order, so that order is the preference between copies of one tool.
 * `db_tool_args` is joined to them only by the id texts, which have to stay the same in all three
 * functions.
 */
#include "desktop/src/ops/db_tools.hpp"

#include <algorithm>

#include "cli/src/base/text/quoted.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/ops/terminal.hpp"

namespace tavrel::desktop {
namespace {

// An unset or empty variable adds nothing; otherwise `rest` would become a path from the drive's
// root.
void add_under(std::vector<DbTool>& out, const Env& env, const char* variable, const char* id, std::string_view rest) {
  const auto folder = env.get(variable);
  if (!folder || folder->empty()) return;
  std::string path(*folder);
  // Exactly one separator joins the parts, whether or not the variable's value already ends in
  // one.
  if (!path.ends_with('\\')) path += '\\';
  out.push_back({id, path + std::string(rest)});
}

}  // namespace

std::vector<DbTool> db_tool_candidates(const Env& env, bool windows) {
  std::vector<DbTool> out;
  if (windows) {
    // Newest first, so the newest installed version wins. The text is also part of the folder
    // name, and "Release" in it selects the other program folder and file spelling.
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
  // The bare name follows the full paths, so a copy on the search path is used only when no known
  // folder holds one.
  out.push_back({"azuredatastudio", "azuredatastudio"});
  if (windows) {
    add_under(out, env, "ProgramFiles", "dbeaver", "DBeaver\\dbeaver.exe");
    add_under(out, env, "LOCALAPPDATA", "dbeaver", "DBeaver\\dbeaver.exe");
  }
  out.push_back({"dbeaver", "dbeaver"});
  out.push_back({"vscode", "code"});
  return out;
}

std::vector<FoundDbTool> find_db_tools(const Env& env, bool windows) {
  std::vector<FoundDbTool> found;
  for (const DbTool& candidate : db_tool_candidates(env, windows)) {
    // One id can have several candidates. Once it is found, the later ones are not even looked up.
    const bool known = std::any_of(found.begin(), found.end(), [&](const FoundDbTool& t) { return t.id == candidate.id; });
    if (known) continue;
    if (auto program = PersonProgram::find(env, candidate.path)) found.push_back({candidate.id, std::move(*program)});
  }
  return found;
}

std::expected<std::optional<std::vector<std::string>>, std::string> db_tool_args(std::string_view id,
                                                                                 std::string_view database,
                                                                                 std::string_view user) {
  // A tool started without words is handed neither value.
  if (id != "ssms" && id != "azuredatastudio" && id != "dbeaver") return std::optional<std::vector<std::string>>();
  // Each value stands alone on the tool's command line, where one beginning with "-" would be read
  // as an option of the tool's own: the login in particular comes back from a file of the VM's state.
  const auto d_checked = check_text_arg(database);
  // The database is checked first, so when both values are refused the error is the database's.
  if (!d_checked) return std::unexpected(d_checked.error());
  const auto u_checked = check_text_arg(user);
  if (!u_checked) return std::unexpected(u_checked.error());
  const std::string& d = *d_checked;
  const std::string& u = *u_checked;
  const std::string server(kSiteSqlServer);
  if (id == "ssms") return std::vector<std::string>{"-S", server, "-d", d, "-U", u};
  if (id == "azuredatastudio") {
    return std::vector<std::string>{"--server", server, "--database", d, "--user", u, "--authenticationType", "SqlLogin"};
  }
  if (id == "dbeaver") {
    // A "|" would end its field and start another (a second host, say).
    for (const std::string* value : {&d, &u}) {
      if (value->find('|') != std::string::npos) return std::unexpected(tavrel::quoted(*value) + " cannot be handed to DBeaver");
    }
    // DBeaver takes host and port as separate fields, so the host is what stands before the comma.
    // The port is written out again below and must be changed together with `kSiteSqlServer`.
    const std::string host = server.substr(0, server.find(','));
    return std::vector<std::string>{"-con", "driver=mssql_jdbc_ms_new|host=" + host + "|port=1433|database=" + d + "|user=" + u +
                                                "|name=" + d + " (my site)|save=false|connect=true|prop.encrypt=true|" +
                                                "prop.trustServerCertificate=true"};
  }
  return std::optional<std::vector<std::string>>();
}

}  // namespace tavrel::desktop

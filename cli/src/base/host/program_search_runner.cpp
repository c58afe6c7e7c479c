// The program lookups that read the person's stored search path through `reg query` on Windows:
// they start a program, so they live with the starters, and a program that counts its own
// children asks `find_on_path_no_child` instead.

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/host/program_search.hpp"

namespace tavrel {
namespace fs = std::filesystem;

std::vector<fs::path> find_on_path(const Env& env, bool windows) {
  // Without a registry nothing is stored, and no program need start to say so.
  if (!windows) return find_on_path_no_child(env, false);
  LocalRunner runner(env);
  return find_on_path(env, runner, true);
}

std::optional<fs::path> resolve_program(const Env& env, std::string_view name) {
  return search_folders_for(RealFileProbe{}, find_on_path(env), name, path_extensions(env));
}

bool find_program_on_path(const Env& env, std::string_view name) { return resolve_program(env, name).has_value(); }

ToolSearch user_tool_dirs(bool windows, const Env& env) {
  ToolSearch search;
  if (windows) {
    if (auto v = env.get_nonempty("LOCALAPPDATA"))
      search.user_dirs.push_back(fs::path(*v) / "Microsoft" / "WinGet" / "Links");
    if (auto v = env.get_nonempty("ProgramFiles"))
      search.user_dirs.push_back(fs::path(*v) / "WinGet" / "Links");
  } else if (auto v = env.get_nonempty("HOME")) {
    search.user_dirs.push_back(fs::path(*v) / ".local" / "bin");
  }
  search.search_path = find_on_path(env, windows);
  search.mise_installs = mise_installs_dir(windows, env);
  search.windows = windows;
  search.env = env;
  return search;
}

}  // namespace tavrel

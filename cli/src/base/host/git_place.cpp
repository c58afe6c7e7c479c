#include "cli/src/base/host/git_place.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "cli/src/base/text/ascii.hpp"

namespace tavrel {
namespace fs = std::filesystem;

namespace {

bool is_git_program(std::string_view program) {
  const std::string name = ascii_lower(fs::path(std::string(program)).filename().string());
  return name == "git" || name == "git.exe";
}

// True when a part of `path` before its last is a `<repo>.worktrees` folder.
bool lexically_in_checkouts(const fs::path& path) {
  bool below = false;
  for (const fs::path& part : path.lexically_normal()) {
    if (below && !part.empty()) return true;
    const std::string name = part.string();
    below = name.size() > 10 && name.ends_with(".worktrees");
  }
  return false;
}

// Every folder the git child works in: its own, each -C after it, the repository and work tree
// its options or environment name, and every path its command names after the verb (a worktree
// it removes asks that checkout for its status, a fetch from a checkout reads it there).
std::vector<fs::path> git_places(const ChildSpec& launch) {
  std::error_code ec;
  fs::path base = launch.cwd ? *launch.cwd : fs::current_path(ec);
  if (base.is_relative()) base = fs::absolute(base, ec);
  std::vector<fs::path> places{base};
  std::size_t i = 0;
  for (; i < launch.args.size(); ++i) {
    const std::string& arg = launch.args[i];
    const bool has_next = i + 1 < launch.args.size();
    if (arg == "-C" && has_next) {
      base = base / launch.args[++i];
      places.push_back(base);
    } else if ((arg == "--git-dir" || arg == "--work-tree") && has_next) {
      places.push_back(base / launch.args[++i]);
    } else if (arg.starts_with("--git-dir=") || arg.starts_with("--work-tree=")) {
      places.push_back(base / arg.substr(arg.find('=') + 1));
    } else if ((arg == "-c" || arg == "--config-env" || arg == "--namespace") && has_next) {
      ++i;
    } else if (!arg.starts_with('-')) {
      break;
    }
  }
  for (++i; i < launch.args.size(); ++i) {
    const std::string& arg = launch.args[i];
    if (!arg.starts_with('-')) places.push_back(base / arg);
    else if (arg.starts_with("--") && arg.find('=') != std::string::npos) places.push_back(base / arg.substr(arg.find('=') + 1));
  }
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR"})
    if (const auto it = launch.env.find(name); it != launch.env.end() && !it->second.empty())
      places.push_back(base / it->second);
  return places;
}

}  // namespace

bool in_agent_checkout(const fs::path& path) {
  if (lexically_in_checkouts(path)) return true;
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  return !ec && lexically_in_checkouts(real);
}

bool git_runs_in_agent_checkout(const ChildSpec& launch) {
  if (!is_git_program(launch.program)) return false;
  const auto places = git_places(launch);
  return std::any_of(places.begin(), places.end(), [](const fs::path& place) { return in_agent_checkout(place); });
}

void add_agent_checkout_env(const ChildSpec& launch, Env::Vars& env) {
  if (!git_runs_in_agent_checkout(launch)) return;
  // git refuses to start on a count it cannot read: nothing runs then either.
  const auto read = git_env_config_count(env);
  if (!read) return;
  std::size_t count = *read;
  for (std::string_view pair : kAgentCloneGitConfig) {
    const auto eq = pair.find('=');
    env["GIT_CONFIG_KEY_" + std::to_string(count)] = std::string(pair.substr(0, eq));
    env["GIT_CONFIG_VALUE_" + std::to_string(count)] = std::string(pair.substr(eq + 1));
    ++count;
  }
  env["GIT_CONFIG_COUNT"] = std::to_string(count);
  if (!env.contains("GIT_SSH_COMMAND") && !env.contains("GIT_SSH"))
    env["GIT_SSH_COMMAND"] = git_ssh_global_keep_alive_command();
}

}  // namespace tavrel

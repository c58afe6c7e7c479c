#include "cli/src/base/git/agent_clone.hpp"

#include <algorithm>

namespace tavrel {

std::vector<std::pair<std::string, std::string>> agent_clone_git_env() {
  std::vector<std::pair<std::string, std::string>> env;
  std::size_t i = 0;
  for (std::string_view pair : kAgentCloneGitConfig) {
    const auto eq = pair.find('=');
    env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), std::string(pair.substr(0, eq)));
    env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), std::string(pair.substr(eq + 1)));
    ++i;
  }
  env.emplace_back("GIT_CONFIG_COUNT", std::to_string(i));
  return env;
}

std::vector<std::string> agent_clone_git_args(std::vector<std::string> args) {
  std::vector<std::string> out;
  for (std::string_view pair : kAgentCloneGitConfig) {
    out.emplace_back("-c");
    out.emplace_back(pair);
  }
  // A nested repository's `.gitmodules` entry can ask for its status whatever the
  // configuration says; only the option wins over it.
  const auto verb = std::find_if(args.begin(), args.end(), [](const std::string& a) { return !a.starts_with('-'); });
  if (verb != args.end() && *verb == "status") args.insert(verb + 1, "--ignore-submodules=all");
  out.insert(out.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return out;
}

namespace {

// The paths the index records as nested repositories (mode 160000), read from the index alone,
// each as its bytes: an exclusion of a name decoded otherwise would miss the repository.
std::optional<std::vector<std::string>> gitlink_paths(CommandRunner& runner, const std::filesystem::path& folder) {
  const auto listed = run_git_paths(runner, folder, agent_clone_git_args({"ls-files", "--stage"}));
  if (!listed) return std::nullopt;
  std::vector<std::string> paths;
  for (std::string_view entry : *listed) {
    const auto tab = entry.find('\t');
    if (entry.starts_with("160000 ") && tab != std::string_view::npos) paths.emplace_back(entry.substr(tab + 1));
  }
  return paths;
}

}  // namespace

std::optional<CapturedRun> AgentClone::run(CommandRunner& runner, std::vector<std::string> args,
                                           const std::vector<std::pair<std::string, std::string>>& extra_env) const {
  const bool transfer = is_git_transfer(args);
  // An add compares each nested repository's files too, asking it for its status whatever the
  // configuration says; only leaving them out of its paths keeps it out of them.
  if (!args.empty() && args.front() == "add" && std::find(args.begin(), args.end(), "--") == args.end()) {
    const auto nested = gitlink_paths(runner, folder_);
    if (!nested) return std::nullopt;
    args.insert(args.end(), {"--", "."});
    for (const std::string& path : *nested) args.push_back(":(exclude,literal)" + path);
  }
  std::vector<std::string> full = agent_clone_git_args(std::move(args));
  if (transfer) {
    const auto own = git_config_get_all(runner, "core.sshCommand");
    full.insert(full.begin(), {"-c", "core.sshCommand=" + own.value_or("ssh")});
  }
  return run_git_capture(runner, folder_, "git", full, extra_env);
}

std::optional<std::string> AgentClone::output(CommandRunner& runner, std::vector<std::string> args) const {
  auto run = this->run(runner, std::move(args));
  if (!run || !run->success) return std::nullopt;
  return std::move(run->stdout_text);
}

bool AgentClone::succeeds(CommandRunner& runner, std::vector<std::string> args) const {
  auto run = this->run(runner, std::move(args));
  return run && run->success;
}

}  // namespace tavrel

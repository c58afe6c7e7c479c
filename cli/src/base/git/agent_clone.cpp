#include "cli/src/base/git/agent_clone.hpp"

#include <algorithm>
#include <system_error>
#include <tuple>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/start_failure.hpp"
#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/base/store/private_folder.hpp"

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
  const auto verb = args.begin() + static_cast<std::ptrdiff_t>(git_verb_index(args));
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

namespace {

// Whether git's `args` are a `config` that may write. What passes reads: a reading option
// (`--get`, `--get-all`, `--get-regexp`, `--get-urlmatch`, `--list`) and no writing one, or one
// name alone (`config user.name`), with no option but a scope.
bool writes_config(const std::vector<std::string>& args) {
  const auto verb = args.begin() + static_cast<std::ptrdiff_t>(git_verb_index(args));
  if (verb == args.end() || *verb != "config") return false;
  static constexpr std::string_view kReads[] = {"--get", "--get-all", "--get-regexp", "--get-urlmatch", "--list", "-l"};
  static constexpr std::string_view kScopes[] = {"--local", "--worktree", "--null", "-z", "--bool", "--int", "--path"};
  bool reading = false;
  std::size_t words = 0;
  for (auto arg = verb + 1; arg != args.end(); ++arg) {
    if (std::find(std::begin(kReads), std::end(kReads), *arg) != std::end(kReads)) reading = true;
    else if (!arg->starts_with('-')) ++words;
    else if (std::find(std::begin(kScopes), std::end(kScopes), *arg) == std::end(kScopes)) return true;
  }
  return !reading && words != 1;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

// The most a clone's configuration file holds that the loop rewrites.
constexpr std::size_t kCloneConfigBytes = std::size_t{1} << 20;

// Whether an http(s) address with user-info stands anywhere in `word`: a value, or the key of
// `url.<address>.insteadOf`.
bool holds_address_credentials(std::string_view word) {
  for (std::size_t at = 0; at < word.size(); ++at)
    if (remote_address_credentials(word.substr(at))) return true;
  return false;
}

}  // namespace

std::expected<void, std::string> AgentClone::configure(CommandRunner& runner, const std::vector<CloneConfigStep>& steps) const {
  // The clone's agent reads its configuration, and git sends what an address's user-info holds
  // in place of the run's own credential helper: a remote's address goes in without one.
  for (const CloneConfigStep& step : steps)
    for (const std::string& word : step.args)
      if (holds_address_credentials(word))
        return std::unexpected(
            "an address with a user or password in it is not written into the configuration of a clone an agent works in");
  // A worktree of the shared clone keeps its configuration in that clone's git folder, where no
  // sandbox is (no agent starts in such a worktree): git writes it there itself.
  if (is_real_file(folder_ / ".git")) {
    for (const CloneConfigStep& step : steps) {
      std::vector<std::string> args{"config", step.worktree ? "--worktree" : "--local"};
      args.insert(args.end(), step.args.begin(), step.args.end());
      const StartReason why;
      const auto run = run_git_capture(runner, folder_, "git", agent_clone_git_args(args));
      if (!run || !run->success) return std::unexpected("git " + join_words(args) + " failed: " + (run ? run->stderr_text : why.text()));
    }
    return {};
  }
  auto git = hold_folder_below(folder_, ".git");
  if (!git) return std::unexpected("the clone's git folder " + (folder_ / ".git").string() + ": " + held_failure_text(git.error()));
  const PrivateFolder copies("tavrel-clone-config-");
  const HeldFolder* copy = copies.folder();
  if (!copy) return std::unexpected(std::string("no private folder for the configuration's copy"));
  // Git is handed the copies' path: the folder is this run's own, owner-only.
  const std::filesystem::path& copy_path = copy->own_path(OwnFolder::kRunsPrivate);
  // Each file as it is now, and its copy, which git writes.
  struct File {
    std::string name;
    std::string before;
    bool there = false;
  };
  File files[] = {{"config"}, {"config.worktree"}};
  for (File& file : files) {
    auto text = git->read_file(file.name, kCloneConfigBytes);
    if (text) {
      file.before = std::move(*text);
      file.there = true;
    } else if (text.error() != std::errc::no_such_file_or_directory) {
      return std::unexpected("the clone's " + file.name + ": " + held_failure_text(text.error()));
    }
    if (copy->create_file(file.name, file.before, HeldMode::plain()))
      return std::unexpected("the copy of the clone's " + file.name + " could not be written");
  }
  std::string unstarted;
  const auto in_copy = [&](std::string_view name, std::vector<std::string> args) {
    args.insert(args.begin(), {"config", "--file", (copy_path / std::string(name)).string()});
    const StartReason why;
    // no-agent-clone: a copy in a folder of this run's own
    auto run = run_git_capture(runner, copy_path, "git", args);
    if (!run) unstarted = why.text();
    return run;
  };
  for (const CloneConfigStep& step : steps) {
    const auto split = in_copy("config", {"--bool", "--get", "extensions.worktreeConfig"});
    const bool own_file = step.worktree && split && split->success && split->stdout_text == "true";
    const auto run = in_copy(own_file ? "config.worktree" : "config", step.args);
    if (!run || !run->success) return std::unexpected("git config " + join_words(step.args) + " failed: " + (run ? run->stderr_text : unstarted));
  }
  for (const File& file : files) {
    const auto after = copy->read_file(file.name, kCloneConfigBytes);
    if (!after) return std::unexpected("the copy of the clone's " + file.name + " could not be read");
    if (*after == file.before) continue;
    if (!file.there) {
      // A file the clone lacks is made, never put over anything that took its name meanwhile.
      auto made = git->create_new_file(file.name, *after, HeldMode::plain());
      if (!made || !*made) return std::unexpected("the clone's " + file.name + " could not be made");
      continue;
    }
    std::string bytes = *after;
    if (bytes.size() < file.before.size()) bytes.append(file.before.size() - bytes.size(), '\n');
    if (const std::error_code error = git->overwrite_file(file.name, bytes))
      return std::unexpected("the clone's " + file.name + ": " + held_failure_text(error));
  }
  return {};
}

std::expected<void, std::string> AgentClone::drop_address_credentials(CommandRunner& runner) const {
  auto git = hold_folder_below(folder_, ".git");
  if (!git) return std::unexpected("the clone's git folder " + (folder_ / ".git").string() + ": " + held_failure_text(git.error()));
  std::vector<CloneConfigStep> steps;
  // Each file of the clone's own configuration, and the scope git reads it as.
  for (const auto& [name, scope, worktree] : {std::tuple{"config", "--local", false}, std::tuple{"config.worktree", "--worktree", true}}) {
    auto text = git->read_file(name, kCloneConfigBytes);
    if (!text && text.error() == std::errc::no_such_file_or_directory) continue;
    if (!text) return std::unexpected(std::string("the clone's ") + name + ": " + held_failure_text(text.error()));
    // No address holds user-info without an "@" the file spells out (git's escapes spell none).
    if (text->find('@') == std::string::npos) continue;
    const auto listed = run(runner, {"config", scope, "--null", "--list"});
    if (!listed || !listed->success)
      return std::unexpected(std::string("the clone's ") + name + " could not be read: " + (listed ? listed->stderr_text : std::string()));
    // Each entry is "<key>\n<value>\0": a key's values in their order, for the keys one of whose
    // values holds user-info.
    std::vector<std::pair<std::string, std::vector<std::string>>> keys;
    std::vector<std::string> marked;
    std::string_view rest = listed->stdout_text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\0');
      const std::string_view entry = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const std::size_t cut = entry.find('\n');
      if (cut == std::string_view::npos) continue;
      const std::string key(entry.substr(0, cut));
      const std::string value(entry.substr(cut + 1));
      auto found = std::find_if(keys.begin(), keys.end(), [&](const auto& pair) { return pair.first == key; });
      if (found == keys.end()) found = keys.insert(keys.end(), {key, {}});
      found->second.push_back(value);
      if (remote_address_credentials(value) && std::find(marked.begin(), marked.end(), key) == marked.end())
        marked.push_back(key);
    }
    for (const auto& [key, values] : keys) {
      if (std::find(marked.begin(), marked.end(), key) == marked.end()) continue;
      steps.push_back({{"--unset-all", key}, worktree});
      for (const std::string& value : values)
        steps.push_back({{"--add", key, remote_address_without_credentials(value)}, worktree});
    }
  }
  if (steps.empty()) return {};
  return configure(runner, steps);
}

std::optional<CapturedRun> AgentClone::run(CommandRunner& runner, std::vector<std::string> args,
                                           const std::vector<std::pair<std::string, std::string>>& extra_env,
                                           const ConfinedNeeds& needs) const {
  if (writes_config(args))
    return CapturedRun{"refused", "", "the clone's configuration is written only by AgentClone::configure", false};
  const bool transfer = is_git_transfer(args);
  // An add compares each nested repository's files too, asking it for its status whatever the
  // configuration says; only leaving them out of its paths keeps it out of them.
  const std::size_t verb = git_verb_index(args);
  if (verb < args.size() && args[verb] == "add" && std::find(args.begin(), args.end(), "--") == args.end()) {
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
  return run_git_capture(runner, folder_, "git", full, extra_env, std::nullopt, needs);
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

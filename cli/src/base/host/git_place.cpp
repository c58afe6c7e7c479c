#include "cli/src/base/host/git_place.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/git_drivers.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/host/sandbox_root.hpp"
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

// git's own subcommand: the first word after its own options; empty when there is none.
std::string git_verb(const ChildSpec& launch) {
  const std::size_t verb = git_verb_index(launch.args);
  return verb < launch.args.size() ? launch.args[verb] : std::string();
}

}  // namespace

std::size_t git_verb_index(std::span<const std::string> args) {
  static constexpr std::string_view kValued[] = {"-C",          "-c",          "--git-dir",    "--work-tree",
                                                 "--namespace", "--config-env", "--attr-source"};
  std::size_t i = 0;
  while (i < args.size() && args[i].starts_with('-'))
    i += std::find(std::begin(kValued), std::end(kValued), args[i]) != std::end(kValued) ? 2 : 1;
  return std::min(i, args.size());
}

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

namespace {

fs::path real_or_given(const fs::path& path) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : real;
}

// The checkout below a `<repo>.worktrees` folder that holds `path`, or none.
std::optional<fs::path> checkout_holding(const fs::path& path) {
  fs::path folder;
  bool below = false;
  for (const fs::path& part : path) {
    folder /= part;
    if (below && !part.empty()) return folder;
    const std::string name = part.string();
    below = name.size() > 10 && name.ends_with(".worktrees");
  }
  return std::nullopt;
}

// The agents' checkouts a git child works in, each once.
std::vector<fs::path> agent_checkouts(const ChildSpec& launch) {
  std::vector<fs::path> checkouts;
  for (const fs::path& place : git_places(launch)) {
    auto checkout = checkout_holding(real_or_given(place));
    if (!checkout) checkout = checkout_holding(place.lexically_normal());
    if (checkout && std::find(checkouts.begin(), checkouts.end(), *checkout) == checkouts.end()) checkouts.push_back(*checkout);
  }
  return checkouts;
}

}  // namespace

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
  // Each driver the checkouts' attributes name, or their configuration defines, runs nothing.
  for (const fs::path& checkout : agent_checkouts(launch))
    for (const auto& [key, value] : git_driver_overrides(checkout_driver_names(checkout, env))) {
      env["GIT_CONFIG_KEY_" + std::to_string(count)] = key;
      env["GIT_CONFIG_VALUE_" + std::to_string(count)] = value;
      ++count;
    }
  env["GIT_CONFIG_COUNT"] = std::to_string(count);
  if (!env.contains("GIT_SSH_COMMAND") && !env.contains("GIT_SSH"))
    env["GIT_SSH_COMMAND"] = git_ssh_global_keep_alive_command();
}

namespace {

std::atomic<int> confined_scopes{0};

// The shared clone beside the `<repo>.worktrees` folder holding `checkout`.
fs::path shared_clone_of(const fs::path& checkout) {
  const std::string name = checkout.parent_path().filename().string();
  return checkout.parent_path().parent_path() / name.substr(0, name.size() - 10);
}

// What git writes for a checkout of the agents': the checkout whole, and where its ".git" is no
// folder of its own (a worktree of the shared clone) the shared clone's git folder, which holds
// its own. Found from the places alone: no file of the agent's is read to find them.
void add_checkout(std::vector<fs::path>& writes, std::vector<fs::path>& reads, const fs::path& checkout) {
  writes.push_back(checkout);
  const fs::path shared_git = shared_clone_of(checkout) / ".git";
  std::error_code ec;
  if (fs::is_directory(link_status(checkout / ".git", ec))) reads.push_back(shared_git / "objects");
  else writes.push_back(shared_git);
}

// A folder the sandbox may show read-only: not the root or a folder at the top, nor the home
// folder or one holding it.
bool may_show(const fs::path& folder, const fs::path& home) {
  if (std::distance(folder.begin(), folder.end()) <= 2) return false;
  return home.empty() || !path_is_inside(home, folder);
}

void sort_and_thin(std::vector<fs::path>& folders) {
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    const auto depth_a = std::distance(a.begin(), a.end()), depth_b = std::distance(b.begin(), b.end());
    return depth_a != depth_b ? depth_a < depth_b : a < b;
  });
  std::vector<fs::path> kept;
  for (const fs::path& folder : folders)
    if (std::none_of(kept.begin(), kept.end(), [&](const fs::path& above) { return path_is_inside(folder, above); }))
      kept.push_back(folder);
  folders = std::move(kept);
}

std::string value_of(const Env::Vars& env, const char* name) {
  const auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// What a confined run keeps of its environment: where programs are and how text reads, the
// configuration git is given from the environment (the neutralising entries above all), the
// transfer's limits, traces and authorities, a proxy for a run that reaches the network, and the
// run's id. Nothing else the loop inherited: no token, socket, state folder or configuration of
// the person's.
constexpr std::string_view kConfinedEnvNames[] = {
    "PATH",           "LANG",          "LANGUAGE",         "LC_ALL",           "LC_CTYPE",        "LC_MESSAGES",
    "LC_COLLATE",     "LC_NUMERIC",    "LC_TIME",          "TZ",               "TERM",            "USER",
    "LOGNAME",        "GIT_CONFIG_COUNT", "GIT_SSH_COMMAND", "GIT_TERMINAL_PROMPT", "GIT_HTTP_LOW_SPEED_LIMIT",
    "GIT_HTTP_LOW_SPEED_TIME", "GIT_TRACE", "GIT_TRACE2",  "GIT_TRACE2_EVENT", "GIT_TRACE2_PERF", "GIT_TRACE_PACKET",
    "GIT_TRACE2_CONFIG_PARAMS", "GIT_TRACE2_ENV_VARS",
    "GIT_DIR",        "GIT_WORK_TREE", "GIT_COMMON_DIR",   "GIT_INDEX_FILE",   "GIT_SSL_CAINFO",  "GIT_SSL_CAPATH",
    "SSL_CERT_FILE",  "SSL_CERT_DIR",  "CURL_CA_BUNDLE",   "TAVREL_REQUEST_ID"};
constexpr std::string_view kNetworkEnvNames[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                                 "ALL_PROXY",   "all_proxy",   "NO_PROXY",   "no_proxy"};

// "GIT_CONFIG_KEY_<n>" and "GIT_CONFIG_VALUE_<n>".
bool is_git_config_pair_name(std::string_view name) {
  for (std::string_view prefix : {std::string_view("GIT_CONFIG_KEY_"), std::string_view("GIT_CONFIG_VALUE_")})
    if (name.starts_with(prefix) && name.size() > prefix.size() &&
        std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), is_ascii_digit))
      return true;
  return false;
}

}  // namespace

bool confined_env_keeps(std::string_view name, bool network) {
  return std::find(std::begin(kConfinedEnvNames), std::end(kConfinedEnvNames), name) != std::end(kConfinedEnvNames) ||
         (network && std::find(std::begin(kNetworkEnvNames), std::end(kNetworkEnvNames), name) != std::end(kNetworkEnvNames)) ||
         is_git_config_pair_name(name);
}

namespace {

// The environment a confined run starts with, of `env` and what `needs` names.
Env::Vars confined_env(const Env::Vars& env, const ConfinedNeeds& needs, bool network) {
  Env::Vars kept;
  for (const auto& [name, value] : env)
    if (confined_env_keeps(name, network) || std::find(needs.env.begin(), needs.env.end(), name) != needs.env.end())
      kept.emplace(name, value);
  return kept;
}

// git's verbs that reach a remote over the network: only they run confined with the network.
constexpr std::string_view kNetworkVerbs[] = {"push", "fetch", "pull", "ls-remote", "clone"};

}  // namespace

AgentPlacesConfined::AgentPlacesConfined() { confined_scopes.fetch_add(1); }
AgentPlacesConfined::~AgentPlacesConfined() { confined_scopes.fetch_sub(1); }

bool agent_places_confined() { return confined_scopes.load() > 0; }

std::optional<ChildSpec> confined_launch(const ChildSpec& launch, const fs::path& exe, const Env::Vars& env) {
  const bool git = is_git_program(launch.program);
  std::error_code ec;
  fs::path cwd = launch.cwd ? *launch.cwd : fs::current_path(ec);
  if (cwd.is_relative()) cwd = fs::absolute(cwd, ec);
  const std::vector<fs::path> places = git ? git_places(launch) : std::vector<fs::path>{cwd};
  if (std::none_of(places.begin(), places.end(), [](const fs::path& place) { return in_agent_checkout(place); }))
    return std::nullopt;
  // Writable: each agent's checkout it works in, whole, and each repository of the loop's own
  // the command names (a folder it pushes to, the shared clone a worktree is removed from).
  // Read-only: the objects those checkouts borrow from the shared clone, the program, the search
  // path, the authorities it trusts, the bot folders (a clone's credential helper reads its
  // own), this program (the agents' helper) and what the run names.
  std::vector<fs::path> writes, reads;
  for (const fs::path& place : places) {
    const fs::path real = real_or_given(place);
    if (const auto checkout = checkout_holding(real)) add_checkout(writes, reads, *checkout);
    else if (const auto named = checkout_holding(place.lexically_normal())) add_checkout(writes, reads, real_or_given(*named));
    else if (git && fs::exists(real / ".git", ec)) writes.push_back(real);
  }
  for (const fs::path& folder : launch.confined.writes) writes.push_back(real_or_given(folder));
  std::erase_if(writes, [](const fs::path& folder) {
    std::error_code ec;
    return !fs::is_directory(folder, ec);
  });
  const fs::path home = value_of(env, "HOME").empty() ? fs::path() : real_or_given(value_of(env, "HOME"));
  reads.push_back(real_or_given(exe).parent_path());
  for (const std::string& entry : split_search_path(value_of(env, "PATH")))
    if (fs::path folder(entry); folder.is_absolute()) reads.push_back(real_or_given(folder));
  // The authorities a transfer trusts beside the system's, where the environment names them.
  for (const char* name : {"GIT_SSL_CAINFO", "GIT_SSL_CAPATH", "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"})
    if (const std::string named = value_of(env, name); !named.empty() && fs::path(named).is_absolute())
      reads.push_back(real_or_given(named));
  if (const fs::path self = fs::read_symlink("/proc/self/exe", ec); !ec) reads.push_back(real_or_given(self).parent_path());
  for (const fs::path& folder : launch.confined.reads) reads.push_back(real_or_given(folder));
  std::erase_if(reads, [&](const fs::path& folder) { return sandbox_root_shows(folder) || !may_show(folder, home); });
  sort_and_thin(reads);
  sort_and_thin(writes);

  // The traces the environment asks git for, each a file of its own, there to append to.
  std::vector<fs::path> traces;
  for (const char* name : {"GIT_TRACE", "GIT_TRACE2", "GIT_TRACE2_EVENT", "GIT_TRACE2_PERF", "GIT_TRACE_PACKET"})
    if (const fs::path file = value_of(env, name); file.is_absolute() && !fs::is_directory(file, ec)) {
      if (!fs::exists(file, ec)) std::ofstream(file, std::ios::app).close();
      traces.push_back(real_or_given(file));
    }

  const std::string verb = git ? git_verb(launch) : std::string();
  const bool network =
      std::find(std::begin(kNetworkVerbs), std::end(kNetworkVerbs), verb) != std::end(kNetworkVerbs);
  ChildSpec confined{std::string(kSandboxProgram), sandbox_root_args(), confined_env(env, launch.confined, network),
                     launch.cwd};
  // The run's HOME is the empty one below: nothing of the person's configuration is there.
  if (!home.empty()) confined.env["HOME"] = home.string();
  // Bound as it lies in an empty home folder of its own, which stays read-only: a link of the
  // agent's into the home folder lands nowhere, and what is written there is refused.
  if (!home.empty()) confined.args.insert(confined.args.end(), {"--tmpfs", home.string()});
  for (const fs::path& folder : reads) confined.args.insert(confined.args.end(), {"--ro-bind-try", folder.string(), folder.string()});
  for (const fs::path& folder : writes) confined.args.insert(confined.args.end(), {"--bind", folder.string(), folder.string()});
  for (const fs::path& file : traces) confined.args.insert(confined.args.end(), {"--bind-try", file.string(), file.string()});
  if (!home.empty()) confined.args.insert(confined.args.end(), {"--remount-ro", home.string()});
  for (std::string& arg : sandbox_closing_args(SandboxClosing{.machine_network = network})) confined.args.push_back(std::move(arg));
  confined.args.insert(confined.args.end(), {"--chdir", cwd.string(), "--", exe.string()});
  confined.args.insert(confined.args.end(), launch.args.begin(), launch.args.end());
  return confined;
}

}  // namespace tavrel

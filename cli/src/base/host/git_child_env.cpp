/*
 * Prepares a child's environment so that git gives up on silent http and ssh peers.
 * add_git_child_env appends numbered configuration entries and sets the ssh command;
 * git_ssh_asks_nobody has an effect only after that, as it recognizes the command by its exact
 * text.
 */
#include "cli/src/base/host/git_child_env.hpp"
#include "cli/src/base/host/git_place.hpp"

#include <charconv>
#include <string>

namespace tavrel {

namespace {

// The escaped quotes survive until eval, so arguments with spaces stay whole. A configured "ssh -i
// k" runs as "ssh -i k -o ServerAliveInterval=15 -o ServerAliveCountMax=4" plus git's arguments,
// giving up after about 15 * 4 = 60 seconds of silence.
std::string keep_alive_command(bool global_only, bool asks_nobody = false) {
  // git runs the command through the shell with its arguments after it: the function takes them
  // whole, so that the configured command, evaluated once, gets them unsplit.
  return std::string("tavrel_ssh() { c=$(git config ") + (global_only ? "--global " : "") +
         "--get core.sshCommand) || c=; [ -n \"$c\" ] || c=ssh; eval \"$c -o "
         "ServerAliveInterval=" + std::to_string(kGitSshAliveSeconds) + " -o ServerAliveCountMax=" +
         std::to_string(kGitSshAliveCount) + (asks_nobody ? " -o BatchMode=yes" : "") +
         " \\\"\\$@\\\"\"; }; tavrel_ssh";
}

}  // namespace

std::string git_ssh_keep_alive_command() { return keep_alive_command(false); }

std::string git_ssh_global_keep_alive_command() { return keep_alive_command(true); }

void git_ssh_asks_nobody(Env::Vars& env) {
  const auto command = env.find("GIT_SSH_COMMAND");
  if (command == env.end()) return;
  for (const bool global_only : {false, true})
    if (command->second == keep_alive_command(global_only)) command->second = keep_alive_command(global_only, true);
}

std::optional<std::size_t> git_env_config_count(const Env::Vars& env) {
  std::size_t count = 0;
  // An unset count means 0 entries, while an empty one is refused.
  if (auto it = env.find("GIT_CONFIG_COUNT"); it != env.end()) {
    const std::string& text = it->second;
    if (text.empty() || std::from_chars(text.data(), text.data() + text.size(), count).ec != std::errc() ||
        count > 10000)
      return std::nullopt;
  }
  return count;
}

void add_git_child_env(Env::Vars& env) {
  // A count git would refuse is left alone, and so is every child of it.
  const auto read = git_env_config_count(env);
  if (!read) return;
  std::size_t count = *read;
  bool limited = false;
  for (std::size_t i = 0; i < count && !limited; ++i) {
    auto key = env.find("GIT_CONFIG_KEY_" + std::to_string(i));
    // An existing limit, the person's or one added earlier, leaves both settings untouched.
    limited = key != env.end() && key->second == "http.lowSpeedLimit";
  }
  if (!limited) {
    const std::pair<const char*, int> limits[] = {{"http.lowSpeedLimit", kGitStallBytesPerSecond},
                                                  {"http.lowSpeedTime", kGitStallSeconds}};
    // With a count of 2 the entries become 2 and 3, and the count 4; git ignores entries at or
    // past the count.
    for (const auto& [key, value] : limits) {
      env["GIT_CONFIG_KEY_" + std::to_string(count)] = key;
      env["GIT_CONFIG_VALUE_" + std::to_string(count)] = std::to_string(value);
      ++count;
    }
    env["GIT_CONFIG_COUNT"] = std::to_string(count);
  }
  // GIT_SSH is tested too, because git prefers GIT_SSH_COMMAND and would pass over the person's
  // program.
  if (!env.contains("GIT_SSH_COMMAND") && !env.contains("GIT_SSH")) env["GIT_SSH_COMMAND"] = git_ssh_keep_alive_command();
}

}  // namespace tavrel

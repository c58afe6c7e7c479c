#pragma once
// What every child's environment carries for the git it may run, itself or through a tool (a
// worktree manager, a package installer, a hook): the stall limit of every transfer and the
// keep-alive of git over ssh. Both go into the environment rather than on git's command line,
// so that every road to git gets them, a lazy fetch of a partial clone under any git command
// included.

#include <string>

#include "cli/src/base/host/env.hpp"

namespace tavrel {

/// The stall limit: a transfer that moves less than this many bytes a second for
/// `kGitStallSeconds` on end gives up, so that a remote that sent its headers and went silent
/// cannot hold a command, or the loop's run lock, for ever. One byte a second lets a server's
/// keep-alive packets, sent while it packs a large repository, count as progress.
inline constexpr int kGitStallBytesPerSecond = 1;
inline constexpr int kGitStallSeconds = 60;

/// git over ssh asks a silent peer every this many seconds, and gives up after this many
/// unanswered asks, as the stall limit ends a silent http server.
inline constexpr int kGitSshAliveSeconds = 15;
inline constexpr int kGitSshAliveCount = 4;

/// The ssh command git is given for the keep-alive: the `core.sshCommand` in force where git runs
/// (the person's, as git reads it, else plain ssh) with the keep-alive options after it, so that a
/// configured key, `-F` file or jump host stays. Where the loop runs git in an agent's checkout,
/// `AgentClone` puts the person's own command on git's command line, which this reading obeys, so
/// a command the checkout names never runs.
std::string git_ssh_keep_alive_command();

/// For a child that asks nobody: the ssh that git starts through this program's keep-alive
/// command (either form) runs in batch mode too, so a question it would put on the person's
/// terminal (an unknown host key, a key's passphrase, a password), which stops the run's group
/// there for good while nobody reads it, fails the transfer at once. A command of the person's
/// own (GIT_SSH_COMMAND, GIT_SSH) is left as it is.
void git_ssh_asks_nobody(Env::Vars& env);

/// Adds to `env`: the stall limit as configuration from the environment (`GIT_CONFIG_COUNT`,
/// after the entries `env` holds already, so a person's own stay; git's own
/// GIT_HTTP_LOW_SPEED_LIMIT and GIT_HTTP_LOW_SPEED_TIME still win, which is how a test lowers
/// it); and `GIT_SSH_COMMAND` as `git_ssh_keep_alive_command`, unless `env` names its own ssh command
/// (GIT_SSH_COMMAND or GIT_SSH). Given twice, it adds nothing more.
void add_git_child_env(Env::Vars& env);

}  // namespace tavrel

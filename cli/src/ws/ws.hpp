#pragma once
// The `ws` command family: the person's remote workspaces held by the portal (list, create,
// start, stop, remove, describe, reach, agents), their repositories, worktrees, Git credential
// and hosts, and each workspace's own Windows machine. The program never talks to a workspace or
// its machine itself: every subcommand is one or a few portal calls.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// `--wait` and `--timeout` of the commands that wait for the portal.
struct WsWait {
  bool wait = false;
  std::uint64_t timeout = 1800;
};

/// `ws windows status`.
struct WinStatus {
  std::optional<std::string> workspace;
  WsWait wait;
};
/// `ws windows attach`.
struct WinAttach {
  std::optional<std::string> workspace;
  bool no_wait = false;
  WsWait wait;
};
/// `ws windows detach`.
struct WinDetach {
  std::optional<std::string> workspace;
  std::optional<std::uint64_t> grace_minutes;
  bool now = false;
};
/// `ws windows recreate`.
struct WinRecreate {
  std::optional<std::string> workspace;
  WsWait wait;
};
/// `ws windows touch`.
struct WinTouch {
  std::optional<std::string> workspace;
};
/// `ws windows ssh`.
struct WinSsh {
  std::optional<std::string> workspace;
};
/// `ws windows ssh-renew`.
struct WinSshRenew {
  std::optional<std::string> workspace;
  bool quiet = false;
  std::uint64_t within_minutes = 30;
};
/// `ws windows ps`.
struct WinPs {
  std::optional<std::string> workspace;
  std::optional<std::string> file;
  std::uint64_t timeout = 60;
  std::vector<std::string> script;
};
/// `ws windows logs`.
struct WinLogs {
  std::optional<std::string> workspace;
  std::optional<std::string> source;
  std::string since = "1h";
  std::optional<std::string> level;
  std::optional<std::string> grep;
  std::optional<std::uint64_t> limit;
  bool follow = false;
  std::uint64_t follow_for = 600;
};
/// `ws windows deploy`.
struct WinDeploy {
  std::optional<std::string> workspace;
  std::string app;
  std::optional<std::string> branch;
  std::optional<std::uint64_t> mr;
  WsWait wait;
};
/// `ws windows deploy-status`.
struct WinDeployStatus {
  std::optional<std::string> workspace;
  std::string deploy;
  WsWait wait;
};
/// `ws windows describe`.
struct WinDescribe {};
/// What `ws windows` was asked to do.
using WindowsCommand = std::variant<WinStatus, WinAttach, WinDetach, WinRecreate, WinTouch, WinSsh, WinSshRenew,
                                    WinPs, WinLogs, WinDeploy, WinDeployStatus, WinDescribe>;

/// `ws list`.
struct WsList {
  bool all = false;
};
/// `ws create`.
struct WsCreate {
  std::string name;
  std::optional<std::string> template_name;
  std::vector<std::string> repos;
  std::vector<std::string> ssh_keys;
  bool wait = false;
  std::uint64_t timeout = 900;
};
/// `ws start`.
struct WsStart {
  std::optional<std::string> workspace;
};
/// `ws stop`.
struct WsStop {
  std::optional<std::string> workspace;
};
/// `ws rm`.
struct WsRm {
  std::optional<std::string> workspace;
};
/// `ws ssh`.
struct WsSsh {
  std::optional<std::string> workspace;
  bool herdr = false;
  bool exec = false;
};
/// `ws describe`.
struct WsDescribe {
  std::optional<std::string> workspace;
};
/// `ws agent start`.
struct WsAgentStart {
  std::optional<std::string> workspace;
  std::string worktree;
  std::optional<std::string> kind;
  std::optional<std::string> prompt;
};
using AgentCommand = std::variant<WsAgentStart>;
/// `ws repos`.
struct WsRepos {
  std::optional<std::string> workspace;
};
/// `ws repo add`.
struct WsRepoAdd {
  std::optional<std::string> workspace;
  std::string repo;
};
using RepositoryCommand = std::variant<WsRepoAdd>;
/// `ws worktree add`.
struct WsWorktreeAdd {
  std::optional<std::string> workspace;
  std::string repo;
  std::optional<std::string> branch;
  std::optional<std::uint64_t> mr;
  std::optional<std::string> environment;
};
/// `ws worktree rm`.
struct WsWorktreeRm {
  std::optional<std::string> workspace;
  std::string worktree;
  bool force = false;
  bool yes = false;
};
using WorktreeCommand = std::variant<WsWorktreeAdd, WsWorktreeRm>;
/// `ws credential add`.
struct WsCredentialAdd {
  std::optional<std::string> workspace;
};
/// `ws credential rm`.
struct WsCredentialRm {
  std::optional<std::string> workspace;
  bool yes = false;
};
using CredentialCommand = std::variant<WsCredentialAdd, WsCredentialRm>;
/// `ws hosts list`.
struct WsHostsList {};
/// `ws hosts projects`.
struct WsHostsProjects {};
using HostsCommand = std::variant<WsHostsList, WsHostsProjects>;

/// What `ws` was asked to do, in the order of its subcommands.
using WsCommand = std::variant<WindowsCommand, WsList, WsCreate, WsStart, WsStop, WsRm, WsSsh, WsDescribe,
                               AgentCommand, WsRepos, RepositoryCommand, WorktreeCommand, CredentialCommand,
                               HostsCommand>;

/// Adds the 14 subcommands of `ws` (with `windows` first) to the `ws` command word.
void add_ws_grammar(grammar::Command& ws);

/// The case named by the `ws` command's matches; a missing value or a rule the grammar cannot
/// state (`deploy` needs `--branch` or `--mr`) is a usage error (exit 2).
std::expected<WsCommand, CommandError> parse_ws_command(const grammar::Matches& ws_matches);

/// Reads all of standard input as text, or says why it could not.
using StdinReader = std::function<std::expected<std::string, std::string>()>;
/// The process's standard input.
std::expected<std::string, std::string> read_standard_input();

/// Carries out one parsed `ws` case with the person's portal client; `read_stdin` serves
/// `ws windows ps --file -`.
Outcome run_ws(const WsCommand& command, RunContext& ctx, const StdinReader& read_stdin = read_standard_input);

/// Parses the `ws` matches and runs them.
Outcome run_ws_command(const grammar::Matches& ws_matches, RunContext& ctx);

}  // namespace tavrel

#pragma once
// Where git runs. A checkout under `<repo>.worktrees` is one an agent may have written, and git
// run there reads and runs what it says (a hook, a `core.fsmonitor`, a nested repository's
// configuration, an ssh command), so the place decides, not the caller: every git child whose
// place lies in one carries the configuration that neutralises it, however its run was built.
// `AgentClone` (base/git) adds what only a command line can (a status that never looks into a
// nested repository, an add that leaves them out, the person's own ssh command). While the
// loop's commands run, the place also decides where the child runs (`AgentPlacesConfined`).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/process.hpp"

namespace tavrel {

/// The configuration every git run in an agent's checkout carries, as `key=value`: hooks off, no
/// file-system monitor, no submodule recursion or submodule status (which would run git, and
/// whatever its configuration says, in a repository the agent nested), no pager and no editor.
/// Given on the command line or in the environment, it also holds in every git git starts there.
inline constexpr std::string_view kAgentCloneGitConfig[] = {
    "core.hooksPath=/dev/null",     "core.fsmonitor=false",         "core.untrackedCache=false",
    "submodule.recurse=false",      "diff.ignoreSubmodules=all",    "status.submoduleSummary=false",
    "fetch.recurseSubmodules=false", "push.recurseSubmodules=no",   "core.pager=cat",
    "core.editor=false",            "sequence.editor=false",        "protocol.ext.allow=never"};

/// Where git's subcommand stands in `args`: the first word after git's own options, of which
/// `-C`, `-c`, `--git-dir`, `--work-tree`, `--namespace`, `--config-env` and `--attr-source`
/// take the next word as their value (unless written `--option=value`); `args.size()` when
/// there is none. Every judgement of what a git command line does reads its verb here.
std::size_t git_verb_index(std::span<const std::string> args);

/// True when `path`, as given or as its links resolve, lies in a folder below a
/// `<repo>.worktrees` folder: in a checkout beside a shared clone.
bool in_agent_checkout(const std::filesystem::path& path);

/// True when `launch` is git (by its program's name) and a place it works in (its folder, the
/// program's own when it names none, each `-C`, a `--git-dir` or `--work-tree`, `GIT_DIR`,
/// `GIT_WORK_TREE` or `GIT_COMMON_DIR`) is `in_agent_checkout`.
bool git_runs_in_agent_checkout(const ChildSpec& launch);

/// The number of configuration entries `env` gives git (`GIT_CONFIG_COUNT`; 0 without it), or
/// none for a count git would refuse to start on.
std::optional<std::size_t> git_env_config_count(const Env::Vars& env);

/// `git_ssh_keep_alive_command` reading the person's global `core.sshCommand` alone.
std::string git_ssh_global_keep_alive_command();

/// For a `launch` that `git_runs_in_agent_checkout`, adds to its environment `env`
/// `kAgentCloneGitConfig` (after the `GIT_CONFIG_COUNT` entries there), then for each driver the
/// checkouts' attributes name or their configuration defines the configuration that leaves it
/// nothing to run (git_drivers.hpp) and, unless it names its own, an ssh command that is the
/// person's global `core.sshCommand` (else plain ssh), never the checkout's. Every start of a
/// child calls it before `add_child_run_env`.
void add_agent_checkout_env(const ChildSpec& launch, Env::Vars& env);

/// Whether a confined run keeps the variable `name` of its environment (`network`: it reaches a
/// remote, and keeps the proxy settings): where programs are, how text reads, the configuration
/// git is given in the environment, a transfer's limits, traces and authorities, the run's id.
/// A run beside what agents wrote that is not confined starts with no more than that either.
bool confined_env_keeps(std::string_view name, bool network);

/// While one lives (the loop's commands hold one for their whole run), every child the program
/// starts in an agent's checkout (git whose place `git_runs_in_agent_checkout`, any other program
/// whose folder lies in one) starts inside a sandbox of the root's shape (sandbox_root.hpp) in
/// which only the clones it works in are writable: what an agent put in its clone (a link at a
/// file git writes in place, a log it appends to) then leads nowhere outside them. It starts with
/// a cleared environment (`confined_env_keeps`, and what its caller set for it), in a network of
/// its own but for git's transfers to a remote, and sees read-only its program's folder, the
/// search path, the objects those clones borrow, this program's folder and what its run names
/// (the one bot folder its git asks for a credential); no other run's bot folder. Scopes nest.
class AgentPlacesConfined {
 public:
  AgentPlacesConfined();
  ~AgentPlacesConfined();
  AgentPlacesConfined(const AgentPlacesConfined&) = delete;
  AgentPlacesConfined& operator=(const AgentPlacesConfined&) = delete;
};

/// True while an `AgentPlacesConfined` lives.
bool agent_places_confined();

/// For a `launch` that runs in an agent's checkout, the sandbox program's launch that runs it
/// confined there (`exe` the program's file, `env` the whole environment it starts with, kept);
/// none for one that does not run in one. Every start of a child calls it while
/// `agent_places_confined`, after `add_child_run_env`.
std::optional<ChildSpec> confined_launch(const ChildSpec& launch, const std::filesystem::path& exe,
                                         const Env::Vars& env);

}  // namespace tavrel

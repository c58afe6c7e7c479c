#pragma once
// Where git runs. A checkout under `<repo>.worktrees` is one an agent may have written, and git
// run there reads and runs what it says (a hook, a `core.fsmonitor`, a nested repository's
// configuration, an ssh command), so the place decides, not the caller: every git child whose
// place lies in one carries the configuration that neutralises it, however its run was built.
// `AgentClone` (base/git) adds what only a command line can (a status that never looks into a
// nested repository, an add that leaves them out, the person's own ssh command).

#include <cstddef>
#include <filesystem>
#include <optional>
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
/// `kAgentCloneGitConfig` (after the `GIT_CONFIG_COUNT` entries there) and, unless it names
/// its own, an ssh command that is the person's global `core.sshCommand` (else plain ssh), never
/// the checkout's. Every start of a child calls it before `add_child_run_env`.
void add_agent_checkout_env(const ChildSpec& launch, Env::Vars& env);

}  // namespace tavrel

#pragma once
// `work session`: one interactive coding agent at the root of one registered worktree, kept to
// one session per worktree by a lock file; or, with --vm and --user, inside a VM's guest.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/work/session_host.hpp"
#include "cli/src/vm/core/vm_core.hpp"

namespace tavrel {

/// The parsed `work session` arguments.
struct SessionArgs {
  std::string agent;
  std::optional<std::filesystem::path> dir;
  bool pick = false;
  std::optional<std::string> vm;
  std::optional<std::string> user;
  bool launch = false;
};

/// Carries `work session` out; with --launch the agent's exit code, else the check record's 0.
Outcome run_work_session(VmContext& vms, const SessionArgs& args);

/// The session at the worktree holding the Env's current folder.
Outcome open_work_session(RunContext& ctx, const Env& env, const std::string& kind, bool launch);

/// The worktree's lock under ~/.cache/tavrel/work-sessions, held until the value is dropped;
/// exit 5 "A Tavrel terminal session already uses this worktree." (data.code "worktree_busy").
std::expected<SessionLock, CommandError> lock_work_session(const Env& env,
                                                           const std::filesystem::path& worktree);

/// Exit 5 "Use --launch in a non-elevated interactive terminal without --json." unless both
/// standard streams are terminals, the process is not elevated and JSON is off.
std::expected<void, CommandError> require_interactive_launch(const Env& env, bool json);

/// The zero-based index of a menu answer ("2", " +2 ") between 1 and `count`; exit 2 "No
/// worktree selected." otherwise.
std::expected<std::size_t, CommandError> parse_worktree_choice(std::string_view answer, std::size_t count);

/// Lists the worktrees under ~/src on the terminal, numbered, and reads the choice: the chosen
/// worktree's path; exit 6 "No worktrees under ~/src on this machine." without any.
std::expected<std::filesystem::path, CommandError> pick_worktree(RunContext& ctx);

/// An operating-system error as a failure: its text, exit 7.
CommandError io_command_error(std::string_view text);

/// Runs the program with the person's terminal in `folder`, with the run's environment: its exit
/// code, or exit 7 with the system's reason when it cannot be started.
Outcome launch_attached(const Env& env, const std::filesystem::path& program, std::vector<std::string> args,
                        const std::optional<std::filesystem::path>& folder);

/// The SSH client's arguments for the VM's guest (Data model order).
std::vector<std::string> guest_ssh_args(const SshPath& known_hosts, const std::string& user,
                                        const std::string& kind);

/// `work session --vm --user`: checks the VM, the login, the agent and the host key, and with
/// `launch` signs in over SSH and runs the session there (the client's exit code).
Outcome ssh_into_vm_guest(VmContext& vms, const std::string& vm, const std::string& user,
                          const std::string& kind, bool launch);

}  // namespace tavrel

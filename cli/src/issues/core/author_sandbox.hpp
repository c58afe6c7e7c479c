#pragma once
// The author's agent runs inside a sandbox made by bubblewrap, although it runs as the same user.
// The sandbox starts from nothing (base/host/sandbox_root.hpp: an empty root with the system's
// programs, an empty environment) and holds only what the loop names for the run: its own work
// writable (its worktree and the parts of the clone a commit writes, its TMPDIR, a HOME of its
// own), and read-only what the run reads (its search path and the agent's install tree, this
// program's folder, the clone's borrowed objects, the loop's stamps). Nothing else of the
// machine is there: not the loop user's home folder, the runtime folder but for the run's own
// bot folder, the loop's state, the other runs' worktrees, HOMEs and TMPDIRs, a credential or a
// file-system socket anywhere, nor any variable of the tab it was started from but those named.
// What the loop later runs or reads in the clone (its hooks and config, the worktree's links to
// it) stays as the loop left it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/sandbox_root.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/loop_delivery/verify_checkout.hpp"

namespace tavrel {

struct ChildSpec;

/// What the author's sandbox hides and keeps.
struct AuthorSandboxPaths {
  /// The user's runtime folder (XDG_RUNTIME_DIR): not there, but for the run's own bot folder.
  std::filesystem::path runtime;
  /// The author's own bot folder, the one part of the runtime folder the author sees.
  std::filesystem::path own;
  /// Files the sandbox does not show (credentials): where a folder the run is given holds one,
  /// its folder is shown with every other entry, but for a folder the author writes in.
  std::vector<std::filesystem::path> hidden;
  /// The loop user's home folder: not there (its keys, logins and tokens, and whatever is put
  /// there later, out of sight without anyone listing it), and never inside a folder shown.
  std::filesystem::path home;
  /// The author's own HOME (its tools write their settings and caches there): writable, and
  /// HOME in the sandbox.
  std::filesystem::path author_home;
  /// What the author writes besides: its worktree, a clone of its own with its git folder (never
  /// a worktree of the shared clone, whose commits would write that clone), its TMPDIR.
  std::vector<std::filesystem::path> writable;
  /// Files inside those it must not change: what the loop's git reads in the clone's git folder
  /// (its config and worktree config, hooks, alternates, common folder and the loop's record of
  /// the clone). Each folder between one and the
  /// writable folder holding it is a mount of its own, so that none of them can be renamed.
  std::vector<std::filesystem::path> fixed;
  /// Folders shown empty where a folder the run is given holds them: the loop's state (its
  /// journal), the runtime folder, the project's worktrees folder (the other runs' and the
  /// reviewers' worktrees), and the folders of every run's HOME and TMPDIR.
  std::vector<std::filesystem::path> concealed;
  /// Folders shown read-only: what the run itself reads, each named by the loop (the search
  /// path's folders and the agent program's install tree, the trees of the version managers
  /// whose shims are on it, this program's own folder, the shared clone's objects its clone
  /// borrows, the stamps).
  /// None is the loop user's home folder or holds it.
  std::vector<std::filesystem::path> shown;
  /// Files shown read-only on their own (the compiler wrapper its build entries name).
  std::vector<std::filesystem::path> shown_files;
  /// The folder of the forwarder's sockets, the run's way out (read-only): shown where it lies
  /// outside what the run is given otherwise.
  std::filesystem::path network;
};

/// The author's work as its sandbox is made for it.
struct AuthorWork {
  std::filesystem::path worktree;
  std::filesystem::path author_home;
  std::filesystem::path tmpdir;
  /// The folder holding the project's worktrees (concealed but for the author's own).
  std::filesystem::path worktrees;
  /// The shared clone the loop made the author's clone from: the objects it borrows are that
  /// clone's, as the loop knows it, never what the clone's own alternates name.
  std::filesystem::path shared;
};

/// The folder of the author's folder that holds the agent's launcher: read-only in the sandbox.
std::filesystem::path author_launcher_folder(const std::filesystem::path& own);

/// The sandbox program's options, up to and without the "--" before the agent's command.
std::vector<std::string> author_sandbox_args(const AuthorSandboxPaths& paths, SandboxClosing closing = {});

/// The variables of its starter's environment an agent's run of `kind` keeps (the verify run's
/// with an empty kind): the search path, the language, time and terminal settings, the user's
/// name and shell, and the kind's own vendor key. Every other variable is left out.
std::vector<std::string_view> agent_run_env_names(std::string_view kind);

/// The loop's NAME=value entries as pairs; fails (exit 1) on one that names no variable.
std::expected<std::vector<std::pair<std::string, std::string>>, CommandError> agent_run_entries(
    const std::vector<std::string>& entries);

/// What `issues sandbox-run` starts for one run, as the loop writes it into a folder the run
/// sees read-only (its bot folder) or not at all (the loop's state): the sandbox program's
/// options, the variables of the starter's environment the run keeps (`forward`, the search
/// path without `off_search_path`), the loop's own entries (`set`), and the folder of its
/// forwarder's sockets, its one way out (the gateway's socket only where `gateway`). None of it
/// goes on a command line: the entries reach the sandbox program on a descriptor.
struct SandboxPlan {
  std::vector<std::string> sandbox;
  std::vector<std::string> forward;
  std::vector<std::pair<std::string, std::string>> set;
  std::filesystem::path off_search_path;
  std::filesystem::path network;
  bool gateway = false;
};

/// The plan as its file holds it (JSON), and its reading (the words of why not).
std::string sandbox_plan_text(const SandboxPlan& plan);
std::expected<SandboxPlan, std::string> read_sandbox_plan_text(std::string_view text);

/// The launcher script named after what it starts: first on the tab's search path (or the tab's
/// shell), it has `program` (this program) start `command` and the arguments it was given in
/// the sandbox the plan `plan` describes.
std::string author_launcher_script(const std::filesystem::path& program, const std::filesystem::path& plan,
                                   std::string_view command);

/// The name of the launcher of the tab's own shell in the launchers' folder (no agent program's:
/// a program's name never starts with ".").
inline constexpr std::string_view kShellLauncher = ".shell";

/// None when the sandbox program makes a sandbox with these options here (it runs `true` in
/// one), else the words of why not.
std::optional<std::string> sandbox_problem(CommandRunner& runner, const std::vector<std::string>& args);

/// The refusal of a live author start where no sandbox can be made: exit 7, with what to install.
CommandError no_sandbox_error(std::string_view problem);

/// Writes the launchers of the kind's program and of the tab's shell, with their plans, into the
/// author's folder `own` (which exists) and checks the sandbox can be made for `work`; gives the
/// tab's whole environment: its PATH entry that puts the launcher first and its SHELL, the
/// shell's launcher, so that what the tab runs, and what a person types there, runs in the
/// sandbox too. The run's environment is `agent_run_env_names` of the tab's, its HOME, the
/// loop's `entries` (NAME=value; never in the tab's: herdr's command line would show them) and
/// the roots of the build tools it is shown. The build folder and the compiler cache the entries
/// name are the run's own, writable (one that is a link is refused, exit 6); the compiler wrapper
/// they name is shown read-only. Fails
/// (exit 7) rather than leave the agent to run outside a sandbox.
std::expected<std::vector<std::string>, CommandError> prepare_author_sandbox(CommandRunner& runner, const Env& env,
                                                                             const std::filesystem::path& own,
                                                                             std::string_view kind, const AuthorWork& work,
                                                                             const std::vector<std::string>& entries);

/// The loop's own run of code from the author's checkout (the repository's verification of a
/// head): `run` started by `issues sandbox-run` inside the author's kind of sandbox for `work`,
/// with no bot folder (no credential at all), its own HOME and TMPDIR, of the loop's environment
/// only `agent_run_env_names`, and the proxy as its way out; its plan and its forwarder's folder
/// lie at `files` (beside the loop's state, which the run does not see). Fails (exit 7) where no
/// sandbox can be made: the code then does not run.
std::expected<ChildSpec, CommandError> sandbox_author_code(CommandRunner& runner, const Env& env,
                                                           const AuthorWork& work, const VerifySandboxFiles& files,
                                                           const ChildSpec& run);

/// Where the loop verifies a head of issue `iid` of `project`, `home` the loop's HOME: its own
/// checkout, made afresh beside the verify run's TMPDIR and never in it (an earlier run is ended
/// before the next starts, and even so every sandbox shows the folder of the runs' TMPDIRs empty
/// but for its own, so none reaches the next checkout), with the run's HOME and TMPDIR, which go
/// with it; and the work its sandbox is made for: that HOME and TMPDIR beside the reviewers'
/// (named for "<iid>-verify"), the project's worktrees folder and its shared clone.
struct VerifyRunPlaces {
  VerifyCheckout checkout;
  AuthorWork work;
};
VerifyRunPlaces verify_run_places(const std::filesystem::path& home, std::string_view project, std::uint64_t iid);

}  // namespace tavrel

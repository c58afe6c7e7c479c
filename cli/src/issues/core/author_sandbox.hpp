#pragma once
// The author's agent runs inside a sandbox made by bubblewrap, although it runs as the same user:
// the machine is read-only to it but for its own work (its worktree and the parts of the clone
// a commit writes, its TMPDIR, a HOME of its own), the loop user's home folder is hidden but for
// what the run reads there, every credential of the loop that is not the author's own (the
// reviewers' tokens beside its folder, the dispatcher's and the gate's
// identities, another process's environment, the session's sockets) is out of its sight, and so
// are the loop's state folder and the other runs' worktrees. What the loop later runs or reads in
// the clone (its hooks and config, the worktree's links to it) stays as the loop left it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/loop_delivery/verify_checkout.hpp"

namespace tavrel {

struct ChildSpec;

/// Where the sandbox program is: never looked up on a search path an agent may have written to.
inline constexpr std::string_view kSandboxProgram = "/usr/bin/bwrap";

/// What the author's sandbox hides and keeps.
struct AuthorSandboxPaths {
  /// The user's runtime folder (XDG_RUNTIME_DIR): an empty one in the sandbox.
  std::filesystem::path runtime;
  /// The author's own bot folder, the one part of it the author sees (and writes).
  std::filesystem::path own;
  /// Files the sandbox does not show (credentials kept outside the runtime folder): their
  /// folders are shown with every other entry, but for a folder the author writes in.
  std::vector<std::filesystem::path> hidden;
  /// The loop user's home folder: hidden whole (its keys, logins and tokens, and whatever is
  /// put there later, out of sight without anyone listing it), but for what is shown again.
  std::filesystem::path home;
  /// The author's own HOME (its tools write their settings and caches there): writable, and
  /// HOME in the sandbox.
  std::filesystem::path author_home;
  /// What the author writes besides: its worktree, the clone's folders a commit writes (its
  /// objects, refs and logs, the worktree's own git folder), its TMPDIR.
  std::vector<std::filesystem::path> writable;
  /// Files inside those it must not change: the links between its worktree and the clone, and
  /// the worktree's own config, which the loop's git reads. Each folder between one and the
  /// writable folder holding it is a mount of its own, so that none of them can be renamed.
  std::vector<std::filesystem::path> fixed;
  /// Folders shown empty: the loop's state (its journal), the project's worktrees folder (the
  /// other runs' and the reviewers' worktrees; the author's own is shown again), and the folders
  /// of every run's HOME and TMPDIR (its own shown again).
  std::vector<std::filesystem::path> concealed;
  /// Folders shown read-only below /tmp (fresh in the sandbox) and below the hidden home folder:
  /// what the run itself reads there, each named by the loop (the search path's folders and the
  /// agent program's install tree, this program's own folder, the clone's git folders its work
  /// reads and the shared clone's objects it borrows).
  std::vector<std::filesystem::path> shown;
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
std::vector<std::string> author_sandbox_args(const AuthorSandboxPaths& paths);

/// The launcher script named after the agent's program: first on the tab's search path, it takes
/// its own folder off the path again and runs the program of that name inside the sandbox.
std::string author_launcher_script(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                   std::string_view program);

/// None when the sandbox program makes a sandbox with these options here (it runs `true` in
/// one), else the words of why not.
std::optional<std::string> sandbox_problem(CommandRunner& runner, const std::vector<std::string>& args);

/// The refusal of a live author start where no sandbox can be made: exit 7, with what to install.
CommandError no_sandbox_error(std::string_view problem);

/// Writes the launcher for the kind's program into the author's folder `own` (which exists) and
/// checks the sandbox can be made for `work`; gives the tab's PATH entry that puts the launcher
/// first. Fails (exit 7) rather than leave the agent to run outside a sandbox.
std::expected<std::string, CommandError> prepare_author_sandbox(CommandRunner& runner, const Env& env,
                                                                const std::filesystem::path& own,
                                                                std::string_view kind, const AuthorWork& work);

/// The loop's own run of code from the author's checkout (the repository's verification of a
/// head): `run` started inside the author's kind of sandbox for `work`, with no bot folder (no
/// credential at all), its own HOME and TMPDIR, and of the loop's environment only the search
/// path, the locale, the user's name and GIT_TERMINAL_PROMPT. Fails (exit 7) where no sandbox
/// can be made: the code then does not run.
std::expected<ChildSpec, CommandError> sandbox_author_code(CommandRunner& runner, const Env& env,
                                                           const AuthorWork& work, const ChildSpec& run);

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

#pragma once
// Running git quietly: no prompts, no inherited repository variables, answers as values.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/git_child_env.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// One finished run of `run_git_capture`.
struct CapturedRun {
  /// "exit code: N" (hexadecimal with "0x" when the code's top bit is set).
  std::string status;
  /// Standard output, decoded and trimmed.
  std::string stdout_text;
  /// Standard error, decoded and trimmed.
  std::string stderr_text;
  /// True exactly when the exit code is 0.
  bool success = false;
};

/// The inherited Git variables that would point a git child at another repository than the
/// one the caller names; removed from every `git` child.
inline constexpr std::string_view kInheritedGitVars[] = {
    "GIT_DIR",        "GIT_WORK_TREE",        "GIT_INDEX_FILE",
    "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_NAMESPACE",  "GIT_PREFIX",           "GIT_QUARANTINE_PATH",
    "GIT_PUSH_OPTION_COUNT"};

/// Where the user-info of an http(s) remote address stands ("https://oauth2:<token>@host/..."),
/// "@" included: a token may stand there as the user or as the password. None for an address
/// without one and for every other kind of address (an ssh user such as "git@" is no secret).
std::optional<std::pair<std::size_t, std::size_t>> remote_address_credentials(std::string_view url);

/// `url` as a clone the program makes may name its remote: an http(s) address without its
/// user-info (git asks the run's own credential helper instead), any other address as it is.
std::string remote_address_without_credentials(std::string_view url);

/// The exit status as text: "exit code: 1", "exit code: 0xc0000005"; a run without an exit
/// code (ended by a signal) reads "exit code: none".
std::string exit_status_text(std::optional<std::int32_t> code);

/// Removes the inherited Git variables from a request's child environment.
void clear_git_env(RunRequest& request);

/// The git verbs that may reach the remote or check a whole tree out, and so take as long as the
/// repository and the line need: the transfers, and every verb that writes a tree, which in a
/// partial clone fetches the blobs it lacks. The one list of base/git: `is_git_transfer` reads
/// it for git's own subcommand.
inline constexpr std::string_view kGitRemoteVerbs[] = {
    "clone",  "fetch",  "pull",        "push",   "ls-remote", "submodule", "sparse-checkout", "worktree",
    "checkout", "switch", "restore", "reset", "merge", "rebase", "cherry-pick", "revert", "lfs"};

/// True when git's `args` (its own options first: -C, -c and the like) name one of
/// `kGitRemoteVerbs` as git's subcommand.
bool is_git_transfer(const std::vector<std::string>& args);

/// How long one git run that may reach the remote (one of `kGitRemoteVerbs`), or any run of
/// `run_git_capture` without a limit of its caller's, may take: without limit while a person
/// runs the program (the stall limit of every transfer, which every child's
/// environment carries, still ends a silent remote), and at most the bound of the innermost
/// `UnattendedGitBound` in force, so that a remote that drips above the stall limit cannot hold
/// an unattended pass, and its run lock, for ever.
std::chrono::nanoseconds git_transfer_limit();

/// While one lives, every git run that may reach the remote, and every run of `run_git_capture`
/// without a limit of its caller's, ends after `bound` at the latest:
/// the loop's unattended passes (the dispatcher, the gate, housekeeping, the watches) hold one
/// for their whole run. Scopes nest; the innermost bound holds until it ends.
class UnattendedGitBound {
 public:
  explicit UnattendedGitBound(std::chrono::seconds bound);
  ~UnattendedGitBound();
  UnattendedGitBound(const UnattendedGitBound&) = delete;
  UnattendedGitBound& operator=(const UnattendedGitBound&) = delete;

 private:
  std::chrono::nanoseconds previous_;
};

/// The setting that bounds each git transfer of an unattended pass, in seconds, and its default
/// (30 minutes).
inline constexpr std::string_view kGitTransferSecondsSetting = "TAVREL_GIT_TRANSFER_SECONDS";
inline constexpr std::chrono::seconds kDefaultGitTransferBound{30 * 60};

/// The bound `kGitTransferSecondsSetting` names in `env`: a whole number of seconds from 1; the
/// default when it is unset; an error naming the setting when it is set to anything else.
std::expected<std::chrono::seconds, CommandError> unattended_git_bound(const Env& env);

/// `args` with git's hooks turned off in front (`-c core.hooksPath=/dev/null`): for the git the
/// program runs in a clone an agent may have written to, whose hooks are not the program's to run.
inline std::vector<std::string> with_hooks_off(std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "core.hooksPath=/dev/null"});
  return args;
}

/// `args` with a stall limit of their own in front (`-c http.lowSpeedLimit=<bytes> -c
/// http.lowSpeedTime=<seconds>`), read after the one every child's environment carries and so in
/// force: for a transfer that gives up on a slower rate than that limit's.
inline std::vector<std::string> with_stall_limit(std::vector<std::string> args, int bytes_per_second, int seconds) {
  args.insert(args.begin(), {"-c", "http.lowSpeedLimit=" + std::to_string(bytes_per_second), "-c",
                             "http.lowSpeedTime=" + std::to_string(seconds)});
  return args;
}

/// True when a git run's standard error says that a transfer ended on the stall limit.
bool git_transfer_stalled(std::string_view stderr_text);

/// Runs `program` with no input, in `cwd` when given, with the `extra_env` pairs set (the channel
/// for values that must stay off the command line) and GIT_TERMINAL_PROMPT=0 after them. It is
/// cut off after `limit` when one is given; without one it runs to its end, except inside an
/// unattended pass (`git_transfer_limit()`), and for `git` a `limit` of `kNoTimeLimit` is that
/// too. For `git` the inherited Git variables are removed. None when it cannot be started.
std::optional<CapturedRun> run_git_capture(
    CommandRunner& runner, const std::optional<std::filesystem::path>& cwd,
    std::string_view program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra_env = {},
    std::optional<std::chrono::nanoseconds> limit = std::nullopt, const ConfinedNeeds& confined = {});

/// `run_git_capture` without extra environment or limit, where a program that cannot be started
/// gives the reason: the system's error text on one line ("No such file or directory", "The
/// system cannot find the file specified."), or "cannot start <program>" where the runner gives
/// none (a runner that plays programs).
std::expected<CapturedRun, std::string> run_git_capture_or_reason(
    CommandRunner& runner, const std::optional<std::filesystem::path>& cwd,
    std::string_view program, const std::vector<std::string>& args);

/// The trimmed standard output of `git args` when it exits with 0; none otherwise.
std::optional<std::string> run_git_output(CommandRunner& runner,
                                          const std::optional<std::filesystem::path>& cwd,
                                          const std::vector<std::string>& args);

/// True when `git args` exits with 0.
bool git_succeeds(CommandRunner& runner, const std::optional<std::filesystem::path>& cwd,
                  const std::vector<std::string>& args);

/// The paths a path-listing git run writes (`ls-tree --name-only`, `ls-files`, `diff --name-only`
/// and the like), read as the bytes they are: `-z` goes in right after the verb (`args` begin with
/// it, or with git's own options before it such as `-c name=value`; the folder is `cwd`), so git
/// ends each path with a NUL and quotes none, whatever bytes,
/// `"`, backslash or line break it holds. A run that fails gives "git <args>: <standard error>",
/// one that cannot start "git: <the system's reason>". The one road of every list of paths read
/// from git; a path git writes inside a line of another kind is read by `read_git_path`.
std::expected<std::vector<std::string>, std::string> run_git_paths(CommandRunner& runner,
                                                                  const std::optional<std::filesystem::path>& cwd,
                                                                  std::vector<std::string> args);

/// A path as git writes it within a line of its output (a numstat or `--name-only` line, a diff's
/// `--- a/` header): as it is, or, where git quotes it (a byte above 0x7F unless
/// core.quotePath=false, a `"`, a backslash, a control character such as a line break), its
/// C-quoted form read back to its bytes. None for a quoted form that is cut short or has text after
/// its closing quote.
std::optional<std::string> read_git_path(std::string_view written);

/// The path git wrote, quoted or not, at the start of `text`, and `text` moved past it: a quoted
/// form up to its closing quote, else all of `text` up to `stop` (none: to the end). None for a
/// quoted form that is cut short.
std::optional<std::string> take_git_path(std::string_view& text, std::string_view stop = {});

/// Whether a git run succeeded and what it printed on standard output.
struct GitResult {
  /// Exit code 0.
  bool success = false;
  /// Standard output, decoded and trimmed (standard error is dropped).
  std::string stdout_text;
};

/// `git args` in `folder`: none when git cannot start, else its success and output (also on a
/// failure, so a folder that is no repository gives success false and empty output).
std::optional<GitResult> git_command(CommandRunner& runner, const std::filesystem::path& folder,
                                     const std::vector<std::string>& args);

/// The last value `git config --global --get-all key` prints (20-second limit); none when it
/// fails, cannot start or prints nothing.
std::optional<std::string> git_config_get_all(CommandRunner& runner, std::string_view key);

/// Git's exclusions file of `repo` ("info/exclude" of its git folder, the common one of a
/// worktree), its folder held: reached from the checkout's root without following a link when
/// git's folder lies inside the checkout (where whoever works in it can change it); outside it,
/// taken only when that folder names this checkout back (a linked worktree's
/// `worktrees/<name>/gitdir`, or `core.worktree` in the configuration of a submodule's or a
/// `--separate-git-dir` checkout's folder), since the checkout's ".git" file and a "commondir"
/// can be written to name any repository. The folder "info" is made when missing. None, with why,
/// when git names no such file, its folder cannot be held ("Git exclusions are a symlink; ..."
/// for a link on the way), or it names another checkout than this one.
struct GitExclusions {
  HeldFolder info;             ///< the folder "info"
  HeldPlace path;              ///< the file, as git names it, in words for messages
};
std::expected<GitExclusions, std::string> hold_git_exclusions(CommandRunner& runner, const std::filesystem::path& repo);

/// Keeps a generated file out of Git through the repository's info/exclude (never .gitignore):
/// adds an exact "/path" pattern once and checks that Git now ignores the path. Failures are
/// exit code 6: "cannot locate Git exclusions", "Git exclusions are a symlink; refusing to
/// modify them", "cannot read/open/write Git exclusions", "generated path cannot be safely
/// excluded from Git", "generated path could not be excluded from Git".
std::expected<void, CommandError> ensure_git_excluded(CommandRunner& runner,
                                                      const std::filesystem::path& repo,
                                                      std::string_view relative_path);

/// The exclusion pattern that matches the one path: "/" and the path with \ * ? [ and its
/// trailing blanks escaped.
std::string git_exclude_pattern(std::string_view relative_path);

}  // namespace tavrel

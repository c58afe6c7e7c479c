#pragma once
// A checkout an agent wrote: its worktree, its index, its HEAD and any repository nested in it are
// the agent's, and git reads and runs what they say (a nested repository's `core.fsmonitor`, a
// hook, a submodule's configuration). The loop's git runs there as the person, with every
// credential in reach, so it runs only through `AgentClone`, which neutralises all of it; the
// roads that handle such a checkout take an `AgentClone`, never a bare path. Below it, the
// runners give every git child in such a checkout `kAgentCloneGitConfig` by its place
// (base/host/git_place.hpp), however its run was built, and while the loop's commands run they
// start it in a sandbox where only the clones it works in are writable: git writes some files in
// place (a commit's message, a log it appends to), and a link the agent put there would take
// the write wherever it names.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/git_place.hpp"

namespace tavrel {

/// `kAgentCloneGitConfig` as environment (`GIT_CONFIG_COUNT` and its pairs), for a tool that runs
/// git in an agent's checkout itself (a secret scanner).
std::vector<std::pair<std::string, std::string>> agent_clone_git_env();

/// One change of an agent's clone's own configuration: `git config` words without a file option
/// ({"user.name", "x"}, {"--replace-all", key, ""}, {"--add", key, value}, {"--unset", key}), for
/// the worktree's own configuration where `worktree` (config.worktree once the clone turned
/// extensions.worktreeConfig on, else its config, as `git config --worktree` picks).
struct CloneConfigStep {
  std::vector<std::string> args;
  bool worktree = false;
};

/// A checkout an agent wrote, and the only way the loop runs git there.
class AgentClone {
 public:
  explicit AgentClone(std::filesystem::path folder) : folder_(std::move(folder)) {}

  const std::filesystem::path& folder() const { return folder_; }

  /// `git args` in the checkout with `kAgentCloneGitConfig` in front, and `core.sshCommand` the
  /// person's own for a transfer (their global one, else plain ssh), never one the checkout
  /// names. A status never looks into a nested repository, whatever the checkout's
  /// `.gitmodules` says, and an add without paths takes the whole checkout but the repositories
  /// the index records as nested (none when the index cannot be read). A `config` that only
  /// reads (`--get`, `--get-all`, `--get-regexp`, `--get-urlmatch`, `--list`) runs; any other is
  /// refused unrun, a failed run saying so: the clone's configuration is written by `configure`.
  std::optional<CapturedRun> run(CommandRunner& runner, std::vector<std::string> args,
                                 const std::vector<std::pair<std::string, std::string>>& extra_env = {},
                                 const ConfinedNeeds& needs = {}) const;

  /// The trimmed standard output of a successful `run`; none otherwise.
  std::optional<std::string> output(CommandRunner& runner, std::vector<std::string> args) const;

  /// True when `run` exits with 0.
  bool succeeds(CommandRunner& runner, std::vector<std::string> args) const;

  /// The one writer of the clone's own configuration (`run` refuses a `config` that writes): each
  /// step is made by git on a copy of the file outside the clone, and what the copy then holds
  /// goes over the clone's file as it stands. The file is never replaced: a sandbox of the
  /// clone's agent that is live keeps its read-only mount on that very file, which a rename over
  /// it would take off (the agent could then write what the loop's git reads there). A file that
  /// shrinks keeps its length, its end blank lines, so that no end of the program between the
  /// write and the cut leaves it torn. A step holding an http(s) address with user-info in it
  /// (`remote_address_credentials`) is refused before any is made: the agent reads the file, and
  /// git would send that user-info instead of asking the run's credential helper. The words of
  /// the step that failed.
  std::expected<void, std::string> configure(CommandRunner& runner, const std::vector<CloneConfigStep>& steps) const;

  /// Takes the user-info (a token, a password) out of every http(s) address the clone's own
  /// configuration (its config and config.worktree) holds as a value (a remote's url or push
  /// url, made so by an older start), through `configure`: the clone's agent reads those files,
  /// and git would send what they hold. A key's other values stay, in their order; a clone whose
  /// files spell no "@" is not asked. The words of why not.
  std::expected<void, std::string> drop_address_credentials(CommandRunner& runner) const;

 private:
  std::filesystem::path folder_;
};

/// `args` as `AgentClone::run` gives them to git (without the ssh command): for a caller that
/// builds its own run (credentials in front, a bound) in an agent's checkout.
std::vector<std::string> agent_clone_git_args(std::vector<std::string> args);

}  // namespace tavrel

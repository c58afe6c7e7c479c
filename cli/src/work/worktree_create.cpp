#include "cli/src/work/worktree_create.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/git/git_steps.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/services/multiplexer/herdr_client.hpp"
#include "cli/src/work/work_labels.hpp"
#include "cli/src/work/work_checkouts.hpp"
#include "cli/src/work/work_paths.hpp"

namespace tavrel {
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kCommonDirArgs{"rev-parse", "--path-format=absolute", "--git-common-dir"};

// The common folder made canonical; none when git cannot tell or the folder does not resolve.
std::optional<fs::path> canonical_common_dir(const std::optional<std::string>& out) {
  if (!out) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(*out), ec);
  if (ec) return std::nullopt;
  return canonical;
}

// The repository's worktrees folder held by this run alone, from the choice of a folder in it to
// the worktree's registration: two branch names that map to one folder (`feat/x` and `feat-x`)
// would otherwise both be added there, and git's registry would hold the path twice. Another run
// holding it is waited for as long as an addition may take.
std::expected<FolderLock, CommandError> hold_worktrees_folder(const fs::path& folder, Output& out) {
  const auto deadline = std::chrono::steady_clock::now() + kCapturedRunLimit + std::chrono::minutes(1);
  bool said = false;
  for (;;) {
    FolderLockAttempt attempt = try_lock_folder(folder);
    if (attempt.lock) return std::move(*attempt.lock);
    if (attempt.take == LockTake::kNoLock)
      return fail(exit_code::kUnexpected, fmt::format("cannot lock {}: {}", path_text(folder), attempt.error));
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(with_next_hint(new_command_error(exit_code::kUnavailable,
                                                   fmt::format("another tavrel work is still adding a worktree in {}",
                                                               path_text(folder))),
                                 "run it again once that run is done"));
    if (!said) out.emit_step(fmt::format("waiting for another tavrel work in {}", path_text(folder)));
    said = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

bool wt_config_is_committed(CommandRunner& runner, const fs::path& repo, const std::optional<std::string>& base) {
  // shared-clone: the project's clone
  const auto committed = run_git_output(runner, repo, {"cat-file", "blob", base.value_or("HEAD") + ":.config/wt.toml"});
  const auto here = read_file_text(repo / ".config" / "wt.toml", 1u << 20);
  return committed && here && trim_ascii_space(*here) == *committed;
}

CommandError occupied_path_error(const fs::path& path, std::string_view detail) {
  return with_next_hint(
      new_command_error(exit_code::kUsage, fmt::format("{} {}", path_text(path), detail)),
      "move it away, or pick another branch");
}

namespace {

CommandError unfinished_worktree_error(const WorktreeEntry& entry, std::string_view branch) {
  return with_next_hint(
      new_command_error(exit_code::kRefused,
                        fmt::format("{} is the worktree of {} whose making was cut short (git still holds it as "
                                    "initializing): its files are not all checked out",
                                    path_text(entry.path), branch)),
      fmt::format("git worktree remove --force --force {}, then start again", shell_quote(path_text(entry.path))));
}

}  // namespace

bool branch_has_worktree(CommandRunner& runner, const WorkProject& project, std::string_view branch) {
  return find_worktree_by_branch(list_work_checkouts(runner, project.repo_dir), branch).has_value();
}

std::expected<std::string, CommandError> describe_existing_worktree(CommandRunner& runner,
                                                                    const WorkProject& project,
                                                                    const fs::path& path) {
  std::error_code ec;
  if (is_own_clone_of(path, project.repo_dir)) {
    auto entry = find_worktree_by_path(list_work_checkouts(runner, project.repo_dir), path);
    return entry && entry->branch ? *entry->branch : std::string("a detached HEAD");
  }
  const bool is_folder = fs::is_directory(path, ec);
  const bool has_git = is_folder && fs::exists(path / ".git", ec);
  // Whatever is there may be an agent's, or hold one's nested repository.
  const auto own = has_git ? canonical_common_dir(AgentClone(path).output(runner, kCommonDirArgs)) : std::nullopt;
  if (!own) return fail(occupied_path_error(path, "exists but is not a git worktree (not a git checkout at all)"));
  // shared-clone: the project's clone
  const auto repo = canonical_common_dir(run_git_output(runner, project.repo_dir, kCommonDirArgs));
  if (!repo || !same_path(*own, *repo))
    return fail(occupied_path_error(
        path, fmt::format("exists but belongs to a different repository, not {}", project.repo)));
  auto entry = find_worktree_by_path(list_work_checkouts(runner, project.repo_dir), path);
  if (!entry)
    return fail(occupied_path_error(
        path, fmt::format("exists and is a checkout of {} that is not registered as one of its "
                          "worktrees (git worktree prune?)",
                          project.repo)));
  return entry->branch.value_or("a detached HEAD");
}

std::expected<std::string, CommandError> create_worktree(
    CommandRunner& runner, Output& out, const Env& env, const WorkspaceContext& context,
    const WorkProject& project, const std::string& branch, const std::optional<std::string>& base,
    const fs::path& target) {
  std::error_code ec;
  // worktrunk runs the repository's own hooks, so it goes first where the repository asks for it:
  // only where its config is the one the target commits, never one written into the checkout since.
  if (find_program_on_path(env, "wt") && fs::is_regular_file(project.repo_dir / ".config" / "wt.toml", ec) &&
      wt_config_is_committed(runner, project.repo_dir, base)) {
    out.emit_step("worktrunk: creating the worktree with its hooks");
    // hooks-ok: worktrunk's own switch, run only from the committed config (checked above)
    std::vector<std::string> args{"switch", "--no-cd", "--yes"};
    if (base) {
      args.insert(args.end(), {"--create", branch, "--base", *base});
    } else {
      args.push_back(branch);
    }
    // no-agent-clone: wt, which makes a new worktree from the project's clone
    auto run = run_git_capture(runner, project.repo_dir, "wt", args);
    if (run && run->success && branch_has_worktree(runner, project, branch)) return "worktrunk";
    out.emit_warning("worktrunk could not create it: falling back");
  }
  if (context.herdr) {
    out.emit_step("herdr: creating the worktree");
    std::vector<std::string> args{"worktree", "create", "--cwd", path_text(project.repo_dir),
                                  "--branch", branch,   "--path", path_text(target),
                                  "--no-focus"};
    if (base) args.insert(args.end(), {"--base", *base});
    // A checkout of a large repository may take minutes: the captured runs' own bound, not a short call's.
    auto run = run_herdr_session_command(runner, *context.herdr, args, kCapturedRunLimit);
    if (run && run->success && branch_has_worktree(runner, project, branch)) return "herdr";
    out.emit_warning("herdr could not create it: using git");
  }
  std::vector<std::string> args{"worktree", "add", "--quiet"};  // hooks-ok: run with_hooks_off below
  if (base) {
    args.insert(args.end(), {"--no-track", "-b", branch, path_text(target), *base});
  } else {
    args.insert(args.end(), {path_text(target), branch});
  }
  // shared-clone: the project's clone
  auto run = run_git_capture(runner, project.repo_dir, "git", with_hooks_off(std::move(args)));
  if (run && run->success) return "git";
  return fail(with_next_hint(
      git_failure_error(fmt::format("git worktree add {}", path_text(target)), run),
      "is the branch already checked out elsewhere? `git worktree list` in the repository"));
}

std::expected<PreparedWorktree, CommandError> prepare_worktree(
    CommandRunner& runner, Output& out, const Env& env, const WorkspaceContext& context,
    const fs::path& home, const WorkProject& project, const std::string& branch,
    const std::optional<std::string>& base, bool own_clone) {
  // The branch's worktree as git registers it, refused where git's making of it was cut short.
  auto look = [&] { return find_worktree_by_branch(list_work_checkouts(runner, project.repo_dir), branch); };
  auto registered = [&]() -> std::expected<std::optional<WorktreeEntry>, CommandError> {
    auto entry = look();
    if (entry && entry->unfinished) return fail(unfinished_worktree_error(*entry, branch));
    return entry;
  };
  // Before the folder is held, one still being made may be another run's making it now: that run
  // holds the folder until its checkout is done, so the look after the wait below judges it.
  if (auto entry = look(); entry && !entry->unfinished)
    return PreparedWorktree{entry->path, false, "existing"};

  const fs::path folder = make_worktree_path(home, project.repo);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(exit_code::kUnexpected, fmt::format("{}: {}", path_text(folder), ec.message()));
  const FolderLock held = TAVREL_TRY(hold_worktrees_folder(folder, out));
  // Another run may have made this very branch's worktree while this one waited.
  if (auto entry = TAVREL_TRY(registered())) return PreparedWorktree{entry->path, false, "existing"};

  fs::path target = branch_worktree_path(home, project.repo, branch);
  (void)link_status(target, ec);
  if (!ec && fs::exists(link_status(target, ec))) {
    const std::string current = TAVREL_TRY(describe_existing_worktree(runner, project, target));
    // Registered on this very branch since the look above: another run made it.
    if (current == branch)
      if (auto entry = TAVREL_TRY(registered())) return PreparedWorktree{entry->path, false, "existing"};
    if (worktree_folder_name(current) != worktree_folder_name(branch))
      return fail(with_next_hint(
          new_command_error(exit_code::kRefused, fmt::format("{} is on {}, not {}", path_text(target),
                                                             current, branch)),
          "check the existing worktree with git worktree list before starting an agent"));
    const fs::path alternative = target / ("work-" + worktree_label(project.repo, branch));
    std::error_code alt_ec;
    if (fs::exists(link_status(alternative, alt_ec)))
      return fail(with_next_hint(
          new_command_error(exit_code::kRefused,
                            fmt::format("both {} and {} are occupied", path_text(target),
                                        path_text(alternative))),
          "choose another branch or prepare a separate Git worktree"));
    target = alternative;
  }

  std::expected<std::string, CommandError> via = std::string("clone");
  if (own_clone) {
    out.emit_step("making a clone of its own");
    if (auto made = make_own_clone(runner, project.repo_dir, target, OwnCloneStart{branch, base, std::nullopt}); !made)
      via = fail(exit_code::kUnexpected, fmt::format("the clone {} could not be made: {}", path_text(target), made.error()));
  } else {
    via = create_worktree(runner, out, env, context, project, branch, base, target);
  }
  if (!via) {
    // A run on the same branch may have made this worktree meanwhile ("a branch named ...
    // already exists"): this one then resumes in it as a rerun would.
    if (auto entry = TAVREL_TRY(registered())) return PreparedWorktree{entry->path, false, "existing"};
    return fail(std::move(via.error()));
  }
  if (auto entry = TAVREL_TRY(registered())) return PreparedWorktree{entry->path, true, *via};
  return fail(exit_code::kRefused, fmt::format("no registered worktree for {} after creation", branch));
}

}  // namespace tavrel

#include "cli/src/work/work_checkouts.hpp"

#include <algorithm>
#include <system_error>

#include "cli/src/base/git/agent_clone.hpp"
#include "cli/src/base/git/git.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/start_failure.hpp"
#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/quoted.hpp"

namespace tavrel {
namespace fs = std::filesystem;

namespace {

fs::path canonical_or_empty(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  return ec ? fs::path() : real;
}

// The shared clone's object store, canonical; empty when it has none.
fs::path shared_objects(const fs::path& shared) { return canonical_or_empty(shared / ".git" / "objects"); }

bool is_real_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(link_status(path, ec));
}

// The loop's own record of the branch it made a clone for, beside the clone's configuration.
constexpr const char* kMadeForFile = "tavrel-branch";

}  // namespace

std::optional<std::string> own_clone_branch(const fs::path& clone) {
  const auto text = read_file_text(clone / ".git" / kMadeForFile, 4096);
  if (!text) return std::nullopt;
  std::string_view head = trim_ascii_space(*text);
  if (head.empty() || head.starts_with('-') ||
      std::any_of(head.begin(), head.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
    return std::nullopt;
  return std::string(head);
}

namespace {

constexpr std::string_view kBeingMadeSuffix = ".being-made";

// The name a clone is made under beside `target` before it takes the target's: a leading "."
// no checkout's folder name has, so no branch's folder is ever taken for it.
fs::path being_made_path(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + std::string(kBeingMadeSuffix));
}

bool is_being_made(const fs::path& folder) {
  const std::string name = folder.filename().string();
  return name.starts_with('.') && name.ends_with(kBeingMadeSuffix);
}

// Clears this thread's start reason first, so that `said` names this run's, never an older one's.
std::optional<CapturedRun> git_in(CommandRunner& runner, const fs::path& cwd, std::vector<std::string> args) {
  clear_start_failure();
  // shared-clone: every caller's folder is the shared clone or a clone it is making
  return run_git_capture(runner, cwd, "git", with_hooks_off(std::move(args)));
}

// What a failed `git_in` run said: the system's reason when git could not be started.
std::string said(const std::optional<CapturedRun>& run) {
  if (!run) {
    const std::string why = last_start_failure();
    return "git could not be started: " + (why.empty() ? std::string(kNoStartReason) : why);
  }
  const std::string text = one_line(std::string(trim_ascii_space(run->stderr_text)).substr(0, 300));
  return text.empty() ? "git failed" : text;
}

// The shared clone's registered worktrees from `git worktree list --porcelain -z`: every field
// ends in NUL and every entry in one more, so a path may hold any character.
std::vector<WorktreeEntry> registered_worktrees(CommandRunner& runner, const fs::path& shared) {
  std::vector<WorktreeEntry> entries;
  // shared-clone: git's own list of the shared clone's worktrees
  const auto run = run_git_capture(runner, shared, "git", {"worktree", "list", "--porcelain", "-z"});
  if (!run || !run->success) return entries;
  std::string_view rest(run->stdout_text);
  std::optional<WorktreeEntry> entry;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (field.empty()) {
      if (entry) entries.push_back(std::move(*entry));
      entry.reset();
    } else if (field.starts_with("worktree ")) {
      entry = WorktreeEntry{fs::path(std::string(field.substr(9))), std::nullopt, false};
    } else if (entry && field.starts_with("branch refs/heads/")) {
      entry->branch = std::string(field.substr(18));
    } else if (entry) {
      (void)read_worktree_lock_field(field, *entry);
    }
  }
  if (entry) entries.push_back(std::move(*entry));
  return entries;
}

}  // namespace

bool is_own_clone_of(const fs::path& folder, const fs::path& shared) {
  // Decided by where the loop makes its clones and what it writes there when it makes one,
  // never by the alternates: its agent could have named another object store in them. One still
  // being made (or left half made by a killed run) is none yet.
  std::error_code ec;
  if (is_being_made(folder) || is_link(link_status(folder, ec)) || !is_real_folder(folder / ".git") || shared_objects(shared).empty())
    return false;
  const fs::path real = canonical_or_empty(folder);
  const fs::path checkouts = canonical_or_empty(work_checkouts_folder(shared));
  if (real.empty() || checkouts.empty() || real.parent_path() != checkouts) return false;
  // A clone's common folder naming itself: written by `make_own_clone`, never by `git clone`.
  const auto common = read_file_text(folder / ".git" / "commondir", 4096);
  return common && trim_ascii_space(*common) == ".";
}

fs::path work_checkouts_folder(const fs::path& shared) {
  return shared.parent_path() / (shared.filename().string() + ".worktrees");
}

std::vector<WorktreeEntry> list_work_checkouts(CommandRunner& runner, const fs::path& shared) {
  std::vector<WorktreeEntry> entries = registered_worktrees(runner, shared);
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(work_checkouts_folder(shared), ec), end; !ec && it != end; it.increment(ec)) folders.push_back(it->path());
  std::sort(folders.begin(), folders.end());
  for (const fs::path& folder : folders) {
    if (!is_own_clone_of(folder, shared)) continue;
    // Never the branch the clone's HEAD names: its agent writes that, and could claim another
    // issue's branch, or a person's, for its folder.
    entries.push_back(WorktreeEntry{folder, own_clone_branch(folder), true});
  }
  return entries;
}

std::expected<void, std::string> keep_own_clone_record(const fs::path& clone) {
  // Its agent has written the clone: the record goes in through its git folder held, never
  // through a link, and one already there (whatever it is) is kept for the sandbox to fix.
  auto git = hold_folder_below(clone, ".git");
  if (!git) return std::unexpected("could not write the clone's branch: " + held_failure_text(git.error()));
  if (auto made = git->create_new_file(kMadeForFile, "", HeldMode::owner_only()); !made)
    return std::unexpected("could not write the clone's branch: " + held_failure_text(made.error()));
  return {};
}

std::vector<fs::path> own_clone_fixed_paths(const fs::path& clone) {
  const fs::path git = clone / ".git";
  std::vector<fs::path> fixed;
  for (const fs::path& path : {git / "config", git / "config.worktree", git / "commondir", git / "hooks",
                               git / "objects" / "info" / "alternates", git / kMadeForFile}) {
    std::error_code ec;
    if (fs::exists(link_status(path, ec))) fixed.push_back(path);
  }
  return fixed;
}

std::expected<void, std::string> make_own_clone(CommandRunner& runner, const fs::path& shared, const fs::path& target,
                                                const OwnCloneStart& start) {
  const fs::path objects = shared_objects(shared);
  if (objects.empty()) return std::unexpected("the shared clone " + path_text(shared) + " has no object store");
  std::error_code ec;
  if (fs::exists(link_status(target, ec))) return std::unexpected(path_text(target) + " is already there");
  // A name git would read as an option is no branch, nor a commit.
  if ((!start.detach && (start.branch.empty() || start.branch.starts_with('-'))) ||
      (start.base && start.base->starts_with('-')) || (start.detach && start.detach->starts_with('-')))
    return std::unexpected("no clone starts on " + one_line(start.detach.value_or(start.branch)));
  // The clone is made whole under a name of its own beside the target and takes the target's name
  // last: a run killed on the way leaves no folder that reads as the clone, only that name, which
  // the next make of the target clears (makes of one target take turns: the work command's under
  // the checkouts folder's lock, a reviewer slot's in its one run).
  const fs::path making = being_made_path(target);
  remove_tree(making, ec);
  // Each step's git runs with the hooks off, and in the new clone as in any an agent writes
  // (`AgentClone`): hooks-ok for every step below.
  const AgentClone clone(making);
  auto step = [&](std::string_view what, const fs::path& cwd,
                  std::vector<std::string> args) -> std::expected<void, std::string> {
    clear_start_failure();
    const auto run = cwd == making ? clone.run(runner, std::move(args)) : git_in(runner, cwd, std::move(args));
    if (run && run->success) return {};
    return std::unexpected(std::string(what) + ": " + said(run));
  };
  auto make = [&]() -> std::expected<void, std::string> {
    // The folder first: git made in a sandbox of the agents' places writes only where it is.
    fs::create_directories(target.parent_path(), ec);
    if (ec || !fs::create_directory(making, ec))
      return std::unexpected("could not make " + path_text(making) + ": " + ec.message());
    // No template: no sample hooks and nothing else the loop did not write.
    if (auto made = step("git init", shared, {"init", "--quiet", "--template=", "--", path_text(making)}); !made)
      return made;
    // What the loop writes into the new clone goes in through its git folder held: the clone
    // lies among the agents' checkouts.
    auto git = hold_folder_below(making, ".git");
    if (!git) return std::unexpected("could not open the clone's git folder: " + held_failure_text(git.error()));
    auto write = [&](const HeldFolder& folder, std::string_view name, std::string_view text,
                     std::string_view what) -> std::expected<void, std::string> {
      if (const std::error_code failed = folder.replace_file(name, text, HeldMode::plain()))
        return std::unexpected("could not write the clone's " + std::string(what) + ": " + held_failure_text(failed));
      return {};
    };
    // The shared clone's objects are borrowed, read-only: what this clone makes stays in its own.
    auto objects_folder = git->folder("objects");
    if (!objects_folder)
      return std::unexpected("could not write the clone's alternates: " + held_failure_text(objects_folder.error()));
    auto info = objects_folder->make_folder("info", HeldMode::plain(0755), IfThere::kOpen);
    if (!info) return std::unexpected("could not write the clone's alternates: " + held_failure_text(info.error()));
    if (auto written = write(*info, "alternates", objects.string() + "\n", "alternates"); !written) return written;
    // A common folder that is the clone's own, so that no other one can be named in its place.
    if (auto written = write(*git, "commondir", ".\n", "commondir"); !written) return written;
    // Read by the loop's git once its identity is set per worktree there: the loop's, never the agent's.
    if (auto written = write(*git, "config.worktree", "", "config.worktree"); !written) return written;
    if (auto hooks = git->make_folder("hooks", HeldMode::plain(0755), IfThere::kOpen); !hooks)
      return std::unexpected("could not make the hooks folder");
    // A clone made detached carries its record too, empty: there is one from the start for the
    // sandbox to fix, so that no agent writes a branch there.
    if (auto written = write(*git, kMadeForFile, start.detach ? std::string() : start.branch + "\n", "branch"); !written)
      return written;
    // shared-clone: the shared clone's remote, whose user-info (the person's token, say) stays
    // there: the clone's git asks the credential helper of whoever runs it.
    const auto url = run_git_output(runner, shared, {"config", "--get", "remote.origin.url"});
    if (!url || url->empty()) return std::unexpected("the shared clone names no origin");
    if (auto set = clone.configure(runner, {{{"core.hooksPath", "/dev/null"}},
                                            {{"remote.origin.url", remote_address_without_credentials(*url)}},
                                            {{"remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"}}});
        !set)
      return std::unexpected("git config: " + set.error());
    // hooks-ok: a step
    std::vector<std::string> fetch{"fetch", "--quiet", "--no-tags", "--", path_text(shared),
                                   "+refs/remotes/origin/*:refs/remotes/origin/*"};
    if (!start.base && !start.detach) fetch.push_back("+refs/heads/" + start.branch + ":refs/heads/" + start.branch);
    if (auto fetched = step("the fetch from the shared clone", making, std::move(fetch)); !fetched) return fetched;
    // hooks-ok: steps
    if (start.detach) return step("git checkout", making, {"checkout", "--quiet", "--detach", *start.detach});
    // hooks-ok: a step
    if (start.base) return step("git checkout", making, {"checkout", "--quiet", "--no-track", "-b", start.branch, *start.base});
    // hooks-ok: a step
    if (auto checked = step("git checkout", making, {"checkout", "--quiet", start.branch}); !checked) return checked;
    // The branch follows origin's of the same name where origin has one, as in the shared clone.
    if (clone.succeeds(runner, {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/" + start.branch}))
      (void)clone.configure(runner, {{{"branch." + start.branch + ".remote", "origin"}},
                                     {{"branch." + start.branch + ".merge", "refs/heads/" + start.branch}}});
    return {};
  };
  auto made = make();
  if (made) {
    fs::rename(making, target, ec);
    if (ec) made = std::unexpected("could not name the clone " + path_text(target) + ": " + ec.message());
  }
  if (!made) remove_tree(making, ec);
  return made;
}

std::optional<AgentClone> listed_checkout(CommandRunner& runner, const fs::path& shared, const fs::path& path) {
  const auto entry = find_worktree_by_path(list_work_checkouts(runner, shared), path);
  if (!entry || same_path(entry->path, shared)) return std::nullopt;
  return AgentClone(entry->path);
}

bool remove_work_checkout(CommandRunner& runner, const fs::path& shared, const fs::path& path, bool force) {
  std::error_code ec;
  const auto entry = find_worktree_by_path(registered_worktrees(runner, shared), path);
  const bool registered = entry.has_value();
  if (!registered && !is_own_clone_of(path, shared)) return !fs::exists(link_status(path, ec));
  // A lock says a person keeps it, force or not.
  if (registered && entry->locked) return false;
  // What git would refuse to drop without force: changes not yet committed.
  if (!force) {
    const auto status = AgentClone(path).output(runner, {"status", "--porcelain"});
    if (!status || !status->empty()) return false;
  }
  // The checkout goes without git: its agent wrote it, nothing in it is followed, and the loop's
  // git there runs where only the checkout is writable, which cannot remove the folder itself.
  remove_tree(path, ec);
  // Then git's registry of the shared clone forgets a worktree that is gone.
  // shared-clone: git's registry of the shared clone's worktrees
  if (registered) (void)run_git_capture(runner, shared, "git", {"worktree", "prune"});
  return !fs::exists(link_status(path, ec));
}

}  // namespace tavrel

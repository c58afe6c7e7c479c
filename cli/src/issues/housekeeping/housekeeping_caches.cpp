#include <algorithm>
#include <chrono>
#include <sstream>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fmt/format.h>

#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/git/git.hpp"
#include "cli/src/base/host/disk_usage.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/issues/housekeeping/housekeeping.hpp"
#include "cli/src/issues/housekeeping/housekeeping_cleanup.hpp"
#include "cli/src/services/dispatch_journal/pass_journal.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/work/work.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::uint64_t kHighMark = 75, kUrgentMark = 85, kReliefMark = 80;
constexpr std::uint64_t kDiskHighSpacing = 3600, kIdleAge = 1800;
static_assert(kDiskHighSpacing <= kDiskHighKeptSeconds, "the pass's reading keeps the disk warnings this long");

struct TargetDir {
  fs::path path;
  fs::path worktree;
  std::uint64_t size = 0;
};

std::optional<fs::path> env_path(const Env& env, std::string_view name) {
  const auto value = env.get_nonempty(name);
  return value ? std::optional<fs::path>(std::string(*value)) : std::nullopt;
}

void add_once(std::vector<fs::path>& list, const std::optional<fs::path>& path) {
  if (!path) return;
  const fs::path normal = path->lexically_normal();
  for (const fs::path& earlier : list)
    if (earlier.lexically_normal() == normal) return;
  list.push_back(*path);
}

std::optional<std::uint64_t> modified_at(const fs::path& path) {
  // A link's own time cannot be read portably, and its target's is not the folder's activity.
  std::error_code ec;
  const auto type = link_status(path, ec).type();
  if (ec || type == fs::file_type::not_found || type == fs::file_type::symlink) return std::nullopt;
  return file_written_at(path);
}

std::optional<std::uint64_t> target_dir_last_activity(const fs::path& dir, const fs::path& worktree) {
  std::optional<std::uint64_t> latest;
  for (const fs::path& path : {dir, dir / "debug", dir / "debug/incremental", dir / "debug/deps",
                               dir / "debug/.fingerprint", dir / "debug/build", worktree})
    if (const auto at = modified_at(path); at && (!latest || *at > *latest)) latest = at;
  return latest;
}

// The per-worktree build folders inside the agents' build folders: a real folder named like an
// issue's worktree ("<iid>-…"), whose worktree is the folder of that name in the worktree root.
// On Windows none is matched, so the emergency sweeps delete nothing there.
std::vector<TargetDir> agent_target_dirs(const std::vector<fs::path>& folders, const std::optional<fs::path>& root) {
  std::vector<TargetDir> found;
#ifdef _WIN32
  (void)folders;
  (void)root;
  return found;
#endif
  if (!root) return found;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
      const std::string name = entry.filename().string();
      const auto dash = name.find('-');
      if (dash == 0 || dash == std::string::npos || !std::all_of(name.begin(), name.begin() + dash, [](char c) {
            return c >= '0' && c <= '9';
          }))
        continue;
      if (is_real_directory(entry)) found.push_back({entry, *root / name, path_size_bytes(entry)});
    }
  }
  return found;
}

struct Hygiene {
  JournalContext& journal;
  std::uint64_t now;
  bool dry_run;
  fs::path measure;
};

void prune_cache_dir(Hygiene& run, const fs::path& path, std::string_view reason, std::uint64_t size) {
  if (run.dry_run) {
    run.journal.out.emit_step(fmt::format("hygiene: would delete {} ({} bytes, {})", path.string(), size, reason));
    return;
  }
  std::error_code ec;
  std::uint64_t freed = size;
  if (!is_real_directory(path)) {
    // A link goes as a link: whatever it points at stays.
    if (!fs::remove(path, ec) || ec) return;
  } else {
    freed = path_size_bytes(path);
    if (!is_real_directory(path)) return;
    remove_tree(path, ec);
    if (ec) return;
  }
  if (freed == 0) return;
  append_dispatch_event(run.journal, json{{"event", "cache_prune"},
                                          {"cache", path.string()},
                                          {"freed_bytes", freed},
                                          {"reason", fmt::format("urgent, filesystem over {}%: {}", kUrgentMark, reason)}});
}

// The pass's reading keeps every "disk_high" of the last spacing, whatever its issue.
bool disk_high_recently(const PassJournal& journal, std::uint64_t now) {
  for (std::size_t i = journal.size(); i-- > 0;) {
    if (journal.name(i) != "disk_high") continue;
    const json& event = journal[i];
    const auto ts = json_non_negative(event.value("ts", json()));
    if (ts && (now > *ts ? now - *ts : 0) < kDiskHighSpacing) return true;
  }
  return false;
}

// The stack of the thread that lists the checkouts: a git run and the reading of its answer.
constexpr std::size_t kListingStackBytes = std::size_t{512} << 10;

}  // namespace

bool branch_merged_into_main(CommandRunner& runner, const fs::path& shared, const WorktreeEntry& entry) {
  if (!entry.branch || entry.branch->empty() || *entry.branch == "main" || *entry.branch == "master") return false;
  const std::string ref = (entry.own_clone ? "refs/remotes/origin/" : "refs/heads/") + *entry.branch;
  // shared-clone: what the shared clone knows of main and of the branch
  const auto main = run_git_output(runner, shared, {"rev-parse", "--verify", "--quiet", "origin/main^{commit}"});
  // shared-clone: the branch's tip there
  const auto tip = run_git_output(runner, shared, {"rev-parse", "--verify", "--quiet", ref + "^{commit}"});
  if (!main || !tip || *tip == *main) return false;
  // shared-clone: both commits are the shared clone's
  return git_succeeds(runner, shared, {"merge-base", "--is-ancestor", *tip, *main});
}

std::vector<json> list_merged_worktrees(CommandRunner& runner, const fs::path& checkout) {
  std::vector<json> records;
  // The branches of the checkout that origin/main has taken in (`--merged`) without being
  // origin/main itself (`--no-contains`: a tip it has taken in whole and that is not it lies
  // strictly behind it), in one git run: a worktree's HEAD on a branch is that branch's tip.
  // A clone without origin/main fails this run, and nothing there is merged.
  // The checkouts are listed beside it: neither git run needs the other's answer. No thread to
  // be had: they are listed once the branches are known.
  auto list_checkouts = [&runner, &checkout] { return list_work_checkouts(runner, checkout); };
  std::optional<StackTask<std::vector<WorktreeEntry>>> listing;
  if (auto started = start_stack_task(kListingStackBytes, list_checkouts)) listing = std::move(*started);
  std::vector<std::string> merged;
  // shared-clone: the checkouts' shared clone
  const auto names = run_git_output(runner, checkout,
                                    {"for-each-ref", "--merged", "origin/main", "--no-contains", "origin/main",
                                     "--format=%(refname)", "refs/heads/"});
  if (!names) return records;
  std::istringstream lines(*names);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("refs/heads/")) merged.push_back(line.substr(11));
  for (const WorktreeEntry& entry : listing ? listing->get() : list_checkouts()) {
    if (!entry.branch || entry.branch->empty() || *entry.branch == "main" || *entry.branch == "master") continue;
    // A worktree whose folder is gone answers nothing, as git run inside it would not.
    std::error_code ec;
    if (!fs::is_directory(entry.path, ec)) continue;
    // A clone of its own keeps its HEAD and refs to its agent: its branch counts as pushed.
    const bool taken_in = entry.own_clone ? branch_merged_into_main(runner, checkout, entry)
                                          : std::find(merged.begin(), merged.end(), *entry.branch) != merged.end();
    if (!taken_in) continue;
    const fs::path real = fs::canonical(entry.path, ec);
    records.push_back(json{{"action", "merged_worktree_branch"},
                           {"worktree", (ec ? entry.path : real).string()},
                           {"branch", *entry.branch}});
  }
  return records;
}

namespace {

// The length the entry itself has, not followed: a link's is the length of what it names, a
// folder's what the file system gives its listing.
std::uint64_t own_entry_length(const fs::path& path) {
#ifdef _WIN32
  std::error_code ec;
  const auto target = fs::read_symlink(path, ec);
  return ec ? 0 : target.native().size();
#else
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0 || entry.st_size < 0) return 0;
  return static_cast<std::uint64_t>(entry.st_size);
#endif
}

}  // namespace

std::uint64_t path_size_bytes(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = link_status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) return 0;
  if (status.type() == fs::file_type::symlink) return own_entry_length(path);
  if (status.type() != fs::file_type::directory) {
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
  }
  std::uint64_t total = own_entry_length(path);
  for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    total += path_size_bytes(it->path());
  return total;
}

void build_cache_hygiene(JournalContext& journal, const PassJournal& events, std::string_view project,
                         std::uint64_t now, bool dry_run) {
  const Env& env = journal.env;
  const auto home = env_path(env, "HOME");
  std::optional<fs::path> cache_root = env_path(env, "TAVREL_CACHE_DIR");
  if (!cache_root && home) cache_root = *home / ".cache/tavrel";
  std::optional<fs::path> verify = env_path(env, "CARGO_TARGET_DIR");
  if (!verify && cache_root) verify = *cache_root / "target";
  const auto agents = resolve_agent_cargo_target_dir(env);
  std::vector<fs::path> shared;
  add_once(shared, verify);
  add_once(shared, agents);
  if (shared.empty()) return;

  Hygiene run{journal, now, dry_run, shared.front()};
  if (!entry_exists(run.measure) && run.measure.has_parent_path()) run.measure = run.measure.parent_path();
  // df names no file system for a folder that is not there, so with neither folder there is
  // nothing to read and nothing to sweep: no df is started for it.
  if (!entry_exists(run.measure)) return;
  CommandRunner& runner = journal.runner;
  // One reading serves the warning and the urgent sweep's start; the sweep reads again before
  // each deletion.
  const auto used = read_disk_usage(runner, run.measure.string());
  if (used && *used >= kHighMark && !dry_run && !disk_high_recently(events, now))
    append_dispatch_event(journal, json{{"event", "disk_high"}, {"used_percent", *used}, {"path", run.measure.string()}});

  if (!agents) return;
  if (!used || *used < kUrgentMark) return;
  std::vector<fs::path> folders;
  add_once(folders, agents);
  add_once(folders, env_path(env, "TAVREL_AGENT_CARGO_TARGET_DIR"));
  if (home) add_once(folders, *home / ".cache/cargo-target-agents");
  std::optional<fs::path> root;
  if (home) root = make_worktree_path(*home, last_path_segment(project));

  // Each worktree's branch as the checkouts' listing names it, never its HEAD.
  std::vector<WorktreeEntry> checkouts;
  fs::path clone;
  if (home) {
    clone = src_worktree_path(*home, last_path_segment(project));
    checkouts = list_work_checkouts(runner, clone);
  }
  auto merged = [&](const fs::path& worktree) {
    const auto entry = find_worktree_by_path(checkouts, worktree);
    return entry && branch_merged_into_main(runner, clone, *entry);
  };
  std::vector<TargetDir> gone_or_merged, others;
  for (TargetDir& dir : agent_target_dirs(folders, root))
    (!entry_exists(dir.worktree) || merged(dir.worktree) ? gone_or_merged : others).push_back(std::move(dir));
  // Before each deletion the disk is read again: below the relief mark both sweeps end.
  auto relieved = [&] {
    if (run.dry_run) return false;
    const auto now_used = read_disk_usage(runner, run.measure.string());
    return now_used && *now_used < kReliefMark;
  };
  for (const TargetDir& dir : gone_or_merged) {
    if (relieved()) return;
    prune_cache_dir(run, dir.path,
                    entry_exists(dir.worktree) ? "its branch is merged into origin/main" : "its worktree no longer exists",
                    dir.size);
  }
  std::vector<TargetDir> idle;
  for (TargetDir& dir : others)
    if (const auto at = target_dir_last_activity(dir.path, dir.worktree); at && (now > *at ? now - *at : 0) >= kIdleAge)
      idle.push_back(std::move(dir));
  std::stable_sort(idle.begin(), idle.end(), [](const TargetDir& a, const TargetDir& b) { return a.size > b.size; });
  for (const TargetDir& dir : idle) {
    if (relieved()) return;
    prune_cache_dir(run, dir.path, "idle for 30 minutes", dir.size);
  }
}

}  // namespace tavrel

/*
 * Finds the checkouts in the `.worktrees` folders under ~/src and reports how far each is from its
 * remote and how much in it is uncommitted. The listing gathers the repository groups, sorts them,
 * then asks git about each checkout in turn. The text of `git status` goes through a parser that
 * runs nothing itself, and the caller of that parser adds the unpushed count, which may take a
 * second git call. No state is kept between calls, so each listing reads the disk and git afresh.
 */
#include "cli/src/work/worktree_list.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/work/work_checkouts.hpp"
#include "cli/src/work/work_paths.hpp"

namespace tavrel {
namespace fs = std::filesystem;

namespace {

// Takes the text only if all of it is one decimal number: "12" gives 12, while "", "12x", "-3" and
// a value beyond 64 bits give none.
std::optional<std::uint64_t> count_of(std::string_view text) {
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<fs::path> worktree_folders(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    std::error_code probe;
    // `.git` may be a file (a registered worktree) or a folder (a clone of its own), so only its
    // presence is tested.
    if (fs::exists(link_status(entry.path() / ".git", probe))) out.push_back(entry.path());
  }
  // Directory iteration has no set order; sorting keeps the listing the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

LocalWorktreeStatus parse_status_porcelain(std::string_view text) {
  LocalWorktreeStatus status;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("# branch.head ")) {
      status.branch = std::string(line.substr(14));
    } else if (line.starts_with("# branch.upstream ")) {
      status.upstream = std::string(line.substr(18));
    } else if (line.starts_with("# branch.ab ")) {
      // Split at white space: "+2 -5".
      std::vector<std::string_view> pieces;
      std::string_view rest = line.substr(12);
      while (!rest.empty()) {
        const auto start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto stop = rest.find_first_of(" \t");
        pieces.push_back(rest.substr(0, stop));
        rest = stop == std::string_view::npos ? std::string_view() : rest.substr(stop);
      }
      std::string_view first = pieces.size() > 0 ? pieces[0] : std::string_view();
      std::string_view second = pieces.size() > 1 ? pieces[1] : std::string_view();
      while (first.starts_with('+')) first.remove_prefix(1);
      while (second.starts_with('-')) second.remove_prefix(1);
      // "# branch.ab +2 -5" gives ahead 2 and behind 5. Git leaves that line out when there is no
      // upstream to compare with, so both then stay none, which is not the same as 0.
      status.ahead = count_of(first);
      status.behind = count_of(second);
    } else if (!line.empty() && !line.starts_with('#')) {
      // Each line that is not a header is one path, untracked ones included.
      ++status.changed;
    }
    // A last line without a newline ends here: `npos + 1` wraps to 0, so the `remove_prefix` below
    // would drop nothing and the loop would never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return status;
}

std::optional<LocalWorktreeStatus> worktree_status(CommandRunner& runner, const AgentClone& checkout) {
  auto out = checkout.output(runner, {"status", "--porcelain=v2", "--branch"});
  if (!out) return std::nullopt;
  LocalWorktreeStatus status = parse_status_porcelain(*out);
  // A clone of its own (a `.git` folder, not a registered worktree's link) is on the branch the
  // loop made it for, or detached, whatever its agent wrote in HEAD.
  if (is_real_directory(checkout.folder() / ".git"))
    status.branch = own_clone_branch(checkout.folder()).value_or(std::string(kDetachedBranch));
  // Without an ahead count, the commits of HEAD that no remote-tracking branch holds are counted
  // instead; a count that fails becomes 0.
  if (status.ahead) {
    status.unpushed = *status.ahead;
  } else {
    auto count = checkout.output(runner, {"rev-list", "--count", "HEAD", "--not", "--remotes"});
    status.unpushed = count ? count_of(*count).value_or(0) : 0;
  }
  return status;
}

std::vector<LocalWorktree> list_local_worktrees(CommandRunner& runner, const fs::path& home) {
  std::vector<std::pair<std::string, fs::path>> groups;
  std::error_code ec;
  fs::directory_iterator it(home / "src", ec);
  if (ec) return {};
  for (const auto& entry : it) {
    const std::string name = path_text(entry.path().filename());
    if (!name.ends_with(".worktrees")) continue;
    // 10 is the length of ".worktrees": "app.worktrees" becomes "app".
    groups.emplace_back(name.substr(0, name.size() - 10), entry.path());
  }
  std::stable_sort(groups.begin(), groups.end());
  std::vector<LocalWorktree> out;
  for (const auto& [repo, folder] : groups) {
    for (const fs::path& path : worktree_folders(folder)) {
      // Every folder there may be an agent's: none of its git configuration or nested
      // repositories run as the person.
      auto status = worktree_status(runner, AgentClone(path));
      if (!status) continue;
      // Filled by position, so this order must follow the fields of `LocalWorktree`; ahead and
      // behind share a type and would swap without a compile error.
      out.push_back({repo, status->branch, path, status->upstream, status->ahead, status->behind,
                     status->changed, status->unpushed});
    }
  }
  return out;
}

// An absent upstream or count is written as null, so the keys are the same for every worktree.
nlohmann::json local_worktree_json(const LocalWorktree& w) {
  auto optional_count = [](const std::optional<std::uint64_t>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json();
  };
  return {{"repo", w.repo},
          {"branch", w.branch},
          {"path", path_text(w.path)},
          {"upstream", w.upstream ? nlohmann::json(*w.upstream) : nlohmann::json()},
          {"ahead", optional_count(w.ahead)},
          {"behind", optional_count(w.behind)},
          {"changed", w.changed},
          {"unpushed", w.unpushed}};
}

}  // namespace tavrel

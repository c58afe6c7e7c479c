/*
 * Builds the folder paths for a repo's checkout and its worktrees under ~/src, and reads git's own
 * list of worktrees back into entries. The listing runs git, the parser splits its NUL-ended
 * fields into records, and the find functions search the result by branch or by folder. Path
 * comparison is shared by lookups here and tolerates different spellings of one place.
 */
#include "cli/src/work/work_paths.hpp"

#include <algorithm>
#include <system_error>

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {
namespace fs = std::filesystem;

fs::path src_worktree_path(const fs::path& home, std::string_view repo) {
  return home / "src" / std::string(repo);
}

fs::path make_worktree_path(const fs::path& home, std::string_view repo) {
  return home / "src" / (std::string(repo) + ".worktrees");
}

fs::path branch_worktree_path(const fs::path& home, std::string_view repo, std::string_view branch) {
  return make_worktree_path(home, repo) / worktree_folder_name(branch);
}

// The mapping can't be reversed and is not unique: "feature/x" and "feature-x" both give
// "feature-x", so a folder's name does not prove which branch it holds.
std::string worktree_folder_name(std::string_view branch) {
  std::string out;
  for (std::size_t i = 0; i < branch.size();) {
    const unsigned char c = static_cast<unsigned char>(branch[i]);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '-');
    // An ill-formed byte counts as one character of its own.
    i += c < 0x80 ? 1 : std::max<std::size_t>(1, utf8_char_length(branch, i));
  }
  return out;
}

// Returns whether the field was a lock field. A lock may come with or without a reason, but only
// the exact reason "initializing" marks the entry as unfinished.
bool read_worktree_lock_field(std::string_view field, WorktreeEntry& entry) {
  if (field != "locked" && !field.starts_with("locked ")) return false;
  entry.locked = true;
  // git's own reason while `worktree add` runs, taken away once its checkout is done.
  entry.unfinished = field == "locked initializing";
  return true;
}

// checkouts-ok: the reader of git's registry for a person's `work` commands
std::vector<WorktreeEntry> parse_worktree_porcelain(std::string_view text) {
  std::vector<WorktreeEntry> entries;
  WorktreeEntry entry;
  bool has_path = false;
  while (!text.empty()) {
    const auto end = text.find('\0');
    const std::string_view field = text.substr(0, end);
    // Without a closing NUL the rest is the last field; adding 1 to npos would wrap to 0 and loop
    // forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // An empty field ends a record; the entry is reset so that no branch or lock leaks into the
    // next one.
    if (field.empty()) {
      if (has_path) entries.push_back(std::move(entry));
      entry = WorktreeEntry{};
      has_path = false;
    } else if (field.starts_with("worktree ")) {
      entry.path = fs::path(std::string(field.substr(9)));
      has_path = true;
    } else if (field.starts_with("branch refs/heads/")) {
      entry.branch = std::string(field.substr(18));
    } else {
      (void)read_worktree_lock_field(field, entry);
    }
  }
  // Keeps a last record that has no empty field after it.
  if (has_path) entries.push_back(std::move(entry));
  return entries;
}

// checkouts-ok: the reader of git's registry for a person's `work` commands
std::vector<WorktreeEntry> parse_worktree_list(CommandRunner& runner, const fs::path& dir) {
  // shared-clone: the clone's own list; with -z every field ends in NUL (a path may hold a line break)
  auto out = run_git_output(runner, dir, {"worktree", "list", "--porcelain", "-z"});
  // A failed git call looks the same to the caller as a list without worktrees.
  if (!out) return {};
  return parse_worktree_porcelain(*out);  // checkouts-ok: the same reader
}

std::optional<WorktreeEntry> find_worktree_by_branch(const std::vector<WorktreeEntry>& entries,
                                                     std::string_view branch) {
  for (const WorktreeEntry& entry : entries)
    if (entry.branch && *entry.branch == branch) return entry;
  return std::nullopt;
}

std::optional<WorktreeEntry> find_worktree_by_path(const std::vector<WorktreeEntry>& entries,
                                                   const fs::path& path) {
  for (const WorktreeEntry& entry : entries)
    if (same_path(entry.path, path)) return entry;
  return std::nullopt;
}

namespace {
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}
}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
  // Comparing the parts first lets folders that no longer exist match, since canonical() fails on
  // them. Only then are symbolic links resolved, and both paths must exist for that.
  if (components(a) == components(b)) return true;
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  return !ea && !eb && components(ca) == components(cb);
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.string()); }

}  // namespace tavrel

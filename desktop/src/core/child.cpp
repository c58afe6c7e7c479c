/*
 * Keeps each child process with exactly one owner and works out the `PATH` text for a Windows
 * child. Moves hand over the id, pipe ends and exit state together, and whatever still holds an
 * unreaped child ends it. `windows_child_path` splits a list, appends one folder and joins it
 * again.
 */
#include "desktop/src/core/child.hpp"

#include <utility>

namespace tavrel::desktop {

// The source is left reaped and without descriptors, so its destructor closes and ends nothing.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      read_(std::exchange(other.read_, 0)),
      out_(std::exchange(other.out_, -1)),
      in_(std::exchange(other.in_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      code_(std::exchange(other.code_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The old child must go before its id and descriptors are overwritten, or nothing could reap
    // it.
    close_output();
    close_input();
    if (!reaped_) end_group();
    pid_ = std::exchange(other.pid_, -1);
    read_ = std::exchange(other.read_, 0);
    out_ = std::exchange(other.out_, -1);
    in_ = std::exchange(other.in_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    code_ = std::exchange(other.code_, std::nullopt);
  }
  return *this;
}

// Can block for about 3 seconds when the child ignores SIGTERM.
Child::~Child() {
  close_output();
  close_input();
  if (!reaped_) end_group();
}

std::vector<std::string> split_path_list(std::string_view list, PathListRules rules) {
  // Starting with one entry makes an empty list one empty entry; POSIX "a::b" gives "a", "", "b".
  std::vector<std::string> entries(1);
  bool quoted = false;
  for (const char c : list) {
    if (rules == PathListRules::kWindows && c == '"') {
      // An unclosed quote keeps all later separators inside the same entry.
      quoted = !quoted;
    } else if (c == (rules == PathListRules::kWindows ? ';' : ':') && !quoted) {
      entries.emplace_back();
    } else {
      entries.back().push_back(c);
    }
  }
  return entries;
}

std::optional<std::string> windows_child_path(std::optional<std::string_view> path,
                                              std::optional<std::string_view> local_app_data,
                                              const std::function<bool(const std::filesystem::path&)>& is_folder) {
  if (!local_app_data) return std::nullopt;
  const std::filesystem::path links = std::filesystem::path(std::string(*local_app_data)) / "Microsoft" / "WinGet" / "Links";
  if (!is_folder(links)) return std::nullopt;
  std::vector<std::string> entries;
  // Without a `path` the result is the links folder alone.
  if (path) entries = split_path_list(*path, PathListRules::kWindows);
  for (const auto& entry : entries) {
    if (std::filesystem::path(entry) == links) return std::nullopt;
  }
  entries.push_back(links.string());
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& entry = entries[i];
    if (entry.find('"') != std::string::npos) return std::nullopt;
    if (i > 0) joined.push_back(';');
    // The split dropped the quotes, so `C:\b;c` gets them back and stays one entry.
    if (entry.find(';') != std::string::npos) {
      joined += '"' + entry + '"';
    } else {
      joined += entry;
    }
  }
  return joined;
}

}  // namespace tavrel::desktop

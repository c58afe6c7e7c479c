/*
 * Enters folders, opens files and lists entries relative to an open directory descriptor, so
 * renaming the path later does not change where a name is looked up. Each step down gives a new
 * descriptor that the returned object holds for itself, apart from its parent's. Failures come
 * back as none or as an empty list, without a reason.
 */
#include "cli/src/base/store/read_only_folder.hpp"

#include "cli/src/base/store/held_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace tavrel {
namespace {

// `at` is a folder's descriptor or AT_FDCWD. Only an interrupted call is repeated; any other
// failure returns a negative number.
int open_retrying(int at, const char* name, int flags) {
  int fd = -1;
  do fd = ::openat(at, name, flags);
  while (fd < 0 && errno == EINTR);
  return fd;
}

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISLNK(mode)) return FileKind::kLink;
  return FileKind::kOther;
}

}  // namespace

std::optional<ReadOnlyFolder> ReadOnlyFolder::open(const std::filesystem::path& path) {
  // O_DIRECTORY has the open itself refuse anything but a folder, so there is no gap between a
  // check and the open.
  const int fd = open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return ReadOnlyFolder(fd, path);
}

void ReadOnlyFolder::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

std::optional<ReadOnlyFolder> ReadOnlyFolder::folder(std::string_view name, bool follow_link) const {
  // O_NOFOLLOW guards only the last part of a path, so a name with a separator could otherwise
  // pass through a link in its middle.
  if (handle_ < 0 || !is_plain_entry_name(name)) return std::nullopt;
  // A string_view need not end in a zero byte, which openat relies on.
  const std::string part(name);
  const int fd = open_retrying(static_cast<int>(handle_), part.c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::nullopt;
  return ReadOnlyFolder(fd, path_ / part);
}

std::optional<ReadOnlyFile> ReadOnlyFolder::file(std::string_view name) const {
  if (handle_ < 0 || !is_plain_entry_name(name)) return std::nullopt;
  const std::string part(name);
  // Without waiting: opening a pipe to read would wait for a writer.
  const int fd = open_retrying(static_cast<int>(handle_), part.c_str(),
                               O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  return ReadOnlyFile::adopt(fd);
}

std::vector<ReadOnlyFolder::Entry> ReadOnlyFolder::entries() const {
  std::vector<Entry> found;
  if (handle_ < 0) return found;
  // The listing reads through a descriptor of its own: this one keeps its place for the opens.
  const int listed = open_retrying(static_cast<int>(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return found;
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours
  // to close.
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return found;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    Entry seen{std::string(name), FileKind::kOther, std::nullopt};
    struct stat st {};
    // An entry that vanishes after readdir named it stays in the list, with kind kOther and no
    // time.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      seen.kind = kind_of(st.st_mode);
      if (st.st_mtim.tv_sec >= 0) seen.written_at = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    }
    found.push_back(std::move(seen));
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return found;
}

}  // namespace tavrel

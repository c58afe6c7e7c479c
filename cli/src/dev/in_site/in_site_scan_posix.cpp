// The scan of the service's folder on POSIX: one lstat per entry, relative to the open folder,
// links never followed.

#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/src/base/text/utf8.hpp"
#include "cli/src/dev/in_site/in_site.hpp"

namespace tavrel::in_site {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

unsigned __int128 stamp_time(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
         static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
}

// Scans the folder open as `fd` (taken over and closed here).
std::expected<void, std::error_code> scan_fd(int fd, const std::string& prefix, FolderSnapshot& out) {
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    const auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  const int dfd = ::dirfd(dir.get());
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(last_error());
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!is_valid_utf8(name)) continue;
    std::string rel = prefix;
    rel.append(name);
    if (!check_guest_relative_path(rel)) continue;
    if (entry->d_type == DT_LNK) continue;
    if (entry->d_type == DT_DIR) {
      const int sub = ::openat(dfd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return std::unexpected(last_error());
      rel.push_back('/');
      if (auto r = scan_fd(sub, rel, out); !r) return r;
      continue;
    }
    struct stat st {};
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(dfd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return std::unexpected(last_error());
      rel.push_back('/');
      if (auto r = scan_fd(sub, rel, out); !r) return r;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // links, sockets, pipes and devices are not mirrored
    out.insert_or_assign(std::move(rel), FileStamp{stamp_time(st), static_cast<std::uint64_t>(st.st_size)});
  }
}

}  // namespace

std::expected<void, std::error_code> scan_local_folder(const std::filesystem::path& folder, const std::string& prefix,
                                                       FolderSnapshot& out) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return scan_fd(fd, prefix, out);
}

}  // namespace tavrel::in_site

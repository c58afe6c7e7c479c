// The disk form of the promotion's file operations on POSIX systems.

#include "cli/src/update/promotion_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/text/hex.hpp"

namespace tavrel {
namespace {

// Call this straight after the failing call: a later call, even ::close, may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// A bare name has no parent: "tavrel" gives ".", while "/usr/bin/tavrel" gives "/usr/bin".
std::string folder_of(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// Flushes the folder that holds `path`, because syncing a file does not by itself make its new
// name survive a power cut.
std::error_code sync_folder(const std::filesystem::path& path) {
  const int fd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code error;
  // EINVAL means a folder cannot be synced here, which counts as success. The error is taken
  // before ::close can change errno.
  if (::fsync(fd) != 0 && errno != EINVAL) error = last_error();
  ::close(fd);
  return error;
}

// Returns a descriptor the caller must close, or -1 with `error` set. O_NOFOLLOW refuses a link
// only in the last part of the path.
int open_regular(const std::filesystem::path& path, std::error_code& error) {
  // Without O_NONBLOCK a pipe at the path would hold the open until a writer came.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = last_error();
    return -1;
  }
  struct stat st {};
  // The open descriptor is checked, not the path, so the file tested is the one later read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = std::make_error_code(std::errc::invalid_argument);
    ::close(fd);
    return -1;
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Hands every piece of a regular file to `take`, then closes it.
template <class Take>
std::error_code read_pieces(const std::filesystem::path& path, Take&& take) {
  std::error_code error;
  const int fd = open_regular(path, error);
  if (fd < 0) return error;
  std::array<char, 1 << 16> buffer{};
  // `take` may already have had some pieces when a read fails, so callers drop what they gathered
  // on an error.
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = last_error();
    if (n <= 0) break;
    take(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return error;
}

class DiskFs final : public PromotionFs {
 public:
  EntryStatus status(const std::filesystem::path& path) override {
    EntryStatus status;
    struct stat st {};
    // lstat does not follow a link, so a link is kOther even when it points to a regular file.
    // ENOENT and ENOTDIR both mean nothing is there: the default status goes back without an
    // error.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) status.error = last_error();
      return status;
    }
    status.kind = S_ISREG(st.st_mode) ? EntryKind::kRegular : EntryKind::kOther;
    status.mode = st.st_mode & 07777;
    return status;
  }

  std::expected<std::string, std::error_code> read(const std::filesystem::path& path) override {
    std::string bytes;
    if (auto error = read_pieces(path, [&](std::string_view piece) { bytes.append(piece); }))
      return std::unexpected(error);
    return bytes;
  }

  std::expected<std::optional<std::string>, std::error_code> digest(const std::filesystem::path& path) override {
    Sha256Stream hash;
    if (auto error = read_pieces(path, [&](std::string_view piece) { hash.update(piece); })) {
      // A missing file is an answer, an empty optional, and not a failure.
      if (error == std::errc::no_such_file_or_directory) return std::optional<std::string>();
      return std::unexpected(error);
    }
    const auto sum = hash.finish();
    return std::optional<std::string>(
        hex_encode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size())));
  }

  std::expected<std::vector<std::string>, std::error_code> list(const std::filesystem::path& folder) override {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return std::unexpected(last_error());
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      // The name is copied because the next readdir may overwrite the entry.
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
  }

  std::error_code create(const std::filesystem::path& path, std::string_view bytes, CreateMode mode) override {
    // O_EXCL makes this fail on an existing name, even a dangling link, so nothing is overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode.bits));
    if (fd < 0) return last_error();
    std::error_code error;
    // The umask trims the mode given to open: under 022, 0775 becomes 0755. An exact mode is set
    // again here.
    if (mode.exact && ::fchmod(fd, static_cast<mode_t>(mode.bits)) != 0) error = last_error();
    std::size_t written = 0;
    while (!error && written < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = last_error();
      else if (n == 0) error = short_write_error();
      else written += static_cast<std::size_t>(n);
    }
    // The bytes are flushed before the caller can rename the file into place. A failure leaves the
    // partial file behind; this method does not delete it.
    if (!error && ::fsync(fd) != 0) error = last_error();
    if (::close(fd) != 0 && !error) error = last_error();
    return error;
  }

  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    // A failed sync is returned too, so an error here does not prove that the rename did not
    // happen.
    return sync_folder(to);
  }

  std::error_code link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) return last_error();
    return sync_folder(to);
  }

  std::error_code remove(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
  }

  void delete_at_restart(const std::filesystem::path&) override {}

  // Replacing a name takes write and search rights on its folder, not on the file.
  std::error_code check_writable(const std::filesystem::path& folder) override {
    if (::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) != 0) return last_error();
    return {};
  }
  bool is_mount_point(const std::filesystem::path& path) override {
    std::error_code ec;
    // Links in the folder are resolved, since the mount table lists real paths; the last name is
    // kept as it stands.
    const std::filesystem::path folder = std::filesystem::canonical(
        path.has_parent_path() ? path.parent_path() : std::filesystem::path("."), ec);
    if (ec) return false;
    // The system's own file, whose size is not known before it is read.
    const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    // Where there is no /proc the answer is false, so the swap is not held up.
    if (fd < 0) return false;
    std::string text;
    char buffer[1 << 16];
    while (text.size() < (64u << 20)) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return mountinfo_lists(text, folder / path.filename());
  }
};

}  // namespace

PromotionFs& disk_promotion_fs() {
  static DiskFs fs;
  return fs;
}

}  // namespace tavrel

// A held folder on POSIX systems: one descriptor per folder, every entry reached from it by the
// *at calls without following a link. On Linux a path below it is opened by `openat2`, which
// refuses a link and a way out anywhere on the path in the kernel; a filter that refuses the call
// (seccomp answers ENOSYS or EPERM) and the other systems take the walk of one folder at a time.

#include "cli/src/base/host/ending_signals.hpp"
#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/base/store/held_folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>

#include <fmt/format.h>

namespace tavrel {
namespace fs = std::filesystem;

// Named rather than unnamed: a type of the folder's own holds one.
namespace held_folder_fd {

// A descriptor closed when it goes.
struct HeldFd {
  int fd = -1;
  explicit HeldFd(int value) : fd(value) {}
  HeldFd(const HeldFd&) = delete;
  HeldFd& operator=(const HeldFd&) = delete;
  ~HeldFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace held_folder_fd

using held_folder_fd::HeldFd;

// Closing the descriptor also lets go of the lock `try_lock` took on it.
struct HeldFolder::Node {
  HeldFd descriptor;
  explicit Node(int fd) : descriptor(fd) {}
};

struct HeldFolderAccess {
  static HeldFolder make(int fd, fs::path path) {
    return HeldFolder(std::make_shared<const HeldFolder::Node>(fd), std::move(path));
  }
};

namespace {

constexpr int kHeldFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::error_code held_errno() { return {errno, std::generic_category()}; }
std::error_code held_errc(std::errc code) { return std::make_error_code(code); }

HeldKind held_kind_of(mode_t mode) {
  if (S_ISREG(mode)) return HeldKind::kFile;
  if (S_ISDIR(mode)) return HeldKind::kFolder;
  if (S_ISLNK(mode)) return HeldKind::kLink;
  return HeldKind::kOther;
}

// Why `name` in `at` could not be opened as a folder: a link or another kind of file there is
// named as such (systems differ in what an O_NOFOLLOW open of a link says), anything else is the
// open's own error.
std::error_code why_no_folder(int at, const char* name, int error) {
  struct stat st {};
  if (error != ENOENT && ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return held_errc(std::errc::too_many_symbolic_link_levels);
    if (!S_ISDIR(st.st_mode)) return held_errc(std::errc::not_a_directory);
  }
  return {error, std::generic_category()};
}

std::error_code held_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return held_errno();
    if (n == 0) return held_errc(std::errc::no_space_on_device);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The new entry lasts only once the folder's own entry is on the disk; a folder that cannot be
// flushed there does not turn a done write into a failure.
void held_sync(int fd) { (void)::fsync(fd); }

std::string held_unique() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return fmt::format("{}-{:08x}", ::getpid(), static_cast<std::uint32_t>(engine()));
}

// Sets the mode a made file gets, on its open descriptor; `existing` is the file it replaces.
std::error_code held_set_mode(int fd, const HeldMode& mode, const struct stat* existing) {
  if (mode.keep_replaced && existing != nullptr) return ::fchmod(fd, existing->st_mode & 07777) == 0 ? std::error_code() : held_errno();
  if (mode.exact) return ::fchmod(fd, mode.bits & 07777) == 0 ? std::error_code() : held_errno();
  return {};
}

// The bits a file is created with: an exact mode is set on it afterwards, so until then it is
// this user's alone.
mode_t held_create_bits(const HeldMode& mode) { return mode.exact ? 0600 : static_cast<mode_t>(mode.bits & 0777); }

// A temporary file of a write, created and armed for an ending signal: it goes with the write,
// renamed into place or removed, or with the program when a signal ends it first.
struct HeldTemporary {
  std::string name;
  TemporaryOnEndingSignal armed;
};

// A file of a fresh name in `at`, created exclusively and never through a link, holding `bytes`
// flushed to the disk: its name, or the error with nothing left behind. It is armed for an ending
// signal before it is created, by the descriptor of its folder.
std::expected<HeldTemporary, std::error_code> held_temporary(int at, std::string_view name, std::string_view bytes,
                                                             const HeldMode& mode) {
  struct stat existing {};
  const bool replaces = ::fstatat(at, std::string(name).c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISREG(existing.st_mode);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temporary = temporary_path_for(fs::path(std::string(name)), held_unique()).string();
    TemporaryOnEndingSignal armed(at, temporary);
    const int fd = ::openat(at, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, held_create_bits(mode));
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return std::unexpected(held_errno());
    HeldFd file(fd);
    std::error_code error = held_set_mode(fd, mode, replaces ? &existing : nullptr);
    if (!error) error = held_write_all(fd, bytes);
    if (!error && ::fsync(fd) != 0) error = held_errno();
    if (!error && ::close(file.release()) != 0) error = held_errno();
    if (error) {
      (void)::unlinkat(at, temporary.c_str(), 0);
      return std::unexpected(error);
    }
    return HeldTemporary{std::move(temporary), std::move(armed)};
  }
  return std::unexpected(held_errc(std::errc::file_exists));
}

// Removes `name` in the folder `at`; a folder's entries first, each reached from its folder.
std::error_code held_remove_at(int at, const std::string& name) {
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? std::error_code() : held_errno();
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    return held_errno();
  }
  const int fd = ::openat(at, name.c_str(), kHeldFolderFlags);
  if (fd < 0) return why_no_folder(at, name.c_str(), errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return held_errno();
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
  }
  std::error_code error;
  for (const std::string& entry : names)
    if (auto removed = held_remove_at(::dirfd(dir), entry); removed && !error) error = removed;
  ::closedir(dir);
  if (error) return error;
  if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return held_errno();
}

// The regular file `name` of the folder `at`, open for reading: looked at first, so that nothing
// but a regular file is ever opened (a device may act on an open), then the open descriptor
// checked to be that kind still; a FIFO put there meanwhile is opened without waiting. -1 and the
// refusal otherwise.
int held_open_regular(int at, std::string_view name, std::error_code& error) {
  if (!is_plain_entry_name(name)) {
    error = held_errc(std::errc::invalid_argument);
    return -1;
  }
  const std::string text(name);
  const auto refusal = [](mode_t mode) {
    if (S_ISLNK(mode)) return held_errc(std::errc::too_many_symbolic_link_levels);
    if (S_ISDIR(mode)) return held_errc(std::errc::is_a_directory);
    return held_errc(std::errc::invalid_argument);
  };
  struct stat st {};
  if (::fstatat(at, text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    error = held_errno();
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    error = refusal(st.st_mode);
    return -1;
  }
  int opened = -1;
  do {
    opened = ::openat(at, text.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) {
    error = errno == ELOOP ? held_errc(std::errc::too_many_symbolic_link_levels) : held_errno();
    return -1;
  }
  if (::fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = S_ISREG(st.st_mode) ? held_errno() : refusal(st.st_mode);
    ::close(opened);
    return -1;
  }
  return opened;
}

}  // namespace

namespace held_folder_walk {

int open_child_folder(int at, std::string_view name, std::error_code& error) {
  if (!is_plain_entry_name(name)) {
    error = held_errc(std::errc::invalid_argument);
    return -1;
  }
  const std::string text(name);
  int fd = -1;
  do {
    fd = ::openat(at, text.c_str(), kHeldFolderFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) error = why_no_folder(at, text.c_str(), errno);
  return fd;
}

std::optional<std::vector<std::string>> plain_parts(const fs::path& relative) {
  if (relative.has_root_name() || relative.has_root_directory()) return std::nullopt;
  std::vector<std::string> parts;
  for (const fs::path& part : relative) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    if (!is_plain_entry_name(text)) return std::nullopt;
    parts.push_back(text);
  }
  return parts;
}

int open_folder_by_walk(int at, const fs::path& relative, std::error_code& error) {
  const auto parts = plain_parts(relative);
  if (!parts) {
    error = held_errc(std::errc::invalid_argument);
    return -1;
  }
  HeldFd current(::fcntl(at, F_DUPFD_CLOEXEC, 0));
  if (current.fd < 0) {
    error = held_errno();
    return -1;
  }
  for (const std::string& part : *parts) {
    const int next = open_child_folder(current.fd, part, error);
    if (next < 0) return -1;
    ::close(current.fd);
    current.fd = next;
  }
  return current.release();
}

int open_folder_beneath(int at, const fs::path& relative, std::error_code& error) {
#if defined(__linux__)
  const auto parts = plain_parts(relative);
  if (!parts) {
    error = held_errc(std::errc::invalid_argument);
    return -1;
  }
  std::string joined = ".";
  for (const std::string& part : *parts) joined += "/" + part;
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const long fd = ::syscall(SYS_openat2, at, joined.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // A race with a rename on the way: the kernel asks to try again.
    if (errno == EINTR || errno == EAGAIN) continue;
    // A kernel before 5.6, or a filter that refuses the call: the walk does the same.
    if (errno == ENOSYS || errno == EPERM) break;
    if (errno == ELOOP || errno == EXDEV) {
      error = held_errc(std::errc::too_many_symbolic_link_levels);
      return -1;
    }
    if (errno == ENOTDIR) {
      error = held_errc(std::errc::not_a_directory);
      return -1;
    }
    error = held_errno();
    return -1;
  }
#endif
  return open_folder_by_walk(at, relative, error);
}

}  // namespace held_folder_walk

std::expected<HeldFolder, std::error_code> hold_folder(const fs::path& path) {
  const fs::path where = path.empty() ? fs::path(".") : path;
  int fd = -1;
  do {
    fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(held_errno());
  return HeldFolderAccess::make(fd, path);
}

std::optional<FileIdentity> HeldFolder::identity() const {
  struct stat st {};
  if (::fstat(node_->descriptor.fd, &st) != 0) return std::nullopt;
  FileIdentity identity;
  identity.size = static_cast<std::uint64_t>(st.st_size);
  identity.inode = static_cast<std::uint64_t>(st.st_ino);
  identity.device = static_cast<std::uint64_t>(st.st_dev);
  identity.kind = FileKind::kDirectory;
  return identity;
}

std::expected<HeldFolderStatus, std::error_code> HeldFolder::status() const {
  struct stat st {};
  if (::fstat(node_->descriptor.fd, &st) != 0) return std::unexpected(held_errno());
  return HeldFolderStatus{static_cast<std::uint32_t>(st.st_uid), static_cast<std::uint32_t>(st.st_mode & 07777)};
}

std::error_code HeldFolder::set_mode(std::uint32_t bits) const {
  return ::fchmod(node_->descriptor.fd, static_cast<mode_t>(bits & 07777)) == 0 ? std::error_code() : held_errno();
}

std::expected<HeldFolder, std::error_code> HeldFolder::folder(std::string_view name) const {
  std::error_code error;
  const int fd = held_folder_walk::open_child_folder(node_->descriptor.fd, name, error);
  if (fd < 0) return std::unexpected(error);
  return HeldFolderAccess::make(fd, path_ / std::string(name));
}

std::expected<HeldFolder, std::error_code> HeldFolder::folder_following_link(std::string_view name) const {
  if (!is_plain_entry_name(name)) return std::unexpected(held_errc(std::errc::invalid_argument));
  const std::string text(name);
  int fd = -1;
  do {
    fd = ::openat(node_->descriptor.fd, text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(held_errno());
  return HeldFolderAccess::make(fd, path_ / text);
}

std::expected<HeldFolder, std::error_code> HeldFolder::folder_below(const fs::path& relative) const {
  std::error_code error;
  const int fd = held_folder_walk::open_folder_beneath(node_->descriptor.fd, relative, error);
  if (fd < 0) return std::unexpected(error);
  return HeldFolderAccess::make(fd, (path_ / relative).lexically_normal());
}

std::expected<HeldFolder, std::error_code> HeldFolder::make_folder(std::string_view name, HeldMode mode,
                                                                   IfThere there) const {
  if (!is_plain_entry_name(name)) return std::unexpected(held_errc(std::errc::invalid_argument));
  const std::string text(name);
  // Made for this user alone until it is open, then given its mode on the descriptor.
  const mode_t bits = static_cast<mode_t>(held_folder_bits(mode.bits));
  const bool made = ::mkdirat(node_->descriptor.fd, text.c_str(), mode.exact ? 0700 : bits) == 0;
  if (!made && (errno != EEXIST || there == IfThere::kRefuse)) return std::unexpected(held_errno());
  auto opened = folder(name);
  if (opened && made && mode.exact) {
    if (auto error = opened->set_mode(bits)) return std::unexpected(error);
  }
  return opened;
}

std::expected<HeldEntry, std::error_code> HeldFolder::look(std::string_view name) const {
  if (!is_plain_entry_name(name)) return std::unexpected(held_errc(std::errc::invalid_argument));
  HeldEntry entry;
  entry.name = std::string(name);
  struct stat st {};
  if (::fstatat(node_->descriptor.fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return entry;
    return std::unexpected(held_errno());
  }
  entry.kind = held_kind_of(st.st_mode);
  entry.size = static_cast<std::uint64_t>(st.st_size);
  entry.modified_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  return entry;
}

std::vector<HeldEntry> HeldFolder::entries() const {
  std::vector<HeldEntry> found;
  const int fd = ::openat(node_->descriptor.fd, ".", kHeldFolderFlags);
  if (fd < 0) return found;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return found;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names)
    if (auto entry = look(name); entry && entry->kind != HeldKind::kAbsent) found.push_back(std::move(*entry));
  return found;
}

namespace {

// Hands the bytes of the open regular file `fd` to `take` piece by piece, at most `max_bytes`:
// `file_too_large` past them, whether its size said so before or it grew while read.
std::error_code held_read_pieces(int fd, std::size_t max_bytes, const std::function<void(std::string_view)>& take) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return held_errno();
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return held_errc(std::errc::file_too_large);
  char buffer[1 << 16];
  std::size_t total = 0;
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return held_errno();
    if (n == 0) return {};
    total += static_cast<std::size_t>(n);
    if (total > max_bytes) return held_errc(std::errc::file_too_large);
    take(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

}  // namespace

std::error_code HeldFolder::read_file_pieces(std::string_view name, std::size_t max_bytes,
                                             const std::function<void(std::string_view)>& take) const {
  std::error_code error;
  HeldFd file(held_open_regular(node_->descriptor.fd, name, error));
  if (file.fd < 0) return error;
  return held_read_pieces(file.fd, max_bytes, take);
}

std::expected<ReadOnlyFile, std::error_code> HeldFolder::open_file(std::string_view name) const {
  std::error_code error;
  const int fd = held_open_regular(node_->descriptor.fd, name, error);
  if (fd < 0) return std::unexpected(error);
  auto file = ReadOnlyFile::adopt(fd);
  if (!file) return std::unexpected(held_errc(std::errc::invalid_argument));
  return std::move(*file);
}

std::expected<std::string, std::error_code> HeldFolder::read_file(std::string_view name, std::size_t max_bytes) const {
  std::string bytes;
  if (auto error = read_file_pieces(name, max_bytes, [&](std::string_view piece) { bytes.append(piece); }))
    return std::unexpected(error);
  return bytes;
}

std::error_code HeldFolder::replace_file(std::string_view name, std::string_view bytes, HeldMode mode) const {
  if (!is_plain_entry_name(name)) return held_errc(std::errc::invalid_argument);
  const int at = node_->descriptor.fd;
  auto temporary = held_temporary(at, name, bytes, mode);
  if (!temporary) return temporary.error();
  if (::renameat(at, temporary->name.c_str(), at, std::string(name).c_str()) != 0) {
    const std::error_code error = held_errno();
    (void)::unlinkat(at, temporary->name.c_str(), 0);
    return error;
  }
  held_sync(at);
  remove_stale_temporaries(name);
  return {};
}

std::expected<bool, std::error_code> HeldFolder::create_new_file(std::string_view name, std::string_view bytes,
                                                                 HeldMode mode) const {
  if (!is_plain_entry_name(name)) return std::unexpected(held_errc(std::errc::invalid_argument));
  const int at = node_->descriptor.fd;
  const std::string target(name);
  auto temporary = held_temporary(at, name, bytes, mode);
  if (!temporary) return std::unexpected(temporary.error());
  remove_stale_temporaries(name);
  // A second name for the whole file: it appears complete or not at all, and never replaces one.
  int linked = ::linkat(at, temporary->name.c_str(), at, target.c_str(), 0);
  int error = linked == 0 ? 0 : errno;
#if defined(__linux__)
  // A file system without hard links may still move without replacing.
  if (error == EPERM || error == EOPNOTSUPP || error == EMLINK) {
    linked = ::renameat2(at, temporary->name.c_str(), at, target.c_str(), RENAME_NOREPLACE);
    error = linked == 0 ? 0 : errno;
    if (linked == 0) {
      held_sync(at);
      return true;
    }
  }
#endif
  (void)::unlinkat(at, temporary->name.c_str(), 0);
  if (error == EEXIST) return false;
  if (error != 0) return std::unexpected(std::error_code(error, std::generic_category()));
  held_sync(at);
  return true;
}

std::error_code HeldFolder::create_file(std::string_view name, std::string_view bytes, HeldMode mode) const {
  if (!is_plain_entry_name(name)) return held_errc(std::errc::invalid_argument);
  const int at = node_->descriptor.fd;
  const std::string target(name);
  HeldFd file(::openat(at, target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, held_create_bits(mode)));
  if (file.fd < 0) return held_errno();
  std::error_code error = held_set_mode(file.fd, mode, nullptr);
  if (!error) error = held_write_all(file.fd, bytes);
  if (!error && ::fsync(file.fd) != 0) error = held_errno();
  if (!error && ::close(file.release()) != 0) error = held_errno();
  return error;
}

namespace {

// The regular file `name` of the folder `at` opened for writing with `flags`, never through a link
// and never waiting on anything else (a FIFO without a reader refuses it); -1 with `error` set.
int held_open_for_writing(int at, std::string_view name, int flags, mode_t bits, std::error_code& error, struct stat& st) {
  const std::string target(name);
  int opened = -1;
  do {
    opened = ::openat(at, target.c_str(), flags | O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, bits);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) {
    error = errno == ELOOP    ? held_errc(std::errc::too_many_symbolic_link_levels)
            : errno == EISDIR ? held_errc(std::errc::is_a_directory)
            : errno == ENXIO  ? held_errc(std::errc::invalid_argument)
                              : held_errno();
    return -1;
  }
  if (::fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = S_ISREG(st.st_mode) ? held_errno() : held_errc(std::errc::invalid_argument);
    ::close(opened);
    return -1;
  }
  return opened;
}

}  // namespace

std::error_code HeldFolder::append_file(std::string_view name, std::string_view bytes, HeldMode mode) const {
  if (!is_plain_entry_name(name)) return held_errc(std::errc::invalid_argument);
  std::error_code error;
  struct stat st {};
  HeldFd file(held_open_for_writing(node_->descriptor.fd, name, O_APPEND | O_CREAT, held_create_bits(mode), error, st));
  if (file.fd < 0) return error;
  if (st.st_size == 0 && mode.exact && ::fchmod(file.fd, static_cast<mode_t>(mode.bits & 07777)) != 0) return held_errno();
  if (auto written = held_write_all(file.fd, bytes)) return written;
  return ::close(file.release()) == 0 ? std::error_code() : held_errno();
}

std::error_code HeldFolder::copy_file_into(std::string_view name, std::size_t max_bytes, const HeldFolder& into) const {
  std::error_code error;
  HeldFd from(held_open_regular(node_->descriptor.fd, name, error));
  if (from.fd < 0) return error;
  // What the copy keeps is read from the file opened, so it is that file's, whatever took its
  // name since.
  struct stat source {};
  if (::fstat(from.fd, &source) != 0) return held_errno();
  struct stat made {};
  HeldFd to(held_open_for_writing(into.node_->descriptor.fd, name, O_CREAT | O_TRUNC, 0600, error, made));
  if (to.fd < 0) return error;
  std::error_code written;
  if (auto read = held_read_pieces(from.fd, max_bytes, [&](std::string_view piece) {
        if (!written) written = held_write_all(to.fd, piece);
      }))
    return read;
  if (written) return written;
  // Its permissions, set-id and sticky bits left out: a copy made by this run would otherwise be
  // a set-id program of this user's. Its owner packs it, so it can read it.
  if (::fchmod(to.fd, (source.st_mode & 0777) | S_IRUSR) != 0) return held_errno();
  const timespec times[2] = {source.st_atim, source.st_mtim};
  if (::futimens(to.fd, times) != 0) return held_errno();
  return ::close(to.release()) == 0 ? std::error_code() : held_errno();
}

std::error_code HeldFolder::overwrite_file(std::string_view name, std::string_view bytes) const {
  if (!is_plain_entry_name(name)) return held_errc(std::errc::invalid_argument);
  std::error_code error;
  struct stat st {};
  HeldFd file(held_open_for_writing(node_->descriptor.fd, name, 0, 0, error, st));
  if (file.fd < 0) return error;
  if (auto written = held_write_all(file.fd, bytes)) return written;
  if (::ftruncate(file.fd, static_cast<off_t>(bytes.size())) != 0) return held_errno();
  if (::fdatasync(file.fd) != 0) return held_errno();
  return ::close(file.release()) == 0 ? std::error_code() : held_errno();
}

std::error_code HeldFolder::rename_entry(std::string_view from, std::string_view to) const {
  if (!is_plain_entry_name(from) || !is_plain_entry_name(to)) return held_errc(std::errc::invalid_argument);
  const int at = node_->descriptor.fd;
  if (::renameat(at, std::string(from).c_str(), at, std::string(to).c_str()) != 0) return held_errno();
  held_sync(at);
  return {};
}

std::error_code HeldFolder::move_to_new_entry(std::string_view from, const HeldFolder& into, std::string_view to) const {
  if (!is_plain_entry_name(from) || !is_plain_entry_name(to)) return held_errc(std::errc::invalid_argument);
#if defined(__linux__)
  const int at = node_->descriptor.fd, target = into.node_->descriptor.fd;
  if (::renameat2(at, std::string(from).c_str(), target, std::string(to).c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP || errno == EXDEV)
      return held_errc(std::errc::operation_not_supported);
    if (errno == ENOTEMPTY) return held_errc(std::errc::file_exists);
    return held_errno();
  }
  held_sync(target);
  if (target != at) held_sync(at);
  return {};
#else
  (void)into;
  // No non-replacing rename here: the move is refused rather than risked.
  return held_errc(std::errc::operation_not_supported);
#endif
}

std::error_code HeldFolder::remove_entry(std::string_view name) const {
  if (!is_plain_entry_name(name)) return held_errc(std::errc::invalid_argument);
  return held_remove_at(node_->descriptor.fd, std::string(name));
}

std::optional<LockFile> HeldFolder::lock_entry(const std::string& name, LockTake& take, std::error_code& error) const {
  int opened = -1;
  do {
    opened = ::openat(node_->descriptor.fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                      0600);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) {
    error = errno == ELOOP ? held_errc(std::errc::too_many_symbolic_link_levels) : held_errno();
    return std::nullopt;
  }
  LockFile lock(opened, path_ / name);
  struct stat st {};
  if (::fstat(opened, &st) != 0) {
    error = held_errno();
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    error = held_errc(S_ISDIR(st.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
    return std::nullopt;
  }
  while (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) take = LockTake::kBusy;
    error = held_errno();
    return std::nullopt;
  }
  return lock;
}

LockTake HeldFolder::try_lock(std::string& error) {
  while (::flock(node_->descriptor.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return LockTake::kBusy;
    error = held_errno().message();
    return LockTake::kNoLock;
  }
  return LockTake::kHeld;
}

}  // namespace tavrel

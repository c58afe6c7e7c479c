#include "desktop/src/core/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

namespace tavrel::desktop {
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool is_temporary_name(std::string_view name) {
  // NAME.XXXXXX.tmp
  if (name.size() < 12 || !name.ends_with(".tmp")) return false;
  const std::string_view stem = name.substr(0, name.size() - 4);
  return stem.size() > 7 && stem[stem.size() - 7] == '.';
}

// Reads an open file to its end and closes it; the error is the system's number (EFBIG past
// `most` bytes, however large the file said it was).
std::expected<std::string, int> read_to_end(int fd, std::size_t most = std::numeric_limits<std::size_t>::max()) {
  std::string out;
  char buf[65536];
  for (;;) {
    if (out.size() > most) {
      ::close(fd);
      return std::unexpected(EFBIG);
    }
    // One byte past the cap at most, which tells a file that holds more.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf - 1, most - out.size()) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The folder a file of `path` lies in.
std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// A folder on the way to one of this person's: owned by this person or by the system, and open
// to everyone's writes only where the sticky bit keeps each one's entries to its owner (/tmp).
// A link on the way counts by its owner: nobody else can point it elsewhere.
std::expected<void, std::string> check_folder_on_the_way(const std::filesystem::path& dir,
                                                         const std::filesystem::path& up) {
  struct stat st {};
  if (::lstat(up.c_str(), &st) != 0) return std::unexpected(up.string() + ": " + errno_text(errno));
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return std::unexpected(dir.string() + " lies in " + up.string() + ", which belongs to another user");
  }
  if (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return std::unexpected(dir.string() + " lies in " + up.string() + ", which anyone can write");
  }
  return {};
}

// `check_folder_on_the_way` of `start` and every folder above it.
std::expected<void, std::string> check_way_up(const std::filesystem::path& dir, const std::filesystem::path& start) {
  std::error_code ec;
  std::filesystem::path whole = std::filesystem::absolute(start, ec).lexically_normal();
  if (ec) return std::unexpected(dir.string() + ": " + ec.message());
  if (whole.filename().empty()) whole = whole.parent_path();
  for (std::filesystem::path up = whole; !up.empty(); up = up.parent_path()) {
    if (auto ok = check_folder_on_the_way(dir, up); !ok) return ok;
    if (up == up.parent_path()) break;
  }
  return {};
}

// The error of a file to be made at `path` whose folder is not this person's: its making is refused.
std::optional<std::string> foreign_folder(const std::filesystem::path& path) {
  auto folder = check_private_dir(folder_of(path));
  if (folder) return std::nullopt;
  return path.string() + ": " + folder.error();
}

}  // namespace

std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected("cannot create " + dir.string() + ": " + errno_text(ENOTDIR));
      break;
    }
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // Nothing is made below a folder someone else may change.
  if (!missing.empty() && missing.back().has_parent_path()) {
    if (auto way = check_way_up(dir, missing.back().parent_path()); !way) return way;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected("cannot create " + dir.string() + ": " + errno_text(errno));
    }
  }
  // One made meanwhile by someone else, or there before, is used only when it is this person's.
  return check_private_dir(dir);
}

std::expected<std::FILE*, std::string> open_private_append(const std::filesystem::path& file) {
  if (auto foreign = foreign_folder(file)) return std::unexpected(*foreign);
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(file.string() + ": " + errno_text(errno));
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(file.string() + ": " + errno_text(err));
  }
  return f;
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes,
                                                       Durability durability) {
  if (auto folder = check_private_dir(folder_of(path)); !folder) return std::unexpected(folder.error());
  std::string temp = path.string() + ".XXXXXX.tmp";
  const int fd = ::mkostemps(temp.data(), 4, O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno_text(errno));
  int err = 0;
  // Held while it is written, up to its close just before its rename: another process of the
  // desktop that starts meanwhile takes it for one a killed writer left, and removes it, only
  // once nobody holds it and it is no longer young (which covers the close and the rename).
  if (::flock(fd, LOCK_EX) != 0 || ::fchmod(fd, 0600) != 0 || !write_all(fd, bytes) ||
      (durability == Durability::kSynced && ::fsync(fd) != 0)) {
    err = errno;
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(err));
  }
  if (durability == Durability::kSynced) {
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
    const int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

void remove_leftover_temporaries(const std::filesystem::path& dir) {
  if (!check_private_dir(dir)) return;
  const auto now = std::chrono::system_clock::now();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_temporary_name(name)) continue;
    // A temporary another process is writing (the tray's settings or task file while a panel
    // starts) is held by its writer; one just made may not be held yet, so a young one stays too.
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    const bool leftover =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        now - std::chrono::system_clock::from_time_t(st.st_mtime) >= kLeftoverTemporaryAge &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (leftover) ::unlink(it->path().c_str());
    ::close(fd);
  }
}

SessionLock& SessionLock::operator=(SessionLock&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
    twin_ = std::move(other.twin_);
  }
  return *this;
}

SessionLock::~SessionLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::expected<std::optional<SessionLock>, std::string> lock_file(const std::filesystem::path& path) {
  if (auto foreign = foreign_folder(path)) return std::unexpected(*foreign);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(path.string() + ": " + errno_text(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(path.string() + ": " + errno_text(error));
  }
  return SessionLock(fd);
}

std::expected<NotedLock, std::string> lock_noted_file(const std::filesystem::path& path,
                                                      const std::optional<std::string>& note) {
  if (auto foreign = foreign_folder(path)) return std::unexpected(*foreign);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(path.string() + ": " + errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return std::unexpected(path.string() + ": not a file of this person");
  }
  NotedLock noted;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    if (note && (::ftruncate(fd, 0) != 0 || !write_all(fd, *note))) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(path.string() + ": " + errno_text(error));
    }
    noted.lock = SessionLock(fd);
    return noted;
  }
  const int error = errno;
  if (error != EWOULDBLOCK) {
    ::close(fd);
    return std::unexpected(path.string() + ": " + errno_text(error));
  }
  auto text = read_to_end(fd, 64 * 1024);
  if (text) noted.holders_note = std::move(*text);
  return noted;
}

std::expected<SessionLock, std::string> wait_lock_file(const std::filesystem::path& path) {
  if (auto foreign = foreign_folder(path)) return std::unexpected(*foreign);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(path.string() + ": " + errno_text(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd);
    return std::unexpected(path.string() + ": " + errno_text(error));
  }
  return SessionLock(fd);
}

HeldFile::HeldFile(HeldFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

HeldFile::~HeldFile() { release(); }

void HeldFile::release() {
  if (handle_ < 0) return;
  // Removed while still held: a look meanwhile finds it held or finds none, never one left.
  ::unlink(path_.c_str());
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

std::expected<void, std::string> HeldFile::rewrite(std::string_view bytes) {
  const int fd = static_cast<int>(handle_);
  if (fd < 0) return std::unexpected(errno_text(EBADF));
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0 || !write_all(fd, bytes)) {
    return std::unexpected(errno_text(errno));
  }
  return {};
}

std::expected<HeldFile, std::string> make_held_file(const std::filesystem::path& path, std::string_view bytes) {
  if (auto foreign = foreign_folder(path)) return std::unexpected(*foreign);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno == EEXIST ? std::string("exists") : errno_text(errno));
  HeldFile held;
  held.handle_ = fd;
  held.path_ = path;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::unexpected(errno_text(errno));
  if (auto written = held.rewrite(bytes); !written) return std::unexpected(written.error());
  return held;
}

HeldFileLook look_at_held_file(const std::filesystem::path& path, std::size_t most) {
  HeldFileLook look;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return look;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return look;
  }
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::close(fd);
    look.state = HeldFileLook::State::kLeft;
    return look;
  }
  look.state = HeldFileLook::State::kHeld;
  auto text = read_to_end(fd, most);
  if (text) look.content = std::move(*text);
  return look;
}

std::optional<std::string> read_own_file(const std::filesystem::path& path, std::size_t most) {
  if (!check_private_dir(folder_of(path))) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 022) != 0 || static_cast<std::uintmax_t>(st.st_size) > most) {
    ::close(fd);
    return std::nullopt;
  }
  auto text = read_to_end(fd, most);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  const auto failure = [&path](int error) { return std::unexpected(path.string() + ": " + errno_text(error)); };
  // O_NONBLOCK: a FIFO in the file's place must not hold the open until a writer comes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  struct stat st {};
  int error = 0;
  if (::fstat(fd, &st) != 0) error = errno;
  else if (S_ISDIR(st.st_mode)) error = EISDIR;
  else if (!S_ISREG(st.st_mode)) error = EINVAL;
  if (error != 0) {
    ::close(fd);
    return failure(error);
  }
  auto text = read_to_end(fd);
  if (!text) return failure(text.error());
  return std::move(*text);
}

std::expected<void, std::string> check_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(dir.string() + ": " + errno_text(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(dir.string() + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return std::unexpected(dir.string() + " belongs to another user");
  if ((st.st_mode & 022) != 0) return std::unexpected(dir.string() + " can be written by others");
  // Whoever may change a folder on the way may put another folder in this one's place.
  std::error_code ec;
  std::filesystem::path whole = std::filesystem::absolute(dir, ec).lexically_normal();
  if (ec) return std::unexpected(dir.string() + ": " + ec.message());
  if (whole.filename().empty()) whole = whole.parent_path();
  if (whole == whole.parent_path()) return {};
  return check_way_up(dir, whole.parent_path());
}

std::optional<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  // A file replaced by the package manager or the self-update is still where it was installed;
  // the link names the old one that was taken away.
  constexpr std::string_view kGone = " (deleted)";
  std::string text = p.string();
  if (text.ends_with(kGone) && !std::filesystem::exists(p, ec)) text.resize(text.size() - kGone.size());
  return std::filesystem::path(text);
}

std::optional<std::string> read_download_mark(const std::filesystem::path& file) {
  std::string value(64 * 1024, '\0');
  // lgetxattr: a mark on a link is the link's, never its target's.
  const ssize_t n = ::lgetxattr(file.c_str(), "user.xdg.origin.url", value.data(), value.size());
  if (n < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(n));
  return value;
}

}  // namespace tavrel::desktop

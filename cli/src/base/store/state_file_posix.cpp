#include "cli/src/base/host/ending_signals.hpp"
#include "cli/src/base/store/state_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace tavrel {
namespace fs = std::filesystem;
namespace {

std::unexpected<CommandError> path_error(const fs::path& path, int error) {
  return fail(exit_code::kUnexpected, path.string() + ": " + std::strerror(error));
}

// Creates `dir` and its missing ancestors, owner-only: these are the person's own program
// folders, which hold sessions and keys. Returns 0 or the errno of the failing step.
int make_folders(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (int error = make_folders(parent)) return error;
  }
  // EEXIST: another writer made it in between.
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  return errno;
}

fs::path parent_folder(const fs::path& target) {
  fs::path parent = target.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::string unique_token() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return fmt::format("{}-{:08x}", ::getpid(), static_cast<std::uint32_t>(engine()));
}

// Full write loop: a write interrupted by a signal is retried, one that takes no bytes is an
// error rather than a silent loop.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

namespace {

// A temporary file beside its target, armed for an ending signal from before it is created
// until the write is done with it.
struct Temporary {
  fs::path path;
  TemporaryOnEndingSignal armed;
  const char* c_str() const { return path.c_str(); }
};

// The bytes in a fresh temporary file beside `target`, synced to the disk; its path.
// Failures name `shown` (the target as the caller gave it), never the temporary file.
std::expected<Temporary, CommandError> write_temporary(const fs::path& target, const fs::path& shown,
                                                       std::string_view bytes, StateFileMode mode,
                                                       const fs::path* named = nullptr) {
  const fs::path folder = parent_folder(target);
  if (int error = make_folders(folder)) return path_error(folder, error);

  const mode_t file_mode = mode == StateFileMode::kOwnerOnly ? 0600 : 0644;
  // A fresh name per writer, created exclusively: two writers never share a temporary file and
  // a planted link at the name is never followed.
  // A name the caller gives is tried once: the one there is someone else's, and it is armed
  // only once it is this writer's.
  for (int attempt = 0; attempt < (named ? 1 : 16); ++attempt) {
    fs::path temp = named ? *named : temporary_path_for(target, unique_token());
    std::optional<TemporaryOnEndingSignal> armed;
    if (!named) armed.emplace(AT_FDCWD, temp.native());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return path_error(shown, errno);
    if (!armed) armed.emplace(AT_FDCWD, temp.native());

    auto abandon = [&](std::string text) -> std::unexpected<CommandError> {
      if (fd >= 0) ::close(fd);
      ::unlink(temp.c_str());
      return fail(exit_code::kUnexpected, shown.string() + ": " + text);
    };
    if (mode == StateFileMode::kKeepTarget) {
      struct stat st {};
      if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd, st.st_mode & 07777) != 0) {
        return abandon(std::strerror(errno));
      }
    }
    if (auto written = write_all(fd, bytes); !written) return abandon(written.error());
    if (::fsync(fd) != 0) return abandon(std::strerror(errno));
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return abandon(std::strerror(errno));
    return Temporary{std::move(temp), std::move(*armed)};
  }
  return path_error(shown, EEXIST);
}

// The new entry is durable only once the folder's entry is on the disk. This is best effort:
// the target already holds the new content, so a folder that cannot be opened (write and
// search rights only) or synced must not turn a done write into a reported failure.
void sync_folder(const fs::path& target) {
  const int dir_fd = ::open(parent_folder(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
}

}  // namespace

std::expected<void, CommandError> write_state_file_via(const fs::path& target, const fs::path& temporary,
                                                       std::string_view bytes, StateFileMode mode) {
  const Temporary temp = TAVREL_TRY(write_temporary(target, target, bytes, mode, &temporary));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return path_error(target, error);
  }
  sync_folder(target);
  return {};
}

std::expected<void, CommandError> write_state_file_shown_as(const fs::path& target, const fs::path& shown,
                                                            std::string_view bytes, StateFileMode mode) {
  const Temporary temp = TAVREL_TRY(write_temporary(target, shown, bytes, mode));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return path_error(shown, error);
  }
  sync_folder(target);
  remove_stale_temporaries_of(target);
  return {};
}

std::expected<bool, CommandError> write_new_state_file(const fs::path& target, std::string_view bytes,
                                                       StateFileMode mode) {
  const Temporary temp = TAVREL_TRY(write_temporary(target, target, bytes, mode));
  remove_stale_temporaries_of(target);
  // A second name for the whole file: it appears complete or not at all, and never replaces one.
  const int linked = ::link(temp.c_str(), target.c_str());
  const int error = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    if (error == EEXIST) return false;
    return path_error(target, error);
  }
  sync_folder(target);
  return true;
}

void release_lock_file(int fd) {
  if (fd < 0) return;
  (void)::ftruncate(fd, 0);
  (void)::flock(fd, LOCK_UN);
}

void LockFile::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<LockFile, CommandError> wait_lock_file(const fs::path& path,
                                                     std::chrono::milliseconds limit,
                                                     CommandError busy, StateFileMode mode, LockSharing) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kInterval = std::chrono::milliseconds(50);

  const fs::path folder = parent_folder(path);
  if (int error = make_folders(folder)) return path_error(folder, error);
  const mode_t file_mode = mode == StateFileMode::kOwnerOnly ? 0600 : 0644;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, file_mode);
  if (fd < 0) return path_error(path, errno);
  LockFile lock(fd, path);

  const auto deadline = Clock::now() + limit;
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(std::move(busy));
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(std::move(busy));
    std::this_thread::sleep_for(std::min<Clock::duration>(kInterval, deadline - now));
  }
}

namespace {

// Takes the lock `operation` names (LOCK_EX or LOCK_SH) on `fd` without waiting, `lock` owning
// the descriptor either way: the attempt then holds it, or says the lock is busy or cannot be had,
// with the system's text.
template <typename Lock, typename Attempt>
Attempt take_flock(int fd, int operation, Lock lock, Attempt attempt) {
  while (::flock(fd, operation | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    attempt.take = errno == EWOULDBLOCK ? LockTake::kBusy : LockTake::kNoLock;
    attempt.error = std::strerror(errno);
    return attempt;
  }
  attempt.take = LockTake::kHeld;
  attempt.lock.emplace(std::move(lock));
  return attempt;
}

}  // namespace

namespace {

// The lock file at `path` opened for locking (created owner-only when missing), or -1 with the
// system's text in `attempt`.
int open_lock_path(const fs::path& path, LockAttempt& attempt) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) attempt.error = std::strerror(errno);
  return fd;
}

}  // namespace

LockAttempt try_lock_file(const fs::path& path, LockSharing) {
  LockAttempt attempt;
  const int fd = open_lock_path(path, attempt);
  if (fd < 0) return attempt;
  return take_flock(fd, LOCK_EX, LockFile(fd, path), std::move(attempt));
}

LockAttempt try_share_lock_file(const fs::path& path) {
  LockAttempt attempt;
  const int fd = open_lock_path(path, attempt);
  if (fd < 0) return attempt;
  return take_flock(fd, LOCK_SH, LockFile(fd, path), std::move(attempt));
}

FolderLockAttempt try_lock_folder(const fs::path& folder) {
  FolderLockAttempt attempt;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    attempt.error = std::strerror(errno);
    return attempt;
  }
  return take_flock(fd, LOCK_EX, FolderLock(fd), std::move(attempt));
}

void FolderLock::let_go() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

void replace_lock_content(const LockFile& lock, std::string_view text) {
  if (::ftruncate(lock.fd(), 0) != 0) return;
  if (::lseek(lock.fd(), 0, SEEK_SET) < 0) return;
  (void)write_all(lock.fd(), text);
}

std::optional<std::string> read_held_lock_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Granted: nobody holds the lock.
  (void)::flock(fd, LOCK_UN);
  return std::nullopt;
}

namespace {

// Waits for the exclusive lock on `fd` until `wait` has passed, looking again after a pause
// that grows from 50 microseconds to 10 ms: short holders (one line each) are met quickly.
bool lock_within(int fd, std::chrono::milliseconds wait, int& error) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait;
  auto pause = std::chrono::microseconds(50);
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      error = errno;
      return false;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      error = EWOULDBLOCK;
      return false;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

// The length up to and with the file's last "\n" (0 when it has none), of a file `size` long.
std::expected<off_t, int> complete_length(int fd, off_t size) {
  off_t end = size;
  char buffer[8192];
  while (end > 0) {
    const off_t start = end > static_cast<off_t>(sizeof buffer) ? end - static_cast<off_t>(sizeof buffer) : 0;
    const auto count = static_cast<std::size_t>(end - start);
    const ssize_t n = ::pread(fd, buffer, count, start);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) != count) return std::unexpected(EIO);
    for (std::size_t i = count; i > 0; --i) {
      if (buffer[i - 1] == '\n') return start + static_cast<off_t>(i);
    }
    end = start;
  }
  return 0;
}

std::expected<std::string, int> read_range(int fd, off_t from, off_t to) {
  std::string bytes(static_cast<std::size_t>(to - from), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, from + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(EIO);
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace

std::expected<void, LockedAppendError> append_line_cutting_torn_tail(const fs::path& path, std::string_view line,
                                                                     const WholeTail& whole,
                                                                     std::chrono::milliseconds wait, bool durable) {
  using Step = LockedAppendError::Step;
  auto failed = [](int error, Step step = Step::write) {
    return std::unexpected(LockedAppendError{false, std::strerror(error), step});
  };
  if (int error = make_folders(parent_folder(path))) return failed(error, Step::folder);
  // A link is followed for the append but never cut through: the file it names may be anyone's.
  constexpr int kFlags = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC;
  bool may_cut = true;
  int fd = ::open(path.c_str(), kFlags | O_NOFOLLOW, 0644);
  if (fd < 0 && errno == ELOOP) {
    may_cut = false;
    fd = ::open(path.c_str(), kFlags, 0644);
  }
  if (fd < 0) return failed(errno, Step::open);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  int error = 0;
  if (!lock_within(fd, wait, error)) {
    if (error == EWOULDBLOCK) return std::unexpected(LockedAppendError{true, std::strerror(error)});
    return failed(error);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(errno);
  std::string bytes(line);
  if (st.st_size > 0) {
    auto last = read_range(fd, st.st_size - 1, st.st_size);
    if (!last) return failed(last.error());
    if (*last != "\n") {
      auto keep = complete_length(fd, st.st_size);
      if (!keep) return failed(keep.error());
      bool kept = !may_cut || st.st_size - *keep > kMaxJudgedTail;
      if (!kept) {
        auto tail = read_range(fd, *keep, st.st_size);
        if (!tail) return failed(tail.error());
        kept = whole(*tail);
      }
      if (kept) {
        bytes.insert(bytes.begin(), '\n');
      } else if (::ftruncate(fd, *keep) != 0) {
        return failed(errno);
      }
    }
  }
  if (auto written = write_all(fd, bytes); !written)
    return std::unexpected(LockedAppendError{false, written.error()});
  if (durable && ::fsync(fd) != 0) return failed(errno);
  return {};
}

}  // namespace tavrel

// The Windows form of state and lock files, on the C runtime's descriptors so that `LockFile`
// keeps one type on both systems. Paths stay wide from end to end.

#include "cli/src/base/host/ending_signals.hpp"
#include "cli/src/base/store/state_file.hpp"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace tavrel {
namespace fs = std::filesystem;
namespace {

std::unexpected<CommandError> path_error(const fs::path& path, int error) {
  return fail(exit_code::kUnexpected, path.string() + ": " + std::strerror(error));
}

// The folders under the user's profile already belong to the user alone, so no further access
// list is set on what is made here.
int make_folders(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return 0;
  if (fs::exists(dir, ec)) return ENOTDIR;
  fs::create_directories(dir, ec);
  // Another writer may have made it in between.
  std::error_code again;
  if (ec && !fs::is_directory(dir, again)) return EACCES;
  return 0;
}

fs::path parent_folder(const fs::path& target) {
  fs::path parent = target.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::string unique_token() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return fmt::format("{}-{:08x}", ::GetCurrentProcessId(), static_cast<std::uint32_t>(engine()));
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const unsigned part = static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1u << 30));
    const int n = ::_write(fd, bytes.data(), part);
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

HANDLE os_handle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// A lock file opened for reading and writing (created when missing, never truncated), or why
// not: the descriptor is -1 then.
struct OpenedLockFile {
  int fd = -1;
  std::string error;
};

OpenedLockFile open_lock_descriptor(const fs::path& path, LockSharing sharing) {
  OpenedLockFile opened;
  if (sharing == LockSharing::kReadWriteDelete) {
    // The runtime's sharing modes never let another opener delete, so the handle is opened here.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      opened.error = std::system_category().message(static_cast<int>(::GetLastError()));
      return opened;
    }
    opened.fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
    if (opened.fd < 0) {
      ::CloseHandle(file);
      opened.error = std::strerror(EMFILE);
    }
    return opened;
  }
  if (const errno_t failed = ::_wsopen_s(&opened.fd, path.c_str(), _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                                         _SH_DENYNO, _S_IREAD | _S_IWRITE);
      failed != 0) {
    opened.fd = -1;
    opened.error = std::strerror(failed);
  }
  return opened;
}

}  // namespace

namespace {

// A temporary file beside its target, armed for an ending signal from before it is created
// until the write is done with it.
struct Temporary {
  fs::path path;
  TemporaryOnEndingSignal armed;
  const wchar_t* c_str() const { return path.c_str(); }
};

// The bytes in a fresh temporary file beside `target`, committed to the disk; its path.
// Failures name `shown` (the target as the caller gave it), never the temporary file.
std::expected<Temporary, CommandError> write_temporary(const fs::path& target, const fs::path& shown,
                                                       std::string_view bytes, const fs::path* named = nullptr) {
  const fs::path folder = parent_folder(target);
  if (int error = make_folders(folder)) return path_error(folder, error);

  // A fresh name per writer, created exclusively and not shared while it is written.
  // A name the caller gives is tried once: the one there is someone else's, and it is armed
  // only once it is this writer's.
  for (int attempt = 0; attempt < (named ? 1 : 16); ++attempt) {
    fs::path temp = named ? *named : temporary_path_for(target, unique_token());
    std::optional<TemporaryOnEndingSignal> armed;
    if (!named) armed.emplace(temp);
    int fd = -1;
    const errno_t opened =
        ::_wsopen_s(&fd, temp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                    _SH_DENYRW, _S_IREAD | _S_IWRITE);
    if (opened == EEXIST) continue;
    if (opened != 0) return path_error(shown, opened);
    if (!armed) armed.emplace(temp);

    auto abandon = [&](std::string text) -> std::unexpected<CommandError> {
      if (fd >= 0) ::_close(fd);
      ::_wunlink(temp.c_str());
      return fail(exit_code::kUnexpected, shown.string() + ": " + text);
    };
    if (auto written = write_all(fd, bytes); !written) return abandon(written.error());
    if (::_commit(fd) != 0) return abandon(std::strerror(errno));
    const int closed = ::_close(fd);
    fd = -1;
    if (closed != 0) return abandon(std::strerror(errno));
    return Temporary{std::move(temp), std::move(*armed)};
  }
  return path_error(shown, EEXIST);
}

}  // namespace

std::expected<void, CommandError> write_state_file_via(const fs::path& target, const fs::path& temporary,
                                                       std::string_view bytes, StateFileMode) {
  const Temporary temp = TAVREL_TRY(write_temporary(target, target, bytes, &temporary));
  if (!::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const int error = ::GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
    ::_wunlink(temp.c_str());
    return path_error(target, error);
  }
  return {};
}

std::expected<void, CommandError> write_state_file_shown_as(const fs::path& target, const fs::path& shown,
                                                            std::string_view bytes, StateFileMode) {
  const Temporary temp = TAVREL_TRY(write_temporary(target, shown, bytes));
  // Write-through: the replacement is on the disk when the call returns.
  if (!::MoveFileExW(temp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const int error = ::GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
    ::_wunlink(temp.c_str());
    return path_error(shown, error);
  }
  remove_stale_temporaries_of(target);
  return {};
}

std::expected<bool, CommandError> write_new_state_file(const fs::path& target, std::string_view bytes,
                                                       StateFileMode) {
  const Temporary temp = TAVREL_TRY(write_temporary(target, target, bytes));
  remove_stale_temporaries_of(target);
  // Without MOVEFILE_REPLACE_EXISTING the move never replaces a file already there.
  if (!::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = ::GetLastError();
    ::_wunlink(temp.c_str());
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
    return path_error(target, code == ERROR_ACCESS_DENIED ? EACCES : EIO);
  }
  return true;
}

void release_lock_file(int fd) {
  if (fd < 0) return;
  (void)::_chsize_s(fd, 0);
  OVERLAPPED whole{};
  (void)::UnlockFileEx(os_handle(fd), 0, MAXDWORD, MAXDWORD, &whole);
}

void LockFile::close_fd() {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = -1;
}

std::expected<LockFile, CommandError> wait_lock_file(const fs::path& path,
                                                     std::chrono::milliseconds limit,
                                                     CommandError busy, StateFileMode, LockSharing sharing) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kInterval = std::chrono::milliseconds(50);

  const fs::path folder = parent_folder(path);
  if (int error = make_folders(folder)) return path_error(folder, error);
  const OpenedLockFile opened = open_lock_descriptor(path, sharing);
  if (opened.fd < 0) return fail(exit_code::kUnexpected, path.string() + ": " + opened.error);
  LockFile lock(opened.fd, path);

  const auto deadline = Clock::now() + limit;
  while (true) {
    OVERLAPPED whole{};
    if (::LockFileEx(os_handle(lock.fd()), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                     MAXDWORD, MAXDWORD, &whole)) {
      return lock;
    }
    if (::GetLastError() != ERROR_LOCK_VIOLATION) return std::unexpected(std::move(busy));
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(std::move(busy));
    std::this_thread::sleep_for(std::min<Clock::duration>(kInterval, deadline - now));
  }
}

namespace {

// Takes the whole file's lock on `lock`'s handle, exclusive or shared as `flags` say, without
// waiting.
LockAttempt take_whole_file_lock(LockFile lock, DWORD flags) {
  LockAttempt attempt;
  OVERLAPPED whole{};
  if (!::LockFileEx(os_handle(lock.fd()), flags | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
    const DWORD code = ::GetLastError();
    attempt.take = code == ERROR_LOCK_VIOLATION ? LockTake::kBusy : LockTake::kNoLock;
    attempt.error = std::system_category().message(static_cast<int>(code));
    return attempt;
  }
  attempt.take = LockTake::kHeld;
  attempt.lock.emplace(std::move(lock));
  return attempt;
}

}  // namespace

LockAttempt try_lock_file(const fs::path& path, LockSharing sharing) {
  const OpenedLockFile opened = open_lock_descriptor(path, sharing);
  if (opened.fd < 0) return LockAttempt{LockTake::kNoLock, std::nullopt, opened.error};
  return take_whole_file_lock(LockFile(opened.fd, path), LOCKFILE_EXCLUSIVE_LOCK);
}

LockAttempt try_share_lock_file(const fs::path& path) {
  const OpenedLockFile opened = open_lock_descriptor(path, LockSharing::kReadWrite);
  if (opened.fd < 0) return LockAttempt{LockTake::kNoLock, std::nullopt, opened.error};
  return take_whole_file_lock(LockFile(opened.fd, path), 0);
}

namespace {

// Whether the folder's listing holds an entry at `path`: a file pending deletion is listed until
// its last handle closes, though every open of it is refused.
bool folder_lists_entry(const fs::path& path) {
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW(path.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return false;
  ::FindClose(search);
  return true;
}

}  // namespace

FolderLockAttempt try_lock_folder(const fs::path& folder) {
  FolderLockAttempt attempt;
  // A folder cannot be locked as a file can: one file in it stands for it, held open and shared
  // with no one, so that every logon session of the machine (an update over SSH, the tray's
  // updater) meets the same lock, and only who may write in the folder can make the file. The
  // system removes the file when its holder lets go or ends, so between holders the folder holds
  // nothing of the lock. A link at its name is not followed.
  const fs::path path = folder / L".tavrel-folder.lock";
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD code = ERROR_SUCCESS;
  for (int tries = 0; tries < 3; ++tries) {
    // Nothing is read or written in it: its attributes are looked at, and the DELETE access its
    // removal needs is what no holder shares, so a second opener is refused while one holds it.
    file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | DELETE, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file != INVALID_HANDLE_VALUE) break;
    code = ::GetLastError();
    // The last holder's file is being removed as it lets go: it is gone a moment later.
    if (code != ERROR_ACCESS_DENIED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (file == INVALID_HANDLE_VALUE) {
    // A file still pending deletion answers ACCESS_DENIED until its last handle closes, however
    // long the last holder takes to let go; it is still listed in its folder meanwhile, while a
    // refusal with no lock file there is the folder's own and no wait ends it.
    const bool busy = code == ERROR_SHARING_VIOLATION || (code == ERROR_ACCESS_DENIED && folder_lists_entry(path));
    attempt.take = busy ? LockTake::kBusy : LockTake::kNoLock;
    attempt.error = busy ? std::string("held by another process") : std::system_category().message(static_cast<int>(code));
    return attempt;
  }
  FolderLock lock(reinterpret_cast<std::intptr_t>(file));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) ||
      (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    attempt.error = path.string() + " is no plain file";
    return attempt;
  }
  attempt.take = LockTake::kHeld;
  attempt.lock.emplace(std::move(lock));
  return attempt;
}

void FolderLock::let_go() {
  if (handle_ == -1) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

void replace_lock_content(const LockFile& lock, std::string_view text) {
  if (::_chsize_s(lock.fd(), 0) != 0) return;
  if (::_lseeki64(lock.fd(), 0, SEEK_SET) < 0) return;
  (void)write_all(lock.fd(), text);
}

std::optional<std::string> read_held_lock_file(const fs::path& path) {
  int fd = -1;
  if (::_wsopen_s(&fd, path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0) != 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::_close(fd); }
  } closer{fd};
  OVERLAPPED whole{};
  if (::LockFileEx(os_handle(fd), LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
    (void)::UnlockFileEx(os_handle(fd), 0, MAXDWORD, MAXDWORD, &whole);
    return std::nullopt;
  }
  if (::GetLastError() != ERROR_LOCK_VIOLATION) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (true) {
    const int n = ::_read(fd, buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

namespace {

// The length up to and with the file's last "\n" (0 when it has none), of a file `size` long.
std::expected<__int64, int> complete_length(int fd, __int64 size) {
  char buffer[8192];
  __int64 end = size;
  while (end > 0) {
    const __int64 start = end > static_cast<__int64>(sizeof buffer) ? end - static_cast<__int64>(sizeof buffer) : 0;
    if (::_lseeki64(fd, start, SEEK_SET) < 0) return std::unexpected(errno);
    const int count = static_cast<int>(end - start);
    if (::_read(fd, buffer, static_cast<unsigned>(count)) != count) return std::unexpected(EIO);
    for (int i = count; i > 0; --i)
      if (buffer[i - 1] == '\n') return start + i;
    end = start;
  }
  return 0;
}

std::expected<std::string, int> read_range(int fd, __int64 from, __int64 to) {
  std::string bytes(static_cast<std::size_t>(to - from), '\0');
  if (::_lseeki64(fd, from, SEEK_SET) < 0) return std::unexpected(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const unsigned piece = static_cast<unsigned>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    const int n = ::_read(fd, bytes.data() + done, piece);
    if (n <= 0) return std::unexpected(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

// Whether the path itself (not a folder above it) is a symbolic link or another reparse point.
bool is_link(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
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
  const bool may_cut = !is_link(path);
  int fd = -1;
  if (const errno_t opened = ::_wsopen_s(&fd, path.c_str(), _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                                         _SH_DENYNO, _S_IREAD | _S_IWRITE);
      opened != 0) {
    return failed(opened, Step::open);
  }
  struct Closer {
    int fd;
    ~Closer() { ::_close(fd); }
  } closer{fd};
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait;
  while (true) {
    OVERLAPPED whole_file{};
    if (::LockFileEx(os_handle(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                     &whole_file)) {
      break;
    }
    if (::GetLastError() != ERROR_LOCK_VIOLATION) return failed(EACCES);
    if (Clock::now() >= deadline) return std::unexpected(LockedAppendError{true, "the lock is held"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  struct Unlocker {
    int fd;
    ~Unlocker() {
      OVERLAPPED whole_file{};
      (void)::UnlockFileEx(os_handle(fd), 0, MAXDWORD, MAXDWORD, &whole_file);
    }
  } unlocker{fd};
  const __int64 end = ::_lseeki64(fd, 0, SEEK_END);
  if (end < 0) return failed(errno);
  std::string bytes(line);
  if (end > 0) {
    auto last = read_range(fd, end - 1, end);
    if (!last) return failed(last.error());
    if (*last != "\n") {
      auto keep = complete_length(fd, end);
      if (!keep) return failed(keep.error());
      bool kept = !may_cut || end - *keep > kMaxJudgedTail;
      if (!kept) {
        auto tail = read_range(fd, *keep, end);
        if (!tail) return failed(tail.error());
        kept = whole(*tail);
      }
      if (kept) {
        bytes.insert(bytes.begin(), '\n');
      } else if (::_chsize_s(fd, *keep) != 0) {
        return failed(errno);
      }
    }
  }
  if (::_lseeki64(fd, 0, SEEK_END) < 0) return failed(errno);
  if (auto written = write_all(fd, bytes); !written)
    return std::unexpected(LockedAppendError{false, written.error()});
  if (durable && ::_commit(fd) != 0) return failed(errno);
  return {};
}

}  // namespace tavrel

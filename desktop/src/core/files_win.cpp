/*
 * Windows side of the desktop's file work: private folders, files replaced whole, locks that live
 * as long as an open handle, and bounded reads. Functions that may make a file first ask
 * foreign_folder, which passes the folder to check_private_dir, and refuse before anything is
 * opened. A lock is a locked byte range of a file; its handle moves into a SessionLock or
 * HeldFile, and closing it gives the lock up. Held and noted files lock one byte far past their
 * content, so others can read the content and probe that byte to learn whether a holder lives.
 */
#include "desktop/src/core/files.hpp"
#include "cli/src/base/host/file_identity.hpp"

#include <windows.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tavrel::desktop {
namespace {

// Has to run before any other system call, CloseHandle included, since that call may overwrite the
// thread's last error.
std::string last_error_text() { return std::system_category().message(static_cast<int>(GetLastError())); }

// The error of a file to be made at `path` whose folder is not this person's: its making is refused.
std::optional<std::string> foreign_folder(const std::filesystem::path& path) {
  // A bare name has no parent, so "notes.txt" has "." checked, while "a/notes.txt" has "a"
  // checked.
  auto folder = check_private_dir(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
  if (folder) return std::nullopt;
  return path.string() + ": " + folder.error();
}

}  // namespace

std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  // Missing parents are made too, and a folder that is already there is no error.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
  return {};
}

std::expected<std::FILE*, std::string> open_private_append(const std::filesystem::path& file) {
  if (auto foreign = foreign_folder(file)) return std::unexpected(*foreign);
  // Binary mode keeps "\n" from becoming "\r\n". The caller owns the stream and closes it.
  std::FILE* f = _wfopen(file.c_str(), L"ab");
  if (f == nullptr) return std::unexpected(file.string() + ": cannot open");
  return f;
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes,
                                                       Durability durability) {
  if (auto foreign = foreign_folder(path)) return std::unexpected(*foreign);
  std::filesystem::path temp = path;
  // The temporary lies beside its target, so the rename stays within one folder: "tasks.json"
  // written by process 4120 goes through "tasks.json.4120.tmp". The ".tmp" ending is what
  // remove_leftover_temporaries looks for.
  temp += "." + std::to_string(GetCurrentProcessId()) + ".tmp";
  // CREATE_NEW fails when the name is taken, so a second write of the same path by this process at
  // the same moment gets an error instead of mixing its bytes in. Share mode 0 keeps others from
  // opening the file until it is closed.
  HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  DWORD written = 0;
  // WriteFile counts in 32 bits. The count is compared with the full size, so a length the cast
  // cut short is a failure and never replaces the target.
  bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0 &&
            written == bytes.size();
  if (ok && durability == Durability::kSynced) ok = FlushFileBuffers(h) != 0;
  std::string err = ok ? std::string() : last_error_text();
  // The handle was opened without sharing removal, so the rename below would fail while it is
  // open.
  CloseHandle(h);
  // The target is touched only here, after the bytes are written and, for kSynced, flushed; an
  // earlier failure leaves the old file as it was.
  if (ok && MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) == 0) {
    ok = false;
    err = last_error_text();
  }
  if (!ok) {
    // Reached only after this call made the temporary itself; when CREATE_NEW fails, the function
    // has already returned and the other writer's file stays.
    DeleteFileW(temp.c_str());
    return std::unexpected(err);
  }
  return {};
}

void remove_leftover_temporaries(const std::filesystem::path& dir) {
  std::error_code ec;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".tmp" || !it->is_regular_file(ec)) continue;
    // One another process is writing is open without sharing, and its removal fails; a young one
    // may be between its close and its rename, and stays.
    std::error_code aged;
    const auto written = std::filesystem::last_write_time(it->path(), aged);
    std::error_code removed;
    // A file whose age cannot be read stays, and a removal that fails is passed over.
    if (!aged && now - written >= kLeftoverTemporaryAge) std::filesystem::remove(it->path(), removed);
  }
}

SessionLock& SessionLock::operator=(SessionLock&& other) noexcept {
  // Without this test a move onto itself would close the very lock it should keep.
  if (this != &other) {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
    twin_ = std::move(other.twin_);
  }
  return *this;
}

SessionLock::~SessionLock() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::expected<std::optional<SessionLock>, std::string> lock_file(const std::filesystem::path& path) {
  if (auto foreign = foreign_folder(path)) return std::unexpected(*foreign);
  // Full sharing lets a second process get past the open and reach the lock, where "held by
  // another" can be told from a real error.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return std::unexpected(path.string() + ": " + std::system_category().message(static_cast<int>(GetLastError())));
  }
  OVERLAPPED overlapped{};
  // The range starts at byte 0 and may reach past the end, so a new, empty file can be locked as
  // well.
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &overlapped) == 0) {
    const DWORD error = GetLastError();
    CloseHandle(h);
    // Held elsewhere is a normal answer: the call succeeds with an empty optional, and only other
    // errors become text.
    if (error == ERROR_LOCK_VIOLATION) return std::nullopt;
    return std::unexpected(path.string() + ": " + std::system_category().message(static_cast<int>(error)));
  }
  return SessionLock(reinterpret_cast<std::intptr_t>(h));
}

std::expected<SessionLock, std::string> wait_lock_file(const std::filesystem::path& path) {
  if (auto foreign = foreign_folder(path)) return std::unexpected(*foreign);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(path.string() + ": " + last_error_text());
  OVERLAPPED overlapped{};
  // Without LOCKFILE_FAIL_IMMEDIATELY the call blocks, with no time limit, until the range is
  // free. It is the same range lock_file takes, so the two keep each other out on one path.
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &overlapped) == 0) {
    std::string reason = last_error_text();
    CloseHandle(h);
    return std::unexpected(path.string() + ": " + reason);
  }
  return SessionLock(reinterpret_cast<std::intptr_t>(h));
}

namespace {

// A held file's lock lies far past its content: a lock on Windows keeps others from reading
// what it covers.
constexpr DWORD kHeldRegionHigh = 0x40000000;

// The one locked byte is at 0x40000000 times 2^32, which is 2^62. Holders pass
// LOCKFILE_EXCLUSIVE_LOCK and a look passes 0 for a shared lock; the call never waits.
bool lock_held_region(HANDLE h, DWORD flags) {
  OVERLAPPED overlapped{};
  overlapped.OffsetHigh = kHeldRegionHigh;
  return LockFileEx(h, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &overlapped) != 0;
}

}  // namespace

std::expected<NotedLock, std::string> lock_noted_file(const std::filesystem::path& path,
                                                      const std::optional<std::string>& note) {
  if (auto foreign = foreign_folder(path)) return std::unexpected(*foreign);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(path.string() + ": " + last_error_text());
  NotedLock noted;
  // The lock lies past the note, which others then can still read.
  if (lock_held_region(h, LOCKFILE_EXCLUSIVE_LOCK)) {
    DWORD written = 0;
    // With no note the old content stays. With one, the file is cut to nothing first, so a shorter
    // note leaves no tail of a longer one.
    const bool ok = !note || (SetFilePointer(h, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER && SetEndOfFile(h) &&
                              WriteFile(h, note->data(), static_cast<DWORD>(note->size()), &written, nullptr) &&
                              written == note->size());
    if (!ok) {
      std::string reason = last_error_text();
      CloseHandle(h);
      return std::unexpected(path.string() + ": " + reason);
    }
    noted.lock = SessionLock(reinterpret_cast<std::intptr_t>(h));
    return noted;
  }
  // Someone else has the lock, so noted.lock is left unset and the note is read instead, up to 64
  // KiB. A read between the holder's cut and its write can find it empty.
  std::string text(64 * 1024, '\0');
  DWORD read = 0;
  if (ReadFile(h, text.data(), static_cast<DWORD>(text.size()), &read, nullptr)) {
    text.resize(read);
    noted.holders_note = std::move(text);
  }
  CloseHandle(h);
  return noted;
}

HeldFile::HeldFile(HeldFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    // Whatever this object held before is removed and closed first, or its file and handle would
    // be left behind.
    release();
    handle_ = other.handle_;
    other.handle_ = -1;
    path_ = std::move(other.path_);
  }
  return *this;
}

HeldFile::~HeldFile() { release(); }

void HeldFile::release() {
  if (handle_ == -1) return;
  // Marked for removal while still held; it goes once the last handle is closed.
  DeleteFileW(path_.c_str());
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

std::expected<void, std::string> HeldFile::rewrite(std::string_view bytes) {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  if (handle_ == -1) return std::unexpected(std::string("not held"));
  LARGE_INTEGER start{};
  DWORD written = 0;
  // Rewriting "abcdef" as "xy" without the cut would leave "xycdef". The lock lies far beyond and
  // is not affected; a reader may briefly see the file empty.
  if (SetFilePointerEx(h, start, nullptr, FILE_BEGIN) == 0 || SetEndOfFile(h) == 0 ||
      WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) == 0 || written != bytes.size()) {
    return std::unexpected(last_error_text());
  }
  return {};
}

std::expected<HeldFile, std::string> make_held_file(const std::filesystem::path& path, std::string_view bytes) {
  if (auto foreign = foreign_folder(path)) return std::unexpected(*foreign);
  // FILE_SHARE_DELETE is what lets release() delete the file by its path while this handle is
  // still open.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // A fixed word, not the system's translated message, so a caller can recognise this case.
    if (GetLastError() == ERROR_FILE_EXISTS) return std::unexpected(std::string("exists"));
    return std::unexpected(last_error_text());
  }
  HeldFile held;
  // From here held owns the handle, and each failed return below deletes the new file and closes
  // it through the destructor.
  held.handle_ = reinterpret_cast<std::intptr_t>(h);
  held.path_ = path;
  if (!lock_held_region(h, LOCKFILE_EXCLUSIVE_LOCK)) return std::unexpected(last_error_text());
  if (auto written = held.rewrite(bytes); !written) return std::unexpected(written.error());
  return held;
}

HeldFileLook look_at_held_file(const std::filesystem::path& path, std::size_t most) {
  HeldFileLook look;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(link_status(path, ec))) return look;
  // The holder has write and delete access open, so an open that did not share both would be
  // refused.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return look;
  // A shared lock is granted only when no holder has the exclusive one, so the file was left
  // behind. Two looks at once can both get it and do not take each other for a holder.
  if (lock_held_region(h, 0)) {
    CloseHandle(h);
    look.state = HeldFileLook::State::kLeft;
    return look;
  }
  look.state = HeldFileLook::State::kHeld;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (ReadFile(h, buf, sizeof buf, &n, nullptr) == 0 || n == 0) break;
    look.content.append(buf, n);
    // Content over the cap is dropped whole, not cut: with most at 4096, 4096 bytes are kept and
    // 4097 give an empty content, still kHeld.
    if (look.content.size() > most) {
      look.content.clear();
      break;
    }
  }
  CloseHandle(h);
  return look;
}

std::optional<std::string> read_own_file(const std::filesystem::path& path, std::size_t most) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(link_status(path, ec))) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > most) return std::nullopt;
  auto text = read_whole_file(path);
  // What it holds counts, not only the size it said before the read.
  if (!text || text->size() > most) return std::nullopt;
  return std::move(*text);
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  const auto failure = [&path](std::string reason) { return std::unexpected(path.string() + ": " + reason); };
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  // Asked first because CreateFileW refuses a folder with a misleading "access denied". If status
  // fails, the open below gives the reason.
  if (std::filesystem::is_directory(st)) return failure(std::generic_category().message(EISDIR));
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failure(last_error_text());
  // Device names such as NUL and pipes can be opened too, but are not files to read to an end.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return failure(std::generic_category().message(EINVAL));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (ReadFile(h, buf, sizeof buf, &n, nullptr) == 0) {
      std::string reason = last_error_text();
      CloseHandle(h);
      return failure(std::move(reason));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

std::expected<void, std::string> check_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  const auto st = link_status(dir, ec);
  // A missing path and one that is not a folder give the same text.
  if (ec || !std::filesystem::is_directory(st)) return std::unexpected(dir.string() + " is not a folder");
  return {};
}

std::optional<std::filesystem::path> own_executable() {
  wchar_t buf[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  // A path that does not fit is cut and returns the buffer's full size, so a length equal to the
  // size is refused.
  if (n == 0 || n >= std::size(buf)) return std::nullopt;
  return std::filesystem::path(std::wstring(buf, n));
}

std::optional<std::string> read_download_mark(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(link_status(file, ec))) return std::nullopt;
  // The mark is an alternate data stream of the file, opened as "setup.exe:Zone.Identifier"; when
  // there is none the open fails.
  std::ifstream in(std::filesystem::path(file.wstring() + L":Zone.Identifier"), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(64 * 1024, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A mark shorter than the buffer ends the read in a failed state, but gcount still tells how
  // many bytes came.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace tavrel::desktop


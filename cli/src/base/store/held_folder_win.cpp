// A held folder on Windows, which has no calls relative to an open folder: each folder from the
// one first held down to this one is held open, no link or junction, without letting anyone
// delete or rename it, so the path of the held folder (the system's final path of the first one,
// then plain names) names the folders that were checked until they are let go. Every entry
// inside is looked at as itself before it is used: a link or junction is never followed (removed
// as itself, refused as a folder or a file to read, replaced as itself), and a new file is made
// only where nothing is. Rights are the access lists', inherited from the folder.

#include "cli/src/base/host/ending_signals.hpp"
#include "cli/src/base/store/held_folder.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <array>
#include <random>
#include <utility>

#include <fmt/format.h>

namespace tavrel {
namespace fs = std::filesystem;

struct HeldFolder::Node {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::shared_ptr<const Node> above;
  Node(HANDLE value, std::shared_ptr<const Node> up) : handle(value), above(std::move(up)) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node() {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};

namespace {

// The system's error, with the kinds the callers compare (nothing there, something there, no
// right) in the generic category as on POSIX.
std::error_code held_win_error(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_ACCESS_DENIED:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_DIRECTORY:
      return std::make_error_code(std::errc::not_a_directory);
    default:
      return {static_cast<int>(code), std::system_category()};
  }
}

std::error_code held_last_error() { return held_win_error(::GetLastError()); }
std::error_code held_errc(std::errc code) { return std::make_error_code(code); }

// A link, junction or other name surrogate: what must never be gone through.
bool held_is_surrogate(const FILE_ATTRIBUTE_TAG_INFO& tag) {
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag.ReparseTag);
}

// What keeps the open `handle` from being taken as a folder (`folder`) or else as a regular file
// on the disk: a link, junction or other name surrogate, the other kind, a reparse point of
// another kind (a cloud or deduplicated file, whose bytes come from its filter), a device or a
// pipe; nothing when it is what was asked for.
std::error_code held_kind_refusal(HANDLE handle, bool folder) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return held_last_error();
  if (held_is_surrogate(tag)) return held_errc(std::errc::too_many_symbolic_link_levels);
  const bool is_folder = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (folder) return is_folder ? std::error_code() : held_errc(std::errc::not_a_directory);
  if (is_folder) return held_errc(std::errc::is_a_directory);
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || ::GetFileType(handle) != FILE_TYPE_DISK)
    return held_errc(std::errc::invalid_argument);
  return {};
}

// Opens the folder at `path` and checks it is one: its reparse point itself when `no_link`, and
// then no link or junction. Others may read and write in it but neither delete nor rename it.
HANDLE held_open_folder(const fs::path& path, bool no_link, std::error_code& error) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (no_link ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE handle = ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_TRAVERSE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = held_last_error();
    return handle;
  }
  if (!(error = held_kind_refusal(handle, true))) return handle;
  ::CloseHandle(handle);
  return INVALID_HANDLE_VALUE;
}

// The folder's path as the volume keeps it ("\\?\C:\..."), so that a link in the path it was
// reached by is not gone through again.
fs::path held_final_path(HANDLE handle, const fs::path& fallback) {
  std::wstring name(MAX_PATH, L'\0');
  DWORD length = 0;
  while (true) {
    length = ::GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()),
                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length < name.size()) break;
    name.resize(length);
  }
  if (length == 0) return fallback;
  name.resize(length);
  return fs::path(name);
}

std::string held_unique() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return fmt::format("{}-{:08x}", ::GetCurrentProcessId(), static_cast<std::uint32_t>(engine()));
}

// Writes all of `bytes` into the open `file`.
std::error_code held_write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(file, bytes.data(), want, &n, nullptr)) return held_last_error();
    if (n == 0) return held_errc(std::errc::no_space_on_device);
    bytes.remove_prefix(n);
  }
  return {};
}

std::error_code held_write_new(const fs::path& path, std::string_view bytes) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return held_last_error();
  std::error_code error = held_write_all(file, bytes);
  if (!error && !::FlushFileBuffers(file)) error = held_last_error();
  if (!::CloseHandle(file) && !error) error = held_last_error();
  if (error) (void)::DeleteFileW(path.c_str());
  return error;
}

// A temporary file of a write, created and armed for an ending signal: it goes with the write,
// renamed into place or removed, or with the program when the console ends it first.
struct HeldTemporary {
  fs::path path;
  TemporaryOnEndingSignal armed;
  const wchar_t* c_str() const { return path.c_str(); }
};

// A file of a fresh name in `folder` holding `bytes`, flushed: its path, or the error with
// nothing left behind. It is armed for an ending signal before it is created.
std::expected<HeldTemporary, std::error_code> held_temporary(const fs::path& folder, std::string_view name,
                                                             std::string_view bytes) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path temporary = folder / temporary_path_for(fs::path(std::string(name)), held_unique());
    TemporaryOnEndingSignal armed(temporary);
    const std::error_code error = held_write_new(temporary, bytes);
    if (!error) return HeldTemporary{std::move(temporary), std::move(armed)};
    if (error != std::errc::file_exists) return std::unexpected(error);
  }
  return std::unexpected(held_errc(std::errc::file_exists));
}

// The regular file at `path` open for reading, its reparse point itself when it has one; anything
// else is refused as `held_kind_refusal` says, the handle closed.
HANDLE held_open_regular(const fs::path& path, DWORD share, std::error_code& error) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = held_last_error();
    return file;
  }
  if (!(error = held_kind_refusal(file, false))) return file;
  ::CloseHandle(file);
  return INVALID_HANDLE_VALUE;
}

// A file time (100 ns since 1601) in nanoseconds since 1970.
std::int64_t held_unix_ns(const FILETIME& time) {
  constexpr std::int64_t kFrom1601 = 116444736000000000;  // 100 ns from 1601 to 1970
  LARGE_INTEGER when;
  when.LowPart = time.dwLowDateTime;
  when.HighPart = static_cast<LONG>(time.dwHighDateTime);
  return (when.QuadPart - kFrom1601) * 100;
}

}  // namespace

struct HeldFolderAccess {
  static HeldFolder make(HANDLE handle, fs::path path, std::shared_ptr<const HeldFolder::Node> above) {
    return HeldFolder(std::make_shared<const HeldFolder::Node>(handle, std::move(above)), std::move(path));
  }
  // The same folder once more, its handles shared.
  static HeldFolder again(const HeldFolder& folder) { return HeldFolder(folder.node_, folder.path_); }
  static std::expected<HeldFolder, std::error_code> child(const HeldFolder& folder, std::string_view name) {
    if (!is_plain_entry_name(name)) return std::unexpected(held_errc(std::errc::invalid_argument));
    fs::path path = folder.path_ / std::string(name);
    std::error_code error;
    HANDLE handle = held_open_folder(path, true, error);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(error);
    return make(handle, std::move(path), folder.node_);
  }
};

std::expected<HeldFolder, std::error_code> hold_folder(const fs::path& path) {
  const fs::path where = path.empty() ? fs::path(".") : path;
  std::error_code error;
  HANDLE handle = held_open_folder(where, false, error);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(error);
  return HeldFolderAccess::make(handle, held_final_path(handle, where), nullptr);
}

std::optional<FileIdentity> HeldFolder::identity() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(node_->handle, &info)) return std::nullopt;
  FileIdentity identity;
  identity.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  identity.device = info.dwVolumeSerialNumber;
  identity.kind = FileKind::kDirectory;
  return identity;
}

std::expected<HeldFolderStatus, std::error_code> HeldFolder::status() const { return HeldFolderStatus{0, 0755}; }

std::error_code HeldFolder::set_mode(std::uint32_t) const { return {}; }

std::expected<HeldFolder, std::error_code> HeldFolder::folder(std::string_view name) const {
  return HeldFolderAccess::child(*this, name);
}

std::expected<HeldFolder, std::error_code> HeldFolder::folder_following_link(std::string_view name) const {
  if (!is_plain_entry_name(name)) return std::unexpected(held_errc(std::errc::invalid_argument));
  const fs::path path = path_ / std::string(name);
  std::error_code error;
  HANDLE handle = held_open_folder(path, false, error);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(error);
  // Named by where it lies, so that what is opened below it is inside it and not at the link.
  return HeldFolderAccess::make(handle, held_final_path(handle, path), node_);
}

std::expected<HeldFolder, std::error_code> HeldFolder::folder_below(const fs::path& relative) const {
  if (relative.has_root_name() || relative.has_root_directory())
    return std::unexpected(held_errc(std::errc::invalid_argument));
  std::vector<std::string> parts;
  for (const fs::path& part : relative) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    if (!is_plain_entry_name(text)) return std::unexpected(held_errc(std::errc::invalid_argument));
    parts.push_back(text);
  }
  HeldFolder current = HeldFolderAccess::again(*this);
  for (const std::string& part : parts) {
    auto next = current.folder(part);
    if (!next) return next;
    current = std::move(*next);
  }
  return current;
}

std::expected<HeldFolder, std::error_code> HeldFolder::make_folder(std::string_view name, HeldMode,
                                                                   IfThere there) const {
  if (!is_plain_entry_name(name)) return std::unexpected(held_errc(std::errc::invalid_argument));
  const fs::path path = path_ / std::string(name);
  if (!::CreateDirectoryW(path.c_str(), nullptr)) {
    const std::error_code error = held_last_error();
    if (error != std::errc::file_exists || there == IfThere::kRefuse) return std::unexpected(error);
  }
  return folder(name);
}

std::expected<HeldEntry, std::error_code> HeldFolder::look(std::string_view name) const {
  if (!is_plain_entry_name(name)) return std::unexpected(held_errc(std::errc::invalid_argument));
  HeldEntry entry;
  entry.name = std::string(name);
  const fs::path path = path_ / entry.name;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    const std::error_code error = held_last_error();
    if (error == std::errc::no_such_file_or_directory) return entry;
    return std::unexpected(error);
  }
  std::error_code ignored;
  const fs::file_status status = link_status(path, ignored);
  entry.kind = is_link(status)                                  ? HeldKind::kLink
               : (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? HeldKind::kFolder
               : status.type() == fs::file_type::regular              ? HeldKind::kFile
                                                                      : HeldKind::kOther;
  entry.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  entry.modified_ns = held_unix_ns(data.ftLastWriteTime);
  return entry;
}

std::vector<HeldEntry> HeldFolder::entries() const {
  std::vector<HeldEntry> found;
  std::error_code ec;
  for (fs::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec))
    if (auto entry = look(it->path().filename().string()); entry && entry->kind != HeldKind::kAbsent)
      found.push_back(std::move(*entry));
  return found;
}

namespace {

// Hands the bytes of the open regular `file` to `take` piece by piece, at most `max_bytes`:
// `file_too_large` past them, whether its size said so before or it grew while read.
std::error_code held_read_pieces(HANDLE file, std::size_t max_bytes, const std::function<void(std::string_view)>& take) {
  std::error_code error;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size)) {
    error = held_last_error();
  } else if (static_cast<std::uint64_t>(size.QuadPart) > max_bytes) {
    error = held_errc(std::errc::file_too_large);
  }
  std::array<char, 1 << 16> buffer{};
  std::size_t total = 0;
  while (!error) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      error = held_last_error();
      break;
    }
    if (got == 0) break;
    total += got;
    if (total > max_bytes) {
      error = held_errc(std::errc::file_too_large);
      break;
    }
    take(std::string_view(buffer.data(), got));
  }
  return error;
}

}  // namespace

std::error_code HeldFolder::read_file_pieces(std::string_view name, std::size_t max_bytes,
                                             const std::function<void(std::string_view)>& take) const {
  if (!is_plain_entry_name(name)) return held_errc(std::errc::invalid_argument);
  std::error_code error;
  HANDLE file = held_open_regular(path_ / std::string(name), FILE_SHARE_READ | FILE_SHARE_DELETE, error);
  if (file == INVALID_HANDLE_VALUE) return error;
  error = held_read_pieces(file, max_bytes, take);
  ::CloseHandle(file);
  return error;
}

std::error_code HeldFolder::copy_file_into(std::string_view name, std::size_t max_bytes, const HeldFolder& into) const {
  if (!is_plain_entry_name(name)) return held_errc(std::errc::invalid_argument);
  std::error_code error;
  HANDLE from = held_open_regular(path_ / std::string(name), FILE_SHARE_READ | FILE_SHARE_DELETE, error);
  if (from == INVALID_HANDLE_VALUE) return error;
  // The time the copy keeps is read from the file opened, whatever took its name since.
  FILETIME written_at{};
  if (!::GetFileTime(from, nullptr, nullptr, &written_at)) {
    error = held_last_error();
    ::CloseHandle(from);
    return error;
  }
  HANDLE to = ::CreateFileW((into.path_ / std::string(name)).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                            0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (to == INVALID_HANDLE_VALUE) {
    error = held_last_error();
    ::CloseHandle(from);
    return error;
  }
  error = held_kind_refusal(to, false);
  std::error_code wrote;
  if (!error) error = held_read_pieces(from, max_bytes, [&](std::string_view piece) {
      if (!wrote) wrote = held_write_all(to, piece);
    });
  if (!error) error = wrote;
  if (!error && !::SetFileTime(to, nullptr, nullptr, &written_at)) error = held_last_error();
  ::CloseHandle(from);
  if (!::CloseHandle(to) && !error) error = held_last_error();
  return error;
}

std::expected<ReadOnlyFile, std::error_code> HeldFolder::open_file(std::string_view name) const {
  if (!is_plain_entry_name(name)) return std::unexpected(held_errc(std::errc::invalid_argument));
  std::error_code error;
  // Shared for writing too: a file read at offsets is one that others may go on adding to.
  HANDLE file = held_open_regular(path_ / std::string(name), FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, error);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(error);
  auto opened = ReadOnlyFile::adopt(reinterpret_cast<std::intptr_t>(file));
  if (!opened) return std::unexpected(held_errc(std::errc::invalid_argument));
  return std::move(*opened);
}

std::expected<std::string, std::error_code> HeldFolder::read_file(std::string_view name, std::size_t max_bytes) const {
  std::string bytes;
  if (auto error = read_file_pieces(name, max_bytes, [&](std::string_view piece) { bytes.append(piece); }))
    return std::unexpected(error);
  return bytes;
}

std::error_code HeldFolder::replace_file(std::string_view name, std::string_view bytes, HeldMode) const {
  if (!is_plain_entry_name(name)) return held_errc(std::errc::invalid_argument);
  auto temporary = held_temporary(path_, name, bytes);
  if (!temporary) return temporary.error();
  // A rename replaces a link or junction at the name as itself; a folder there refuses it.
  const fs::path target = path_ / std::string(name);
  if (!::MoveFileExW(temporary->c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const std::error_code error = held_last_error();
    (void)::DeleteFileW(temporary->c_str());
    return error;
  }
  remove_stale_temporaries(name);
  return {};
}

std::expected<bool, std::error_code> HeldFolder::create_new_file(std::string_view name, std::string_view bytes,
                                                                 HeldMode) const {
  if (!is_plain_entry_name(name)) return std::unexpected(held_errc(std::errc::invalid_argument));
  auto temporary = held_temporary(path_, name, bytes);
  if (!temporary) return std::unexpected(temporary.error());
  remove_stale_temporaries(name);
  // Without the replacing flag a move never takes the place of an entry.
  const fs::path target = path_ / std::string(name);
  if (!::MoveFileExW(temporary->c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const std::error_code error = held_last_error();
    (void)::DeleteFileW(temporary->c_str());
    if (error == std::errc::file_exists) return false;
    return std::unexpected(error);
  }
  return true;
}

std::error_code HeldFolder::create_file(std::string_view name, std::string_view bytes, HeldMode) const {
  if (!is_plain_entry_name(name)) return held_errc(std::errc::invalid_argument);
  return held_write_new(path_ / std::string(name), bytes);
}

namespace {

// Writes `bytes` into the regular file `name` of the folder at `path`, opened with `access` as
// `disposition` says, never through a link; `cut` ends the file after them.
std::error_code held_write_into(const fs::path& path, DWORD access, DWORD disposition, std::string_view bytes, bool cut) {
  HANDLE file = ::CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return held_last_error();
  std::error_code error = held_kind_refusal(file, false);
  DWORD written = 0;
  if (!error && !bytes.empty() && (!::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
                                   written != bytes.size()))
    error = written == 0 ? held_last_error() : held_errc(std::errc::no_space_on_device);
  if (!error && cut && !::SetEndOfFile(file)) error = held_last_error();
  if (!::CloseHandle(file) && !error) error = held_last_error();
  return error;
}

}  // namespace

std::error_code HeldFolder::append_file(std::string_view name, std::string_view bytes, HeldMode) const {
  if (!is_plain_entry_name(name)) return held_errc(std::errc::invalid_argument);
  return held_write_into(path_ / std::string(name), FILE_APPEND_DATA, OPEN_ALWAYS, bytes, false);
}

std::error_code HeldFolder::overwrite_file(std::string_view name, std::string_view bytes) const {
  if (!is_plain_entry_name(name)) return held_errc(std::errc::invalid_argument);
  return held_write_into(path_ / std::string(name), GENERIC_WRITE, OPEN_EXISTING, bytes, true);
}

std::error_code HeldFolder::rename_entry(std::string_view from, std::string_view to) const {
  if (!is_plain_entry_name(from) || !is_plain_entry_name(to)) return held_errc(std::errc::invalid_argument);
  const fs::path source = path_ / std::string(from), target = path_ / std::string(to);
  if (!::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return held_last_error();
  return {};
}

std::error_code HeldFolder::move_to_new_entry(std::string_view from, const HeldFolder& into, std::string_view to) const {
  if (!is_plain_entry_name(from) || !is_plain_entry_name(to)) return held_errc(std::errc::invalid_argument);
  // Both folders and the folders on their way are held without the right to rename them, so
  // their paths name the folders held.
  const fs::path source = path_ / std::string(from), target = into.path_ / std::string(to);
  // Without the replacing flag a move never takes the place of an entry, nor copies across
  // volumes.
  if (!::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
    if (::GetLastError() == ERROR_NOT_SAME_DEVICE) return held_errc(std::errc::operation_not_supported);
    return held_last_error();
  }
  return {};
}

std::error_code HeldFolder::remove_entry(std::string_view name) const {
  if (!is_plain_entry_name(name)) return held_errc(std::errc::invalid_argument);
  std::error_code error;
  remove_tree(path_ / std::string(name), error);
  if (error == std::errc::no_such_file_or_directory) return {};
  return error;
}

std::optional<LockFile> HeldFolder::lock_entry(const std::string& name, LockTake& take, std::error_code& error) const {
  const fs::path path = path_ / name;
  // The reparse point itself when a link is there, so that it is refused rather than followed.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = held_last_error();
    return std::nullopt;
  }
  if ((error = held_kind_refusal(file, false))) {
    ::CloseHandle(file);
    return std::nullopt;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(file);
    error = std::make_error_code(std::errc::too_many_files_open);
    return std::nullopt;
  }
  LockFile lock(fd, path);
  OVERLAPPED whole{};
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION) take = LockTake::kBusy;
    error = held_win_error(code);
    return std::nullopt;
  }
  return lock;
}

LockTake HeldFolder::try_lock(std::string& error) {
  FolderLockAttempt attempt = try_lock_folder(path_);
  if (attempt.take == LockTake::kHeld) lock_ = std::move(attempt.lock);
  error = attempt.error;
  return attempt.take;
}

}  // namespace tavrel

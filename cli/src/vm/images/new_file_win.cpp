// Exclusive creation through CreateFileW; the folder's inherited rights keep it the user's.

#include "cli/src/vm/images/new_file.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstring>
#include <string>
#include <algorithm>
#include <system_error>

namespace tavrel {

// Writes, flushes and opens files through Win32 handles and reports most failures as the system's
// own text. The functions that handle an image file open the entry itself through open_entry and
// put single_regular's question to that same handle, so the answer and the later change concern
// one object even if the path is swapped in between. as_stream then passes the handle to a C
// stream, which set_open_file_length takes back to the handle. An error text has to be made before
// CloseHandle, which may overwrite the thread's last error.
std::optional<std::string> write_new_owner_file(const std::filesystem::path& path, std::string_view bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::error_code(static_cast<int>(GetLastError()), std::system_category()).message();
  std::optional<std::string> failure;
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    // WriteFile counts in 32 bits, so a call asks for at most 1 GiB: 2.5 GiB goes out as 1, 1 and
    // 0.5 when the calls write in full.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    // A call that succeeds with nothing written also ends the loop, since done would not advance
    // and the loop would spin.
    if (!WriteFile(file, bytes.data() + done, want, &written, nullptr) || written == 0) {
      failure = std::error_code(static_cast<int>(GetLastError()), std::system_category()).message();
      break;
    }
    done += written;
  }
  CloseHandle(file);
  return failure;
}

// Does nothing here: no write is started early, and sync_to_disk is what forces data out.
void start_writeback(std::FILE*, std::uint64_t, std::uint64_t) {}

}  // namespace tavrel

namespace tavrel {

std::optional<std::string> sync_to_disk(const std::filesystem::path& path) {
  // Folders cannot be flushed on Windows; a rename there is durable once its file is.
  std::error_code ec;
  // An error here reads as "not a folder", so a missing path goes on to CreateFileW, which reports
  // the cause.
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  // FlushFileBuffers needs write access, so a read-only file fails here: sync before
  // make_read_only_no_follow.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::error_code(static_cast<int>(GetLastError()), std::system_category()).message();
  std::optional<std::string> failure;
  if (!FlushFileBuffers(file)) failure = std::error_code(static_cast<int>(GetLastError()), std::system_category()).message();
  CloseHandle(file);
  return failure;
}

}  // namespace tavrel

namespace tavrel {

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  // Widens byte by byte, which is right for the plain ASCII of fopen modes; mode must not be null.
  std::wstring wide(mode, mode + std::strlen(mode));
  return _wfopen(path.c_str(), wide.c_str());
}

namespace {

std::string last_error_text() {
  return std::error_code(static_cast<int>(GetLastError()), std::system_category()).message();
}

// A handle on the entry itself: a link or junction is opened as the reparse point it is.
HANDLE open_entry(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  // Others may read meanwhile but neither write nor delete, so the handle has to be closed before
  // the path can be deleted.
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool single_regular(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return false;
  const DWORD odd = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
  // A link count of 2 means a second hard link shares the data, and a change here would show
  // through that name too.
  return (info.dwFileAttributes & odd) == 0 && info.nNumberOfLinks == 1;
}

// Takes over the handle: on failure it is closed here, once, and on success fclose closes stream,
// descriptor and handle together.
std::expected<OpenedImageFile, std::string> as_stream(HANDLE handle, std::uint64_t length) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return std::unexpected(std::string("the file could not be opened as a stream"));
  }
  std::FILE* file = _fdopen(fd, "r+b");
  if (!file) {
    // The descriptor owns the handle by now, so _close ends both; a CloseHandle as well would
    // close it twice.
    _close(fd);
    return std::unexpected(std::string("the file could not be opened as a stream"));
  }
  return OpenedImageFile{file, length};
}

}  // namespace

std::expected<OpenedImageFile, std::string> open_image_file(const std::filesystem::path& path, bool keep) {
  HANDLE handle = open_entry(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  if (handle != INVALID_HANDLE_VALUE) {
    LARGE_INTEGER size{};
    // Without keep, an existing file is replaced even when it is a plain one.
    if (keep && single_regular(handle) && GetFileSizeEx(handle, &size)) {
      return as_stream(handle, static_cast<std::uint64_t>(size.QuadPart));
    }
    CloseHandle(handle);
  }
  // Whatever stands there is not the file to keep: it goes as itself (a link, not its target).
  if (!DeleteFileW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    // DeleteFileW refuses a read-only file, the state make_read_only_no_follow leaves, so the
    // attribute is cleared before the second try.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!DeleteFileW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return std::unexpected(last_error_text());
  }
  // CREATE_NEW fails if something has appeared at the path since the deletion, rather than opening
  // it.
  handle = open_entry(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  return as_stream(handle, 0);
}

std::optional<std::string> set_open_file_length(std::FILE* file, std::uint64_t length) {
  // Bytes still in the stream's buffer would otherwise be written after the new end is set and
  // could lengthen the file again.
  if (std::fflush(file) != 0) return std::string("the file could not be flushed");
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof(end))) return last_error_text();
  return std::nullopt;
}

std::optional<std::string> make_read_only_no_follow(const std::filesystem::path& path) {
  HANDLE handle = open_entry(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, OPEN_EXISTING);
  if (handle == INVALID_HANDLE_VALUE) return last_error_text();
  std::optional<std::string> failure;
  FILE_BASIC_INFO basic{};
  if (!single_regular(handle)) {
    failure = "it is not a file of its own";
  } else if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof(basic))) {
    failure = last_error_text();
  } else {
    // The attributes and times just read are written back with one bit added, so the others keep
    // their values.
    basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
    if (!SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof(basic))) failure = last_error_text();
  }
  CloseHandle(handle);
  return failure;
}

bool is_single_regular_file(const std::filesystem::path& path) {
  HANDLE handle = open_entry(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING);
  // A missing entry and one that cannot be opened both count as "no".
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool single = single_regular(handle);
  CloseHandle(handle);
  return single;
}

}  // namespace tavrel

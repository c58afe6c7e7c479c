// Exclusive creation through CreateFileW; the folder's inherited rights keep it the user's.

#include "cli/src/vm/images/new_file.hpp"

#include <windows.h>

#include <cstring>
#include <string>
#include <algorithm>
#include <system_error>

namespace tavrel {

std::optional<std::string> write_new_owner_file(const std::filesystem::path& path, std::string_view bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::error_code(static_cast<int>(GetLastError()), std::system_category()).message();
  std::optional<std::string> failure;
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    if (!WriteFile(file, bytes.data() + done, want, &written, nullptr) || written == 0) {
      failure = std::error_code(static_cast<int>(GetLastError()), std::system_category()).message();
      break;
    }
    done += written;
  }
  CloseHandle(file);
  return failure;
}

void start_writeback(std::FILE*, std::uint64_t, std::uint64_t) {}

}  // namespace tavrel

namespace tavrel {

std::optional<std::string> sync_to_disk(const std::filesystem::path& path) {
  // Folders cannot be flushed on Windows; a rename there is durable once its file is.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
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
  std::wstring wide(mode, mode + std::strlen(mode));
  return _wfopen(path.c_str(), wide.c_str());
}

}  // namespace tavrel

/*
 * Appends bytes to a file through one Win32 handle, reporting failures as errno values like the
 * POSIX form. Under kRefuse the path is checked for a link before the open and the handle for its
 * type after it, so nothing is written until both pass.
 */
#include "cli/src/base/host/append_file.hpp"

#include <windows.h>

#include <algorithm>
#include <cerrno>

namespace tavrel {

std::expected<void, AppendError> append_to_file(const std::filesystem::path& path, std::string_view bytes,
                                        AppendLinks links, unsigned /*new_file_mode*/) {
  if (links == AppendLinks::kRefuse) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // A missing file gives INVALID_FILE_ATTRIBUTES, which has all bits set; without the first test
    // it would count as a link and never be created.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
      return std::unexpected(AppendError{ELOOP, true});
  }
  // FILE_APPEND_DATA alone makes every write go to the end, as O_APPEND does.
  const DWORD open_flags =
      FILE_ATTRIBUTE_NORMAL | (links == AppendLinks::kRefuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, open_flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const int error = ::GetLastError() == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
    return std::unexpected(AppendError{error, true});
  }
  // A pipe or a device (CON, NUL) takes no lines of a file.
  if (links == AppendLinks::kRefuse && ::GetFileType(file) != FILE_TYPE_DISK) {
    ::CloseHandle(file);
    return std::unexpected(AppendError{EINVAL, true});
  }
  int error = 0;
  while (!bytes.empty()) {
    DWORD put = 0;
    // WriteFile takes a 32-bit length, and a plain cast would turn 4 GiB into 0. Capped at 1 GiB,
    // 3 GiB takes at least three writes.
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(file, bytes.data(), part, &put, nullptr) || put == 0) {
      error = ENOSPC;
      break;
    }
    bytes.remove_prefix(put);
  }
  ::CloseHandle(file);
  if (error != 0) return std::unexpected(AppendError{error, false});
  return {};
}

}  // namespace tavrel

// A new file through CreateFileW with CREATE_NEW: it never replaces one that appeared meanwhile.

#include "cli/src/services/toolchain/toolchain.hpp"

#include <windows.h>

#include <algorithm>
#include <system_error>

namespace tavrel::toolchain {

std::optional<std::string> write_new_file(const std::filesystem::path& path, std::string_view text) {
  // Share mode 0 keeps others from opening the file until the handle is closed; empty text skips
  // the loop and leaves an empty file.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category()).message();
  std::optional<std::string> failure;
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    // WriteFile counts in 32 bits, so each call is capped at 1 GiB: 2.5 GiB goes as 1, 1 and 0.5.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 30));
    if (!::WriteFile(file, text.data() + done, want, &written, nullptr) || written == 0) {
      failure = std::error_code(static_cast<int>(::GetLastError()), std::system_category()).message();
      break;
    }
    done += written;
  }
  // The handle is closed after a failed write too, and the write's message wins.
  if (!::CloseHandle(file) && !failure)
    failure = std::error_code(static_cast<int>(::GetLastError()), std::system_category()).message();
  return failure;
}

}  // namespace tavrel::toolchain

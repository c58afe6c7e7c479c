#include <windows.h>
#include <io.h>

#include <system_error>

#include "cli/src/work/session_host.hpp"

namespace tavrel {

bool process_is_elevated(const Env&) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return true;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const BOOL read = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return !read || elevation.TokenIsElevated != 0;
}

SessionLock::SessionLock(SessionLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

SessionLock& SessionLock::operator=(SessionLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

SessionLock::~SessionLock() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::expected<SessionLock, std::string> lock_file_exclusive(const std::filesystem::path& file,
                                                            bool& busy) {
  busy = false;
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return std::unexpected(std::system_category().message(static_cast<int>(GetLastError())));
  OVERLAPPED at{};
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at)) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    busy = error == ERROR_LOCK_VIOLATION;
    return std::unexpected(std::system_category().message(static_cast<int>(error)));
  }
  return SessionLock(reinterpret_cast<std::intptr_t>(handle));
}

}  // namespace tavrel

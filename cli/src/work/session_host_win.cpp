/*
 * Reads the elevation flag from the process's own token; the handle is closed before the result is
 * judged, so no return path leaks it.
 */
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

}  // namespace tavrel

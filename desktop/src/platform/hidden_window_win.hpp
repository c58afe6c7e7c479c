#pragma once
// The hidden windows through which the Windows forms of the tray hear the system: the tray's
// icon messages and the session's lock and power notifications.

#include <windows.h>

namespace tavrel::desktop {

/// Registers the window class `name` with `procedure` (once per process) and makes a window of
/// it titled `title` with `style`, never shown; null when either fails (GetLastError says why).
inline HWND make_hidden_window(const wchar_t* name, const wchar_t* title, WNDPROC procedure, DWORD style) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  type.lpfnWndProc = procedure;
  type.hInstance = instance;
  type.lpszClassName = name;
  if (RegisterClassExW(&type) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
  return CreateWindowExW(0, name, title, style, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
}

}  // namespace tavrel::desktop

#!/usr/bin/env python3
"""Runs the Windows desktop's clipboard copy under Wine: the copied text reads back whole, and the
copy carries the marks that keep it out of clipboard history (Win+V), the cloud clipboard and
clipboard monitors, without which a copied password outlives its clearing there. The source is
compiled with mingw-w64's g++ (as scripts/windows-check.sh does) into a small program of its own.

Usage: windows_clipboard_test.py ROOT
"""
import os
import shutil
import subprocess
import sys
import tempfile

CXX = os.environ.get("TAVREL_MINGW_CXX", "x86_64-w64-mingw32-g++-posix")

# Copies a text with a password's characters in it, then reads every format back as another
# program would once the clipboard is closed.
MAIN = r'''
#include <windows.h>
#include <cstdio>
#include <cwchar>
#include "desktop/src/frame/clipboard_text_win.hpp"

static bool has_dword(const wchar_t* name, bool value_matters) {
  const UINT format = RegisterClipboardFormatW(name);
  HANDLE data = GetClipboardData(format);
  if (data == nullptr) return false;
  if (!value_matters) return true;
  const auto* value = static_cast<const DWORD*>(GlobalLock(data));
  const bool zero = value != nullptr && GlobalSize(data) >= sizeof(DWORD) && *value == 0;
  GlobalUnlock(data);
  return zero;
}

int main() {
  const wchar_t* secret = L"p\u00e9ss 'w\"rd\u2018";
  if (!OpenClipboard(nullptr)) { std::puts("cannot open the clipboard"); return 2; }
  EmptyClipboard();
  const bool placed = tavrel::desktop::place_text_out_of_history(secret);
  CloseClipboard();
  std::printf("placed=%d\n", placed ? 1 : 0);
  if (!OpenClipboard(nullptr)) { std::puts("cannot open the clipboard again"); return 2; }
  HANDLE text = GetClipboardData(CF_UNICODETEXT);
  const auto* wide = text ? static_cast<const wchar_t*>(GlobalLock(text)) : nullptr;
  std::printf("text=%d\n", wide != nullptr && std::wcscmp(wide, secret) == 0 ? 1 : 0);
  if (wide) GlobalUnlock(text);
  std::printf("monitors=%d\n", has_dword(L"ExcludeClipboardContentFromMonitorProcessing", false) ? 1 : 0);
  std::printf("history=%d\n", has_dword(L"CanIncludeInClipboardHistory", true) ? 1 : 0);
  std::printf("cloud=%d\n", has_dword(L"CanUploadToCloudClipboard", true) ? 1 : 0);
  CloseClipboard();
  return 0;
}
'''

WANT = ["placed=1", "text=1", "monitors=1", "history=1", "cloud=1"]


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    missing = [name for name in (CXX, "wine", "wineserver") if not shutil.which(name)]
    if missing:
        print("missing: " + ", ".join(missing) + " (scripts/install-deps.sh --tests installs them)")
        return 1
    with tempfile.TemporaryDirectory() as work:
        main_cpp = os.path.join(work, "main.cpp")
        with open(main_cpp, "w") as f:
            f.write(MAIN)
        program = os.path.join(work, "clipboard.exe")
        compiled = subprocess.run([CXX, "-std=c++23", "-Wall", "-Wextra", "-Werror", "-static", "-I", root, main_cpp,
                                   os.path.join(root, "desktop/src/frame/clipboard_text_win.cpp"), "-o", program],
                                  capture_output=True, text=True)
        if compiled.returncode != 0:
            print(compiled.stdout + compiled.stderr)
            return 1
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update({"WINEPREFIX": os.path.join(work, "prefix"), "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="})
        try:
            ran = subprocess.run(["wine", program], capture_output=True, text=True, env=env, timeout=240)
        finally:
            # The prefix's server would linger a few seconds after the program: it ends with the test.
            subprocess.run(["wineserver", "-k"], env=env, capture_output=True)
        lines = [line.strip() for line in ran.stdout.splitlines() if "=" in line]
        if ran.returncode != 0 or lines != WANT:
            print(f"wine exit {ran.returncode}; the copy read back as {lines}, wanted {WANT}\n{ran.stderr[-2000:]}")
            return 1
    print("the copy reads back whole and is kept out of clipboard history and the cloud")
    return 0


if __name__ == "__main__":
    sys.exit(main())

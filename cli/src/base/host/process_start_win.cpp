/*
 * Asks Windows for the process's arguments, executable path, environment and working directory
 * through the wide-character calls, and turns the text into narrow strings, except the path, which
 * stays a filesystem path. Each query has its own answer to failure: argv, no path, no variables,
 * or ".".
 */
#include "cli/src/base/host/process_start.hpp"

#include <windows.h>

#include <shellapi.h>

#include <cwchar>
#include <string_view>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/stale_copies.hpp"
#include "cli/src/base/host/wide_text.hpp"

namespace tavrel {

std::vector<std::string> process_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> args;
  args.reserve(size_t(count));
  for (int i = 0; i < count; ++i) args.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

std::optional<std::filesystem::path> running_executable() {
  // A path longer than MAX_PATH comes back cut at the buffer's end: grow until it fits.
  for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
    std::wstring buf(size, L'\0');
    const DWORD got = ::GetModuleFileNameW(nullptr, buf.data(), size);
    if (got == 0) return std::nullopt;
    if (got < size) return std::filesystem::path(std::wstring_view(buf.data(), got));
  }
  // Reached when even 16640 characters, the last doubling of 260 within the bound, cut the path.
  return std::nullopt;
}

Env Env::from_process() {
  Vars vars;
  if (LPWCH block = ::GetEnvironmentStringsW()) {
    // Entries lie end to end, each closed by a null; an empty one ends the block, so front() below
    // has a character to read.
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      // Names starting with "=" are the shell's per-drive folders, not variables.
      const size_t eq = text.find(L'=', 1);
      if (text.front() == L'=' || eq == std::wstring_view::npos) continue;
      vars.emplace(narrow(text.substr(0, eq)), narrow(text.substr(eq + 1)));
    }
    ::FreeEnvironmentStringsW(block);
  }
  std::string cwd = ".";
  if (const DWORD need = ::GetCurrentDirectoryW(0, nullptr); need > 0) {
    std::wstring buf(need, L'\0');
    const DWORD got = ::GetCurrentDirectoryW(need, buf.data());
    // The first call counts the terminator, the second does not, so a result that fits is below
    // need; a folder that grew longer in between leaves ".".
    if (got > 0 && got < need) cwd = narrow(std::wstring_view(buf.data(), got));
  }
  return Env(std::move(vars), std::move(cwd));
}

}  // namespace tavrel

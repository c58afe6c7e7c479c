/*
 * Starts child processes on Windows, exchanges bytes with them through anonymous pipes, and waits
 * for or ends them. A start turns the program and arguments into one command line, creates the
 * process, closes the pipe ends that belong to the child and hands over a `Child` holding raw
 * handles as integers, with -1 for a closed pipe. Reading polls the output pipe against a time
 * limit, so a silent child cannot block the caller past it. Reaping goes through `wait`, which
 * closes the process handle once and sets `reaped_`; after that the handle must not be used.
 * Detached starts keep no handle at all.
 */
#include "desktop/src/core/child.hpp"

#include "cli/src/base/host/wide_text.hpp"
#include "cli/src/base/host/windows_command_line.hpp"

#include <algorithm>
#include <windows.h>

#include <chrono>
#include <cwchar>
#include <filesystem>
#include <optional>
#include <system_error>

namespace tavrel::desktop {
namespace {

// Call this straight after the failing call: another system call, even a CloseHandle, may replace
// the thread's last error.
std::string last_error_text() { return std::system_category().message(static_cast<int>(GetLastError())); }

std::wstring widen(const std::string& s) { return std::filesystem::path(s).wstring(); }

// The sizing call counts the terminator and the second does not: for a value of 3 characters they
// return 4 and 3. A variable set to empty gives 1 and then 0, so it reads as unset. A result of
// `size` or more means the value grew between the calls.
std::optional<std::wstring> env_value(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), size);
  if (got == 0 || got >= size) return std::nullopt;
  value.resize(got);
  return value;
}

std::string narrow(const std::wstring& s) { return std::filesystem::path(s).string(); }

// This process's environment with PATH replaced, as CreateProcessW takes it; empty when the
// child keeps the inherited PATH.
std::wstring child_environment() {
  const auto path = env_value(L"PATH");
  const auto local = env_value(L"LOCALAPPDATA");
  const std::optional<std::string> path_text = path ? std::optional<std::string>(narrow(*path)) : std::nullopt;
  const std::optional<std::string> local_text = local ? std::optional<std::string>(narrow(*local)) : std::nullopt;
  const auto joined = windows_child_path(path_text, local_text, [](const std::filesystem::path& p) {
    // With the error code form, a folder that cannot be examined counts as absent instead of
    // throwing.
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
  });
  if (!joined) return {};
  std::wstring block;
  if (wchar_t* strings = GetEnvironmentStringsW(); strings != nullptr) {
    // The system's block is a run of terminated strings closed by an empty one, so stepping by
    // length plus one lands on the next entry: "A=1" is 3 characters, and the step is 4.
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
      // Windows ignores case in variable names and often spells this one "Path", which would
      // otherwise stay beside the new entry. Comparing the "=" too keeps PATHEXT.
      if (_wcsnicmp(entry, L"PATH=", 5) == 0) continue;
      block += entry;
      block.push_back(L'\0');
    }
    FreeEnvironmentStringsW(strings);
  }
  block += L"PATH=" + widen(*joined);
  block.push_back(L'\0');
  // The first terminator ends the PATH entry; this second one ends the whole block.
  block.push_back(L'\0');
  return block;
}

}  // namespace

std::expected<std::wstring, std::string> windows_command_line(const std::filesystem::path& program,
                                                               const std::vector<std::string>& args) {
  // A batch file runs through the system's own cmd.exe, never one found in the current folder.
  wchar_t system_folder[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryW(system_folder, MAX_PATH);
  // GetSystemDirectoryW returns 0 on failure and the needed size when the buffer is too small;
  // both give an empty path here.
  const std::filesystem::path cmd =
      length > 0 && length < MAX_PATH ? std::filesystem::path(system_folder) / L"cmd.exe" : std::filesystem::path();
  const auto launch = windows_launch(program, args, cmd);
  if (!launch) return std::unexpected(launch.error());
  return tavrel::widen(launch->line);
}

// An empty string means the wait passed without output, while no value means the output is closed
// or has ended.
std::optional<std::string> Child::read_some(std::chrono::milliseconds wait) {
  std::string bytes;
  if (!read_into(bytes, wait)) return std::nullopt;
  return bytes;
}

// Appends at most one read to `out`. No value means the pipe is closed, ended or failed; 0 means
// the time ran out with the pipe still open; otherwise the result is the number of bytes added.
std::optional<std::size_t> Child::read_into(std::string& out, std::chrono::milliseconds wait, std::size_t most) {
  if (out_ == -1) return std::nullopt;
  HANDLE h = reinterpret_cast<HANDLE>(out_);
  const auto until = GetTickCount64() + static_cast<ULONGLONG>(wait.count());
  for (;;) {
    DWORD avail = 0;
    // Peeking comes before the time check, so a wait of zero still picks up bytes already there.
    // It fails once the writers are gone and the pipe is drained, which is how the end of output
    // shows.
    if (PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr) == 0) return std::nullopt;
    if (avail > 0) break;
    if (GetTickCount64() >= until) return 0;
    Sleep(5);
  }
  char buf[65536];
  DWORD n = 0;
  // A `most` of 0 becomes 1, since a read of no bytes would look like the end below; a `most` of
  // 200000 is cut to the buffer's 65536.
  const DWORD room = static_cast<DWORD>(std::min<std::size_t>(sizeof buf, std::max<std::size_t>(most, 1)));
  if (ReadFile(h, buf, room, &n, nullptr) == 0 || n == 0) return std::nullopt;
  out.append(buf, n);
  read_ += n;
  return static_cast<std::size_t>(n);
}

std::optional<std::size_t> Child::output_waiting() const {
  if (out_ == -1) return std::nullopt;
  DWORD avail = 0;
  if (PeekNamedPipe(reinterpret_cast<HANDLE>(out_), nullptr, 0, nullptr, &avail, nullptr) == 0) return std::nullopt;
  return static_cast<std::size_t>(avail);
}

// Setting -1 makes a second call do nothing and makes later reads report the end.
void Child::close_output() {
  if (out_ != -1) CloseHandle(reinterpret_cast<HANDLE>(out_));
  out_ = -1;
}

bool Child::write_input(std::string_view text) {
  if (in_ == -1) return false;
  // One write may take only part of the text, so the rest is offered again until none is left.
  // Empty text succeeds without a write, provided the input is open.
  while (!text.empty()) {
    DWORD n = 0;
    if (WriteFile(reinterpret_cast<HANDLE>(in_), text.data(), static_cast<DWORD>(text.size()), &n, nullptr) == 0 ||
        n == 0) {
      return false;
    }
    text.remove_prefix(n);
  }
  return true;
}

// Closing the write end is what lets the child see the end of its input.
void Child::close_input() {
  if (in_ != -1) CloseHandle(reinterpret_cast<HANDLE>(in_));
  in_ = -1;
}

std::optional<int> Child::wait() {
  if (reaped_) return code_;
  HANDLE h = reinterpret_cast<HANDLE>(pid_);
  // Set before the wait because the handle is closed below whatever the outcome; later calls
  // return the stored `code_` and never touch the handle.
  reaped_ = true;
  DWORD code = 0;
  const bool ok = WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(h, &code) != 0;
  CloseHandle(h);
  if (!ok) return std::nullopt;
  // Codes above the int range turn negative: 0xC0000005, an access violation, becomes -1073741819.
  code_ = static_cast<int>(code);
  return code_;
}

void Child::end_group() {
  if (reaped_) return;
  // Ending the leader leaves the processes it started running: the whole tree first, with
  // taskkill from the system's own folder, then the leader, both before it is reaped.
  const DWORD id = GetProcessId(reinterpret_cast<HANDLE>(pid_));
  wchar_t system_folder[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryW(system_folder, MAX_PATH);
  if (id != 0 && length > 0 && length < MAX_PATH) {
    const std::filesystem::path taskkill = std::filesystem::path(system_folder) / L"taskkill.exe";
    Child killer;
    if (start_reading(killer, taskkill, {"/PID", std::to_string(id), "/T", "/F"}, std::nullopt, false)) {
      // `ended_within` reaps the killer when it finishes in time; only one still running after 10
      // seconds is ended itself.
      if (!killer.ended_within(std::chrono::seconds(10))) killer.end_group();
    }
  }
  // Runs whether or not taskkill could be started, so the leader is still asked to end, with exit
  // code 1, before the wait.
  TerminateProcess(reinterpret_cast<HANDLE>(pid_), 1);
  (void)wait();
}

std::expected<void, std::string> Child::start_reading(Child& into, const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const std::optional<std::filesystem::path>& cwd, bool piped_input) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (CreatePipe(&read_end, &write_end, &sa, 0) == 0) return std::unexpected(last_error_text());
  // Both ends are created inheritable, but only the write end is for the child. The parent's end
  // is taken out of inheritance so that closing it here really closes it.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE in_read = nullptr, in_write = nullptr;
  if (piped_input) {
    if (CreatePipe(&in_read, &in_write, &sa, 0) == 0) {
      // The text is taken before the handles are closed, as closing could change the last error.
      const std::string err = last_error_text();
      CloseHandle(read_end);
      CloseHandle(write_end);
      return std::unexpected(err);
    }
    // A child that inherited this write end would hold its own input open and never see it end
    // after `close_input`.
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  } else {
    // Without piped input the child reads from NUL, which gives end of file at once.
    in_read = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  }
  HANDLE null_err = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_read;
  si.hStdOutput = write_end;
  si.hStdError = null_err;
  PROCESS_INFORMATION pi{};
  auto made = windows_command_line(program, args);
  if (!made) {
    CloseHandle(read_end);
    CloseHandle(write_end);
    CloseHandle(in_read);
    if (in_write != nullptr) CloseHandle(in_write);
    CloseHandle(null_err);
    return std::unexpected(made.error());
  }
  // CreateProcessW may write into the command line, so it needs a buffer of its own that can be
  // changed.
  std::wstring line = std::move(*made);
  const std::wstring folder = cwd ? cwd->wstring() : std::wstring();
  std::wstring environment = child_environment();
  DWORD flags = piped_input ? CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP : CREATE_NO_WINDOW;
  // The block holds wide characters; without this flag the system would read it as ANSI text.
  if (!environment.empty()) flags |= CREATE_UNICODE_ENVIRONMENT;
  // child-start-ok: a `Child` with its output read, which only `CountedChild` makes
  const BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags,
                                 environment.empty() ? nullptr : environment.data(),
                                 cwd ? folder.c_str() : nullptr, &si, &pi);
  const std::string err = ok ? std::string() : last_error_text();
  // The parent must drop its copy of the write end: while it stays open the pipe never breaks, and
  // `read_into` could not tell that the output has ended.
  CloseHandle(write_end);
  CloseHandle(in_read);
  CloseHandle(null_err);
  if (!ok) {
    CloseHandle(read_end);
    if (in_write != nullptr) CloseHandle(in_write);
    return std::unexpected(err);
  }
  CloseHandle(pi.hThread);
  Child child;
  // `pid_` holds the process handle, not the process id; `end_group` has to ask for the id.
  child.pid_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
  child.out_ = reinterpret_cast<std::intptr_t>(read_end);
  child.in_ = in_write != nullptr ? reinterpret_cast<std::intptr_t>(in_write) : -1;
  child.reaped_ = false;
  into = std::move(child);
  return {};
}

bool Child::ended() { return ended_within(std::chrono::milliseconds(0)); }

// True means the child has been reaped, so `wait` then returns the stored code at once. A limit of
// zero only polls.
bool Child::ended_within(std::chrono::milliseconds limit) {
  if (reaped_) return true;
  if (WaitForSingleObject(reinterpret_cast<HANDLE>(pid_), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return false;
  (void)wait();
  return true;
}

// Starts a child whose output and errors go to NUL and writes the whole input before returning.
// `into` is assigned only on success; with `keep_input` the pipe stays open for `write_input`,
// otherwise the child sees the end after these bytes.
std::expected<void, std::string> Child::start_fed(Child& into, const std::filesystem::path& program,
                                                 const std::vector<std::string>& args, std::string_view input,
                                                 bool keep_input) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (CreatePipe(&read_end, &write_end, &sa, 0) == 0) return std::unexpected(last_error_text());
  SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_out = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = read_end;
  si.hStdOutput = null_out;
  si.hStdError = null_out;
  PROCESS_INFORMATION pi{};
  auto made = windows_command_line(program, args);
  if (!made) {
    CloseHandle(read_end);
    CloseHandle(write_end);
    CloseHandle(null_out);
    return std::unexpected(made.error());
  }
  std::wstring line = std::move(*made);
  // child-start-ok: a `Child` fed its input, which only `CountedChild` makes
  const BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  const std::string err = ok ? std::string() : last_error_text();
  // With the parent's read end closed, a child that exits early makes the write below fail instead
  // of leaving it waiting on a full pipe.
  CloseHandle(read_end);
  CloseHandle(null_out);
  if (!ok) {
    CloseHandle(write_end);
    return std::unexpected(err);
  }
  CloseHandle(pi.hThread);
  Child child;
  child.pid_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
  child.reaped_ = false;
  DWORD written = 0;
  // Input larger than the pipe's buffer holds this call until the child reads; a short write
  // counts as a failure.
  const bool fed = WriteFile(write_end, input.data(), static_cast<DWORD>(input.size()), &written, nullptr) != 0 &&
                   written == input.size();
  const std::string write_err = fed ? std::string() : last_error_text();
  if (fed && keep_input) {
    child.in_ = reinterpret_cast<std::intptr_t>(write_end);
    into = std::move(child);
    return {};
  }
  CloseHandle(write_end);
  if (!fed) return std::unexpected(write_err);
  into = std::move(child);
  return {};
}

std::expected<void, std::string> DetachedStarts::start_detached(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra_env) {
  // The child gets these by inheriting this process's environment, so they must be set before the
  // start, and they stay set here afterwards.
  for (const auto& [name, value] : extra_env) SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  auto made = windows_command_line(program, args);
  if (!made) return std::unexpected(made.error());
  std::wstring line = std::move(*made);
  // child-start-ok: the detached starts, each a named road of `DetachedStarts`
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si, &pi) == 0) {
    return std::unexpected(last_error_text());
  }
  // Closing both handles does not end the process; it only gives up the means to wait for it.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace tavrel::desktop

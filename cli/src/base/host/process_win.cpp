// Starting children on Windows with CreateProcessW. Compiled only there.
//
// Handles are created non-inheritable and passed to the child through an explicit
// PROC_THREAD_ATTRIBUTE_HANDLE_LIST, so a child never inherits a pipe, file or lock handle it
// was not given. Captured children run in a job object that is terminated at the time limit,
// which ends what they started as well.

#include <windows.h>

#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/host/process.hpp"
#include "cli/src/base/host/child_lines.hpp"
#include "cli/src/base/host/supervised.hpp"
#include "cli/src/base/host/run_input.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/host/git_place.hpp"
#include "cli/src/base/host/start_failure.hpp"
#include "cli/src/base/host/text_decode.hpp"
#include "cli/src/base/host/ending_signals.hpp"
#include "cli/src/base/host/os_random.hpp"
#include "cli/src/base/host/wide_text.hpp"
#include "cli/src/base/host/windows_command_line.hpp"

namespace tavrel {
namespace fs = std::filesystem;

namespace {

// The system's own text for a Windows error, as the person's language has it; the bare code
// where the system has no text for it.
std::string system_message(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  if (n == 0 || text == nullptr) return "Windows error " + std::to_string(code);
  std::string message = narrow(std::wstring_view(text, n));
  ::LocalFree(text);
  return message;
}

struct Started {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
};

// Creates the child suspended, with exactly the three given handles as its standard streams.
std::optional<PROCESS_INFORMATION> create_suspended(const ChildSpec& launch, HANDLE in, HANDLE out, HANDLE err,
                                                    DWORD extra_flags, ChildAsks asks = ChildAsks::kNobody) {
  auto exe = locate_executable(launch);
  if (!exe) {
    note_start_failure(system_message(ERROR_FILE_NOT_FOUND));
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  // A batch file runs through the system's own cmd.exe, each word one it reads as a value.
  wchar_t system_folder[MAX_PATH] = {};
  const UINT folder_length = ::GetSystemDirectoryW(system_folder, MAX_PATH);
  const fs::path cmd = folder_length > 0 && folder_length < MAX_PATH ? fs::path(system_folder) / L"cmd.exe" : fs::path();
  const auto started_as = windows_launch(*exe, launch.args, cmd);
  if (!started_as) {
    note_start_failure(started_as.error());
    ::SetLastError(ERROR_BAD_ARGUMENTS);
    return std::nullopt;
  }
  std::wstring line = widen(started_as->line);
  // Every child, and every git it runs, gets git's limits and the run's request id; git in an
  // agent's checkout what neutralises it there.
  Env::Vars env = launch.env;
  add_agent_checkout_env(launch, env);
  add_child_run_env(env, asks);
  // Code from outside gets no secret of this program's own, whatever its caller set.
  if (launch.code == ChildCode::kOutside) drop_own_secrets(env);
  std::wstring block;
  for (const auto& [k, v] : env) block += widen(k) + L"=" + widen(v) + L'\0';
  block.push_back(L'\0');

  HANDLE handles[3] = {in, out, err};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  ::InitializeProcThreadAttributeList(attrs, 1, 0, &size);
  for (HANDLE h : handles) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles,
                              nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  const std::wstring cwd = launch.cwd ? launch.cwd->wstring() : std::wstring();
  const BOOL ok = ::CreateProcessW(
      started_as->application.wstring().c_str(), line.data(), nullptr, nullptr, TRUE,
      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | extra_flags,
      block.data(), cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
  const DWORD error = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!ok) {
    note_start_failure(system_message(error));
    // Callers that read the code itself still find it after the message was looked up.
    ::SetLastError(error);
    return std::nullopt;
  }
  return pi;
}

// A child that ends with the program is put in a job that kills what is in it when its last
// handle closes: this program holds the only one, so the job goes with the program, however it
// ends. A job is also made where the caller ends the child with all it started.
std::optional<Started> start(const ChildSpec& launch, HANDLE in, HANDLE out, HANDLE err,
                             DWORD extra_flags, bool in_job, ChildLife life,
                             ChildAsks asks = ChildAsks::kNobody) {
  auto created = create_suspended(launch, in, out, err, extra_flags, asks);
  if (!created) return std::nullopt;
  const PROCESS_INFORMATION pi = *created;
  Started s{pi.hProcess, nullptr};
  const bool with_program = life == ChildLife::kEndsWithProgram;
  if (in_job || with_program) {
    s.job = ::CreateJobObjectW(nullptr, nullptr);
    if (s.job && with_program) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      ::SetInformationJobObject(s.job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    if (s.job) ::AssignProcessToJobObject(s.job, pi.hProcess);
  }
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  return s;
}

HANDLE open_null(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  return ::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

void read_all(HANDLE pipe, std::string& into) {
  char buf[65536];
  DWORD got = 0;
  while (::ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) into.append(buf, got);
  ::CloseHandle(pipe);
}

// Both streams of one capture against one cap: the first reader past it ends the child's job,
// and the rest of what it prints is not kept.
struct SharedCap {
  std::optional<std::size_t> cap;
  HANDLE job = nullptr;
  std::atomic<std::size_t> total{0};
  std::atomic<bool> passed{false};
};

void read_capped(HANDLE pipe, std::string& into, SharedCap& shared) {
  char buf[65536];
  DWORD got = 0;
  while (::ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) {
    if (shared.passed) continue;
    const std::size_t now = shared.total += got;
    if (shared.cap && now > *shared.cap) {
      shared.passed = true;
      if (shared.job) ::TerminateJobObject(shared.job, 1);
      continue;
    }
    into.append(buf, got);
  }
  ::CloseHandle(pipe);
}

// The files that go with the program when the console ends it (`RemovedOnEndingSignal`). A
// slot is claimed once, filled, then armed; the handler reads only armed slots.
constexpr std::size_t kRemovalSlots = 16;
enum RemovalState : int { kRemovalFree, kRemovalFilling, kRemovalArmed, kRemovalDone };
struct RemovalSlot {
  std::atomic<int> state{kRemovalFree};
  std::vector<std::wstring> paths;
};
RemovalSlot g_removals[kRemovalSlots];

BOOL WINAPI remove_armed_files(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
      event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    for (auto& slot : g_removals) {
      if (slot.state.load(std::memory_order_acquire) != kRemovalArmed) continue;
      for (const std::wstring& path : slot.paths) {
        if (!::DeleteFileW(path.c_str())) ::RemoveDirectoryW(path.c_str());
      }
    }
  }
  return FALSE;  // the next handler, in the end the default one, ends the program
}


// The bounded capture of one short answer: the child runs in a kill-on-close job from its first
// instruction, and its standard output reaches us through a single-instance named pipe that only
// the current user can open; standard error goes to the null device. Any failure gives nothing.
namespace observe {

constexpr DWORD kBuffer = 4096;
constexpr std::size_t kMaxOutput = 65536;
using SteadyClock = std::chrono::steady_clock;

std::mutex g_lock;
std::atomic<bool> g_disabled{false};

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE value) : h(value == INVALID_HANDLE_VALUE ? nullptr : value) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h) ::CloseHandle(h);
    h = nullptr;
  }
  HANDLE release() { return std::exchange(h, nullptr); }
  explicit operator bool() const { return h != nullptr; }
};

// The one read in flight on the pipe (or its connect), with the buffer the system writes into.
struct ReadState {
  char* buffer = nullptr;
  OVERLAPPED overlapped{};
  HANDLE pipe = nullptr;
  HANDLE event = nullptr;
  bool pending = false;
};

DWORD millis_left(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return 1;
  return static_cast<DWORD>(std::min<long long>(left.count(), 10));
}

// Waits for the pending connect or read: its byte count (0 once the writer closed the pipe), or
// nothing when it failed or the deadline passed.
std::optional<DWORD> wait_overlapped_read(ReadState& state, SteadyClock::time_point deadline) {
  for (;;) {
    if (::WaitForSingleObject(state.event, 0) == WAIT_OBJECT_0) {
      DWORD got = 0;
      if (::GetOverlappedResult(state.pipe, &state.overlapped, &got, FALSE)) {
        state.pending = false;
        return got;
      }
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE) {
        state.pending = false;
        return DWORD{0};
      }
      if (error != ERROR_IO_INCOMPLETE) {
        state.pending = false;
        return std::nullopt;
      }
    }
    if (SteadyClock::now() >= deadline) return std::nullopt;
    ::WaitForSingleObject(state.event, millis_left(deadline));
  }
}

// Puts the suspended child into the job and lets it run, only once it is sure that its one
// thread is the child's and that nothing of it ran outside the job.
bool start_in_job(HANDLE job, const PROCESS_INFORMATION& child, SteadyClock::time_point deadline) {
  if (!::AssignProcessToJobObject(job, child.hProcess)) return false;
  BOOL in_job = FALSE;
  if (!::IsProcessInJob(child.hProcess, job, &in_job) || !in_job) return false;
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return false;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  Handle thread;
  std::size_t seen = 0;
  for (BOOL more = ::Thread32First(snapshot.h, &entry); more && seen < 65536;
       more = ::Thread32Next(snapshot.h, &entry), ++seen) {
    if (SteadyClock::now() >= deadline) return false;
    if (entry.th32OwnerProcessID != child.dwProcessId) continue;
    if (thread) return false;  // a second thread: something else runs in the child
    thread.h = ::OpenThread(THREAD_QUERY_INFORMATION | THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
    if (!thread || ::GetProcessIdOfThread(thread.h) != child.dwProcessId) return false;
  }
  if (!thread || SteadyClock::now() >= deadline) return false;
  DWORD code = 0;
  if (!::GetExitCodeProcess(child.hProcess, &code) || code != STILL_ACTIVE) return false;
  if (::GetProcessIdOfThread(thread.h) != child.dwProcessId) return false;
  return ::ResumeThread(thread.h) == 1;
}

// "D:P(A;;GA;;;<the current user's SID>)": full access for this user alone, not inherited.
std::optional<std::wstring> owner_only_descriptor() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> storage(size);
  if (!::GetTokenInformation(token.h, TokenUser, storage.data(), size, &size)) return std::nullopt;
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(storage.data())->User.Sid, &text)) return std::nullopt;
  std::wstring sid(text);
  ::LocalFree(text);
  if (sid.size() >= 256) return std::nullopt;
  return L"D:P(A;;GA;;;" + sid + L")";
}

std::wstring pipe_name() {
  std::uint8_t bytes[16];
  fill_os_random(bytes);
  static constexpr wchar_t kHex[] = L"0123456789abcdef";
  std::wstring name = L"\\\\.\\pipe\\tavrel-observe-";
  for (std::uint8_t b : bytes) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 15]);
  }
  return name;
}

struct Outcome {
  int exit_code = 0;
  std::string out;
};

std::optional<Outcome> capture_native_output(const ChildSpec& launch, std::chrono::nanoseconds limit,
                                             std::size_t max_output) {
  const std::lock_guard lock(g_lock);
  if (max_output > kMaxOutput || g_disabled) return std::nullopt;
  const auto now = SteadyClock::now();
  if (limit > SteadyClock::time_point::max() - now) return std::nullopt;
  const auto deadline = now + std::chrono::duration_cast<SteadyClock::duration>(limit);

  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return std::nullopt;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return std::nullopt;
  const auto descriptor_text = owner_only_descriptor();
  if (!descriptor_text) return std::nullopt;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor_text->c_str(), SDDL_REVISION_1,
                                                             &descriptor, nullptr))
    return std::nullopt;
  SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
  const std::wstring name = pipe_name();
  Handle pipe(::CreateNamedPipeW(name.c_str(),
                                 PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                 kBuffer, kBuffer, 0, &security));
  ::LocalFree(descriptor);
  if (!pipe) return std::nullopt;
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return std::nullopt;
  Handle client(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!client) return std::nullopt;

  auto* state = new ReadState;
  state->buffer = new char[kBuffer];
  state->pipe = pipe.h;
  state->event = event.h;
  state->overlapped.hEvent = event.h;
  if (::ConnectNamedPipe(pipe.h, &state->overlapped)) {
    ::SetEvent(event.h);
  } else {
    const DWORD error = ::GetLastError();
    if (error == ERROR_IO_PENDING) {
      state->pending = true;
    } else if (error == ERROR_PIPE_CONNECTED) {
      ::SetEvent(event.h);
    } else {
      delete[] state->buffer;
      delete state;
      return std::nullopt;
    }
  }

  Handle null_in(open_null(false));
  Handle null_err(open_null(true));
  auto created = create_suspended(launch, null_in.h, client.h, null_err.h, CREATE_NO_WINDOW);
  client.reset();
  Handle process(created ? created->hProcess : nullptr);
  Handle thread(created ? created->hThread : nullptr);

  std::optional<Outcome> outcome;
  std::string out;
  bool failed = !created || !start_in_job(job.h, *created, deadline);
  while (!failed) {
    // The connect (first round) or nothing is pending here; then one read at a time.
    if (state->pending && !wait_overlapped_read(*state, deadline)) {
      failed = true;
      break;
    }
    ::ResetEvent(event.h);
    if (!::ReadFile(pipe.h, state->buffer, kBuffer, nullptr, &state->overlapped)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE) break;  // the child closed its output
      if (error != ERROR_IO_PENDING) {
        failed = true;
        break;
      }
    }
    state->pending = true;
    const auto got = wait_overlapped_read(*state, deadline);
    if (!got || *got > kBuffer) {
      failed = true;
      break;
    }
    if (*got == 0) break;
    out.append(state->buffer, *got);
    if (out.size() > max_output) failed = true;
  }
  if (!failed) {
    // The output is closed: the child's end is awaited in 5 ms steps up to the deadline.
    for (;;) {
      const DWORD waited = ::WaitForSingleObject(process.h, 5);
      if (waited == WAIT_OBJECT_0) {
        DWORD code = 0;
        if (::GetExitCodeProcess(process.h, &code)) outcome = Outcome{static_cast<int>(code), std::move(out)};
        break;
      }
      if (waited == WAIT_FAILED || SteadyClock::now() >= deadline) break;
    }
  }
  if (!outcome) {
    ::TerminateJobObject(job.h, 1);
    if (process) {
      ::TerminateProcess(process.h, 1);  // a child that never made it into the job
      ::WaitForSingleObject(process.h, 50);
    }
  }
  if (state->pending) {
    ::CancelIoEx(pipe.h, &state->overlapped);
    DWORD ignored = 0;
    if (::WaitForSingleObject(event.h, 50) != WAIT_OBJECT_0 ||
        (!::GetOverlappedResult(pipe.h, &state->overlapped, &ignored, FALSE) &&
         ::GetLastError() == ERROR_IO_INCOMPLETE)) {
      // The system may still write into the buffer: it, the pipe and the event stay for the
      // life of the process, and no later capture runs.
      g_disabled = true;
      pipe.release();
      event.release();
      return std::nullopt;
    }
  }
  delete[] state->buffer;
  delete state;
  return outcome;
}

}  // namespace observe
}  // namespace

RemovedOnEndingSignal::RemovedOnEndingSignal(const std::vector<fs::path>& paths) {
  if (paths.empty() || paths.size() > 3) return;
  static std::once_flag installed;
  std::call_once(installed, [] { ::SetConsoleCtrlHandler(remove_armed_files, TRUE); });
  for (std::size_t i = 0; i < kRemovalSlots; ++i) {
    int expected = kRemovalFree;
    if (!g_removals[i].state.compare_exchange_strong(expected, kRemovalFilling)) continue;
    for (const fs::path& path : paths) g_removals[i].paths.push_back(path.native());
    g_removals[i].state.store(kRemovalArmed, std::memory_order_release);
    slot_ = static_cast<int>(i);
    return;
  }
}

RemovedOnEndingSignal::~RemovedOnEndingSignal() {
  if (slot_ >= 0) g_removals[slot_].state.store(kRemovalDone, std::memory_order_release);
}

std::optional<fs::path> locate_executable(const ChildSpec& launch) {
  fs::path p(launch.program);
  if (p.has_parent_path()) return p;
  // A name without an extension is taken as an .exe, as CreateProcess does.
  const std::string name = p.has_extension() ? launch.program : launch.program + ".exe";
  auto it = launch.env.find(search_path_name(launch.env));
  if (it == launch.env.end()) return std::nullopt;
  for (const auto& folder : split_search_path(it->second, true)) {
    fs::path candidate = fs::path(folder) / name;
    if (is_program_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<RawCapture> run_captured(const ChildSpec& launch, const CaptureOptions& options) {
  if (options.whole_group) {
    // A short answer of a program and all it starts: no input, standard error discarded.
    auto answer = observe::capture_native_output(launch, options.limit.value_or(std::chrono::seconds(10)),
                                                 options.max_output.value_or(observe::kMaxOutput));
    if (!answer) return std::nullopt;
    RawCapture result;
    result.out = std::move(answer->out);
    result.exit_code = answer->exit_code;
    return result;
  }
  HANDLE out_r = nullptr, out_w, err_r = nullptr, err_w, in_r, in_w = nullptr;
  if (options.discard_stdout) {
    out_w = open_null(true);
  } else if (!::CreatePipe(&out_r, &out_w, nullptr, 0)) {
    note_start_failure(system_message(::GetLastError()));
    return std::nullopt;
  }
  if (options.discard_stderr) {
    err_w = open_null(true);
  } else {
    ::CreatePipe(&err_r, &err_w, nullptr, 0);
  }
  if (options.input) {
    ::CreatePipe(&in_r, &in_w, nullptr, 0);
  } else {
    in_r = open_null(false);
  }
  auto started = start(launch, in_r, out_w, err_w, CREATE_NO_WINDOW, true, launch.life);
  ::CloseHandle(in_r);
  ::CloseHandle(out_w);
  ::CloseHandle(err_w);
  if (!started) {
    if (out_r) ::CloseHandle(out_r);
    if (err_r) ::CloseHandle(err_r);
    if (in_w) ::CloseHandle(in_w);
    return std::nullopt;
  }
  RawCapture result;
  std::jthread writer;
  if (in_w) {
    writer = guarded_thread<std::jthread>("the writer of a captured run's input", [in_w, input = *options.input, &result] {
      DWORD put = 0;
      size_t done = 0;
      while (done < input.size() &&
             ::WriteFile(in_w, input.data() + done, DWORD(input.size() - done), &put, nullptr))
        done += put;
      if (done < input.size()) result.input_cut = true;
      ::CloseHandle(in_w);
    });
  }
  SharedCap shared;
  shared.cap = options.max_output;
  shared.job = started->job;
  std::jthread out_reader;
  if (out_r) out_reader = guarded_thread<std::jthread>("the reader of a captured run's output", [&] { read_capped(out_r, result.out, shared); });
  std::jthread err_reader;
  if (err_r) err_reader = guarded_thread<std::jthread>("the reader of a captured run's errors", [&] { read_capped(err_r, result.err, shared); });
  const DWORD wait = options.limit
      ? DWORD(std::chrono::duration_cast<std::chrono::milliseconds>(*options.limit).count())
      : INFINITE;
  const DWORD waited = ::WaitForSingleObject(started->process, wait);
  if (waited == WAIT_TIMEOUT) {
    result.timed_out = true;
    ::TerminateJobObject(started->job, 1);
    ::WaitForSingleObject(started->process, INFINITE);
  } else if (waited == WAIT_OBJECT_0) {
    DWORD code = 0;
    if (::GetExitCodeProcess(started->process, &code)) result.exit_code = int(code);
  } else {
    // The child's state cannot be read: it is ended, and no exit code is made up for it.
    ::TerminateJobObject(started->job, 1);
    ::WaitForSingleObject(started->process, 5000);
  }
  // Descendants outside the job could hold the pipes; the job's end closes them here.
  if (started->job) ::TerminateJobObject(started->job, 0);
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();
  if (writer.joinable()) writer.join();
  if (shared.passed) {
    result.overflowed = true;
    result.exit_code.reset();
  }
  ::CloseHandle(started->process);
  if (started->job) ::CloseHandle(started->job);
  return result;
}

PipedRun run_piped(const ChildSpec& producer, std::string input, const ChildSpec& consumer,
                   const PipeBounds& bounds) {
  PipedRun run;
  // Each start's failure is its own, in the words its start left (a pipe's, where none did).
  auto reason = [] {
    const std::string left = last_start_failure();
    return left.empty() ? start_failure_text(system_message(::GetLastError())) : left;
  };
  clear_start_failure();
  HANDLE in_r, in_w, link_r, link_w, perr_r, perr_w;
  if (!::CreatePipe(&in_r, &in_w, nullptr, 0)) {
    run.producer_error = reason();
    return run;
  }
  ::CreatePipe(&link_r, &link_w, nullptr, 0);
  ::CreatePipe(&perr_r, &perr_w, nullptr, 0);
  auto produced = start(producer, in_r, link_w, perr_w, CREATE_NO_WINDOW, true, producer.life);
  if (!produced) run.producer_error = reason();
  ::CloseHandle(in_r);
  ::CloseHandle(link_w);
  ::CloseHandle(perr_w);
  if (!produced) {
    for (HANDLE h : {in_w, link_r, perr_r}) ::CloseHandle(h);
    return run;
  }
  auto writer = guarded_thread<std::jthread>("the writer of a piped run's input", [in_w, input = std::move(input)] {
    DWORD put = 0;
    size_t done = 0;
    while (done < input.size() && ::WriteFile(in_w, input.data() + done, DWORD(input.size() - done), &put, nullptr))
      done += put;
    ::CloseHandle(in_w);
  });
  RawCapture producer_capture;
  // A flood past the cap ends the producer's job, so its stream ends too.
  SharedCap producer_cap;
  producer_cap.cap = bounds.producer_max_err;
  producer_cap.job = produced->job;
  auto err_reader = guarded_thread<std::jthread>("the reader of a piped run's errors", [&] { read_capped(perr_r, producer_capture.err, producer_cap); });

  HANDLE out_r, out_w, err_r, err_w;
  ::CreatePipe(&out_r, &out_w, nullptr, 0);
  ::CreatePipe(&err_r, &err_w, nullptr, 0);
  clear_start_failure();
  auto consumed = start(consumer, link_r, out_w, err_w, CREATE_NO_WINDOW, true, consumer.life);
  if (!consumed) run.consumer_error = reason();
  // Our end of the link goes at once, so the producer notices a consumer that is gone.
  ::CloseHandle(link_r);
  ::CloseHandle(out_w);
  ::CloseHandle(err_w);
  const auto consumer_started = std::chrono::steady_clock::now();
  const auto left_of_limit = [&]() -> DWORD {
    if (!bounds.limit) return INFINITE;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*bounds.limit - (std::chrono::steady_clock::now() - consumer_started));
    return left.count() <= 0 ? 0 : DWORD(std::min<long long>(left.count(), INFINITE - 1));
  };
  if (consumed) {
    RawCapture capture;
    SharedCap consumer_cap;
    consumer_cap.cap = bounds.consumer_max_output;
    consumer_cap.job = consumed->job;
    auto out_reader = guarded_thread<std::jthread>("the reader of a piped run's output", [&] { read_capped(out_r, capture.out, consumer_cap); });
    auto consumer_err = guarded_thread<std::jthread>("the reader of a piped run's errors", [&] { read_capped(err_r, capture.err, consumer_cap); });
    if (::WaitForSingleObject(consumed->process, left_of_limit()) == WAIT_TIMEOUT) {
      capture.timed_out = true;
      if (consumed->job) ::TerminateJobObject(consumed->job, 1);
      ::WaitForSingleObject(consumed->process, INFINITE);
    } else {
      DWORD code = 0;
      if (::GetExitCodeProcess(consumed->process, &code)) capture.exit_code = int(code);
    }
    if (consumed->job) ::TerminateJobObject(consumed->job, 0);
    out_reader.join();
    consumer_err.join();
    if (consumer_cap.passed) {
      capture.overflowed = true;
      capture.exit_code.reset();
    }
    // A consumer ended by its limit or its cap leaves a producer that may never end by itself.
    if ((capture.timed_out || capture.overflowed) && produced->job) ::TerminateJobObject(produced->job, 1);
    ::CloseHandle(consumed->process);
    if (consumed->job) ::CloseHandle(consumed->job);
    run.consumer = std::move(capture);
  } else {
    ::CloseHandle(out_r);
    ::CloseHandle(err_r);
  }
  if (::WaitForSingleObject(produced->process, left_of_limit()) == WAIT_TIMEOUT) {
    if (produced->job) ::TerminateJobObject(produced->job, 1);
    ::WaitForSingleObject(produced->process, INFINITE);
  } else {
    DWORD code = 0;
    if (::GetExitCodeProcess(produced->process, &code)) producer_capture.exit_code = int(code);
  }
  if (produced->job) ::TerminateJobObject(produced->job, 0);
  err_reader.join();
  writer.join();
  if (producer_cap.passed) {
    producer_capture.overflowed = true;
    producer_capture.exit_code.reset();
  }
  ::CloseHandle(produced->process);
  if (produced->job) ::CloseHandle(produced->job);
  run.producer = std::move(producer_capture);
  return run;
}

std::optional<ExitStatus> run_attached_child(const ChildSpec& launch) {
  // In a nested run (an MCP tool call) standard input and output carry the outer run's
  // requests and answers: the child reads nothing and what it prints goes to standard error.
  const bool nested = current_input().nested;
  HANDLE in = nested ? open_null(false) : ::GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = nested ? ::GetStdHandle(STD_ERROR_HANDLE) : ::GetStdHandle(STD_OUTPUT_HANDLE);
  auto started = start(launch, in, out, ::GetStdHandle(STD_ERROR_HANDLE), 0, false, launch.life,
                       nested ? ChildAsks::kNobody : ChildAsks::kPerson);
  if (nested) ::CloseHandle(in);
  if (!started) return std::nullopt;
  ::WaitForSingleObject(started->process, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(started->process, &code);
  ::CloseHandle(started->process);
  if (started->job) ::CloseHandle(started->job);
  return ExitStatus{code == 0, std::int32_t(code)};
}

// The loop's background verification runs on its Linux machines only.
std::expected<std::uint32_t, WatchedChildError> spawn_watched_child(const ChildSpec&, const fs::path&, const WatchedRelease&,
                                                                    const ThreadStarter&) {
  return std::unexpected(WatchedChildError{WatchedChildError::Step::kStart, ENOSYS});
}

namespace {

class WindowsDetachedProgram final : public DetachedProgram {
 public:
  explicit WindowsDetachedProgram(HANDLE process) : process_(process) {}
  ~WindowsDetachedProgram() override { ::CloseHandle(process_); }

  std::optional<bool> ended() override {
    switch (::WaitForSingleObject(process_, 0)) {
      case WAIT_OBJECT_0:
        return true;
      case WAIT_TIMEOUT:
        return false;
      default:
        return std::nullopt;
    }
  }

 private:
  HANDLE process_;
};

}  // namespace

std::unique_ptr<DetachedProgram> start_detached_child(const ChildSpec& launch, const std::optional<fs::path>& log_file,
                                                      const std::optional<std::string>& input) {
  HANDLE out = INVALID_HANDLE_VALUE;
  if (log_file) {
    std::error_code ec;
    fs::create_directories(log_file->parent_path(), ec);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    // Others may read, append to, rename or delete the log while the program writes it.
    out = ::CreateFileW(log_file->wstring().c_str(), FILE_APPEND_DATA,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS, 0, nullptr);
  }
  if (out == INVALID_HANDLE_VALUE) out = open_null(true);
  HANDLE in = nullptr;
  HANDLE in_w = nullptr;
  if (input) {
    if (!::CreatePipe(&in, &in_w, nullptr, 0)) {
      ::CloseHandle(out);
      return nullptr;
    }
  } else {
    in = open_null(false);
  }
  // A program of the person's own keeps the person's askpass, as on POSIX.
  auto started = start(launch, in, out, out, CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, false, ChildLife::kOutlivesProgram,
                       ChildAsks::kPerson);
  ::CloseHandle(in);
  ::CloseHandle(out);
  if (!started) {
    if (in_w) ::CloseHandle(in_w);
    return nullptr;
  }
  auto program = std::make_unique<WindowsDetachedProgram>(started->process);
  if (in_w) {
    detach_guarded_thread("the writer of a detached program's input", [in_w, text = *input] {
      DWORD put = 0;
      size_t done = 0;
      while (done < text.size() && ::WriteFile(in_w, text.data() + done, DWORD(text.size() - done), &put, nullptr))
        done += put;
      ::CloseHandle(in_w);
    });
  }
  return program;
}

namespace {

std::ptrdiff_t read_pipe(HANDLE pipe, char* buf, std::size_t size) {
  DWORD got = 0;
  if (!::ReadFile(pipe, buf, static_cast<DWORD>(size), &got, nullptr)) return -1;  // the writers closed it
  return static_cast<std::ptrdiff_t>(got);
}

// The two output pipes of a watched child: the read ends stay here, the write ends go to it.
struct OutputPipes {
  HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
  bool make() {
    if (!::CreatePipe(&out_r, &out_w, nullptr, 0)) return false;
    if (::CreatePipe(&err_r, &err_w, nullptr, 0)) return true;
    ::CloseHandle(out_r);
    ::CloseHandle(out_w);
    return false;
  }
  void close_write_ends() {
    ::CloseHandle(out_w);
    ::CloseHandle(err_w);
  }
  void close_all() {
    close_write_ends();
    ::CloseHandle(out_r);
    ::CloseHandle(err_r);
  }
};

// Starts `launch` with standard input on the null device, in its own process group (a console
// break reaches it and what it started, not this program) and in a job that ends them all.
std::optional<Started> start_watched(const ChildSpec& launch, OutputPipes& pipes, std::string* error_text) {
  if (!pipes.make()) {
    if (error_text) *error_text = std::system_category().message(static_cast<int>(::GetLastError()));
    return std::nullopt;
  }
  HANDLE in = open_null(false);
  auto started = start(launch, in, pipes.out_w, pipes.err_w, CREATE_NEW_PROCESS_GROUP, true, launch.life);
  const DWORD error = ::GetLastError();
  ::CloseHandle(in);
  if (!started) {
    pipes.close_all();
    if (error_text) *error_text = std::system_category().message(static_cast<int>(error));
    return std::nullopt;
  }
  pipes.close_write_ends();
  return started;
}

class WindowsSupervisedChild final : public SupervisedChild {
 public:
  WindowsSupervisedChild(Started started, std::shared_ptr<host_detail::LineQueue> queue)
      : process_(started.process), job_(started.job), pid_(::GetProcessId(started.process)), lines_(std::move(queue)) {}
  ~WindowsSupervisedChild() override {
    lines_.close_queue();
    if (!status_) {
      kill();
      ::WaitForSingleObject(process_, 5000);
    }
    ::CloseHandle(process_);
    if (job_) ::CloseHandle(job_);
  }

  std::vector<std::string> take_lines() override { return lines_.take_texts(); }
  void take_stream_lines(ChildLines& into) override { lines_.take(into); }
  bool output_done() override { return lines_.done(); }

  bool wait_for_lines(std::chrono::milliseconds bound) override {
    lines_.wait(bound);
    return true;
  }

  std::optional<ChildEnd> poll() override {
    if (status_) return status_;
    if (::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    status_ = ChildEnd{static_cast<std::int32_t>(code), 0};
    return status_;
  }

  void request_stop() override {
    if (status_) return;
    // The console break goes to the child's group; without a shared console it is lost and the
    // supervisor's kill after its wait ends the child.
    ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_);
  }

  void kill() override {
    if (status_) return;
    if (job_) ::TerminateJobObject(job_, 1);
    else ::TerminateProcess(process_, 1);
  }

 private:
  HANDLE process_;
  HANDLE job_;
  DWORD pid_;
  host_detail::QueuedLines lines_;
  std::optional<ChildEnd> status_;
};

class WindowsRunningCommand final : public RunningCommand {
 public:
  WindowsRunningCommand(Started started, std::shared_ptr<host_detail::StreamShared> shared)
      : process_(started.process), job_(started.job), shared_(std::move(shared)) {}
  ~WindowsRunningCommand() override {
    stop();
    ::CloseHandle(process_);
    if (job_) ::CloseHandle(job_);
  }

  std::string collected_output() override {
    std::lock_guard lock(shared_->mu);
    return shared_->text;
  }

  StreamState poll() override {
    if (state_ != StreamState::kRunning) return state_;
    if (::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return StreamState::kRunning;
    DWORD code = 1;
    // An exit code that cannot be read yet is a child still running, as far as anyone can tell.
    if (!::GetExitCodeProcess(process_, &code)) return StreamState::kRunning;
    // Give the readers the chance to take the last lines out of the pipes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (shared_->readers_left.load() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state_ = code == 0 ? StreamState::kSucceeded : StreamState::kFailed;
    ended_ = true;
    return state_;
  }

  void stop() override {
    if (ended_) return;
    if (::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
      if (job_) ::TerminateJobObject(job_, 1);
      else ::TerminateProcess(process_, 1);
      ::WaitForSingleObject(process_, INFINITE);
    }
    ended_ = true;
  }

 private:
  HANDLE process_;
  HANDLE job_;
  std::shared_ptr<host_detail::StreamShared> shared_;
  bool ended_ = false;
  StreamState state_ = StreamState::kRunning;
};

}  // namespace

std::unique_ptr<SupervisedChild> spawn_supervised_child(const ChildSpec& launch, std::string& error_text) {
  OutputPipes pipes;
  auto started = start_watched(launch, pipes, &error_text);
  if (!started) return nullptr;
  auto queue = std::make_shared<host_detail::LineQueue>();
  queue->readers_left = 2;
  // Each reader owns its pipe from here on and closes it at its end.
  for (auto [pipe, from_stderr] : {std::pair{pipes.out_r, false}, std::pair{pipes.err_r, true}})
    detach_guarded_thread("a reader of a supervised program's output", [queue, pipe, from_stderr] {
      const observe::Handle owned(pipe);
      host_detail::queue_stream_lines(*queue, from_stderr,
                                      [pipe](char* buf, std::size_t size) { return read_pipe(pipe, buf, size); });
    });
  return std::make_unique<WindowsSupervisedChild>(*started, std::move(queue));
}

// Nothing on Windows holds a dialogue yet: its one user, the libvirt host, runs on Linux.
std::unique_ptr<ChildDialogue> start_dialogue_child(const ChildSpec&, std::chrono::nanoseconds) { return nullptr; }

std::unique_ptr<RunningCommand> spawn_streaming_child(const ChildSpec& launch) {
  OutputPipes pipes;
  auto started = start_watched(launch, pipes, nullptr);
  if (!started) return nullptr;
  auto shared = std::make_shared<host_detail::StreamShared>();
  shared->readers_left = 2;
  for (HANDLE pipe : {pipes.out_r, pipes.err_r})
    detach_guarded_thread("a reader of a streaming program's output", [shared, pipe] {
      const observe::Handle owned(pipe);
      host_detail::collect_stream_lines(*shared, [pipe](char* buf, std::size_t size) { return read_pipe(pipe, buf, size); });
    });
  return std::make_unique<WindowsRunningCommand>(*started, std::move(shared));
}

std::unique_ptr<RunningCommand> spawn_quiet_child(const ChildSpec& launch) {
  HANDLE in = open_null(false);
  HANDLE out = open_null(true);
  std::optional<Started> started;
  if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE)
    // No job: it may outlive us; the person's askpass stays, as for the person's own programs.
    started = start(launch, in, out, out, CREATE_NEW_PROCESS_GROUP, false, ChildLife::kOutlivesProgram, ChildAsks::kPerson);
  if (in != INVALID_HANDLE_VALUE) ::CloseHandle(in);
  if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
  if (!started) return nullptr;
  return std::make_unique<WindowsRunningCommand>(*started, std::make_shared<host_detail::StreamShared>());
}

}  // namespace tavrel

#include "desktop/src/core/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "cli/src/base/host/fatal_signals.hpp"
#include "cli/src/base/host/guarded_thread.hpp"

extern char** environ;

namespace tavrel::desktop {
namespace {

std::string child_errno_text(int err) { return std::generic_category().message(err); }

bool has_folder(const std::filesystem::path& p) { return p.native().find('/') != std::string::npos; }

std::vector<char*> argv_of(const std::filesystem::path& program, const std::vector<std::string>& args,
                           std::string& program_text) {
  program_text = program.string();
  std::vector<char*> argv;
  argv.push_back(program_text.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The files a name without a folder is looked for as, in PATH's order (the system's default
// path without one), as a search by the exec family would try them.
std::vector<std::string> search_candidates(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string list = path != nullptr ? path : "/usr/local/bin:/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = list.find(':', start);
    std::string folder = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    out.push_back((folder.empty() ? std::string(".") : folder) + "/" + name);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

// Writes `text` whole to a child's input; 0, or the system's error number. A child that closed
// its input (or ended without reading it) must not end this process with SIGPIPE: the signal is
// held for this thread during the write, and the one a failed write raised is taken back, also
// where the caller holds every signal and would have it delivered after.
int write_to_child(int fd, std::string_view text) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  int error = 0;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      if (error == EPIPE) {
        const timespec now{};
        (void)sigtimedwait(&pipe_only, nullptr, &now);
      }
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return error;
}

// This process's working folder; none when it cannot be read (removed, or a name too long).
std::optional<std::string> current_folder() {
  std::string buffer(4096, '\0');
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return std::nullopt;
  buffer.resize(std::strlen(buffer.c_str()));
  if (!buffer.starts_with('/')) return std::nullopt;
  return buffer;
}

// The standard streams a child gets: each an open descriptor of the parent's (close-on-exec),
// put in place of 0, 1 and 2.
struct ChildStreams {
  int in;
  int out;
  int err;
};

// The null device, opened close-on-exec for a child's stream; -1 when it cannot be opened.
int open_null(int flags) { return ::open("/dev/null", flags | O_CLOEXEC); }

// In the started child, before its exec: `from` as its descriptor `to`, kept across the exec.
bool put_stream(int from, int to) {
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(from, to) == to;
}

// Starts the program in a group of its own, with default signals and an empty mask, its streams
// `streams`, and with `dies_with_parent` a parent-death signal: it is killed when the thread
// that started it ends, however the desktop ends (SIGKILL and the memory killer too). Gives the child's id or the
// system's error number. A child made by vfork shares this process's memory until its exec, so
// it makes system calls only, and every signal stays blocked until it has put the defaults back.
std::expected<pid_t, int> spawn_in_own_group(const std::filesystem::path& program, const std::vector<std::string>& args,
                                              const ChildStreams& streams, const char* cwd, char** envp, bool search,
                                              bool dies_with_parent) {
  keep_child_ends_waitable();
  std::string program_text;
  auto argv = argv_of(program, args, program_text);
  std::vector<std::string> candidates =
      search && !has_folder(program) ? search_candidates(program_text) : std::vector<std::string>{program_text};
  if (cwd != nullptr) {
    // The child changes its folder before its exec: a relative program (a relative or empty PATH
    // entry, a relative TAVREL_DESKTOP_CLI) would be read against the folder it works in, a
    // checkout whose files anyone who pushes to it wrote. It is this process's program there too.
    const std::optional<std::string> here = current_folder();
    std::vector<std::string> whole;
    for (std::string& candidate : candidates) {
      if (candidate.starts_with('/')) {
        whole.push_back(std::move(candidate));
      } else if (here) {
        whole.push_back(*here + "/" + candidate);
      }
    }
    candidates = std::move(whole);
  }
  std::vector<const char*> tries;
  for (const std::string& candidate : candidates) tries.push_back(candidate.c_str());
  const pid_t parent = ::getpid();
  sigset_t all;
  sigfillset(&all);
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, &all, &before);
  volatile int child_error = 0;
  // child-start-ok: the one start of every child, which `Child` and `DetachedStarts` make
  const pid_t pid = ::vfork();
  if (pid == 0) {
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) != 0) continue;
      const bool handled = (current.sa_flags & SA_SIGINFO) != 0 || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
      const bool must_default = sig == SIGPIPE || sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT || sig == SIGCHLD;
      if (handled || must_default) {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        (void)::sigaction(sig, &fallback, nullptr);
      }
    }
    if (::setpgid(0, 0) != 0 || (dies_with_parent && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) ||
        !put_stream(streams.in, 0) || !put_stream(streams.out, 1) || !put_stream(streams.err, 2) ||
        (cwd != nullptr && ::chdir(cwd) != 0)) {
      child_error = errno != 0 ? errno : ECHILD;
      ::_exit(127);  // process-end-ok: the started child before its exec, nothing of the desktop's in it
    }
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    int error = ENOENT;
    for (const char* file : tries) {
      ::execve(file, argv.data(), envp);  // child-start-ok: the started child's own program
      // As the exec family's search: a file that is not there (or not a program here) lets the
      // next folder be tried; a refusal is remembered.
      if (errno != ENOENT && errno != ENOTDIR) error = errno;
    }
    child_error = error;
    ::_exit(127);  // process-end-ok: the started child whose exec failed
  }
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return std::unexpected(fork_error);
  if (child_error != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(static_cast<int>(child_error));
  }
  return pid;
}

// Whether the child has ended, without reaping it.
bool leader_ended(pid_t pid) {
  siginfo_t info{};
  info.si_pid = 0;
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

}  // namespace

std::optional<std::string> Child::read_some(std::chrono::milliseconds wait) {
  if (out_ < 0) return std::nullopt;
  pollfd p{static_cast<int>(out_), POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (ready < 0) return errno == EINTR ? std::optional<std::string>(std::string()) : std::nullopt;
  if (ready == 0) return std::string();
  char buf[65536];
  const ssize_t n = ::read(static_cast<int>(out_), buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return std::string();
  if (n <= 0) return std::nullopt;
  read_ += static_cast<std::size_t>(n);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::size_t> Child::read_into(std::string& out, std::chrono::milliseconds wait, std::size_t most) {
  if (out_ < 0) return std::nullopt;
  pollfd p{static_cast<int>(out_), POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (ready < 0) return errno == EINTR ? std::optional<std::size_t>(0) : std::nullopt;
  if (ready == 0) return 0;
  // A pipe hands over at most its capacity at a time (64 KiB); room already there is used
  // first, so that a long line's buffer grows only once it is full.
  constexpr std::size_t kRoom = 65536;
  const std::size_t had = out.size();
  const std::size_t spare = out.capacity() - had;
  const std::size_t room = std::max<std::size_t>(std::min(spare >= 4096 ? std::min(spare, kRoom) : kRoom, most), 1);
  ssize_t n = 0;
  out.resize_and_overwrite(had + room, [&](char* bytes, std::size_t) {
    n = ::read(static_cast<int>(out_), bytes + had, room);
    return had + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
  });
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  if (n <= 0) return std::nullopt;
  read_ += static_cast<std::size_t>(n);
  return static_cast<std::size_t>(n);
}

std::optional<std::size_t> Child::output_waiting() const {
  if (out_ < 0) return std::nullopt;
  int waiting = 0;
  if (::ioctl(static_cast<int>(out_), FIONREAD, &waiting) != 0 || waiting < 0) return std::nullopt;
  return static_cast<std::size_t>(waiting);
}

void Child::close_output() {
  if (out_ >= 0) ::close(static_cast<int>(out_));
  out_ = -1;
}

bool Child::write_input(std::string_view text) {
  if (in_ < 0) return false;
  return write_to_child(static_cast<int>(in_), text) == 0;
}

void Child::close_input() {
  if (in_ >= 0) ::close(static_cast<int>(in_));
  in_ = -1;
}

std::optional<int> Child::wait() {
  if (reaped_) return code_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  if (r < 0 || !WIFEXITED(status)) return std::nullopt;
  code_ = WEXITSTATUS(status);
  return code_;
}

void Child::end_group() {
  if (reaped_) return;
  const auto pid = static_cast<pid_t>(pid_);
  ::kill(-pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!leader_ended(pid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  (void)wait();
}

std::expected<void, std::string> Child::start_reading(Child& into, const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const std::optional<std::filesystem::path>& cwd, bool piped_input) {
  int out_fds[2];
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return std::unexpected(child_errno_text(errno));
  int in_fds[2] = {-1, -1};
  if (piped_input && ::pipe2(in_fds, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(out_fds[0]);
    ::close(out_fds[1]);
    return std::unexpected(child_errno_text(err));
  }
  const int null_in = piped_input ? -1 : open_null(O_RDONLY);
  const int null_err = open_null(O_WRONLY);
  std::expected<pid_t, int> pid = std::unexpected(ENFILE);
  if ((piped_input || null_in >= 0) && null_err >= 0) {
    pid = spawn_in_own_group(program, args, {piped_input ? in_fds[0] : null_in, out_fds[1], null_err},
                             cwd ? cwd->c_str() : nullptr, environ, true, true);
  } else {
    pid = std::unexpected(errno);
  }
  if (null_in >= 0) ::close(null_in);
  if (null_err >= 0) ::close(null_err);
  ::close(out_fds[1]);
  if (piped_input) ::close(in_fds[0]);
  if (!pid) {
    ::close(out_fds[0]);
    if (piped_input) ::close(in_fds[1]);
    return std::unexpected(child_errno_text(pid.error()));
  }
  Child child;
  child.pid_ = *pid;
  child.out_ = out_fds[0];
  child.in_ = in_fds[1];
  child.reaped_ = false;
  into = std::move(child);
  return {};
}

bool Child::ended() {
  if (reaped_) return true;
  int status = 0;
  const pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  if (r == 0) return false;
  reaped_ = true;
  if (r > 0 && WIFEXITED(status)) code_ = WEXITSTATUS(status);
  return true;
}

bool Child::ended_within(std::chrono::milliseconds limit) {
  // Most programs end right after they close their output: the first looks come quickly.
  const auto until = std::chrono::steady_clock::now() + limit;
  auto step = std::chrono::milliseconds(1);
  while (!ended()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, until - now));
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
  return true;
}

std::expected<void, std::string> Child::start_fed(Child& into, const std::filesystem::path& program,
                                                 const std::vector<std::string>& args, std::string_view input,
                                                 bool keep_input) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(child_errno_text(errno));
  const int null_out = open_null(O_WRONLY);
  std::expected<pid_t, int> pid = std::unexpected(ENFILE);
  if (null_out >= 0) {
    pid = spawn_in_own_group(program, args, {pipe_fds[0], null_out, null_out}, nullptr, environ, true, true);
    ::close(null_out);
  } else {
    pid = std::unexpected(errno);
  }
  ::close(pipe_fds[0]);
  if (!pid) {
    ::close(pipe_fds[1]);
    return std::unexpected(child_errno_text(pid.error()));
  }
  Child child;
  child.pid_ = *pid;
  child.reaped_ = false;
  const int write_error = write_to_child(pipe_fds[1], input);
  if (write_error == 0 && keep_input) {
    child.in_ = pipe_fds[1];
    into = std::move(child);
    return {};
  }
  ::close(pipe_fds[1]);
  if (write_error != 0) return std::unexpected(child_errno_text(write_error));
  into = std::move(child);
  return {};
}

std::expected<void, std::string> DetachedStarts::start_detached(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra_env) {
  std::vector<std::string> env_texts;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : extra_env) replaced = replaced || entry.starts_with(name + "=");
    if (!replaced) env_texts.emplace_back(entry);
  }
  for (const auto& [name, value] : extra_env) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& t : env_texts) envp.push_back(t.data());
  envp.push_back(nullptr);
  const int null_in = open_null(O_RDONLY);
  const int null_out = open_null(O_WRONLY);
  std::expected<pid_t, int> started = std::unexpected(ENFILE);
  if (null_in >= 0 && null_out >= 0) {
    // Started for the person: it outlives the desktop.
    started = spawn_in_own_group(program, args, {null_in, null_out, null_out}, nullptr, envp.data(), false, false);
  } else {
    started = std::unexpected(errno);
  }
  if (null_in >= 0) ::close(null_in);
  if (null_out >= 0) ::close(null_out);
  if (!started) return std::unexpected(child_errno_text(started.error()));
  const pid_t pid = *started;
  // Reaped on a thread of its own, so that a long-lived child leaves no zombie behind.
  detach_guarded_thread("the reaper of a started program", [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}

}  // namespace tavrel::desktop

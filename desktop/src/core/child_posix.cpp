#include "desktop/src/core/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "cli/src/base/host/fatal_signals.hpp"
#include "cli/src/base/host/guarded_thread.hpp"

extern char** environ;

namespace tavrel::desktop {
namespace {

std::string child_errno_text(int err) { return std::generic_category().message(err); }

// The attributes every child gets: its own group, an empty signal mask, and the default action
// for the signals that an ignored disposition would otherwise carry over exec.
struct SpawnAttributes {
  posix_spawnattr_t attr{};
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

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

// Starts the program with `actions` in a group of its own, with default signals and an empty
// mask; gives the child's id or the system's error number.
std::expected<pid_t, int> spawn_in_own_group(const std::filesystem::path& program, const std::vector<std::string>& args,
                                              posix_spawn_file_actions_t* actions, char** envp, bool search) {
  keep_child_ends_waitable();
  SpawnAttributes attrs;
  posix_spawnattr_setpgroup(&attrs.attr, 0);
  posix_spawnattr_setflags(&attrs.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string program_text;
  auto argv = argv_of(program, args, program_text);
  pid_t pid = -1;
  const int err = search && !has_folder(program)
                      ? ::posix_spawnp(&pid, program_text.c_str(), actions, &attrs.attr, argv.data(), envp)
                      : ::posix_spawn(&pid, program_text.c_str(), actions, &attrs.attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(actions);
  if (err != 0) return std::unexpected(err);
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
  return static_cast<std::size_t>(n);
}

void Child::close_output() {
  if (out_ >= 0) ::close(static_cast<int>(out_));
  out_ = -1;
}

bool Child::write_input(std::string_view text) {
  if (in_ < 0) return false;
  // A child that closed its input must not end this process with SIGPIPE: the signal is held
  // for this thread during the write, and the one a failed write raised is taken back.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  bool written = true;
  while (!text.empty()) {
    const ssize_t n = ::write(static_cast<int>(in_), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && errno == EPIPE) {
        const timespec now{};
        (void)sigtimedwait(&pipe_only, nullptr, &now);
      }
      written = false;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return written;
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

std::expected<Child, std::string> Child::start_reading(const std::filesystem::path& program,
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
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (piped_input) {
    posix_spawn_file_actions_adddup2(&actions, in_fds[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  auto pid = spawn_in_own_group(program, args, &actions, environ, true);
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
  return child;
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

std::expected<Child, std::string> Child::start_fed(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args, std::string_view input,
                                                 bool keep_input) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(child_errno_text(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto pid = spawn_in_own_group(program, args, &actions, environ, true);
  ::close(pipe_fds[0]);
  if (!pid) {
    ::close(pipe_fds[1]);
    return std::unexpected(child_errno_text(pid.error()));
  }
  Child child;
  child.pid_ = *pid;
  child.reaped_ = false;
  std::string_view rest = input;
  int write_error = 0;
  while (!rest.empty()) {
    const ssize_t n = ::write(pipe_fds[1], rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      write_error = errno;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (write_error == 0 && keep_input) {
    child.in_ = pipe_fds[1];
    return child;
  }
  ::close(pipe_fds[1]);
  if (write_error != 0) return std::unexpected(child_errno_text(write_error));
  return child;
}

std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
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
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto started = spawn_in_own_group(program, args, &actions, envp.data(), false);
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

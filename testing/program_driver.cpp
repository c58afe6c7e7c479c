#include "testing/program_driver.hpp"

#include "cli/src/base/host/program_module.hpp"
#include "testing/build_dirs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <tuple>
#include <utility>

namespace tavrel::testing {
namespace {

// The argument and environment arrays of one posix_spawn, with the texts they point into.
struct SpawnArrays {
  SpawnArrays(const std::filesystem::path& program, const std::vector<std::string>& args, const Env& env) {
    argv_text.push_back(program.string());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (const auto& [name, value] : env.vars()) envp_text.push_back(name + "=" + value);
    for (std::string& entry : envp_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
  std::vector<std::string> argv_text, envp_text;
  std::vector<char*> argv, envp;
};

// Where the build puts the program; the one place that knows it.

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

bool make_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  return true;
}

// Writes without risking SIGPIPE in the test process when the program does not read its
// input: the signal is blocked on this thread for the write and a pending one is discarded.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only;
  sigset_t old_mask;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  ssize_t written = ::write(fd, data, size);
  int saved = errno;
  if (written < 0 && saved == EPIPE) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return written;
}

// How long a test waits on a program it left running, for a line, its output's end or its exit:
// past this the test fails naming what it waited for, before ctest's own limit kills it mute.
constexpr auto kBackgroundWait = std::chrono::seconds(120);

// Waits until `fd` holds a byte or its end; past `deadline` the test fails with `what` and false.
bool await_readable(int fd, std::chrono::steady_clock::time_point deadline, const std::string& what) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "waited " << kBackgroundWait.count() << " s for " << what;
      return false;
    }
    pollfd one{fd, POLLIN, 0};
    const int ready = ::poll(&one, 1, static_cast<int>(left.count()));
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;  // the read tells what it is
  }
}

// One line of `fd` without its "\n"; std::nullopt at its end before any byte. A byte at a time, so
// nothing after the line is taken from the pipe.
std::optional<std::string> read_line_from(int fd, const std::string& what) {
  if (fd < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + kBackgroundWait;
  std::string line;
  char c;
  while (true) {
    if (!await_readable(fd, deadline, "a line from " + what + " (so far: \"" + line + "\")")) return std::nullopt;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    line += c;
  }
}

// Everything `fd` gives until its end.
std::string read_all_from(int fd, const std::string& what) {
  std::string text;
  if (fd < 0) return text;
  const auto deadline = std::chrono::steady_clock::now() + kBackgroundWait;
  std::array<char, 4096> buffer;
  while (true) {
    if (!await_readable(fd, deadline, "the end of the output of " + what)) return text;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// Reaps `pid` once it ends, waiting for its end itself rather than looking now and then: a
// program's outputs close a moment before it can be reaped, so a look at that moment found it
// still running, and a sleep between looks added its whole length to every run (two ms to each of
// a benchmark's runs of `tavrel`, a run of a few ms). True with `status` set once reaped; false
// at `deadline` with the program left running.
bool reap_by(pid_t pid, int& status, std::chrono::steady_clock::time_point deadline) {
#ifdef SYS_pidfd_open
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  const int pidfd = -1;
#endif
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (pidfd >= 0) ::close(pidfd);
      return false;
    }
    if (pidfd >= 0) {
      // Readable once the program has ended: the next look reaps it.
      pollfd ended{pidfd, POLLIN, 0};
      (void)::poll(&ended, 1, static_cast<int>(left.count()) + 1);
    } else {
      // A kernel without process descriptors: short looks.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return true;
}

std::string describe(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::string text = program.filename().string();
  for (const std::string& arg : args) text += " " + arg;
  return text;
}

}  // namespace

std::vector<nlohmann::json> ProgramResult::json_lines() const {
  std::vector<nlohmann::json> values;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    try {
      values.push_back(nlohmann::json::parse(lines[i]));
    } catch (const nlohmann::json::parse_error& e) {
      ADD_FAILURE() << "stdout line " << i + 1 << " is not JSON (" << e.what() << "): " << lines[i];
    }
  }
  return values;
}

std::filesystem::path tavrel_program() { return binary_dir() + "/cli/src/app/tavrel"; }

std::string search_path_with_program() {
  const char* path = std::getenv("PATH");
  return tavrel_program().parent_path().string() + (path != nullptr && *path != '\0' ? ":" + std::string(path) : "");
}

void copy_tavrel_program(const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  fs::copy_file(tavrel_program(), to, fs::copy_options::overwrite_existing);
  for (const auto& [name, digest] : program_module_digests())
    fs::copy_file(tavrel_program().parent_path() / name, to.parent_path() / name, fs::copy_options::overwrite_existing);
}

ProgramResult ProgramDriver::run(const std::vector<std::string>& args, const Env& env,
                                 std::string_view stdin_text,
                                 std::chrono::milliseconds timeout, bool hold_stdin_open) const {
  ProgramResult result;
  const std::string what = describe(program_, args);

  Pipe in, out, err;
  if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err)) {
    ADD_FAILURE() << what << ": pipe: " << std::strerror(errno);
    return result;
  }

  SpawnArrays arrays(program_, args, env);
  auto& argv = arrays.argv;
  auto& envp = arrays.envp;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  if (!env.cwd().empty() && env.cwd() != ".") {
    posix_spawn_file_actions_addchdir_np(&actions, env.cwd().c_str());
  }
  // A process group of its own, so a time-out kills whatever it started too; default signal
  // handling and an empty mask, whatever the test runner set for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int spawn_error =
      posix_spawn(&pid, program_.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawn_error != 0) {
    ADD_FAILURE() << what << ": cannot start: " << std::strerror(spawn_error);
    return result;
  }
  in.read.reset();
  out.write.reset();
  err.write.reset();
  for (int fd : {in.write.get(), out.read.get(), err.read.get()}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t stdin_sent = 0;
  bool stdin_sent_all = stdin_text.empty();
  if (stdin_sent_all && !hold_stdin_open) in.write.reset();
  std::array<char, 65536> buffer;
  while (out.read.get() >= 0 || err.read.get() >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    std::array<pollfd, 3> fds{{{stdin_sent_all ? -1 : in.write.get(), POLLOUT, 0},
                               {out.read.get(), POLLIN, 0},
                               {err.read.get(), POLLIN, 0}}};
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()) + 1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << what << ": poll: " << std::strerror(errno);
      result.timed_out = true;  // treat like a hang: kill it below
      break;
    }
    if (fds[0].revents != 0) {
      ssize_t n = write_no_sigpipe(in.write.get(), stdin_text.data() + stdin_sent,
                                   stdin_text.size() - stdin_sent);
      if (n > 0) stdin_sent += static_cast<std::size_t>(n);
      // A program that stops reading early is its own business: drop the rest.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || stdin_sent == stdin_text.size()) {
        stdin_sent_all = true;
        if (!hold_stdin_open) in.write.reset();
      }
    }
    for (auto [index, fd, text] : {std::tuple{1, &out.read, &result.out},
                                   std::tuple{2, &err.read, &result.err}}) {
      if (fds[index].revents == 0) continue;
      ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
      if (n > 0) {
        text->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd->reset();
      }
    }
  }
  in.write.reset();
  out.read.reset();
  err.read.reset();

  // Both outputs are closed, but the program itself may still run (it closed them early).
  int status = 0;
  bool reaped = false;
  if (!result.timed_out) {
    reaped = reap_by(pid, status, deadline);
    result.timed_out = !reaped;
  }
  if (result.timed_out) {
    ::kill(-pid, SIGKILL);
    ADD_FAILURE() << what << ": still running after " << timeout.count() << " ms; killed";
  }
  while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
    result.exit_code = 128 + result.term_signal;
  }

  std::size_t start = 0;
  while (start < result.out.size()) {
    std::size_t end = result.out.find('\n', start);
    if (end == std::string::npos) end = result.out.size();
    result.lines.push_back(result.out.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

ProgramResult run_tavrel(const std::vector<std::string>& args, const Env& env,
                         std::string_view stdin_text, std::chrono::milliseconds timeout, bool hold_stdin_open) {
  return ProgramDriver(tavrel_program()).run(args, env, stdin_text, timeout, hold_stdin_open);
}

BackgroundProgram::BackgroundProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     const Env& env, bool capture_err) {
  Pipe in, out, err;
  if (!make_pipe(in) || !make_pipe(out) || (capture_err && !make_pipe(err)))
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  SpawnArrays arrays(program, args, env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  if (capture_err) posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  if (!env.cwd().empty() && env.cwd() != ".") posix_spawn_file_actions_addchdir_np(&actions, env.cwd().c_str());
  // A process group of its own, as a shell gives a job: a signal to the group reaches the
  // program and whatever it started, the way Ctrl-C at a terminal does.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, program.c_str(), &actions, &attr, arrays.argv.data(), arrays.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0) throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(error));
  pid_ = pid;
  what_ = describe(program, args);
  stdin_ = in.write.release();
  stdout_ = out.read.release();
  stderr_ = err.read.release();
}

BackgroundProgram::~BackgroundProgram() {
  close_stdin();
  if (pid_ > 0) wait();
  ::close(stdout_);
  if (stderr_ >= 0) ::close(stderr_);
}

std::string BackgroundProgram::read_line() { return read_line_from(stdout_, what_).value_or(""); }

std::string BackgroundProgram::read_to_end() { return read_all_from(stdout_, what_); }

std::optional<std::string> BackgroundProgram::read_err_line() {
  return read_line_from(stderr_, what_ + "'s standard error");
}

std::string BackgroundProgram::read_err_to_end() { return read_all_from(stderr_, what_ + "'s standard error"); }

bool BackgroundProgram::write_input(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write_no_sigpipe(stdin_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void BackgroundProgram::close_stdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

int BackgroundProgram::wait() {
  const int status = wait_for_exit(pid_, what_);
  pid_ = -1;
  return status;
}

int wait_for_exit(pid_t pid, const std::string& what) {
  int status = 0;
  if (reap_by(pid, status, std::chrono::steady_clock::now() + kBackgroundWait)) return status;
  ADD_FAILURE() << "waited " << kBackgroundWait.count() << " s for " << what << " to end; killed it";
  // A child that leads a group of its own takes what it started with it.
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string read_until_end(int fd, const std::string& what) { return read_all_from(fd, what); }

pid_t start_tavrel(const std::vector<std::string>& args, const Env& env, const std::filesystem::path& cwd, int in,
                   int out, int err) {
  std::vector<std::string> vars;
  for (const auto& [name, value] : env.vars()) vars.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string program = tavrel_program().string();
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in < 0) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  else posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out < 0) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  else posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err < 0) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  else posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace tavrel::testing

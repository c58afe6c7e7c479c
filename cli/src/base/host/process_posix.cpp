// Starting children on POSIX systems: a child shares this process's memory (clone with
// CLONE_VM | CLONE_VFORK, as posix_spawn does) until it runs its program, and makes itself ready
// with system calls alone in between.
//
// Every descriptor this file opens is close-on-exec, and every child additionally closes all
// descriptors above 2, so a child (a detached one above all) never keeps a pipe, a file or a lock
// that this program holds. Children start with SIGPIPE and the other signals at their default
// actions and an empty signal mask, whatever this program ignores or blocks, and with the
// descriptor limit this process started with when the forward raised its own: the child sets it
// on itself, so this process's limit never changes while another thread opens a descriptor.
//
// A child that ends with the program gets a parent-death signal (SIGKILL), set in the child and
// then checked against a parent that died before it was set. The kernel sends it when the thread
// that started the child ends, not the process, so these children are all started from a thread
// that lives as long as the program: the main thread itself, and for the other threads one
// lasting thread (made on the first such start).

#include <fcntl.h>
#include <ifaddrs.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "cli/src/base/host/descriptor_limit.hpp"
#include "cli/src/base/host/fatal_signals.hpp"
#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/host/process.hpp"
#include "cli/src/base/host/child_lines.hpp"
#include "cli/src/base/host/run_input.hpp"
#include "cli/src/base/host/supervised.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/host/git_place.hpp"
#include "cli/src/base/host/start_failure.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/host/ending_signal_table.hpp"

namespace tavrel {
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// How long the output pipes may stay open after the child itself has ended: a descendant that
// inherited them (a credential daemon, a background server) must not hold the caller forever.
constexpr milliseconds kDrainAfterExit{500};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// A pipe is made only for a child about to start: a failure is that start's.
std::optional<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    note_start_failure(std::generic_category().message(errno));
    return std::nullopt;
  }
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Fd open_null(int flags) { return Fd(::open("/dev/null", flags | O_CLOEXEC)); }

// A file in memory holding `bytes`, read from its start, on a descriptor above the standard
// handles; invalid (errno set) when it cannot be made.
Fd memory_file_of(std::string_view bytes) {
  Fd made(::memfd_create("tavrel-child-input", MFD_CLOEXEC));
  if (!made.valid()) return made;
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(made.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fd();
    done += static_cast<std::size_t>(n);
  }
  if (::lseek(made.get(), 0, SEEK_SET) != 0) return Fd();
  if (made.get() > 2) return made;
  Fd above(::fcntl(made.get(), F_DUPFD_CLOEXEC, 3));
  return above;
}

// The standard handles of a child: -1 leaves the inherited one.
struct Stdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

enum class Group { kSame, kOwn, kSession };

// Holds the ending signals back on this thread while a child starts and is listed, so that no
// signal falls between the two and leaves the child behind.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : ending_signals::kSignals) sigaddset(&set, s);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~EndingSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t old_;
};

// The code a child runs between its start and its program: on the parent's memory and with the
// parent thread's own thread state, so the sanitizers, whose run-time keeps per-thread state there
// (and reports through it), stay out of every function of it, not only the first.
#define TAVREL_CHILD_SIDE __attribute__((no_sanitize("address", "thread", "undefined")))

// What a child does between its start and its program, prepared before it starts: the child
// may only make system calls (it runs on the parent's memory, in place of the parent's thread),
// so every value it needs is a plain one worked out here.
struct ChildPlan {
  const char* exe = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  Stdio stdio;
  Group group = Group::kSame;
  const char* cwd = nullptr;
  // The descriptor that becomes the child's descriptor 3, or -1 for none.
  int fd3 = -1;
  // The descriptor limit the child sets on itself (soft, hard), when `set_limit`.
  bool set_limit = false;
  std::uint64_t limit[2] = {};
  // Where closing descriptors one by one ends, on a kernel without close_range.
  long close_before = 0;
  // Killed when the starting thread ends: this process, whose id is `parent`.
  bool parent_death = false;
  long parent = 0;
  // The reason the child could not run its program, written by the child before it ends.
  volatile int error = 0;
};

// The kernel's form of a signal action: all zero is SIG_DFL with no flags and an empty mask,
// whatever the architecture's layout of the fields.
struct KernelSigaction {
  unsigned long words[8];
};
constexpr KernelSigaction kChildDefaultAction{};
constexpr long kKernelSigsetBytes = 8;

// A system call's failure as a negative number. The errno it goes through is the parent
// thread's, which `start_child` puts back.
TAVREL_CHILD_SIDE long child_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  const long rc = ::syscall(number, a, b, c, d);
  return rc < 0 ? -errno : rc;
}

[[noreturn]] TAVREL_CHILD_SIDE void child_fails(ChildPlan& plan, long rc) {
  plan.error = static_cast<int>(-rc);
  ::syscall(SYS_exit, 127);
  __builtin_unreachable();
}

// Makes the standard handle `target` the descriptor `from` (-1 keeps the inherited one): a
// descriptor already in its place only loses close-on-exec, as posix_spawn's dup2 does.
TAVREL_CHILD_SIDE void child_takes(ChildPlan& plan, int from, int target) {
  if (from < 0) return;
  const long rc = from == target ? child_syscall(SYS_fcntl, target, F_SETFD, 0) : child_syscall(SYS_dup3, from, target, 0);
  if (rc < 0) child_fails(plan, rc);
}

// The child between its start and its program.
TAVREL_CHILD_SIDE int child_main(void* arg) {
  ChildPlan& plan = *static_cast<ChildPlan*>(arg);
  for (long sig = 1; sig < 65; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP)
      child_syscall(SYS_rt_sigaction, sig, reinterpret_cast<long>(&kChildDefaultAction), 0, kKernelSigsetBytes);
  if (plan.group == Group::kOwn) {
    if (const long rc = child_syscall(SYS_setpgid, 0, 0); rc < 0) child_fails(plan, rc);
  } else if (plan.group == Group::kSession) {
    if (const long rc = child_syscall(SYS_setsid); rc < 0) child_fails(plan, rc);
  }
  if (plan.parent_death) {
    if (const long rc = child_syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL); rc < 0) child_fails(plan, rc);
    // A parent that ended before the signal was set would never send it.
    if (child_syscall(SYS_getppid) != plan.parent) child_fails(plan, -ESRCH);
  }
  child_takes(plan, plan.stdio.in, 0);
  child_takes(plan, plan.stdio.out, 1);
  child_takes(plan, plan.stdio.err, 2);
  child_takes(plan, plan.fd3, 3);
  const long first_closed = plan.fd3 >= 0 ? 4 : 3;
  if (child_syscall(SYS_close_range, first_closed, static_cast<long>(~0U), 0) < 0) {
    // A kernel before close_range: each descriptor the limit allows.
    for (long fd = first_closed; fd < plan.close_before; ++fd) child_syscall(SYS_close, fd);
  }
  if (plan.cwd != nullptr) {
    if (const long rc = child_syscall(SYS_chdir, reinterpret_cast<long>(plan.cwd)); rc < 0) child_fails(plan, rc);
  }
  if (plan.set_limit) {
    if (const long rc = child_syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, reinterpret_cast<long>(plan.limit), 0); rc < 0)
      child_fails(plan, rc);
  }
  const std::uint64_t none = 0;
  child_syscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, kKernelSigsetBytes);
  const long rc = child_syscall(SYS_execve, reinterpret_cast<long>(plan.exe), reinterpret_cast<long>(plan.argv),
                                reinterpret_cast<long>(plan.envp));
  child_fails(plan, rc);
}

#undef TAVREL_CHILD_SIDE

// The child's own stack while it makes itself ready.
constexpr std::size_t kChildStackBytes = std::size_t{128} << 10;

// Starts the child of `plan` and waits until it runs its program or failed to; its process id,
// or the reason it did not start.
std::expected<pid_t, int> start_child(ChildPlan& plan) {
  if (const auto limit = child_descriptor_limit()) {
    plan.set_limit = true;
    plan.limit[0] = limit->soft;
    plan.limit[1] = limit->hard;
  }
  rlimit open{};
  plan.close_before =
      ::getrlimit(RLIMIT_NOFILE, &open) == 0 ? static_cast<long>(std::min<rlim_t>(open.rlim_cur, 1 << 20)) : 1 << 10;
  const int errno_before = errno;
  void* stack = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return std::unexpected(errno);
  // No handler of this program may run in the child before it has set every action back to the
  // default: it would run on the parent's memory.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kChildStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kChildStackBytes);
  if (pid < 0) return std::unexpected(clone_error);
  errno = errno_before;
  if (plan.error != 0) {
    // The child ended before its program: its end is taken here, so no caller waits for it.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(plan.error);
  }
  return pid;
}

// The one thread that starts the children tied to this program's life, which never ends. Its
// state is made once and never freed, so that nothing of it goes away while the program exits.
class LastingStarter {
 public:
  // None when no thread could be made for it (the children then start without the signal). A
  // copy of the program made by fork alone (a test's: the program forks only to run another) has
  // no thread of its parent's starter and would wait on it for ever: it makes one of its own.
  static LastingStarter* get() {
    static const int forks_forget = ::pthread_atfork(nullptr, nullptr, [] {
      current_.store(nullptr, std::memory_order_relaxed);
      // Held by a thread of the parent that the copy does not have, it would never be let go.
      new (&making_) std::mutex();
    });
    (void)forks_forget;
    if (LastingStarter* starter = current_.load(std::memory_order_acquire)) return starter;
    std::lock_guard lock(making_);
    if (LastingStarter* starter = current_.load(std::memory_order_acquire)) return starter;
    LastingStarter* made = make();
    current_.store(made, std::memory_order_release);
    return made;
  }

  // Starts the child of `plan` on the lasting thread and waits for the outcome.
  std::expected<pid_t, int> start(ChildPlan& plan) {
    Request request{&plan};
    std::unique_lock lock(mu_);
    queue_.push_back(&request);
    wake_.notify_one();
    done_.wait(lock, [&] { return request.done; });
    return request.result;
  }

 private:
  struct Request {
    ChildPlan* plan;
    std::expected<pid_t, int> result = std::unexpected(0);
    bool done = false;
  };

  // Its stack is small: the work is one start at a time, and a limit on the process's data counts
  // the system's default stack whole.
  static constexpr std::size_t kStackBytes = std::size_t{256} << 10;

  static LastingStarter* make() {
    auto* starter = new LastingStarter;
    auto thread = start_stack_task(kStackBytes, [starter] { starter->serve(); });
    if (!thread) {
      delete starter;
      return nullptr;
    }
    // Never joined: the thread and its starter live as long as the program.
    starter->thread_ = std::move(*thread);
    return starter;
  }

  [[noreturn]] void serve() {
    // No handler of this program runs on this thread: it only starts children.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    for (;;) {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      request->result = start_child(*request->plan);
      lock.lock();
      request->done = true;
      done_.notify_all();
    }
  }

  static inline std::atomic<LastingStarter*> current_{nullptr};
  static inline std::mutex making_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Request*> queue_;
  StackTask<void> thread_;
};

// Leaves the reason of a start that failed with `error` for the callers that show it, in errno
// as well for those that read the number.
void failed_start(int error) {
  note_start_failure(std::generic_category().message(error));
  errno = error;
}

// Starts the child; returns its process id, or none when it cannot be started. `life` is the
// launch's own unless the kind of start decides it; only a start on the person's terminal says
// that its child may ask the person.
std::optional<pid_t> spawn(const ChildSpec& given, const Stdio& stdio, Group group, ChildLife life,
                           ChildAsks asks = ChildAsks::kNobody) {
  keep_child_ends_waitable();
  auto exe = locate_executable(given);
  if (!exe) {
    failed_start(ENOENT);
    return std::nullopt;
  }

  // Every child, and every git it runs, gets git's limits and the run's request id; git in an
  // agent's checkout what neutralises it there, and while the loop's runs are confined a
  // sandbox where only the clones it works in are writable.
  Env::Vars env = given.env;
  add_agent_checkout_env(given, env);
  add_child_run_env(env, asks);
  // Code from outside gets no secret of this program's own, whatever its caller set.
  if (given.code == ChildCode::kOutside) drop_own_secrets(env);
  std::optional<ChildSpec> confined = agent_places_confined() ? confined_launch(given, *exe, env) : std::nullopt;
  if (confined) exe = fs::path(confined->program);
  const ChildSpec& launch = confined ? *confined : given;
  // A confined child keeps only what its sandbox's launch names of the environment.
  const Env::Vars& child_env = confined ? confined->env : env;
  std::vector<std::string> env_strings;
  env_strings.reserve(child_env.size());
  for (const auto& [k, v] : child_env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_strings;
  arg_strings.reserve(launch.args.size() + 1);
  arg_strings.push_back(launch.program);
  arg_strings.insert(arg_strings.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const std::string cwd = launch.cwd ? launch.cwd->string() : std::string();
  // The bytes for descriptor 3 in a file of memory, read from its start; above the standard
  // handles, so that none of them takes its place in the child.
  Fd fd3;
  if (given.fd3_bytes) {
    fd3 = memory_file_of(*given.fd3_bytes);
    if (!fd3.valid()) {
      failed_start(errno);
      return std::nullopt;
    }
  }
  ChildPlan plan;
  plan.exe = exe->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.stdio = stdio;
  plan.group = group;
  plan.cwd = launch.cwd ? cwd.c_str() : nullptr;
  plan.fd3 = fd3.valid() ? fd3.get() : -1;

  if (group == Group::kOwn) ending_signals::watch();
  EndingSignalsHeld held;
  // The main thread lives as long as the program: a child it starts needs no other thread.
  const bool on_main_thread = ::gettid() == ::getpid();
  LastingStarter* const lasting =
      life == ChildLife::kEndsWithProgram && !on_main_thread ? LastingStarter::get() : nullptr;
  if (lasting || (life == ChildLife::kEndsWithProgram && on_main_thread)) {
    plan.parent_death = true;
    plan.parent = static_cast<long>(::getpid());
  }
  const auto pid = lasting ? lasting->start(plan) : start_child(plan);
  if (!pid) {
    failed_start(pid.error());
    return std::nullopt;
  }
  if (group == Group::kOwn) ending_signals::remember_child_group(*pid);
  return *pid;
}

// How often a captured run looks whether its child was stopped by the terminal.
constexpr milliseconds kTerminalStopLook{200};

// Whether the child `pid` stands stopped because it read the terminal, or set it up, from the
// background (SIGTTIN, SIGTTOU); its stop is left to be seen again.
bool stopped_by_terminal(pid_t pid) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  return r == 0 && info.si_pid == pid && info.si_code == CLD_STOPPED &&
         (info.si_status == SIGTTIN || info.si_status == SIGTTOU);
}

// Waits for the child without limit; the status as waitpid gives it.
int wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// The child's end when it has ended (its status in `status`), 0 while it runs, -1 when it cannot
// be asked; never waits.
pid_t wait_without_blocking(pid_t pid, int& status) {
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r;
}

ExitStatus to_exit_status(int status) {
  if (WIFEXITED(status)) return {WEXITSTATUS(status) == 0, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {false, 128 + WTERMSIG(status), true};
  return {false, -1};
}

void kill_group(pid_t pid) {
  // The child leads its own group; ending the group also ends what it started.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Blocks SIGPIPE on the calling thread while it writes into a child's input, so a child that
// stops reading turns into EPIPE rather than a signal; a pending one is taken back afterwards.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{0, 0};
      while (::sigtimedwait(&set, nullptr, &zero) > 0) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace

std::optional<fs::path> locate_executable(const ChildSpec& launch) {
  if (launch.program.empty()) return std::nullopt;
  // A relative program is taken from the child's folder. The path handed to posix_spawn is made
  // absolute here, because the child changes into a relative folder before it starts the
  // program, and the same path must be both the one checked and the one started.
  std::error_code ec;
  const auto in_child_folder = [&](const fs::path& p) {
    if (!p.is_relative() || !launch.cwd) return p;
    const fs::path base = fs::absolute(*launch.cwd, ec);
    return (ec ? *launch.cwd : base) / p;
  };
  if (launch.program.find('/') != std::string::npos) return in_child_folder(launch.program);
  auto it = launch.env.find(search_path_name(launch.env));
  if (it == launch.env.end()) return std::nullopt;
  for (const auto& folder : split_search_path(it->second, false)) {
    // An empty entry is the current folder, as the shell reads it.
    const fs::path candidate =
        in_child_folder((folder.empty() ? fs::path(".") : fs::path(folder)) / launch.program);
    if (is_program_file(candidate)) return candidate;
  }
  return std::nullopt;
}

namespace {

// The captured run, its standard input either fed from `options.input`, taken from `given_in`
// (closed here once the child has it, so that a writer into the other end notices when the child
// is gone), or the null device.
std::optional<RawCapture> capture_child(const ChildSpec& launch, const CaptureOptions& options, Fd given_in) {
  Fd null_in;
  std::optional<Pipe> in_pipe;
  if (!given_in.valid() && options.input) {
    in_pipe = make_pipe();
    if (!in_pipe) {
      failed_start(errno);
      return std::nullopt;
    }
  } else if (!given_in.valid()) {
    null_in = open_null(O_RDONLY);
  }
  auto out_pipe = options.discard_stdout ? std::optional<Pipe>() : make_pipe();
  Fd null_out = options.discard_stdout ? open_null(O_WRONLY) : Fd();
  auto err_pipe = options.discard_stderr ? std::optional<Pipe>() : make_pipe();
  Fd null_err = options.discard_stderr ? open_null(O_WRONLY) : Fd();
  if ((!options.discard_stdout && !out_pipe) || (!options.discard_stderr && !err_pipe)) {
    failed_start(errno);
    return std::nullopt;
  }

  Stdio stdio;
  stdio.in = given_in.valid() ? given_in.get() : in_pipe ? in_pipe->read.get() : null_in.get();
  stdio.out = out_pipe ? out_pipe->write.get() : null_out.get();
  stdio.err = err_pipe ? err_pipe->write.get() : null_err.get();

  std::optional<SigpipeGuard> sigpipe;
  if (options.input) sigpipe.emplace();
  const auto started = SteadyClock::now();
  auto pid = spawn(launch, stdio, Group::kOwn, launch.life);
  if (!pid) return std::nullopt;
  // Our copies of the child's ends go at once, so end of file arrives when the child is done.
  given_in.reset();
  if (in_pipe) in_pipe->read.reset();
  if (out_pipe) out_pipe->write.reset();
  if (err_pipe) err_pipe->write.reset();
  null_out.reset();
  null_in.reset();
  null_err.reset();

  Fd in_fd = in_pipe ? std::move(in_pipe->write) : Fd();
  if (in_fd.valid()) ::fcntl(in_fd.get(), F_SETFL, ::fcntl(in_fd.get(), F_GETFL) | O_NONBLOCK);
  Fd out_fd = out_pipe ? std::move(out_pipe->read) : Fd();
  Fd err_fd = err_pipe ? std::move(err_pipe->read) : Fd();
  Fd pidfd(pidfd_open(*pid));

  RawCapture result;
  std::string_view pending_input = options.input ? std::string_view(*options.input) : "";
  if (in_fd.valid() && pending_input.empty()) in_fd.reset();

  std::optional<SteadyClock::time_point> deadline;
  if (options.limit) deadline = started + *options.limit;
  std::optional<SteadyClock::time_point> drain_until;
  bool reaped = false;
  int status = 0;
  char buf[65536];

  // A whole-group run keeps its exited child unreaped (a zombie) until the end, so that the
  // group's number stays the child's and cannot pass to another process before the group ends.
  bool held = false;
  auto try_reap = [&] {
    if (reaped) return;
    if (options.whole_group) {
      siginfo_t info{};
      int r;
      do {
        r = ::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT);
      } while (r < 0 && errno == EINTR);
      if (r == 0 && info.si_pid == *pid) {
        reaped = held = true;
        pidfd.reset();
        in_fd.reset();
      }
      return;
    }
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(*pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == *pid) {
      ending_signals::forget_child_group(*pid);
      reaped = true;
      status = st;
      drain_until = SteadyClock::now() + kDrainAfterExit;
      if (in_fd.valid()) result.input_cut = true;
      in_fd.reset();
      pidfd.reset();
    }
  };
  auto end_child = [&] {
    kill_group(*pid);
    status = wait_blocking(*pid);
    ending_signals::forget_child_group(*pid);
    reaped = true;
    held = false;
    pidfd.reset();
    in_fd.reset();
    drain_until = SteadyClock::now() + kDrainAfterExit;
  };

  while (out_fd.valid() || err_fd.valid() || !reaped) {
    const auto now = SteadyClock::now();
    // A whole group's time runs on after the child's exit while a descendant holds its output.
    const bool timed = !result.timed_out && (!reaped || held);
    if (timed && deadline && now >= *deadline) {
      result.timed_out = true;
      end_child();
      continue;
    }
    if (options.ends_on_stop && !reaped && !result.stopped && stop_requested_now()) {
      result.stopped = true;
      end_child();
      continue;
    }
    // A child that reads the person's terminal, or sets it up (a prompt of its own, a passphrase),
    // does so from a group in the background, which the terminal stops until someone brings it
    // forward: nobody will, so it ends now rather than at its limit, or never.
    if (!reaped && !result.turned_to_terminal && stopped_by_terminal(*pid)) {
      result.turned_to_terminal = true;
      end_child();
      continue;
    }
    if (reaped && drain_until && now >= *drain_until) break;

    pollfd fds[4];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1, pid_i = -1;
    if (out_fd.valid()) fds[out_i = n++] = {out_fd.get(), POLLIN, 0};
    if (err_fd.valid()) fds[err_i = n++] = {err_fd.get(), POLLIN, 0};
    if (in_fd.valid()) fds[in_i = n++] = {in_fd.get(), POLLOUT, 0};
    if (pidfd.valid()) fds[pid_i = n++] = {pidfd.get(), POLLIN, 0};

    // Without a process descriptor the child's end is noticed by looking every 25 ms.
    auto wait = milliseconds(pidfd.valid() || reaped ? 60000 : 25);
    if (timed && deadline)
      wait = std::min(wait, std::chrono::ceil<milliseconds>(*deadline - now));
    if (reaped && drain_until)
      wait = std::min(wait, std::chrono::ceil<milliseconds>(*drain_until - now));
    // The stop's handler may run on another thread, which wakes no wait here.
    if (options.ends_on_stop && !reaped) wait = std::min(wait, milliseconds(100));
    // Nor does a stop of the child wake it.
    if (!reaped) wait = std::min(wait, kTerminalStopLook);
    const int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) {
      // A failing wait for events: end the child rather than spin.
      if (!reaped) end_child();
      break;
    }
    if (ready > 0) {
      auto drain = [&](int index, Fd& fd, std::string& into) {
        if (index < 0 || fds[index].revents == 0) return;
        const ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got > 0) {
          into.append(buf, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          fd.reset();
        }
      };
      drain(out_i, out_fd, result.out);
      drain(err_i, err_fd, result.err);
      if (in_i >= 0 && fds[in_i].revents != 0) {
        if (fds[in_i].revents & (POLLERR | POLLHUP)) {
          result.input_cut = true;
          in_fd.reset();
        } else {
          const ssize_t put = ::write(in_fd.get(), pending_input.data(), pending_input.size());
          if (put > 0) {
            pending_input.remove_prefix(static_cast<size_t>(put));
            if (pending_input.empty()) in_fd.reset();
          } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
            // The child stopped reading: the rest of the input is dropped, and the record says so.
            result.input_cut = true;
            in_fd.reset();
          }
        }
      }
      if (options.max_output && result.out.size() + result.err.size() > *options.max_output &&
          !result.overflowed) {
        result.overflowed = true;
        if (!reaped || held) end_child();
        break;
      }
      if (pid_i >= 0 && fds[pid_i].revents != 0) try_reap();
    }
    if (!reaped && !pidfd.valid()) try_reap();
  }
  if (!reaped || held) {
    // For a whole group this also ends what the exited child left running.
    kill_group(*pid);
    status = wait_blocking(*pid);
    ending_signals::forget_child_group(*pid);
  }
  if (!result.timed_out && !result.overflowed && WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace

std::optional<RawCapture> run_captured(const ChildSpec& launch, const CaptureOptions& options) {
  return capture_child(launch, options, Fd());
}

PipedRun run_piped(const ChildSpec& producer, std::string input, const ChildSpec& consumer,
                   const PipeBounds& bounds) {
  PipedRun run;
  // Each start's failure is its own: the producer's pipes and start, then the consumer's.
  clear_start_failure();
  auto in_pipe = make_pipe();
  auto link = make_pipe();
  auto err_pipe = make_pipe();
  if (!in_pipe || !link || !err_pipe) {
    run.producer_error = last_start_failure();
    return run;
  }
  SigpipeGuard sigpipe;
  const auto pid = spawn(producer, Stdio{in_pipe->read.get(), link->write.get(), err_pipe->write.get()}, Group::kOwn, producer.life);
  if (!pid) {
    run.producer_error = last_start_failure();
    return run;
  }
  in_pipe->read.reset();
  link->write.reset();
  err_pipe->write.reset();

  // The list goes in from a thread of its own while the consumer runs; a failed write is not
  // reported here: the producer's own exit status tells.
  auto writer = guarded_thread<std::jthread>("the writer of a piped run's input", [fd = std::move(in_pipe->write), input = std::move(input)]() mutable {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t put = ::write(fd.get(), rest.data(), rest.size());
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) break;
      rest.remove_prefix(static_cast<size_t>(put));
    }
    fd.reset();
  });
  // The producer stays unreaped until this reader is done, so its group's number is still its own
  // when a flood past the cap ends the group; the rest of the flood is read and dropped.
  RawCapture produced;
  auto err_reader = guarded_thread<std::jthread>("the reader of a piped run's errors", [fd = std::move(err_pipe->read), &produced, cap = bounds.producer_max_err, group = *pid]() mutable {
    char buf[65536];
    for (;;) {
      const ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (produced.overflowed) continue;
      if (produced.err.size() + static_cast<size_t>(got) > cap) {
        produced.overflowed = true;
        produced.err.clear();
        ::kill(-group, SIGKILL);
        continue;
      }
      produced.err.append(buf, static_cast<size_t>(got));
    }
  });

  clear_start_failure();
  const auto consumer_started = SteadyClock::now();
  CaptureOptions consumer_options;
  consumer_options.limit = bounds.limit;
  consumer_options.max_output = bounds.consumer_max_output;
  run.consumer = capture_child(consumer, consumer_options, std::move(link->read));
  if (!run.consumer) run.consumer_error = last_start_failure();
  // A consumer ended by its limit or its cap leaves a producer that may never end by itself (one
  // that hangs, or writes into a pipe nobody reads): its group goes too. Without a consumer the
  // producer's output has nowhere to go: it ends on the closed pipe.
  if (run.consumer && (run.consumer->timed_out || run.consumer->overflowed)) ::kill(-*pid, SIGKILL);
  // The producer's end is awaited within the pipe's limit too: one that closed its output and
  // runs on is ended there.
  const auto producer_ended = [&](int flags) {
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT | flags);
    } while (r < 0 && errno == EINTR);
    return r != 0 || info.si_pid == *pid;
  };
  if (bounds.limit) {
    while (!producer_ended(WNOHANG) && SteadyClock::now() - consumer_started < *bounds.limit)
      std::this_thread::sleep_for(milliseconds(10));
  } else {
    (void)producer_ended(0);
  }
  // This ends a producer past the limit, and what any producer left in its group, which would
  // hold its error pipe, and this run, open.
  ::kill(-*pid, SIGKILL);
  (void)producer_ended(0);
  err_reader.join();
  const int status = wait_blocking(*pid);
  ending_signals::forget_child_group(*pid);
  writer.join();
  if (!produced.overflowed && status != -1 && WIFEXITED(status)) produced.exit_code = WEXITSTATUS(status);
  run.producer = std::move(produced);
  return run;
}

std::optional<ExitStatus> run_attached_child(const ChildSpec& launch) {
  // In a nested run (an MCP tool call) standard input and output carry the outer run's
  // requests and answers: the child reads nothing and what it prints goes to standard error.
  Fd null_in;
  Stdio stdio;
  const bool nested = current_input().nested;
  if (nested) {
    null_in = open_null(O_RDONLY);
    stdio = Stdio{null_in.get(), 2, -1};
  }
  // The child stays in our process group so that it owns the terminal as we do.
  auto pid = spawn(launch, stdio, Group::kSame, launch.life, nested ? ChildAsks::kNobody : ChildAsks::kPerson);
  if (!pid) return std::nullopt;
  return to_exit_status(wait_blocking(*pid));
}

namespace {

class PosixDetachedProgram final : public DetachedProgram {
 public:
  explicit PosixDetachedProgram(pid_t pid) : pid_(pid) {}
  ~PosixDetachedProgram() override {
    if (reaped_) return;
    // Nobody waits for a detached child, yet it must not linger as a zombie while this program
    // lives on (the tray program runs for days): a small thread collects its end.
    (void)try_detach_guarded_thread("the reaper of a detached program", [p = pid_] { wait_blocking(p); });
  }

  std::optional<bool> ended() override {
    if (reaped_) return true;
    int status = 0;
    const pid_t r = wait_without_blocking(pid_, status);
    if (r == pid_) {
      reaped_ = true;
      return true;
    }
    if (r == 0) return false;
    return std::nullopt;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

}  // namespace

std::unique_ptr<DetachedProgram> start_detached_child(const ChildSpec& launch, const std::optional<fs::path>& log_file,
                                                      const std::optional<std::string>& input) {
  std::optional<Pipe> in_pipe;
  if (input) {
    in_pipe = make_pipe();
    if (!in_pipe) return nullptr;
  }
  Fd in = in_pipe ? std::move(in_pipe->read) : open_null(O_RDONLY);
  Fd out;
  if (log_file) {
    std::error_code ec;
    if (log_file->has_parent_path()) fs::create_directories(log_file->parent_path(), ec);
    out = Fd(::open(log_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  }
  if (!out.valid()) out = open_null(O_WRONLY);
  Stdio stdio{in.get(), out.get(), out.get()};
  // A program of the person's own (a database tool's window, a remote desktop) that outlives this
  // run keeps the person's askpass: what it starts may ask the person there.
  auto pid = spawn(launch, stdio, Group::kSession, ChildLife::kOutlivesProgram, ChildAsks::kPerson);
  if (!pid) return nullptr;
  in.reset();
  if (in_pipe) {
    // The input is written beside the caller (a child that never reads must not hold it up) and
    // the pipe closed; a child that is gone only ends the write (SIGPIPE is ignored here).
    detach_guarded_thread("the writer of a detached program's input", [fd = std::make_shared<Fd>(std::move(in_pipe->write)), text = *input] {
      std::string_view rest = text;
      while (!rest.empty()) {
        const ssize_t put = ::write(fd->get(), rest.data(), rest.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(put));
      }
    });
  }
  return std::make_unique<PosixDetachedProgram>(*pid);
}

std::expected<std::uint32_t, WatchedChildError> spawn_watched_child(const ChildSpec& launch, const fs::path& log,
                                                                    const WatchedRelease& release,
                                                                    const ThreadStarter& start_thread) {
  using Step = WatchedChildError::Step;
  Fd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return std::unexpected(WatchedChildError{Step::kLog, errno});
  // The write end is this process's alone (close-on-exec): its end, a kill -9 among them, ends
  // the child's input.
  auto in = make_pipe();
  if (!in) return std::unexpected(WatchedChildError{Step::kStart, errno});
  auto pid = spawn(launch, Stdio{in->read.get(), out.get(), out.get()}, Group::kSession, ChildLife::kOutlivesProgram);
  if (!pid) return std::unexpected(WatchedChildError{Step::kStart, errno});
  in->read.reset();
  // A child nobody waits for would stay a zombie while the pass lives on; one that cannot be
  // watched is not left running unseen either.
  if (!start_thread([p = *pid] { wait_blocking(p); })) {
    const int error = errno != 0 ? errno : EAGAIN;
    kill_group(*pid);
    wait_blocking(*pid);
    return std::unexpected(WatchedChildError{Step::kWatch, error});
  }
  if (release(static_cast<std::uint32_t>(*pid))) {
    constexpr std::string_view kGo = "go\n";
    ssize_t put = -1;
    do put = ::write(in->write.get(), kGo.data(), kGo.size());
    while (put < 0 && errno == EINTR);
  }
  return static_cast<std::uint32_t>(*pid);
}

namespace {

using host_detail::StreamShared;

void read_lines(std::shared_ptr<StreamShared> shared, int raw_fd) {
  Fd fd(raw_fd);
  host_detail::collect_stream_lines(*shared, [&fd](char* buf, std::size_t size) -> std::ptrdiff_t {
    for (;;) {
      const ssize_t got = ::read(fd.get(), buf, size);
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
  });
}

class PosixRunningCommand final : public RunningCommand {
 public:
  PosixRunningCommand(pid_t pid, std::shared_ptr<StreamShared> shared)
      : pid_(pid), shared_(std::move(shared)) {}
  ~PosixRunningCommand() override { stop(); }

  std::string collected_output() override {
    std::lock_guard lock(shared_->mu);
    return shared_->text;
  }

  StreamState poll() override {
    if (state_ != StreamState::kRunning) return state_;
    if (!reaped_) {
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(pid_, &status, WNOHANG);
      } while (r < 0 && errno == EINTR);
      // One the terminal stopped for reading it or setting it up from the background waits
      // for nobody: it ends now, as a captured run's does.
      if (r != pid_ && stopped_by_terminal(pid_)) {
        kill_group(pid_);
        status = wait_blocking(pid_);
        r = pid_;
      }
      if (r != pid_) return StreamState::kRunning;
      ending_signals::forget_child_group(pid_);
      reaped_ = true;
      status_ = status;
    }
    // Give the readers the chance to take the last lines out of the pipes.
    const auto until = SteadyClock::now() + std::chrono::seconds(2);
    while (shared_->readers_left.load() > 0 && SteadyClock::now() < until)
      std::this_thread::sleep_for(milliseconds(5));
    state_ = to_exit_status(status_).success ? StreamState::kSucceeded : StreamState::kFailed;
    return state_;
  }

  void stop() override {
    if (reaped_) return;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) {
      kill_group(pid_);
      status = wait_blocking(pid_);
    }
    ending_signals::forget_child_group(pid_);
    reaped_ = true;
    status_ = status;
  }

 private:
  pid_t pid_;
  std::shared_ptr<StreamShared> shared_;
  bool reaped_ = false;
  int status_ = 0;
  StreamState state_ = StreamState::kRunning;
};

}  // namespace

std::unique_ptr<RunningCommand> spawn_streaming_child(const ChildSpec& launch) {
  Fd in = open_null(O_RDONLY);
  auto out = make_pipe();
  auto err = make_pipe();
  if (!out || !err) return nullptr;
  auto pid = spawn(launch, Stdio{in.get(), out->write.get(), err->write.get()}, Group::kOwn, launch.life);
  if (!pid) return nullptr;
  out->write.reset();
  err->write.reset();
  auto shared = std::make_shared<StreamShared>();
  shared->readers_left = 2;
  // Each reader owns its descriptor from here on and closes it at its end.
  detach_guarded_thread("a reader of a streaming program's output", [shared, fd = out->read.release()] { read_lines(shared, fd); });
  detach_guarded_thread("a reader of a streaming program's output", [shared, fd = err->read.release()] { read_lines(shared, fd); });
  return std::make_unique<PosixRunningCommand>(*pid, shared);
}

std::unique_ptr<RunningCommand> spawn_quiet_child(const ChildSpec& launch) {
  Fd in = open_null(O_RDONLY);
  Fd out = open_null(O_WRONLY);
  if (!in.valid() || !out.valid()) return nullptr;
  // A session of its own, and not in the table of groups that a Ctrl-C here ends: what it opens
  // (a browser window) stays when this program is interrupted or ends, and keeps the person's
  // askpass, as a program the person started.
  auto pid = spawn(launch, Stdio{in.get(), out.get(), out.get()}, Group::kSession, ChildLife::kOutlivesProgram,
                   ChildAsks::kPerson);
  if (!pid) return nullptr;
  return std::make_unique<PosixRunningCommand>(*pid, std::make_shared<StreamShared>());
}

namespace {

class PosixDialogue final : public ChildDialogue {
 public:
  PosixDialogue(pid_t pid, Fd in, Fd out, std::chrono::nanoseconds wait_limit)
      : pid_(pid), in_(std::move(in)), out_(std::move(out)), wait_limit_(wait_limit) {}
  ~PosixDialogue() override {
    // A closed input ends a shell by itself; one that stays after a moment is ended.
    in_.reset();
    out_.reset();
    const auto until = SteadyClock::now() + std::chrono::seconds(2);
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) break;
      if (SteadyClock::now() >= until) {
        kill_group(pid_);
        wait_blocking(pid_);
        break;
      }
      std::this_thread::sleep_for(milliseconds(2));
    }
    ending_signals::forget_child_group(pid_);
  }

  bool send(std::string_view bytes) override {
    if (spent_) return false;
    // A program that stopped reading must not end this one by SIGPIPE.
    SigpipeGuard guard;
    const auto deadline = deadline_from_now();
    while (!bytes.empty()) {
      const ssize_t n = ::write(in_.get(), bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN && wait_for(in_.get(), POLLOUT, deadline)) continue;
      return spend();
    }
    return true;
  }

  std::optional<std::string> read_line(std::size_t max_bytes) override {
    if (spent_) return std::nullopt;
    const auto deadline = deadline_from_now();
    for (;;) {
      if (const auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > max_bytes) return none();
        return line;
      }
      scanned_ = buffer_.size();
      if (buffer_.size() > max_bytes) return none();
      char chunk[65536];
      const ssize_t got = ::read(out_.get(), chunk, sizeof chunk);
      if (got > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN && wait_for(out_.get(), POLLIN, deadline)) continue;
      return none();
    }
  }

 private:
  std::optional<SteadyClock::time_point> deadline_from_now() const {
    if (wait_limit_ == kNoTimeLimit) return std::nullopt;
    return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(wait_limit_);
  }

  // True once the handle is ready (or closed at the other end, which the next call reports).
  static bool wait_for(int fd, short events, std::optional<SteadyClock::time_point> deadline) {
    for (;;) {
      int timeout = -1;
      if (deadline) {
        const auto left = std::chrono::ceil<milliseconds>(*deadline - SteadyClock::now()).count();
        if (left <= 0) return false;
        timeout = static_cast<int>(std::min<long long>(left, 60000));
      }
      pollfd p{fd, events, 0};
      const int r = ::poll(&p, 1, timeout);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  bool spend() {
    spent_ = true;
    return false;
  }
  std::optional<std::string> none() {
    spent_ = true;
    return std::nullopt;
  }

  pid_t pid_;
  Fd in_;
  Fd out_;
  std::chrono::nanoseconds wait_limit_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool spent_ = false;
};

}  // namespace

std::unique_ptr<ChildDialogue> start_dialogue_child(const ChildSpec& launch, std::chrono::nanoseconds wait_limit) {
  auto in = make_pipe();
  auto out = make_pipe();
  Fd err = open_null(O_WRONLY);
  if (!in || !out || !err.valid()) return nullptr;
#ifdef F_SETPIPE_SZ
  // A dialogue's requests can be large (a copy's blocks): a wider pipe takes one in fewer turns
  // of the two processes. Where the system refuses, the pipe stays as it is.
  (void)::fcntl(in->write.get(), F_SETPIPE_SZ, 1 << 20);
#endif
  // This side never blocks outside `poll`, so each wait has its limit.
  if (::fcntl(in->write.get(), F_SETFL, O_NONBLOCK) != 0 || ::fcntl(out->read.get(), F_SETFL, O_NONBLOCK) != 0)
    return nullptr;
  auto pid = spawn(launch, Stdio{in->read.get(), out->write.get(), err.get()}, Group::kOwn, launch.life);
  if (!pid) return nullptr;
  return std::make_unique<PosixDialogue>(*pid, std::move(in->write), std::move(out->read), wait_limit);
}

namespace {

void read_queued_lines(std::shared_ptr<host_detail::LineQueue> queue, int raw_fd, bool from_stderr) {
  Fd fd(raw_fd);
  host_detail::queue_stream_lines(*queue, from_stderr, [&fd](char* buf, std::size_t size) -> std::ptrdiff_t {
    for (;;) {
      const ssize_t got = ::read(fd.get(), buf, size);
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
  });
}

class PosixSupervisedChild final : public SupervisedChild {
 public:
  PosixSupervisedChild(pid_t pid, std::shared_ptr<host_detail::LineQueue> queue) : pid_(pid), lines_(std::move(queue)) {}
  ~PosixSupervisedChild() override {
    lines_.close_queue();
    if (!status_) {
      kill();
      wait_blocking(pid_);
      ending_signals::forget_child_group(pid_);
    }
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
    int status = 0;
    if (wait_without_blocking(pid_, status) != pid_) return std::nullopt;
    ending_signals::forget_child_group(pid_);
    if (WIFEXITED(status)) {
      status_ = ChildEnd{WEXITSTATUS(status), 0};
    } else {
      status_ = ChildEnd{std::nullopt, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
    }
    return status_;
  }

  void request_stop() override {
    if (status_) return;
    ::kill(-pid_, SIGTERM);
  }

  void kill() override {
    if (status_) return;
    // The child leads its own group; ending the group also ends what it started.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  std::optional<std::uint32_t> process_group() const override { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_;
  host_detail::QueuedLines lines_;
  std::optional<ChildEnd> status_;
};

}  // namespace

std::unique_ptr<SupervisedChild> spawn_supervised_child(const ChildSpec& launch, std::string& error_text) {
  Fd in = open_null(O_RDONLY);
  auto out = make_pipe();
  auto err = make_pipe();
  if (!out || !err) {
    error_text = std::strerror(errno);
    return nullptr;
  }
  // Its own group: the console's Ctrl-C reaches this program only, which then stops the child.
  auto pid = spawn(launch, Stdio{in.get(), out->write.get(), err->write.get()}, Group::kOwn, launch.life);
  if (!pid) {
    error_text = std::strerror(errno);
    return nullptr;
  }
  out->write.reset();
  err->write.reset();
  auto queue = std::make_shared<host_detail::LineQueue>();
  queue->readers_left = 2;
  detach_guarded_thread("a reader of a supervised program's output", [queue, fd = out->read.release()] { read_queued_lines(queue, fd, false); });
  detach_guarded_thread("a reader of a supervised program's output", [queue, fd = err->read.release()] { read_queued_lines(queue, fd, true); });
  return std::make_unique<PosixSupervisedChild>(*pid, std::move(queue));
}


std::vector<InterfaceAddress> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    InterfaceAddress address;
    address.interface = it->ifa_name;
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      address.ipv4 = true;
      address.address = ntohl(a->sin_addr.s_addr);
      if (it->ifa_netmask != nullptr)
        address.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
      if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) address.text = text;
    } else if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      if (::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) address.text = text;
    }
    addresses.push_back(std::move(address));
  }
  ::freeifaddrs(list);
  return addresses;
}

}  // namespace tavrel

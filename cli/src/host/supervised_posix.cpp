// Supervised children, the console's stop request and the loopback probe on POSIX systems.

#include "cli/src/host/supervised.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "cli/src/text/utf8.hpp"

namespace tavrel {

namespace {

// Lines read from both pipes, shared with the reader threads (which may outlive the handle).
struct LineQueue {
  // Guards lines, which both readers fill while the handle empties it.
  std::mutex mu;
  std::deque<std::string> lines;
  std::atomic<int> readers_left{0};
};

// Runs on its own thread until end of file or a read error, and owns fd, which it closes at the
// end. Holding the queue by shared pointer keeps it alive after the handle is gone.
void read_lines(std::shared_ptr<LineQueue> queue, int fd) {
  std::string line;
  char buf[8192];
  auto push = [&](std::string l) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    std::lock_guard lock(queue->mu);
    // The conversion waits for a whole line, so a character whose bytes arrive in two reads is not
    // damaged.
    queue->lines.push_back(utf8_lossy(l));
  };
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(got));
    // Cuts the chunk at each newline and carries the rest over to the next read: "ab\ncd" followed
    // by "ef\n" gives the lines "ab" and "cdef".
    for (;;) {
      const std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      push(std::move(line));
      // The string was moved from, so it is put back into a known state before it collects the
      // next line.
      line.clear();
    }
  }
  // Output that ends without a newline still yields its last line.
  if (!line.empty()) push(std::move(line));
  ::close(fd);
  queue->readers_left.fetch_sub(1);
}

// Owns one child process. status_ stays empty until the child has been reaped; from then on the
// system may give its pid to another process, so the methods that send signals do nothing once it
// is set.
class PosixSupervisedChild final : public SupervisedChild {
 public:
  PosixSupervisedChild(pid_t pid, std::shared_ptr<LineQueue> queue) : pid_(pid), queue_(std::move(queue)) {}
  ~PosixSupervisedChild() override {
    // A child not yet reaped is killed and waited for, so no zombie is left behind. The wait
    // blocks, which is short after SIGKILL. The reader threads are not waited for.
    if (!status_) {
      kill();
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // Moves the collected lines out under the lock, so a line is handed over once and in the order
  // it was queued.
  std::vector<std::string> take_lines() override {
    std::lock_guard lock(queue_->mu);
    std::vector<std::string> out(std::make_move_iterator(queue_->lines.begin()),
                                 std::make_move_iterator(queue_->lines.end()));
    queue_->lines.clear();
    return out;
  }

  std::optional<ChildEnd> poll() override {
    // A child can be reaped once, so its end is remembered and given again on later calls.
    if (status_) return status_;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // With WNOHANG a result of 0 means that the child is still running.
    if (r != pid_) return std::nullopt;
    if (WIFEXITED(status)) {
      status_ = ChildEnd{WEXITSTATUS(status), 0};
    } else {
      // A child ended by a signal has no exit code; the signal's number is given in its place.
      status_ = ChildEnd{std::nullopt, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
    }
    return status_;
  }

  void request_stop() override {
    // The negative pid below addresses the process group, which has the child's pid as its number
    // because the child was started as the leader of its own group.
    if (status_) return;
    ::kill(-pid_, SIGTERM);
  }

  void kill() override {
    if (status_) return;
    // The child leads its own group; ending the group also ends what it started.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

 private:
  pid_t pid_;
  std::shared_ptr<LineQueue> queue_;
  std::optional<ChildEnd> status_;
};

// The flag a signal handler can reach: a handler receives no argument of ours, so the one
// watcher of the process keeps its flag here while it lives.
std::atomic<bool>& stop_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Does no more than store the flag, since very little may be done inside a signal handler.
extern "C" void on_stop_signal(int) { stop_flag().store(true); }

}  // namespace

// Starts the child with both outputs on pipes and one reader thread for each. On failure it
// returns null with the system's message in error_text, after closing the pipe ends opened so far.
std::unique_ptr<SupervisedChild> spawn_supervised_child(const ChildSpec& launch, std::string& error_text) {
  const auto exe = locate_executable(launch);
  if (!exe) {
    error_text = std::strerror(ENOENT);
    return nullptr;
  }
  int out[2];
  int err[2];
  // Close-on-exec keeps these ends out of other children. The copies made for descriptors 1 and 2
  // do not carry the flag, so this child keeps those.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_text = std::strerror(errno);
    return nullptr;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    error_text = std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return nullptr;
  }
  // The child finds end of file on its input instead of reading from the console.
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  std::vector<std::string> env_strings;
  for (const auto& [k, v] : launch.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken in a second pass, when the strings no longer move; taken while the vector
  // was still growing, they could dangle.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The first argument is the program as it was asked for, while the file that runs is the located
  // path in exe.
  std::vector<std::string> arg_strings{launch.program};
  arg_strings.insert(arg_strings.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_init(&actions);
  // The child starts with default signal handling and nothing blocked, whatever this program has
  // set for itself. SIGKILL and SIGSTOP are taken out because their handling cannot be changed.
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  // Its own group: the console's Ctrl-C reaches this program only, which then stops the child.
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  if (null_in >= 0) ::posix_spawn_file_actions_adddup2(&actions, null_in, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (launch.cwd) ::posix_spawn_file_actions_addchdir_np(&actions, launch.cwd->c_str());

  pid_t pid = -1;
  // The error comes back as the return value, not in errno.
  const int rc = ::posix_spawn(&pid, exe->c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  // This program's copies of the write ends must be closed as well, or the readers would never see
  // end of file.
  if (null_in >= 0) ::close(null_in);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    error_text = std::strerror(rc);
    ::close(out[0]);
    ::close(err[0]);
    return nullptr;
  }
  auto queue = std::make_shared<LineQueue>();
  // Set before the threads start, because each reader subtracts one when it ends.
  queue->readers_left = 2;
  std::thread(read_lines, queue, out[0]).detach();
  std::thread(read_lines, queue, err[0]).detach();
  return std::make_unique<PosixSupervisedChild>(pid, std::move(queue));
}

// The SIGINT handling found at construction, put back by the destructor.
struct StopWatcher::Saved {
  struct sigaction previous {};
};

StopWatcher::StopWatcher() : saved_(std::make_unique<Saved>()) {
  // Cleared before the handler is installed; the other way round, a Ctrl-C arriving in between
  // would be lost.
  stop_flag().store(false);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &saved_->previous);
}

StopWatcher::~StopWatcher() { ::sigaction(SIGINT, &saved_->previous, nullptr); }

bool StopWatcher::requested() const { return stop_flag().load(); }

bool loopback_port_open(std::uint16_t port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 1) {
      int so_error = 0;
      socklen_t len = sizeof so_error;
      // A refused connection also wakes poll, so the socket's own error tells success from
      // failure.
      open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0;
    }
  }
  ::close(fd);
  return open;
}

}  // namespace tavrel

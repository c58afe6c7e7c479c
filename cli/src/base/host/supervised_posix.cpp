// The console's stop request and the loopback probe on POSIX systems (supervised children start
// beside the other children, in process_posix.cpp).

#include "cli/src/base/host/supervised.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace tavrel {

namespace {

// The flag a signal handler can reach: a handler receives no argument of ours, so the one
// watcher of the process keeps its flag here while it lives.
std::atomic<bool>& stop_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Whether a watcher lives, so that a stop seen by one that is gone ends no later run.
std::atomic<bool>& watching() {
  static std::atomic<bool> flag{false};
  return flag;
}

extern "C" void on_stop_signal(int) { stop_flag().store(true); }

}  // namespace

struct StopWatcher::Saved {
  struct Watched {
    int signal;
    struct sigaction previous;
  };
  std::vector<Watched> watched;
};

StopWatcher::StopWatcher(StopSignals signals) : saved_(std::make_unique<Saved>()) {
  stop_flag().store(false);
  watching().store(true);
  std::vector<int> wanted{SIGINT, SIGTERM};
  if (signals == StopSignals::kEndingAndHangUp) wanted.push_back(SIGHUP);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (int s : wanted) {
    struct sigaction previous {};
    if (::sigaction(s, nullptr, &previous) != 0) continue;
    // Started under nohup or by a manager that ignores the signal: the person chose so.
    if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN) continue;
    if (::sigaction(s, &action, &previous) == 0) saved_->watched.push_back({s, previous});
  }
}

StopWatcher::~StopWatcher() {
  watching().store(false);
  for (const auto& w : saved_->watched) ::sigaction(w.signal, &w.previous, nullptr);
}

bool StopWatcher::requested() const { return stop_flag().load(); }

bool stop_requested_now() { return watching().load() && stop_flag().load(); }

bool signal_process_group(std::uint32_t group, bool kill) {
  // Group 0 or 1 would reach this program's own group or every process it may signal.
  if (group <= 1) return false;
  return ::kill(-static_cast<pid_t>(group), kill ? SIGKILL : SIGTERM) == 0;
}

bool process_group_alive(std::uint32_t group) {
  if (group <= 1) return false;
  return ::kill(-static_cast<pid_t>(group), 0) == 0 || errno == EPERM;
}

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
      open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0;
    }
  }
  ::close(fd);
  return open;
}

}  // namespace tavrel

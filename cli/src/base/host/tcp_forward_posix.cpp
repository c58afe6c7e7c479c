#include "cli/src/base/host/tcp_forward.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace tavrel {

namespace {

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::optional<Address> parse_address(const std::string& text, std::uint16_t port) {
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.length = sizeof(sockaddr_in);
    return a;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.length = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

// What one direction holds between reading and writing: a pipe of this size for a stream of
// bulk, a buffer of this size for small messages.
constexpr std::size_t kPipeSize = std::size_t{1} << 20;
constexpr std::size_t kBufferSize = std::size_t{1} << 16;
// A copying read this long makes the next ones splice; a spliced read shorter than the other
// makes them copy again. A copy of a few bytes costs less than moving them through a pipe.
constexpr std::size_t kBulkRead = std::size_t{16} << 10;
constexpr std::size_t kSmallRead = std::size_t{4} << 10;

// After moving bytes, a connection looks again without sleeping for this long before it waits in
// poll: an answer that comes back within it is relayed without waking a sleeping thread, which is
// much of a small round trip's cost through a relay. Between two looks the relay yields its
// processor: on a busy machine the two ends it waits for may need it, and a relay that holds it
// delays the very answer it waits for (round trips took three times as long as direct ones under
// a load above the processors' count; with the yield, under two).
constexpr auto kSpin = std::chrono::microseconds(200);

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// One direction of a connection: bytes read from `from` wait until `to` takes them, in a buffer
// while they come in small messages, in a pipe (moved by the kernel, never copied here) while
// they stream.
class Direction {
 public:
  Direction(int from, int to) : from_(from), to_(to), buffer_(kBufferSize) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      pipe_read_ = fds[0];
      pipe_write_ = fds[1];
      const int size = ::fcntl(pipe_write_, F_SETPIPE_SZ, static_cast<int>(kPipeSize));
      pipe_capacity_ = size > 0 ? static_cast<std::size_t>(size) : kBufferSize;
    }
  }
  ~Direction() {
    if (pipe_read_ >= 0) ::close(pipe_read_);
    if (pipe_write_ >= 0) ::close(pipe_write_);
  }
  Direction(const Direction&) = delete;
  Direction& operator=(const Direction&) = delete;

  /// Moves what it can without waiting, reading only where `readable` (poll said so) and writing
  /// a blocked socket only where `writable`; sets `moved` when bytes moved; false when a socket
  /// failed.
  bool step(bool readable, bool writable, bool& moved) {
    bool can_read = readable;
    bool can_write = writable || !write_blocked_;
    for (;;) {
      if (held_ > 0 && can_write) {
        const ssize_t n = write_some();
        if (n > 0) {
          held_ -= static_cast<std::size_t>(n);
          moved = true;
          write_blocked_ = held_ > 0;  // a short write: the socket is full
        } else if (n < 0 && would_block()) {
          write_blocked_ = true;
        } else if (n >= 0 || errno != EINTR) {
          return false;
        }
        can_write = !write_blocked_;
      }
      // Where the held bytes wait changes only while none are held.
      if (held_ == 0) in_pipe_ = bulk_ && pipe_read_ >= 0;
      const std::size_t capacity = in_pipe_ ? pipe_capacity_ : buffer_.size();
      if (can_read && !ended_ && held_ < capacity) {
        const std::size_t room = capacity - held_;
        const ssize_t n = read_some(room);
        if (n > 0) {
          held_ += static_cast<std::size_t>(n);
          moved = true;
          can_read = static_cast<std::size_t>(n) == room;  // less than asked: nothing more waits
          can_write = !write_blocked_;
          const auto size = static_cast<std::size_t>(n);
          bulk_ = in_pipe_ ? size >= kSmallRead : size >= kBulkRead;
        } else if (n == 0) {
          ended_ = true;
        } else if (errno == EINVAL && in_pipe_ && held_ == 0) {
          ::close(pipe_read_);  // these sockets cannot be spliced: copy them
          ::close(pipe_write_);
          pipe_read_ = pipe_write_ = -1;
          bulk_ = false;
        } else if (would_block()) {
          can_read = false;
        } else if (errno != EINTR) {
          return false;
        }
      } else {
        can_read = false;
      }
      if (ended_ && held_ == 0 && !closed_) {
        ::shutdown(to_, SHUT_WR);  // the end passes on; the other direction may go on
        closed_ = true;
      }
      if (!can_read && !(held_ > 0 && can_write)) return true;
    }
  }

  /// True while its bytes stream (its last read was a long one).
  bool streaming() const { return bulk_; }
  /// Done: its end reached and passed on.
  bool done() const { return closed_; }
  /// What it waits for on its reading socket and on its writing one.
  short wants_from() const { return !ended_ && held_ == 0 ? POLLIN : 0; }
  short wants_to() const { return held_ > 0 && write_blocked_ ? POLLOUT : 0; }

 private:
  ssize_t read_some(std::size_t room) {
    if (in_pipe_) return ::splice(from_, nullptr, pipe_write_, nullptr, room, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (held_ == 0) start_ = 0;
    if (start_ + held_ == buffer_.size()) {
      std::memmove(buffer_.data(), buffer_.data() + start_, held_);
      start_ = 0;
    }
    return ::recv(from_, buffer_.data() + start_ + held_, std::min(room, buffer_.size() - start_ - held_), MSG_DONTWAIT);
  }
  ssize_t write_some() {
    if (in_pipe_) return ::splice(pipe_read_, nullptr, to_, nullptr, held_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    const ssize_t n = ::send(to_, buffer_.data() + start_, held_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) start_ += static_cast<std::size_t>(n);
    return n;
  }

  int from_;
  int to_;
  int pipe_read_ = -1;
  int pipe_write_ = -1;
  std::size_t pipe_capacity_ = 0;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t held_ = 0;
  bool in_pipe_ = false;
  bool bulk_ = false;
  bool ended_ = false;
  bool closed_ = false;
  bool write_blocked_ = false;
};

// A socket closed when its owner goes, also when a relay ends by an exception.
struct OwnedSocket {
  int fd;
  explicit OwnedSocket(int f) : fd(f) {}
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  ~OwnedSocket() {
    if (fd >= 0) ::close(fd);
  }
};

// Relays both directions of one connection on this thread until both ended or a socket failed.
void relay(int client, int upstream) {
  // A write into a socket whose peer is gone fails here rather than raising SIGPIPE: splice
  // takes no MSG_NOSIGNAL.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
  ::fcntl(upstream, F_SETFL, ::fcntl(upstream, F_GETFL) | O_NONBLOCK);
  {
    Direction out(client, upstream);
    Direction back(upstream, client);
    auto last_moved = std::chrono::steady_clock::now();
    // Poll's answer for each socket; at first everything is tried.
    short client_ready = POLLIN | POLLOUT;
    short upstream_ready = POLLIN | POLLOUT;
    for (;;) {
      constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
      constexpr short kWritable = POLLOUT | POLLHUP | POLLERR;
      bool moved = false;
      if (!out.step(client_ready & kReadable, upstream_ready & kWritable, moved) ||
          !back.step(upstream_ready & kReadable, client_ready & kWritable, moved))
        break;  // a failure ends both directions
      if (out.done() && back.done()) break;
      if (moved) last_moved = std::chrono::steady_clock::now();
      pollfd fds[2] = {{client, static_cast<short>(out.wants_from() | back.wants_to()), 0},
                       {upstream, static_cast<short>(back.wants_from() | out.wants_to()), 0}};
      for (pollfd& p : fds)
        if (p.events == 0) p.fd = -1;  // nothing to wait for here: an end already seen must not wake it
      // A stream waits asleep: there a wake-up costs little against the bytes it moves, and a
      // spinning relay would take a processor from the two ends on a busy machine.
      const bool spin = !out.streaming() && !back.streaming();
      int ready = 0;
      if (spin) {
        while ((ready = ::poll(fds, 2, 0)) == 0 && std::chrono::steady_clock::now() - last_moved < kSpin)
          ::sched_yield();
      }
      if (ready == 0) ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno != EINTR) break;
      client_ready = ready > 0 ? fds[0].revents : 0;
      upstream_ready = ready > 0 ? fds[1].revents : 0;
    }
  }
}

class PosixForward final : public TcpForward {
 public:
  PosixForward(int listener, std::string bound, std::uint16_t port, int max_relays)
      : listener_(listener), bound_(std::move(bound)), max_relays_(max_relays) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) == 0) {
      wake_read_ = pipe_fds[0];
      wake_write_ = pipe_fds[1];
    }
    auto started = host_detail::start_guarded_acceptor([this, port] { return accept_once(port); });
    if (started) thread_ = std::move(*started);
    else not_serving_ = std::move(started.error());
  }
  ~PosixForward() override {
    stop_ = true;
    if (wake_write_ >= 0) {
      const char byte = 0;
      [[maybe_unused]] auto n = ::write(wake_write_, &byte, 1);
    }
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    if (wake_read_ >= 0) ::close(wake_read_);
    if (wake_write_ >= 0) ::close(wake_write_);
  }
  std::string bound() const override { return bound_; }
  /// Why the forward accepts nothing (no thread for it); none while it serves.
  const std::optional<std::string>& not_serving() const { return not_serving_; }

 private:
  // One connection accepted and handed to its relay; false once the forward stops.
  bool accept_once(std::uint16_t port) {
    if (stop_) return false;
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, wake_read_ >= 0 ? 2 : 1, wake_read_ >= 0 ? -1 : 200) < 0 && errno != EINTR) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return true;
    }
    if (stop_) return false;
    if ((fds[0].revents & POLLIN) == 0) return true;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return true;
    }
    // Past the cap, or without a thread to spare, that one client goes; the others stay served.
    if (!host_detail::start_counted_relay(relays_, max_relays_, [client, port] { relay_to(client, port); }))
      ::close(client);
    return true;
  }

  static void relay_to(int client_fd, std::uint16_t port) {
    const OwnedSocket client(client_fd);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const OwnedSocket upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (upstream.fd < 0 || ::connect(upstream.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
      return;
    relay(client.fd, upstream.fd);
  }

  int listener_;
  std::string bound_;
  int max_relays_;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::atomic<bool> stop_{false};
  // Shared with the relays, which may outlive the forward.
  std::shared_ptr<std::atomic<int>> relays_ = std::make_shared<std::atomic<int>>(0);
  std::thread thread_;
  std::optional<std::string> not_serving_;
};

}  // namespace

std::expected<std::unique_ptr<TcpForward>, ForwardError> open_tcp_forward(const std::string& address,
                                                                          std::uint16_t port, int max_relays) {
  auto parsed = parse_address(address, port);
  if (!parsed) return std::unexpected(ForwardError{ForwardError::Kind::kNoAddress, ""});
  const int fd = ::socket(parsed->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(ForwardError{ForwardError::Kind::kOther, std::strerror(errno)});
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&parsed->storage), parsed->length) != 0 || ::listen(fd, 128) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EADDRINUSE) return std::unexpected(ForwardError{ForwardError::Kind::kInUse, ""});
    if (error == EADDRNOTAVAIL) return std::unexpected(ForwardError{ForwardError::Kind::kNoAddress, ""});
    return std::unexpected(ForwardError{ForwardError::Kind::kOther, std::strerror(error)});
  }
  const std::string bound =
      (parsed->storage.ss_family == AF_INET6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
  auto forward = std::make_unique<PosixForward>(fd, bound, port, max_relays);
  if (forward->not_serving()) return std::unexpected(ForwardError{ForwardError::Kind::kOther, *forward->not_serving()});
  return forward;
}

}  // namespace tavrel

#include "cli/src/base/host/tcp_forward.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

namespace tavrel {

namespace {

constexpr std::size_t kRelayBuffer = 8192;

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

constexpr std::size_t kSpliceChunk = 1 << 20;

// Writes all of `data`, waiting while the socket is full; false when the peer is gone.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies one direction until its end (then half-closes the other side) or a failure (then
// shuts both down, which ends the other direction too). The kernel moves the bytes through a
// pipe without copying them here; where it cannot, a buffer does.
void copy_one_way(int from, int to) {
  int pipe_fds[2] = {-1, -1};
  bool spliced = ::pipe2(pipe_fds, O_CLOEXEC) == 0;
  if (spliced) ::fcntl(pipe_fds[1], F_SETPIPE_SZ, static_cast<int>(kSpliceChunk));
  bool failed = false;
  while (spliced) {
    const ssize_t n = ::splice(from, nullptr, pipe_fds[1], nullptr, kSpliceChunk, SPLICE_F_MOVE);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL) {
        spliced = false;  // this socket pair cannot be spliced: copy through a buffer
        break;
      }
      failed = true;
      break;
    }
    for (ssize_t left = n; left > 0 && !failed;) {
      const ssize_t m = ::splice(pipe_fds[0], nullptr, to, nullptr, static_cast<std::size_t>(left), SPLICE_F_MOVE);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) failed = true;
      else left -= m;
    }
    if (failed) break;
  }
  if (!spliced && !failed) {
    char buffer[kRelayBuffer];
    for (;;) {
      const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = n < 0;
        break;
      }
      if (!write_all(to, buffer, static_cast<std::size_t>(n))) {
        failed = true;
        break;
      }
    }
  }
  if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (failed) {
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  } else {
    ::shutdown(to, SHUT_WR);
  }
}

// Copies both directions at once until both ended or one side failed; closes both sockets.
void relay(int client, int upstream) {
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::thread back([client, upstream] { copy_one_way(upstream, client); });
  copy_one_way(client, upstream);
  back.join();
  ::close(client);
  ::close(upstream);
}

class PosixForward final : public TcpForward {
 public:
  PosixForward(int listener, std::string bound, std::uint16_t port) : listener_(listener), bound_(std::move(bound)) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) == 0) {
      wake_read_ = pipe_fds[0];
      wake_write_ = pipe_fds[1];
    }
    thread_ = std::thread([this, port] { accept_loop(port); });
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

 private:
  void accept_loop(std::uint16_t port) {
    while (!stop_) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(fds, wake_read_ >= 0 ? 2 : 1, wake_read_ >= 0 ? -1 : 200) < 0 && errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (stop_) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      std::thread([client, port] {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (upstream < 0 || ::connect(upstream, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
          if (upstream >= 0) ::close(upstream);
          ::close(client);
          return;
        }
        relay(client, upstream);
      }).detach();
    }
  }

  int listener_;
  std::string bound_;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<TcpForward>, ForwardError> open_tcp_forward(const std::string& address,
                                                                          std::uint16_t port) {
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
  return std::make_unique<PosixForward>(fd, bound, port);
}

}  // namespace tavrel

/*
 * Opens a TCP listener on the IPv4 loopback address through POSIX sockets and hands out its
 * connections. The listener's accept blocks until a client arrives and wraps the new descriptor in
 * a connection object, which owns it and closes it on destruction. Another thread can end the
 * accepting through close, which sets an atomic flag and shuts the socket down; the listening
 * descriptor itself stays open until the destructor.
 */
#include "cli/src/base/host/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tavrel {
namespace {

class PosixConnection final : public LoopbackConnection {
 public:
  explicit PosixConnection(int fd) : fd_(fd) {}
  ~PosixConnection() override { ::close(fd_); }
  std::optional<std::size_t> read(char* buffer, std::size_t size, std::chrono::milliseconds limit) override {
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    // Zero is a time-out and a negative value an error, and both give none; a peer that ended its
    // side in order shows as a length of 0 from recv instead.
    if (ready <= 0) return std::nullopt;
    ssize_t got;
    do {
      got = ::recv(fd_, buffer, size, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::nullopt;
    return static_cast<std::size_t>(got);
  }
  bool write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a peer that has gone into an error return; without it
      // SIGPIPE would by default end the whole program. A short send is normal, so the loop drops
      // what went out and sends the rest.
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

 private:
  int fd_;
};

class PosixListener final : public LoopbackListener {
 public:
  PosixListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  ~PosixListener() override {
    close();
    ::close(fd_);
  }
  std::uint16_t port() const override { return port_; }
  std::unique_ptr<LoopbackConnection> accept() override {
    for (;;) {
      if (closed_) return nullptr;
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return std::make_unique<PosixConnection>(fd);
      if (errno == EINTR) continue;
      // A shutdown from close lands here as well, so null covers both an ended listener and a
      // failed accept; closed() tells them apart.
      return nullptr;
    }
  }
  void close() override {
    if (closed_.exchange(true)) return;
    // Wakes a waiting accept; the port stops taking connections at once.
    ::shutdown(fd_, SHUT_RDWR);
  }
  bool closed() const override { return closed_; }

 private:
  int fd_;
  std::uint16_t port_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::expected<std::unique_ptr<LoopbackListener>, std::string> listen_on_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("listen: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back below.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    // The text is taken before the descriptor is closed, since that call may overwrite errno.
    const std::string error = std::strerror(errno);
    ::close(fd);
    return std::unexpected("listen: " + error);
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const std::string error = std::strerror(errno);
    ::close(fd);
    return std::unexpected("address: " + error);
  }
  return std::make_unique<PosixListener>(fd, ntohs(address.sin_port));
}

}  // namespace tavrel

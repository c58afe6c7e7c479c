#pragma once
// POSIX sockets as the forward's relay speaks to them (the socket policy of tcp_forward_relay.hpp):
// every call non-blocking, no signal for a peer that went away.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "cli/src/base/host/descriptor_limit.hpp"
#include "cli/src/base/host/tcp_forward_relay.hpp"

namespace tavrel::host_detail {

struct PosixSockets {
  using Socket = int;
  static constexpr Socket kNone = -1;
  /// Sockets are descriptors: a forward leaves the process its reserve of them.
  using Reserve = DescriptorReserve;

  static long send(Socket s, const char* data, std::size_t size) { return ::send(s, data, size, MSG_NOSIGNAL | MSG_DONTWAIT); }
  static long recv(Socket s, char* data, std::size_t size) { return ::recv(s, data, size, MSG_DONTWAIT); }
  static bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }
  static bool interrupted() { return errno == EINTR; }
  static void shutdown_send(Socket s) { ::shutdown(s, SHUT_WR); }
  static void close(Socket s) { ::close(s); }
  /// The wait of the shared loop here: an epoll set told of each socket once, edge-triggered, as
  /// Windows' event objects tell of a change only.
  class Waiter {
   public:
    struct Ready {
      void* key;
      unsigned events;
    };
    Waiter() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() {
      if (epoll_ >= 0) ::close(epoll_);
    }
    bool usable() const { return epoll_ >= 0; }
    bool watch(Socket s, void* key) {
      epoll_event event{};
      event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      event.data.ptr = key;
      ++handed_;
      return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, s, &event) == 0;
    }
    void unwatch(Socket s) { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, s, nullptr); }
    int wait(Ready* ready, int most, int timeout_ms) {
      epoll_event events[64];
      const int n = ::epoll_wait(epoll_, events, std::min(most, 64), timeout_ms);
      for (int i = 0; i < n; ++i) {
        const std::uint32_t e = events[i].events;
        ready[i] = {events[i].data.ptr, ((e & (EPOLLIN | EPOLLRDHUP)) != 0 ? host_detail::kReadyRead : 0u) |
                                            ((e & EPOLLOUT) != 0 ? host_detail::kReadyWrite : 0u) |
                                            ((e & EPOLLHUP) != 0 ? host_detail::kReadyHangup : 0u) |
                                            ((e & EPOLLERR) != 0 ? host_detail::kReadyError : 0u)};
      }
      return n;
    }
    std::uint64_t handed() const { return handed_; }

   private:
    int epoll_;
    std::uint64_t handed_ = 0;
  };
  static void no_delay(Socket s) {
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  static Socket accept(Socket listener) {
    for (;;) {
      const Socket client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client >= 0) no_delay(client);
      if (client >= 0 || errno != ECONNABORTED) return client;  // one that went before it was taken: the next
    }
  }
  static Socket connect_loopback(std::uint16_t port, bool& connected) {
    const Socket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return kNone;
    no_delay(s);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
    if (!connected && errno != EINPROGRESS) {
      ::close(s);
      return kNone;
    }
    return s;
  }
  static int pending_error(Socket s) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
  }
  // The wake-up: a datagram socket on the loopback address that the stopper sends one byte to.
  static Socket open_wake() {
    const Socket s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return kNone;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof self;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
        ::connect(s, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
      ::close(s);
      return kNone;
    }
    return s;
  }
  static void wake(Socket s) { [[maybe_unused]] auto sent = ::send(s, "", 1, MSG_DONTWAIT); }
  static void drain(Socket s) {
    char bytes[64];
    while (::recv(s, bytes, sizeof bytes, MSG_DONTWAIT) > 0) {
    }
  }
};

}  // namespace tavrel::host_detail

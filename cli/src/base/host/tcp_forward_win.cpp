// The forward on Windows: Winsock's listener on the host-only address, and every relayed
// connection with it on one loop woken by WSAPoll (the relay both forms share), so that a
// connection costs its two sockets and no thread.

#include "cli/src/base/host/tcp_forward.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "cli/src/base/host/tcp_forward_relay.hpp"

namespace tavrel {

namespace {

std::string socket_error_text(int error) { return std::system_category().message(error); }

// Winsock as the relay speaks to it: every socket non-blocking, none inherited by a child.
struct WinSockets {
  using Socket = SOCKET;
  static constexpr Socket kNone = INVALID_SOCKET;
  using PollEntry = WSAPOLLFD;
  /// A socket is a handle of its own, not an entry of a table with a fixed limit: nothing is kept
  /// in reserve.
  struct Reserve {
    static bool room_for(std::size_t, std::size_t, Socket) { return true; }
  };

  static int clamp(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, std::numeric_limits<int>::max())); }
  static long send(Socket s, const char* data, std::size_t size) {
    const int n = ::send(s, data, clamp(size), 0);
    return n == SOCKET_ERROR ? -1 : n;
  }
  static long recv(Socket s, char* data, std::size_t size) {
    const int n = ::recv(s, data, clamp(size), 0);
    return n == SOCKET_ERROR ? -1 : n;
  }
  static bool would_block() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
  static bool interrupted() { return ::WSAGetLastError() == WSAEINTR; }
  static void shutdown_send(Socket s) { ::shutdown(s, SD_SEND); }
  static void close(Socket s) { ::closesocket(s); }
  static int poll(PollEntry* entries, std::size_t count, int timeout_ms) {
    return ::WSAPoll(entries, static_cast<ULONG>(count), timeout_ms);
  }
  static bool non_blocking(Socket s) {
    u_long on = 1;
    return ::ioctlsocket(s, FIONBIO, &on) == 0;
  }
  static void no_delay(Socket s) {
    const BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  }
  static Socket accept(Socket listener) {
    for (;;) {
      const Socket client = ::accept(listener, nullptr, nullptr);
      if (client == INVALID_SOCKET) {
        if (::WSAGetLastError() == WSAECONNRESET) continue;  // one that went before it was taken: the next
        return kNone;
      }
      // An accepted socket takes the listener's non-blocking mode; the inheritance is its own.
      ::SetHandleInformation(reinterpret_cast<HANDLE>(client), HANDLE_FLAG_INHERIT, 0);
      no_delay(client);
      return client;
    }
  }
  static Socket connect_loopback(std::uint16_t port, bool& connected) {
    const Socket s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return kNone;
    if (!non_blocking(s)) {
      ::closesocket(s);
      return kNone;
    }
    no_delay(s);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
    if (!connected && ::WSAGetLastError() != WSAEWOULDBLOCK) {
      ::closesocket(s);
      return kNone;
    }
    return s;
  }
  static int pending_error(Socket s) {
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) return ::WSAGetLastError();
    return error;
  }
  // The wake-up: a datagram socket on the loopback address that the stopper sends one byte to.
  static Socket open_wake() {
    const Socket s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return kNone;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof self;
    if (!non_blocking(s) || ::bind(s, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
        ::connect(s, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
      ::closesocket(s);
      return kNone;
    }
    return s;
  }
  static void wake(Socket s) { ::send(s, "", 1, 0); }
  static void drain(Socket s) {
    char bytes[64];
    while (::recv(s, bytes, sizeof bytes, 0) > 0) {
    }
  }
};

}  // namespace

std::expected<std::unique_ptr<TcpForward>, ForwardError> open_tcp_forward(const std::string& address,
                                                                          std::uint16_t port) {
  WSADATA data;
  if (const int started = ::WSAStartup(MAKEWORD(2, 2), &data); started != 0)
    return std::unexpected(ForwardError{ForwardError::Kind::kOther, socket_error_text(started)});
  sockaddr_storage storage{};
  int length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::InetPtonA(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (::InetPtonA(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    return std::unexpected(ForwardError{ForwardError::Kind::kNoAddress, ""});
  }
  const SOCKET s = ::WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET)
    return std::unexpected(ForwardError{ForwardError::Kind::kOther, socket_error_text(::WSAGetLastError())});
  // Nobody else may bind the same address and port while the forward holds it.
  const BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&storage), length) != 0 || ::listen(s, 128) != 0) {
    const int error = ::WSAGetLastError();
    ::closesocket(s);
    if (error == WSAEADDRINUSE || error == WSAEACCES) return std::unexpected(ForwardError{ForwardError::Kind::kInUse, ""});
    if (error == WSAEADDRNOTAVAIL) return std::unexpected(ForwardError{ForwardError::Kind::kNoAddress, ""});
    return std::unexpected(ForwardError{ForwardError::Kind::kOther, socket_error_text(error)});
  }
  const std::string bound = (storage.ss_family == AF_INET6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
  if (!WinSockets::non_blocking(s)) {
    const int error = ::WSAGetLastError();
    ::closesocket(s);
    return std::unexpected(ForwardError{ForwardError::Kind::kOther, socket_error_text(error)});
  }
  auto loop = host_detail::PollLoop<WinSockets>::open(s, port);
  if (!loop)
    return std::unexpected(ForwardError{ForwardError::Kind::kOther, "the forward cannot make its wake-up socket: " +
                                                                         socket_error_text(::WSAGetLastError())});
  auto forward = std::make_unique<host_detail::LoopForward<host_detail::PollLoop<WinSockets>>>(std::move(loop), bound);
  if (!forward->serving())
    return std::unexpected(ForwardError{ForwardError::Kind::kOther, "the system has no thread left for the forward"});
  return forward;
}

}  // namespace tavrel

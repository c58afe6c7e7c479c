/*
 * Tells whether a TCP connection to a host and port can be made, using Winsock, with separate time
 * limits for the name lookup and the connection. A detached thread looks up the name and passes
 * the first address back through a promise. The connection is then started on a non-blocking
 * socket and waited for with select, and a failure or timeout gives false.
 */
#include "cli/src/host/tcp_probe.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace tavrel {
namespace {

struct Resolved {
  sockaddr_storage address{};
  int length = 0;
  int family = 0;
};

std::optional<Resolved> resolve_first(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || list == nullptr) return std::nullopt;
  Resolved first;
  std::memcpy(&first.address, list->ai_addr, list->ai_addrlen);
  first.length = static_cast<int>(list->ai_addrlen);
  first.family = list->ai_family;
  ::freeaddrinfo(list);
  return first;
}

}  // namespace

bool tcp_connects(const std::string& host, std::uint16_t port, std::chrono::milliseconds resolve_limit,
                  std::chrono::milliseconds connect_limit) {
  WSADATA data;
  // Winsock has to be started before its other calls work, including the lookup on the thread
  // below.
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  auto promise = std::make_shared<std::promise<std::optional<Resolved>>>();
  auto resolved = promise->get_future();
  // The copied promise pointer keeps the shared result alive when the lookup outlasts the wait.
  std::thread([promise, host, port] { promise->set_value(resolve_first(host, port)); }).detach();
  if (resolved.wait_for(resolve_limit) != std::future_status::ready) return false;
  auto address = resolved.get();
  if (!address) return false;
  SOCKET s = ::socket(address->family, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return false;
  u_long non_blocking = 1;
  ::ioctlsocket(s, FIONBIO, &non_blocking);
  bool connected = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&address->address), address->length) == 0) {
    connected = true;
  } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(s, &writable);
    // select takes seconds and microseconds, so 1500 ms becomes 1 and 500000.
    timeval limit{static_cast<long>(connect_limit.count() / 1000), static_cast<long>((connect_limit.count() % 1000) * 1000)};
    // Winsock reports a failed connect in the except set, not the write set, so a writable socket
    // here is a connected one.
    connected = ::select(0, nullptr, &writable, nullptr, &limit) == 1;
  }
  ::closesocket(s);
  return connected;
}

}  // namespace tavrel

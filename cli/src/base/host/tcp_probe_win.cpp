/*
 * Starts Winsock, resolves the host and opens one non-blocking connection, waiting for it with
 * select before closing the socket. Winsock has to be started before resolve_first_address, whose
 * lookup depends on it. The literal-only probe filters its input, then takes the same path.
 */
#include "cli/src/base/host/tcp_probe.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "cli/src/base/host/tcp_resolve.hpp"

namespace tavrel {

bool tcp_connects(const std::string& host, std::uint16_t port, std::chrono::milliseconds resolve_limit,
                  std::chrono::milliseconds connect_limit) {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  const auto address = host_detail::resolve_first_address(host, port, resolve_limit);
  if (!address) return false;
  SOCKET s = ::socket(address->family, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return false;
  u_long non_blocking = 1;
  ::ioctlsocket(s, FIONBIO, &non_blocking);
  bool connected = false;
  if (::connect(s, reinterpret_cast<const sockaddr*>(address->bytes),
                static_cast<int>(address->length)) == 0) {
    connected = true;
  } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(s, &writable);
    // The limit is split into whole seconds and the rest in microseconds: 1500 ms becomes 1 and
    // 500000.
    timeval limit{static_cast<long>(connect_limit.count() / 1000), static_cast<long>((connect_limit.count() % 1000) * 1000)};
    // Winsock reports a failed attempt through the except set, not the writable one, so a count of
    // 1 means the connection opened.
    connected = ::select(0, nullptr, &writable, nullptr, &limit) == 1;
  }
  ::closesocket(s);
  return connected;
}

bool probe_tcp_port(const std::string& address, std::uint16_t port) {
  unsigned char bytes[16];
  if (::InetPtonA(AF_INET, address.c_str(), bytes) != 1 && ::InetPtonA(AF_INET6, address.c_str(), bytes) != 1) return false;
  return tcp_connects(address, port, std::chrono::seconds(2), std::chrono::seconds(2));
}

}  // namespace tavrel

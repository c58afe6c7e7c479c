/*
 * Opens one non-blocking TCP connection, waits for its outcome with poll and closes the socket
 * whatever that outcome was. The host goes through resolve_first_address first, so the lookup and
 * the connection are bounded separately. The literal-only probe filters its input, then takes the
 * same path.
 */
#include "cli/src/base/host/tcp_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "cli/src/base/host/tcp_resolve.hpp"

namespace tavrel {

bool tcp_connects(const std::string& host, std::uint16_t port, std::chrono::milliseconds resolve_limit,
                  std::chrono::milliseconds connect_limit) {
  const auto address = host_detail::resolve_first_address(host, port, resolve_limit);
  if (!address) return false;
  int fd = ::socket(address->family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool connected = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(address->bytes),
                static_cast<socklen_t>(address->length)) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    if (::poll(&waiting, 1, static_cast<int>(connect_limit.count())) == 1) {
      // Writable only means the attempt has ended; SO_ERROR tells how, and 0 means the connection
      // opened.
      int error = 0;
      socklen_t size = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
  }
  ::close(fd);
  return connected;
}

bool probe_tcp_port(const std::string& address, std::uint16_t port) {
  // Sixteen bytes hold the larger form, IPv6; the parsed value is dropped.
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, address.c_str(), bytes) != 1 && ::inet_pton(AF_INET6, address.c_str(), bytes) != 1) return false;
  return tcp_connects(address, port, std::chrono::seconds(2), std::chrono::seconds(2));
}

}  // namespace tavrel

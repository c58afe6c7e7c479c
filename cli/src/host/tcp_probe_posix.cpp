/*
 * Tells whether a TCP connection to a host and port can be made, with one time limit for the name
 * lookup and another for the connection. The lookup runs on a detached thread and hands its first
 * address back through a promise, then a non-blocking connect is waited for with poll. A failure
 * or a timeout at either step gives false.
 */
#include "cli/src/host/tcp_probe.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <future>
#include <memory>
#include <thread>

namespace tavrel {
namespace {

struct Resolved {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = 0;
};

std::optional<Resolved> resolve_first(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || list == nullptr) return std::nullopt;
  Resolved first;
  // The address is copied out because the list it points into is freed before the return.
  std::memcpy(&first.address, list->ai_addr, list->ai_addrlen);
  first.length = list->ai_addrlen;
  first.family = list->ai_family;
  ::freeaddrinfo(list);
  return first;
}

}  // namespace

bool tcp_connects(const std::string& host, std::uint16_t port, std::chrono::milliseconds resolve_limit,
                  std::chrono::milliseconds connect_limit) {
  // getaddrinfo has no time limit of its own: it runs on a thread that may outlive the wait.
  auto promise = std::make_shared<std::promise<std::optional<Resolved>>>();
  auto resolved = promise->get_future();
  // The thread holds its own copies of the host, the port and the promise pointer, so a lookup
  // that ends after the caller has gone still finds them alive.
  std::thread([promise, host, port] { promise->set_value(resolve_first(host, port)); }).detach();
  if (resolved.wait_for(resolve_limit) != std::future_status::ready) return false;
  auto address = resolved.get();
  if (!address) return false;
  int fd = ::socket(address->family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address->address), address->length) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    if (::poll(&waiting, 1, static_cast<int>(connect_limit.count())) == 1) {
      int error = 0;
      socklen_t size = sizeof error;
      // Writable means that the attempt is over, not that it worked; the pending socket error
      // decides.
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
  }
  ::close(fd);
  return connected;
}

}  // namespace tavrel

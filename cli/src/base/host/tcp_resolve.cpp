/*
 * Turns a host name into an address through getaddrinfo, either as raw socket address bytes within
 * a time limit or as text with no limit. The bounded form runs the blocking lookup on a detached
 * thread and waits on a future; the text form blocks its caller. Both copy what they need out of
 * the resolver's list before freeing it.
 */
#include "cli/src/base/host/tcp_resolve.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "cli/src/base/host/guarded_thread.hpp"

namespace tavrel::host_detail {
namespace {

// The port goes in as text so that getaddrinfo writes it into the returned address, ready for
// connect.
std::optional<ResolvedAddress> resolve_now(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || list == nullptr)
    return std::nullopt;
  std::optional<ResolvedAddress> first;
  const auto length = static_cast<std::size_t>(list->ai_addrlen);
  // An address longer than the 128-byte buffer gives none rather than a cut copy.
  if (length <= sizeof(ResolvedAddress::bytes)) {
    first.emplace();
    std::memcpy(first->bytes, list->ai_addr, length);
    first->length = length;
    first->family = list->ai_family;
  }
  ::freeaddrinfo(list);
  return first;
}

}  // namespace

std::optional<ResolvedAddress> resolve_first_address(const std::string& host, std::uint16_t port,
                                                     std::chrono::milliseconds limit) {
  // The thread shares the promise and holds its own copies of host and port, so a lookup that ends
  // after the limit still writes to live memory and its answer is dropped. A future taken from a
  // promise does not block when destroyed, so the early return is not held up.
  auto promise = std::make_shared<std::promise<std::optional<ResolvedAddress>>>();
  auto resolved = promise->get_future();
  detach_guarded_thread("a name lookup", [promise, host, port] { promise->set_value(resolve_now(host, port)); });
  if (resolved.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return resolved.get();
}

}  // namespace tavrel::host_detail

namespace tavrel {

std::optional<std::string> resolve_address_text(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return std::nullopt;
  const addrinfo* chosen = list;
  for (const addrinfo* at = list; at != nullptr; at = at->ai_next) {
    if (at->ai_family == AF_INET) {
      chosen = at;
      break;
    }
  }
  char text[INET6_ADDRSTRLEN] = {};
  // Stays null for a family other than these two, which then gives none.
  const void* address = nullptr;
  if (chosen->ai_family == AF_INET) {
    address = &reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_addr;
  } else if (chosen->ai_family == AF_INET6) {
    address = &reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr)->sin6_addr;
  }
  const bool written = address != nullptr && ::inet_ntop(chosen->ai_family, address, text, sizeof text) != nullptr;
  ::freeaddrinfo(list);
  if (!written) return std::nullopt;
  return std::string(text);
}

}  // namespace tavrel

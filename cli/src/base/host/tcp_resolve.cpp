#include "cli/src/base/host/tcp_resolve.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <cstring>
#include <future>
#include <memory>
#include <thread>

namespace tavrel::host_detail {
namespace {

std::optional<ResolvedAddress> resolve_now(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || list == nullptr)
    return std::nullopt;
  std::optional<ResolvedAddress> first;
  const auto length = static_cast<std::size_t>(list->ai_addrlen);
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
  auto promise = std::make_shared<std::promise<std::optional<ResolvedAddress>>>();
  auto resolved = promise->get_future();
  std::thread([promise, host, port] { promise->set_value(resolve_now(host, port)); }).detach();
  if (resolved.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return resolved.get();
}

}  // namespace tavrel::host_detail

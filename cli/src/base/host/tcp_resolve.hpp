#pragma once
// The name-resolution step of the TCP probe, the same on every system: the first address of a
// host name for a stream connection, found within a time limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tavrel::host_detail {

/// A socket address as the system's resolver gave it: `length` bytes of a `sockaddr` of
/// `family`, aligned for any socket address type.
struct ResolvedAddress {
  alignas(std::max_align_t) unsigned char bytes[128] = {};
  std::size_t length = 0;
  int family = 0;
};

/// The first stream address of `host` and `port`; none when the name does not resolve within
/// `limit`. The resolver has no time limit of its own, so it runs on a thread that may outlive
/// the wait. On Windows the caller has started the socket library.
std::optional<ResolvedAddress> resolve_first_address(const std::string& host, std::uint16_t port,
                                                     std::chrono::milliseconds limit);

}  // namespace tavrel::host_detail

namespace tavrel {

/// The text form of `host`'s address as the system's resolver gives it: its first IPv4 address,
/// else its first address of any family; none when the name does not resolve. Blocks until the
/// resolver answers. On Windows the caller has started the socket library.
std::optional<std::string> resolve_address_text(const std::string& host);

}  // namespace tavrel

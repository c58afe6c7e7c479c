#pragma once
// Whether a TCP service answers at a host name and port: the name resolved and one connection
// opened and closed at once, each within its own time limit.

#include <chrono>
#include <cstdint>
#include <string>

namespace tavrel {

/// Resolves `host` within `resolve_limit` and connects to its first address within
/// `connect_limit`; true when the connection opened. Never fails otherwise.
bool tcp_connects(const std::string& host, std::uint16_t port, std::chrono::milliseconds resolve_limit,
                  std::chrono::milliseconds connect_limit);

/// True when `address` is a whole IPv4 or IPv6 address literal and a TCP connection to it and
/// `port` opens within 2 seconds (closed at once). Anything else, a name or a literal with a
/// blank around it, is false without a connection.
bool probe_tcp_port(const std::string& address, std::uint16_t port);

}  // namespace tavrel

#pragma once
// Tests never ask the system resolver for a name off this machine: every request of the real
// HTTP client in a test binary first passes a check that lets loopback hosts through and fails
// the test for any other, without a lookup. The kit's servers and environments install it, so
// a test that builds either has it from its first request on.

#include <string_view>

namespace tavrel::testing {

/// Whether `host` (no brackets) is this machine by its text alone: "localhost" or a name under
/// it, an IPv4 address in 127.0.0.0/8, or the IPv6 loopback address.
bool is_loopback_host(std::string_view host);

/// Sets the check (once per process; later calls do nothing).
void install_offline_guard();

}  // namespace tavrel::testing

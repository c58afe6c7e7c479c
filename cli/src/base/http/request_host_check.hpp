#pragma once
// The one check the real HTTP client makes of a request's host before it looks the host up: a
// seam of the test kit, so that no test reaches a name off this machine.

#include <string_view>

namespace tavrel {

/// Asked, when set, with the host each request of the real factory's clients is about to look
/// up (its address's host, or where a `connect_to` entry sends that host), before anything is
/// looked up or sent; a request whose host it refuses fails with "refused before sending". The
/// program sets none: it is the test kit's, which refuses every name off this machine and fails
/// the test that asked. Safe from any thread.
using RequestHostCheck = bool (*)(std::string_view host);
void set_request_host_check(RequestHostCheck check);

/// The host part of an address (one without a scheme is taken as http's), without brackets
/// around an IPv6 literal; empty when there is none.
std::string_view url_host(std::string_view url);

}  // namespace tavrel

#pragma once
// A base address that every address of one service is made from by putting a path after it (the
// portal, Vault): what such a base may hold, and the one join of a base and a path.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

/// Why `url` cannot be a base address: none for "http://" or "https://", a host (a name or
/// address, or an IPv6 literal in brackets), an optional ":" and port (a number from 1 to 65535),
/// and an optional path of printable characters; a user, a query or a fragment refused (a path
/// put after "?" or "#" would be no path at all), as is anything else.
std::optional<std::string> base_address_refusal(std::string_view url);

/// `base` with its trailing "/" removed, then `path` as given (a path not starting with "/" gets
/// one, so the host cannot grow into it); the refusal of `base_address_refusal` for a base it
/// refuses, which is then never asked anything.
std::expected<std::string, std::string> join_base_address(std::string_view base, std::string_view path);

}  // namespace tavrel

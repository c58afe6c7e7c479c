#pragma once
// Identifiers of a run: the request id that ties a failure to the lab's logs, fresh version-4
// UUIDs, and the check of an agent run's identifier before it goes into a portal path.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// Fills `out` from the operating system's cryptographic random source (getrandom). Throws
/// std::system_error only when the kernel refuses to give randomness at all.
void fill_os_random(std::span<std::uint8_t> out);

/// The UUID text (36 characters, lower-case 8-4-4-4-12) of 16 random bytes, with the version
/// (4) and variant (RFC 4122) bits set.
std::string uuid_v4_text(std::array<std::uint8_t, 16> bytes);

/// A new version-4 UUID text from the operating system's random source.
std::string new_request_id();

/// True when `id` can be a request id: 8 to 64 bytes, each an ASCII letter, digit or "-".
bool is_acceptable_request_id(std::string_view id);

/// The run's request id: `from_env` (TAVREL_REQUEST_ID) when acceptable, else a new UUID.
std::string accept_request_id(std::optional<std::string_view> from_env);

/// The portal path "/api/agent-runs/<id in lower case>" of an agent run identifier in the
/// 8-4-4-4-12 hexadecimal form; otherwise "Invalid agent run ID" with exit code 2.
std::expected<std::string, CommandError> is_uuid(std::string_view id);

}  // namespace tavrel

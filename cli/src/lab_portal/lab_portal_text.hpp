#pragma once
// What the three relays share: reading fields of an answer of any shape, and the portal call.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel::lab_portal {

/// The member `key` of `value` when `value` is an object holding it; else none.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);
/// The text of member `key` on one line, or `fallback` when it is missing or no text.
std::string text_or(const nlohmann::json& value, std::string_view key, std::string_view fallback);
/// The member `key` when it is an array, else none.
const nlohmann::json* array_member(const nlohmann::json& value, std::string_view key);
/// The member `key` when it is a whole number of at least 0, else none.
std::optional<std::uint64_t> count_member(const nlohmann::json& value, std::string_view key);

/// The person's authenticated portal client.
std::expected<PortalClient, CommandError> client_of(RunContext& ctx);

}  // namespace tavrel::lab_portal

/*
 * Reads fields out of portal JSON whose shape is not guaranteed: a missing key or wrong type gives
 * null, nullopt or the fallback instead of an exception. The typed readers all go through member,
 * and client_of builds the portal client from the run context.
 */
#include "cli/src/lab_portal/lab_portal_text.hpp"

#include "cli/src/base/text/quoted.hpp"

namespace tavrel::lab_portal {

const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string text_or(const nlohmann::json& value, std::string_view key, std::string_view fallback) {
  const nlohmann::json* found = member(value, key);
  if (!found || !found->is_string()) return std::string(fallback);
  return one_line(found->get_ref<const std::string&>());
}

const nlohmann::json* array_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = member(value, key);
  return found && found->is_array() ? found : nullptr;
}

std::optional<std::uint64_t> count_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = member(value, key);
  if (!found) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  // A value built from a C++ int is stored signed, so it needs this second test; -1 gives none,
  // and 2.0 is a float and fails both.
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return found->get<std::uint64_t>();
  return std::nullopt;
}

std::expected<PortalClient, CommandError> client_of(RunContext& ctx) {
  return portal_client(ctx.config_dir, ctx.env, PortalHost{ctx.services.clock, ctx.services.http});
}

}  // namespace tavrel::lab_portal

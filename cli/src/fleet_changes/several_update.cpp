// One update that moves several applications together at the environment's level: each named
// once (names compared trimmed and without regard to ASCII case), each with its version, sent
// exactly as typed.

#include <set>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/fleet_changes/fleet_changes.hpp"

namespace tavrel::fleet_changes {

namespace {

using nlohmann::json;

constexpr const char* kSeveralUsage = "tavrel fleet plan <env> update --app NAME@VERSION --app NAME@VERSION...";
constexpr const char* kBackUsage = "tavrel fleet plan <env> back <application> [version]";

}  // namespace

std::optional<CommandError> check_several_update_args(const ChangeArgs& a) {
  if (a.kind != "update")
    return fleet_usage_error(a.kind + " is of one application: " + a.kind + " <application> [version], no --app", kBackUsage);
  if (a.level && *a.level != "environment")
    return fleet_usage_error("several applications move together only at --level environment", kSeveralUsage);
  std::set<std::string> seen;
  for (const auto& item : a.apps) {
    const auto at = item.find('@');
    const std::string name = at == std::string::npos ? item : item.substr(0, at);
    const std::string key = ascii_lower(trim_ascii_space(name));
    if (at == std::string::npos || key.empty() || trim_ascii_space(std::string_view(item).substr(at + 1)).empty())
      return fleet_usage_error("--app " + item + ": NAME@VERSION", kSeveralUsage);
    if (!seen.insert(key).second) return fleet_usage_error("--app " + name + ": named twice", kSeveralUsage);
  }
  return std::nullopt;
}

json build_several_update_request(const ChangeArgs& a) {
  json apps = json::array();
  for (const auto& item : a.apps) apps.push_back(app_spec_object(item));
  return json{{"kind", "update"}, {"level", "environment"}, {"applications", std::move(apps)}};
}

}  // namespace tavrel::fleet_changes

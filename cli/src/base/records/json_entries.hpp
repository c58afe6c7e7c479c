#pragma once
// Two small readers of JSON lists that other families rely on: a service's id and address in the
// portal's entry answer, and the installed entries of the coding agents' status.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel {

/// The ("id", "url") texts of an object that has both as strings, exactly as they stand; none
/// otherwise.
std::optional<std::pair<std::string, std::string>> read_service_entry(const nlohmann::json& entry);

/// True exactly when the entry is an object whose "installed" is the JSON value true.
bool is_installed_entry(const nlohmann::json& entry);
/// The installed entries, in list order; they point into `entries`.
std::vector<std::reference_wrapper<const nlohmann::json>> installed_agent_entries(const std::vector<nlohmann::json>& entries);

}  // namespace tavrel

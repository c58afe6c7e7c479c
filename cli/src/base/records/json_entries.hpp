#pragma once
// Small readers of JSON lists that other families rely on: a service's id and address in the
// portal's entry answer, the installed entries of the coding agents' status, and the names of a
// list of named objects (libvirt's snapshot list).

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

/// The "name" member of an object when it is a string, else none.
std::optional<std::string> json_name_member(const nlohmann::json& value);

}  // namespace tavrel

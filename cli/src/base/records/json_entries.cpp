#include "cli/src/base/records/json_entries.hpp"

namespace tavrel {

std::optional<std::pair<std::string, std::string>> read_service_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto id = entry.find("id");
  if (id == entry.end() || !id->is_string()) return std::nullopt;
  auto url = entry.find("url");
  if (url == entry.end() || !url->is_string()) return std::nullopt;
  return std::make_pair(id->get<std::string>(), url->get<std::string>());
}

bool is_installed_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) return false;
  auto installed = entry.find("installed");
  return installed != entry.end() && *installed == nlohmann::json(true);
}

std::vector<std::reference_wrapper<const nlohmann::json>> installed_agent_entries(const std::vector<nlohmann::json>& entries) {
  std::vector<std::reference_wrapper<const nlohmann::json>> kept;
  for (const nlohmann::json& entry : entries) {
    if (is_installed_entry(entry)) kept.push_back(std::cref(entry));
  }
  return kept;
}

std::optional<std::string> json_name_member(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("name");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace tavrel

// The enrolment record the fleet calls are about, and the reading of a fleet failure.

#include "cli/src/vm_update/ports.hpp"

#include "cli/src/records/json_parse.hpp"
#include "cli/src/store/read_file.hpp"
#include "cli/src/vm_update/rollback_record.hpp"

namespace tavrel {

std::optional<EphEnrolment> read_eph_enrolment(const std::filesystem::path& root, std::string_view name) {
  auto text = read_file_text(eph_record_path(root, name));
  if (!text) return std::nullopt;
  auto value = records::parse_json_strict(*text);
  if (!value || !value->is_object()) return std::nullopt;
  const nlohmann::json& j = *value;
  EphEnrolment e;
  for (auto [key, field] : {std::pair{"host", &e.host}, {"env", &e.env}, {"domain", &e.domain}, {"host_key", &e.host_key}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  for (auto [key, field] : {std::pair{"created_at", &e.created_at}, {"expires_at", &e.expires_at}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    *field = it->get<std::int64_t>();
  }
  auto installed = j.find("installed");
  if (installed == j.end() || !installed->is_boolean()) return std::nullopt;
  e.installed = installed->get<bool>();
  return e;
}

bool fleet_does_not_know(const CommandError& error) {
  return error.data && error.data->is_object() && error.data->value(kFleetUnknownKey, false) == true;
}

}  // namespace tavrel

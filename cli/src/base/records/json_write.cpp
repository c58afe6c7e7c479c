#include "cli/src/base/records/json_write.hpp"

namespace tavrel::records {

// Replacing ill-formed UTF-8 instead of throwing: a file is always written whole, and a stray
// byte in a text that came from elsewhere must not stop that.
std::string write_pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string write_pretty(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tavrel::records

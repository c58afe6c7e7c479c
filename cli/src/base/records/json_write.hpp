#pragma once
// Writing the JSON files whose layout is fixed: pretty, two spaces per level, no final newline.

#include <string>

#include "cli/src/base/records/json.hpp"

namespace tavrel::records {

/// `value` indented by two spaces per level, keys in the value's own order (declared order for
/// `ordered_json`), UTF-8 kept as is (ill-formed bytes become U+FFFD), no newline at the end.
std::string write_pretty(const nlohmann::ordered_json& value);

/// `write_pretty` for a sorted value: keys in ascending byte order.
std::string write_pretty(const nlohmann::json& value);

}  // namespace tavrel::records

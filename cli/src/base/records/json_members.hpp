#pragma once
// A document read as the list of its top-level members, where a name may stand more than once.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/src/base/records/json.hpp"
#include "cli/src/base/records/record_error.hpp"

namespace tavrel::records {

/// The value of `text`, read as `parse_json_strict_ordered` reads it, except that the top-level
/// object may give a name more than once; with it, when the value is an object, its members in
/// the order of the text, a repeated name in each of its places (inner objects still refuse a
/// repeated key).
struct JsonMembers {
  nlohmann::ordered_json value;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> members;
};
std::expected<JsonMembers, RecordError> parse_json_top_members(std::string_view text);

}  // namespace tavrel::records

#pragma once
// The small list readers of the fleet's files and answers: an item of a `Kinds` list (a text or
// a nested list of items) and the texts of one member of each object of an array.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel {

/// A text, or a list of items nested to any depth.
struct FleetItem {
  bool is_text = true;             ///< which of the two it is
  std::string text;                ///< the text, when it is one
  std::vector<FleetItem> items;    ///< the list, in document order, when it is one
  bool operator==(const FleetItem&) const = default;
};

/// Reads a YAML value as an item: a string (or valid UTF-8 bytes) is a text, a sequence whose
/// every element reads is a list; else "data did not match any variant of untagged enum Item".
std::expected<FleetItem, std::string> read_fleet_item(const nlohmann::ordered_json& value);

/// One text per element of `array`: "-" where the element is no object or lacks `member` (or
/// holds null), the string itself, else the member's compact JSON text. Not an array: none.
std::vector<std::string> collect_member_texts(const nlohmann::json& array, std::string_view member);

}  // namespace tavrel

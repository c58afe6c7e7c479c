#pragma once
// Strict JSON text reading: the one way JSON enters the program.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/base/records/json.hpp"
#include "cli/src/base/records/record_error.hpp"

namespace tavrel::records {

/// Deepest nesting of arrays and objects a document may have; one level more is refused.
inline constexpr std::size_t kMaxJsonDepth = 128;

/// Reads `text` as exactly one JSON value (white space around it allowed). Refuses a key given
/// twice in one object ("duplicate field `x` at line L column C"), nesting deeper than
/// `kMaxJsonDepth` ("recursion limit exceeded ..."), text after the value ("trailing characters
/// ..."), ill-formed UTF-8 inside strings and every syntax error, each with its line and column
/// and without quoting the input. Keys come out sorted.
std::expected<nlohmann::json, RecordError> parse_json_strict(std::string_view text);

/// `parse_json_strict`, keeping the objects' keys in the order of the text.
std::expected<nlohmann::ordered_json, RecordError> parse_json_strict_ordered(std::string_view text);

/// `parse_json_strict`, except that a key given twice in one object keeps its last value, the way
/// a generic JSON value decoder treats answers of other services.
std::expected<nlohmann::json, RecordError> parse_json_value(std::string_view text);

/// `parse_json_value` keeping the objects' keys in the order of the text: a key given twice keeps
/// the place of its first and the value of its last.
std::expected<nlohmann::ordered_json, RecordError> parse_json_value_ordered(std::string_view text);

/// A text from outside the program (a peer's answer, a child's output, a file another party
/// wrote, standard input) read as `parse_json_value` reads it, within its bound on nesting; a
/// UTF-8 byte order mark before it is passed over, as generic JSON readers do.
std::expected<nlohmann::json, RecordError> parse_outside_json(std::string_view text);

/// `parse_outside_json` keeping the objects' keys in the order of the text.
std::expected<nlohmann::ordered_json, RecordError> parse_outside_json_ordered(std::string_view text);

/// The string at `pointer` in `record`; none when `record` is no object, nothing is there, or
/// what is there is no string.
std::optional<std::string> string_at(const nlohmann::json& record, const nlohmann::json::json_pointer& pointer);

/// The member `key` of `value`; null when `value` is no object or has no such member.
const nlohmann::json* member_at(const nlohmann::json& value, std::string_view key);

/// The member `key` of `value`; a null value when `value` is no object or has no such member.
const nlohmann::json& member_or_null(const nlohmann::json& value, std::string_view key);

/// The member `key` of `value` when it is a string; `fallback` otherwise.
std::string text_member(const nlohmann::json& value, std::string_view key, std::string_view fallback = "");

}  // namespace tavrel::records

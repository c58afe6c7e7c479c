#pragma once
// Small text pieces of the quality gate: the ordered JSON tree its reports are written from,
// ASCII-only JSON strings, line splitting at every line boundary and the word-character test.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/src/base/text/utf8.hpp"

namespace tavrel::gate {

/// One value of an ordered JSON document: members keep the order they were added in.
struct JsonNode {
  /// What the node holds.
  enum class Kind { kObject, kArray, kString, kRaw };
  Kind kind = Kind::kRaw;
  /// The text of a String or Raw node (Raw is written verbatim).
  std::string text;
  /// The members of an Object (keys may repeat).
  std::vector<std::pair<std::string, JsonNode>> members;
  /// The items of an Array.
  std::vector<JsonNode> items;

  /// A String node.
  static JsonNode string(std::string text);
  /// A Raw node: numbers, true, false, null or text already formatted.
  static JsonNode raw(std::string text);
  /// An Array node.
  static JsonNode array(std::vector<JsonNode> items = {});
};

/// An Object node from (key, node) pairs, in their order.
JsonNode json_object(std::vector<std::pair<std::string, JsonNode>> members);
/// Appends `node` as it stands at nesting level `depth` (one space of indentation per level).
void write_json_node(const JsonNode& node, std::size_t depth, std::string& out);
/// Appends `text` as a JSON string literal that is pure ASCII (other characters as \uXXXX).
void write_json_string(std::string_view text, std::string& out);
/// Appends a line feed and `depth` spaces.
void write_json_newline(std::string& out, std::size_t depth);
/// `text` as an ASCII JSON string literal.
std::string json_ascii_text(std::string_view text);

/// The lines of `text`, split at every line boundary (LF, VT, FF, CR, CR LF, FS, GS, RS, NEL,
/// U+2028, U+2029); the text after the last boundary is a line only when it is not empty.
std::vector<std::string> split_lines_universal(std::string_view text);
/// The lines of `text` split at line feeds only, a carriage return before each dropped; a last
/// piece without a line feed is a line, nothing follows a final line feed.
std::vector<std::string_view> split_lf_lines(std::string_view text);
/// True when `text` holds no letter or digit of any script.
bool has_no_word_characters(std::string_view text);
/// Digits only, fitting 64 unsigned bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
/// An optional "+" or "-", then digits only, fitting 64 signed bits.
std::optional<std::int64_t> parse_signed(std::string_view text);
using ::tavrel::collapse_whitespace;

}  // namespace tavrel::gate

#pragma once
// Writing the YAML files and texts the program produces, in one fixed style: block mappings with
// their keys in the value's own order (declared order for `ordered_json`), block sequences,
// `{}` and `[]` for empty ones, texts plain unless they would read back as something else.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrel::records {

/// `value` as a YAML document ending in a line feed. Texts that would read back as another type
/// (`"21"`, `"true"`, `"~"`) or that a plain scalar cannot hold are double-quoted; texts with a
/// line break are literal blocks. `parse_yaml_strict` of the result gives `value` back.
std::string write_yaml(const nlohmann::ordered_json& value);

/// True when `text` can be written as a plain scalar and reads back as that same text.
bool is_plain_yaml_text(std::string_view text);

/// `text` as one scalar of a block: plain where it reads back as that same text, else double-quoted.
std::string yaml_text(std::string_view text);

/// `text` as one scalar inside a flow sequence or mapping (`[a, b]`, `{k: v}`): plain only where it
/// reads back there as that same text (no ",", bracket or brace, which end the scalar there), else
/// double-quoted.
std::string flow_yaml_text(std::string_view text);

/// True when `text` can stand in a YAML comment and reads there as that same text to the end of
/// its line, under YAML 1.2 and 1.1 alike: UTF-8 of tabs and the characters YAML counts printable,
/// less the line breaks of either version (1.1 readers, libyaml's and PyYAML's among them, end a
/// line at U+0085, U+2028 and U+2029 too) and the byte order mark.
bool is_yaml_comment_text(std::string_view text);

/// `text` in double quotes with YAML escapes (\" \\ \n \t \xNN \uNNNN for other controls).
std::string double_quoted_yaml(std::string_view text);

}  // namespace tavrel::records

#pragma once
// Splitting a text at separators or a line into its blank-separated fields, and joining texts
// with a separator. Header only, so that every library (the host layer included) can use it.

#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

/// The parts of `text` between bytes of `separators`, empty parts kept: "a..b" split at "." is
/// "a", "", "b", and an empty text is one empty part. Views into `text`.
inline std::vector<std::string_view> split_at_any(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find_first_of(separators);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

/// `split_at_any` with the one separator `separator`.
inline std::vector<std::string_view> split_at(std::string_view text, char separator) {
  return split_at_any(text, std::string_view(&separator, 1));
}

/// The fields of `line` separated by runs of spaces and tabs (the table form of `df`,
/// /proc files and the like); none for a blank line.
inline std::vector<std::string_view> split_blank_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) fields.push_back(line.substr(i, j - i));
    i = j;
  }
  return fields;
}

/// One part of a path that names nothing else: letters, digits, ".", "-" and "_" only, and
/// neither empty, "." nor "..".
inline bool is_plain_path_segment(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (const char c : part) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

/// The parts joined by `separator` (no separator before the first text written).
inline std::string join_texts(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace tavrel

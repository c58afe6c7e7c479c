/*
 * Writes JSON with a fixed layout and in plain ASCII, and splits, tests and parses small pieces of
 * text. A JSON tree is put together from the node builders, then `write_json_node` walks it and
 * appends to the caller's string, sending keys and string values through `write_json_string`. Code
 * that needs characters and not bytes steps through the text with `decode_utf8` and moves on by at
 * least one byte. The number parsers take a whole text or nothing.
 */
#include "cli/src/check/gate_text.hpp"

#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

#include "cli/src/base/text/utf8.hpp"
#include "cli/src/check/pattern.hpp"

namespace tavrel::gate {

JsonNode JsonNode::string(std::string text) {
  JsonNode node;
  node.kind = Kind::kString;
  node.text = std::move(text);
  return node;
}

// The text is later written as it stands, with no quotes, escapes or check, so it must already be
// valid JSON, such as `12` or `null`.
JsonNode JsonNode::raw(std::string text) {
  JsonNode node;
  node.kind = Kind::kRaw;
  node.text = std::move(text);
  return node;
}

JsonNode JsonNode::array(std::vector<JsonNode> items) {
  JsonNode node;
  node.kind = Kind::kArray;
  node.items = std::move(items);
  return node;
}

// Members are written in the order given, and a key given twice is written twice.
JsonNode json_object(std::vector<std::pair<std::string, JsonNode>> members) {
  JsonNode node;
  node.kind = JsonNode::Kind::kObject;
  node.members = std::move(members);
  return node;
}

void write_json_newline(std::string& out, std::size_t depth) {
  out.push_back('\n');
  out.append(depth, ' ');
}

namespace {

// Four digits hold one UTF-16 unit; a larger value would print more of them, so characters from
// U+10000 on must be split first.
void append_u_escape(std::string& out, unsigned unit) { out += fmt::format("\\u{:04x}", unit); }

}  // namespace

void write_json_string(std::string_view text, std::string& out) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    std::size_t plain = i;
    // Where `char` is signed, bytes from 0x80 on are negative and fail the first test; where it is
    // unsigned they fail the second. DEL (0x7F) also ends the run and is escaped.
    while (plain < text.size() && text[plain] >= 0x20 && text[plain] <= 0x7E && text[plain] != '"' && text[plain] != '\\')
      ++plain;
    if (plain > i) {
      out.append(text.substr(i, plain - i));
      i = plain;
      continue;
    }
    const auto [cp, length] = decode_utf8(text, i);
    // A length of 0 still has to move on by one byte, or the loop would not end.
    i += length == 0 ? 1 : length;
    switch (cp) {
      // `continue` here goes on with the `for` loop, past the code below the switch.
      case 8: out += "\\b"; continue;
      case 9: out += "\\t"; continue;
      case 10: out += "\\n"; continue;
      case 12: out += "\\f"; continue;
      case 13: out += "\\r"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      out.push_back(static_cast<char>(cp));
    } else if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u_escape(out, static_cast<unsigned>(cp));
    }
  }
  out.push_back('"');
}

std::string json_ascii_text(std::string_view text) {
  std::string out;
  write_json_string(text, out);
  return out;
}

// `depth` is the level of the line the node starts on: children go one deeper and the closing
// bracket returns to it. Nothing is written after the node, so a final line break is up to the
// caller.
void write_json_node(const JsonNode& node, std::size_t depth, std::string& out) {
  switch (node.kind) {
    case JsonNode::Kind::kString: write_json_string(node.text, out); return;
    case JsonNode::Kind::kRaw: out += node.text; return;
    case JsonNode::Kind::kObject:
      if (node.members.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      for (std::size_t i = 0; i < node.members.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_json_newline(out, depth + 1);
        write_json_string(node.members[i].first, out);
        out += ": ";
        write_json_node(node.members[i].second, depth + 1, out);
      }
      write_json_newline(out, depth);
      out.push_back('}');
      return;
    case JsonNode::Kind::kArray:
      if (node.items.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_json_newline(out, depth + 1);
        write_json_node(node.items[i], depth + 1, out);
      }
      write_json_newline(out, depth);
      out.push_back(']');
      return;
  }
}

// Line ends are dropped, and one at the very end adds no empty line: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> split_lines_universal(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [cp, length] = decode_utf8(text, i);
    const std::size_t step = length == 0 ? 1 : length;
    const bool boundary = (cp >= 10 && cp <= 13) || (cp >= 28 && cp <= 30) || cp == 0x85 ||
                          cp == 0x2028 || cp == 0x2029;
    if (!boundary) {
      i += step;
      continue;
    }
    lines.emplace_back(text.substr(start, i - start));
    i += step;
    // Takes CRLF as one line end; otherwise "a\r\nb" would gain an empty line in the middle.
    if (cp == 13 && i < text.size() && text[i] == '\n') ++i;
    start = i;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

// The lines are views into `text`, which must outlive them. Other than above, only LF ends a line,
// and a CR is dropped just in front of one: "a\r\nb\r" gives "a" and "b\r".
std::vector<std::string_view> split_lf_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// ASCII is told apart here; any other character asks PCRE2's Unicode tables for the Alphabetic
// property and the number categories (decimal digits, letter numbers, other numbers). A byte
// that is not part of valid UTF-8 is no character of either.
bool has_no_word_characters(std::string_view text) {
  bool ascii = true;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      ascii = false;
      continue;
    }
    // One ASCII letter or digit settles the answer. An underscore does not count, so "_" has no
    // word characters, and neither has an empty text.
    if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) return false;
  }
  if (ascii) return true;
  // Compiled once, when the first text with non-ASCII bytes and no ASCII letter or digit arrives.
  static const Pattern word = [] {
    auto compiled = Pattern::compile(R"([\p{Alphabetic}\p{N}])");
    if (!compiled) throw std::logic_error("the word-character pattern does not compile: " + compiled.error());
    return std::move(*compiled);
  }();
  return !word.search(text);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first character that is no digit, so "12a" is caught by the end check,
  // and a value above 64 bits by the error code.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  // One sign is removed at most; "+-5" then fails the digit check below.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMax = std::uint64_t{1} << 63;
  // The negative range reaches one further: 2^63 is allowed with a minus sign and refused without
  // one.
  if (magnitude > (negative ? kMax : kMax - 1)) return std::nullopt;
  // Negating while still unsigned avoids signed overflow: for -2^63 the magnitude stays 2^63, and
  // the cast turns it into the smallest value.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace tavrel::gate

#include "cli/src/base/records/yaml_write.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "cli/src/base/records/yaml_parse.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel::records {

namespace {

using Json = nlohmann::ordered_json;

// Characters no plain or literal scalar may carry: controls (tab aside), DEL, C1 controls, the
// byte-order mark, the Unicode line and paragraph separators, and ill-formed bytes.
bool is_unwritable(char32_t cp, bool allow_tab) {
  if (cp == '\t') return !allow_tab;
  return is_control_code_point(cp) || cp == 0xFEFF || cp == 0x2028 || cp == 0x2029 ||
         cp == 0xFFFD;
}

bool any_unwritable(std::string_view text, bool allow_newline) {
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decode_utf8(text, i);
    if (cp == 0xFFFD && len == 1 && static_cast<unsigned char>(text[i]) >= 0x80) return true;
    if (!(allow_newline && cp == '\n') && is_unwritable(cp, allow_newline)) return true;
    i += len;
  }
  return false;
}

std::string spaces(std::size_t n) { return std::string(n, ' '); }

// Longest key written as "key:"; counted in bytes, so that it stays under the readers' limit of
// 1024 characters with room for the ":".
constexpr std::size_t kMaxImplicitKey = 1000;

// A literal block for a multi-line text, or none when the text cannot be one.
std::optional<std::string> literal_block(std::string_view text, std::size_t indent) {
  if (text.find('\n') == std::string_view::npos) return std::nullopt;
  if (text.find_first_not_of('\n') == std::string_view::npos) return std::nullopt;
  if (any_unwritable(text, true)) return std::nullopt;
  std::size_t trailing = 0;
  while (trailing < text.size() && text[text.size() - 1 - trailing] == '\n') ++trailing;
  std::string out = "|";
  // Leading white space of the first line would be read as indentation: say the width instead.
  const std::size_t first = text.find_first_not_of('\n');
  if (text[first] == ' ' || text[first] == '\t') out += "2";
  out += trailing == 0 ? "-" : trailing == 1 ? "" : "+";
  out += "\n";
  std::string_view body = text.substr(0, text.size() - trailing);
  std::size_t start = 0;
  while (true) {
    const std::size_t end = body.find('\n', start);
    std::string_view line = body.substr(start, end == std::string_view::npos ? body.size() - start : end - start);
    if (!line.empty()) out += spaces(indent) + std::string(line);
    out += "\n";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (std::size_t k = 1; k < trailing; ++k) out += "\n";
  return out;
}

std::string scalar_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isnan(d)) return ".nan";
      if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
      std::string s = v.dump();
      // A float must read back as one: keep a dot or exponent in it.
      if (s.find_first_of(".eE") == std::string::npos) s += ".0";
      return s;
    }
    default: break;
  }
  return {};
}

std::string text_scalar(std::string_view text) {
  return is_plain_yaml_text(text) ? std::string(text) : double_quoted_yaml(text);
}

void write_map(std::string& out, const Json& object, std::size_t indent, bool first_inline);
void write_seq(std::string& out, const Json& array, std::size_t indent);

// The part after "key:" or "-": the value inline, or a nested block on the following lines.
void write_child(std::string& out, const Json& value, std::size_t indent) {
  if (value.is_object()) {
    if (value.empty()) {
      out += " {}\n";
      return;
    }
    out += "\n";
    write_map(out, value, indent + 2, false);
    return;
  }
  if (value.is_array()) {
    if (value.empty()) {
      out += " []\n";
      return;
    }
    out += "\n";
    write_seq(out, value, indent + 2);
    return;
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (auto block = literal_block(text, indent + 2)) {
      out += " " + *block;
      return;
    }
    out += " " + text_scalar(text) + "\n";
    return;
  }
  out += " " + scalar_text(value) + "\n";
}

void write_map(std::string& out, const Json& object, std::size_t indent, bool first_inline) {
  bool first = true;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!(first && first_inline)) out += spaces(indent);
    first = false;
    const std::string key = text_scalar(it.key());
    if (key.size() > kMaxImplicitKey) {
      // A reader takes an implicit key of at most 1024 characters: a longer one is written in
      // the explicit form, "? key" with the value after ":" on the next line.
      out += "? " + key + "\n" + spaces(indent) + ":";
    } else {
      out += key + ":";
    }
    write_child(out, it.value(), indent);
  }
}

void write_seq(std::string& out, const Json& array, std::size_t indent) {
  for (const Json& item : array) {
    out += spaces(indent) + "-";
    if (item.is_object() && !item.empty()) {
      out += " ";
      write_map(out, item, indent + 2, true);
    } else {
      write_child(out, item, indent);
    }
  }
}

}  // namespace

bool is_plain_yaml_text(std::string_view text) {
  if (text.empty()) return false;
  if (!resolve_plain_scalar(text).is_string()) return false;
  if (any_unwritable(text, false)) return false;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(text.front()) != std::string_view::npos) return false;
  if (text.front() == ' ' || text.back() == ' ' || text.front() == '\t' || text.back() == '\t') return false;
  if (text.back() == ':') return false;
  if (text.find(": ") != std::string_view::npos || text.find(":\t") != std::string_view::npos) return false;
  if (text.find(" #") != std::string_view::npos || text.find("\t#") != std::string_view::npos) return false;
  if (text.find('\t') != std::string_view::npos) return false;
  return true;
}

std::string yaml_text(std::string_view text) { return text_scalar(text); }

std::string flow_yaml_text(std::string_view text) {
  if (is_plain_yaml_text(text) && text.find_first_of(",[]{}") == std::string_view::npos) return std::string(text);
  return double_quoted_yaml(text);
}

bool is_yaml_comment_text(std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, len] = decode_utf8(text, i);
    const bool printable = cp == '\t' || (cp >= 0x20 && cp <= 0x7E) ||
                           (cp >= 0xA0 && cp <= 0xD7FF && cp != 0x2028 && cp != 0x2029) ||
                           (cp >= 0xE000 && cp <= 0xFFFD && cp != 0xFEFF) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!printable) return false;
    i += len;
  }
  return true;
}

std::string double_quoted_yaml(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decode_utf8(text, i);
    const bool ill_formed = cp == 0xFFFD && len == 1 && static_cast<unsigned char>(text[i]) >= 0x80;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (ill_formed) {
          out += "\\uFFFD";
        } else if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
        } else if (is_unwritable(cp, true)) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += "\"";
  return out;
}

std::string write_yaml(const Json& value) {
  std::string out;
  if (value.is_object() && !value.empty()) {
    write_map(out, value, 0, false);
  } else if (value.is_array() && !value.empty()) {
    write_seq(out, value, 0);
  } else {
    write_child(out, value, 0);
    out.erase(0, 1);  // a top-level scalar has no key before it
  }
  return out;
}

}  // namespace tavrel::records

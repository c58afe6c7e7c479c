#include "devkit/src/devfile/service_settings.hpp"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/text/utf8.hpp"
#include "devkit/src/devfile/devfile_text.hpp"

namespace tavrel::devkit {

namespace {

// A whole number that fits 64 bits and that Python's grammar takes as an integer literal as it is
// written: an optional sign, then digits that do not start with 0 unless they are all zeros
// ("0123" is refused by Python, "00" is 0).
bool is_python_integer(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  if (digits.front() == '0' && digits.find_first_not_of('0') != std::string_view::npos) return false;
  // from_chars takes "-" but not "+": check the range without the plus sign.
  const std::string_view number = text.front() == '+' ? text.substr(1) : text;
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), out);
  return ec == std::errc() && end == number.data() + number.size();
}

// An INI value: its lines trimmed, blank ones dropped, continued on indented lines. A carriage
// return ends a line as a line feed does, since readers that end lines at either would otherwise
// see the text after it as a line of its own (a new section or key).
std::string ini_value(std::string_view value) {
  std::string out;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view line = trim_unicode_space(value.substr(start, end - start));
    if (!line.empty()) {
      if (!out.empty()) out += "\n    ";
      out += line;
    }
    start = end + 1;
  }
  return out;
}

std::string json_file(const std::vector<std::pair<std::string, std::string>>& entries) {
  nlohmann::json root = nlohmann::json::object();  // sorted keys at every level
  for (const auto& [key, value] : entries) {
    nlohmann::json* at = &root;
    std::size_t start = 0;
    for (;;) {
      const std::size_t dot = key.find('.', start);
      const std::string segment = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (dot == std::string::npos) {
        (*at)[segment] = value;
        break;
      }
      nlohmann::json& next = (*at)[segment];
      // The checks refuse a key that is a prefix of another; should one get here, the nested
      // object replaces the value rather than stopping the run.
      if (!next.is_object()) next = nlohmann::json::object();
      at = &next;
      start = dot + 1;
    }
  }
  return root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

std::expected<std::string, std::vector<std::string>> render_value(
    std::string_view template_text, const std::map<std::string, std::string, std::less<>>& rendered) {
  if (template_text.find('{') == std::string_view::npos) {
    auto it = rendered.find(template_text);
    if (it == rendered.end()) return std::unexpected(std::vector<std::string>{std::string(template_text)});
    return it->second;
  }
  auto names = parse_placeholders(template_text);
  if (!names) return std::string(template_text);
  std::vector<std::string> missing;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& name : *names) {
    auto it = rendered.find(name);
    if (it == rendered.end()) {
      missing.push_back(name);
    } else {
      pairs.emplace_back(name, it->second);
    }
  }
  if (!missing.empty()) return std::unexpected(std::move(missing));
  return replace_placeholders(std::string(template_text), pairs);
}

std::string python_literal(std::string_view value) {
  if (value == "true") return "True";
  if (value == "false") return "False";
  if (is_python_integer(value)) return std::string(value);
  std::string out = "'";
  for (std::size_t i = 0; i < value.size();) {
    auto [cp, len] = decode_utf8(value, i);
    switch (cp) {
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\'': out += "\\'"; break;
      case U'\\': out += "\\\\"; break;
      default:
        if (is_control_code_point(cp)) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else {
          out.append(value.substr(i, len));
        }
    }
    i += len;
  }
  out += "'";
  return out;
}

std::expected<ConfigHeader, std::size_t> config_header(std::vector<std::string> lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // U+2028 and U+2029 end a line for some readers too.
    if (!is_valid_utf8(line) || has_control_character(line) || line.find("\xE2\x80\xA8") != std::string::npos ||
        line.find("\xE2\x80\xA9") != std::string::npos)
      return std::unexpected(i);
  }
  return ConfigHeader(std::move(lines));
}

std::expected<std::string, std::string> render_config_file(
    Format format, const ConfigHeader& comments, const std::vector<std::pair<std::string, std::string>>& entries) {
  const std::vector<std::string>& header = comments.lines();
  std::string out;
  switch (format) {
    case Format::kDotenv:
      for (const std::string& line : header) out += "# " + line + "\n";
      for (const auto& [key, value] : entries) {
        const auto quoted = quote_dotenv_value(value);
        if (!quoted)
          return std::unexpected("the value of " + key +
                                 " holds a backtick together with a ' or a line break, which a dotenv file cannot "
                                 "hold without a shell running it");
        out += key + "=" + *quoted + "\n";
      }
      return out;
    case Format::kJson:
      return json_file(entries);
    case Format::kIni: {
      for (const std::string& line : header) out += "; " + line + "\n";
      std::vector<std::pair<std::string, std::string>> unnamed;
      std::map<std::string, std::vector<std::pair<std::string, std::string>>> sections;
      for (const auto& [key, value] : entries) {
        const std::size_t dot = key.find('.');
        if (dot == std::string::npos) {
          unnamed.emplace_back(key, value);
        } else {
          sections[key.substr(0, dot)].emplace_back(key.substr(dot + 1), value);
        }
      }
      auto write = [&out](const auto& items) {
        for (const auto& [name, value] : items) out += name + " = " + ini_value(value) + "\n";
      };
      write(unnamed);
      for (const auto& [section, items] : sections) {
        out += "\n[" + section + "]\n";
        write(items);
      }
      return out;
    }
    case Format::kPy:
      for (const std::string& line : header) out += "# " + line + "\n";
      for (const auto& [key, value] : entries) out += key + " = " + python_literal(value) + "\n";
      return out;
  }
  return out;
}

}  // namespace tavrel::devkit

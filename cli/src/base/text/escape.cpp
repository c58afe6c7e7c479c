/*
 * Rewrites text so that the format it is put into reads it as plain content: quoted strings,
 * systemd unit lines, TOML, XML and Markdown. The functions share no state and each returns a new
 * string. The two systemd functions return nothing for input they cannot carry, while the others
 * escape, replace or fence it. TOML and XML text is repaired as UTF-8 before its characters are
 * looked at. The Markdown functions measure the longest run of backticks first, since the fence
 * must outgrow it, and lists and refused addresses go through `markdown_code`.
 */
#include "cli/src/base/text/escape.hpp"

#include <algorithm>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

std::string escape_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += ' '; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::string> systemd_exec_line(std::string_view program, const std::vector<std::string>& args) {
  std::string line;
  // Adds one word to `line`, or returns false before touching it. Words added earlier may remain
  // then, but the caller drops the whole line.
  auto word = [&line](std::string_view text, bool argument) {
    if (!is_valid_utf8(text) || has_control_character(text)) return false;
    if (!argument && text.find_first_of("\\\"") != std::string_view::npos) return false;
    if (!line.empty()) line += ' ';
    // `all_of` is true for an empty text, so without the emptiness test an empty argument would
    // vanish from the line instead of being written as "".
    if (argument && !text.empty() && std::ranges::all_of(text, [](char c) { return is_ascii_alnum(c) || c == '-'; })) {
      line += text;
      return true;
    }
    line += '"';
    for (char c : text) {
      // These branches add only the extra character; the one from the text follows below, so
      // "50%h" becomes "50%%h".
      if (c == '%') line += '%';
      else if (argument && c == '$') line += '$';
      else if (argument && (c == '\\' || c == '"')) line += '\\';
      line += c;
    }
    line += '"';
    return true;
  };
  if (!word(program, false)) return std::nullopt;
  for (const std::string& arg : args)
    if (!word(arg, true)) return std::nullopt;
  return line;
}

std::optional<std::string> systemd_environment_line(std::string_view name, std::string_view value,
                                                    UnitPercent percent) {
  // The emptiness test comes first because `front()` needs at least one character.
  if (name.empty() || is_ascii_digit(name.front()) ||
      !std::ranges::all_of(name, [](char c) { return is_ascii_alnum(c) || c == '_'; }))
    return std::nullopt;
  if (!is_valid_utf8(value) || has_control_character(value)) return std::nullopt;
  std::string line = "Environment=\"" + std::string(name) + "=";
  for (char c : value) {
    // With `kFilledIn` a "%" matches neither branch and is written once, as it came.
    if (c == '%' && percent == UnitPercent::kLiteral) line += '%';
    else if (c == '\\' || c == '"') line += '\\';
    line += c;
  }
  return line + '"';
}

std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (char c : utf8_lossy(text)) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789ABCDEF";
          const auto byte = static_cast<unsigned char>(c);
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string xml_characters(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    // `length` is the number of bytes the character takes, so the loop steps over whole
    // characters.
    const auto [cp, length] = decode_utf8(valid, i);
    const bool allowed = cp == '\t' || cp == '\n' || cp == '\r' || (cp >= 0x20 && cp != 0xFFFE && cp != 0xFFFF);
    if (allowed) out.append(valid, i, length);
    else append_utf8(out, 0xFFFD);
    i += length;
  }
  return out;
}

std::string markdown_code(std::string_view text, bool in_table) {
  std::string body;
  std::size_t longest = 0;
  std::size_t run = 0;
  for (const char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
    // Each break gives its own space, so a CR LF pair becomes two.
    if (c == '\r' || c == '\n') {
      body += ' ';
      continue;
    }
    if (c == '|' && in_table) body += '\\';
    body += c;
  }
  const std::string fence(longest + 1, '`');
  // A space on each side keeps a backtick at either end from joining the fence; Markdown strips
  // one such pair again.
  if (longest > 0) return fence + " " + body + " " + fence;
  return fence + body + fence;
}

std::string markdown_code_list(const std::vector<std::string>& texts) {
  std::string joined;
  // Even an empty text adds its two backticks, so `joined` is empty only before the first one and
  // no separator is lost.
  for (const std::string& text : texts) joined += (joined.empty() ? "" : ", ") + markdown_code(text);
  return joined;
}

std::string markdown_code_block(std::string_view info, std::string_view body) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (const char c : body) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  std::string block = fence + std::string(info) + "\n" + std::string(body);
  // Without this break the closing fence would stand at the end of the body's last line and close
  // nothing. An empty body needs none, as the opening line already ends in one.
  if (!body.empty() && !body.ends_with('\n')) block += '\n';
  return block + fence;
}

std::string markdown_web_address(std::string_view address) {
  constexpr std::string_view kAddressMarks = "-._~/:%?=&#+,;";
  const bool plain_characters = std::all_of(address.begin(), address.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kAddressMarks.find(c) != std::string_view::npos;
  });
  const std::size_t scheme = address.starts_with("https://") ? 8 : address.starts_with("http://") ? 7 : 0;
  if (scheme > 0 && address.size() > scheme && plain_characters) return std::string(address);
  return markdown_code(address);
}

}  // namespace tavrel

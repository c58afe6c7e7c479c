#include "devkit/src/powershell/powershell_text.hpp"

#include <cstdint>
#include <optional>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel::powershell {
namespace {

constexpr std::string_view kMarker = "#< CLIXML";
constexpr std::string_view kObjs = "<Objs Version=";
constexpr std::string_view kObjsEnd = "</Objs>";
constexpr std::string_view kElementStart = "<S S=\"";
constexpr std::string_view kElementEnd = "</S>";

// Length of the Unicode white-space character (White_Space property) at the start of `s`, 0 when
// there is none.
std::size_t unicode_space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto [cp, len] = decode_utf8(s, 0);
  return is_unicode_white_space(cp) ? len : 0;
}

std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// The XML entities first, one after the other (so "&amp;quot;" ends as "&quot;"), then the
// _xHHHH_ escapes PowerShell uses for characters XML cannot carry.
std::string decode_content(std::string_view raw) {
  std::string text(raw);
  text = replace_all(std::move(text), "&lt;", "<");
  text = replace_all(std::move(text), "&gt;", ">");
  text = replace_all(std::move(text), "&quot;", "\"");
  text = replace_all(std::move(text), "&apos;", "'");
  text = replace_all(std::move(text), "&amp;", "&");
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '_' && i + 1 < text.size() && text[i + 1] == 'x') {
      if (i + 6 < text.size() && text[i + 6] == '_') {
        std::uint32_t cp = 0;
        bool ok = true;
        for (std::size_t k = 2; k < 6; ++k) {
          const auto d = hex_digit(text[i + k]);
          if (!d) {
            ok = false;
            break;
          }
          cp = cp * 16 + *d;
        }
        if (ok && (cp < 0xD800 || cp > 0xDFFF)) {
          append_utf8(out, cp);
          i += 7;
          continue;
        }
      }
      out += "_x";
      i += 2;
      continue;
    }
    out += text[i++];
  }
  return out;
}

bool counts(std::string_view stream) {
  return ascii_iequal(stream, "error") || ascii_iequal(stream, "warning");
}

std::string block_text(std::string_view block) {
  std::string text;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = block.find(kElementStart, pos);
    if (open == std::string_view::npos) break;
    const std::size_t attr = open + kElementStart.size();
    const std::size_t attr_end = block.find("\">", attr);
    if (attr_end == std::string_view::npos) break;
    const std::size_t content = attr_end + 2;
    const std::size_t close = block.find(kElementEnd, content);
    if (close == std::string_view::npos) break;
    if (counts(block.substr(attr, attr_end - attr))) {
      text += decode_content(block.substr(content, close - content));
      if (text.empty() || text.back() != '\n') text += '\n';
    }
    pos = close;
  }
  return text;
}

}  // namespace

std::string quote_powershell(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '\'';
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < value.size() &&
        static_cast<unsigned char>(value[i + 1]) == 0x80) {
      const auto b2 = static_cast<unsigned char>(value[i + 2]);
      if (b2 >= 0x98 && b2 <= 0x9B) {
        const std::string_view quote = value.substr(i, 3);
        out += quote;
        out += quote;
        i += 2;
        continue;
      }
    }
    out += c;
  }
  out += '\'';
  return out;
}

std::string quote_literal_path(std::string_view path) { return "-LiteralPath " + quote_powershell(path); }

std::string parse_clixml(std::string_view output) {
  std::string out;
  out.reserve(output.size());
  // Where the next marker and the next block start, each looked for once from where the last one
  // was found: a guest can print a marker for every ten bytes of its answer, and a search of the
  // whole rest for each of them would cost the square of the answer's size.
  const auto next_at = [&](std::string_view what, std::size_t from) {
    return from > output.size() ? std::string_view::npos : output.find(what, from);
  };
  std::size_t pos = 0;
  std::size_t marker = next_at(kMarker, 0);
  std::size_t objs = next_at(kObjs, 0);
  for (;;) {
    if (marker != std::string_view::npos && marker < pos) marker = next_at(kMarker, pos);
    if (objs != std::string_view::npos && objs < pos) objs = next_at(kObjs, pos);
    if (marker == std::string_view::npos && objs == std::string_view::npos) {
      out += output.substr(pos);
      break;
    }
    const std::size_t start = std::min(marker, objs);
    out += output.substr(pos, start - pos);
    out += '\n';
    pos = start;
    if (start == marker) {
      pos += kMarker.size();
      while (const std::size_t n = unicode_space_at(output.substr(pos))) pos += n;
    }
    if (pos != objs) continue;  // the marker alone: what follows is plain text
    const std::size_t end = next_at(kObjsEnd, pos);
    const std::string_view block = output.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    out += block_text(block);
    if (end == std::string_view::npos) break;
    pos = end + kObjsEnd.size();
  }
  return out;
}

}  // namespace tavrel::powershell

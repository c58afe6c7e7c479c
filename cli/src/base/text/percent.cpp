#include "cli/src/base/text/percent.hpp"

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

namespace {

// A URI's characters and those a browser takes unencoded in one ('%' too, alone).
bool uri_character(char c) {
  return is_ascii_alnum(c) || std::string_view("-._~:/?#[]@!$&'()*+,;=%{}|^").find(c) != std::string_view::npos;
}

std::string encode(std::string_view text, bool keep_tilde) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || (keep_tilde && c == '~');
    if (kept) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

bool is_uri_text(std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, length] = decode_utf8(text, i);
    if (cp < 0x80) {
      if (!uri_character(static_cast<char>(cp))) return false;
    } else if (is_non_printable(cp) || is_unicode_white_space(cp)) {
      return false;
    }
    i += length;
  }
  return true;
}

std::string percent_encode_segment(std::string_view text) { return encode(text, false); }

std::string percent_encode_unreserved(std::string_view text) { return encode(text, true); }

std::string percent_encode(std::string_view text) { return encode(text, true); }

std::string percent_encode_strict(std::string_view text) { return encode(text, false); }

std::string form_encode(
    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string body;
  for (const auto& [name, value] : pairs) {
    if (!body.empty()) body += '&';
    body += percent_encode(name);
    body += '=';
    body += percent_encode(value);
  }
  return body;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto append = [](std::string& out, std::string_view text) {
    for (unsigned char c : text) {
      if (c == ' ') {
        out += '+';
      } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                 c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  std::string body;
  for (const auto& [name, value] : pairs) {
    if (!body.empty()) body += '&';
    append(body, name);
    body += '=';
    append(body, value);
  }
  return body;
}

std::optional<std::string> query_pair(const QueryParam& param) {
  if (!param.value) return std::nullopt;
  return param.name + "=" + percent_encode(*param.value);
}

std::optional<std::string> query_pair_nonempty(const QueryParam& param) {
  if (!param.value || param.value->empty()) return std::nullopt;
  return query_pair(param);
}

std::vector<QueryParam> join_query_params(std::initializer_list<std::vector<QueryParam>> groups) {
  std::vector<QueryParam> out;
  for (const auto& group : groups) out.insert(out.end(), group.begin(), group.end());
  return out;
}

}  // namespace tavrel

/*
 * Repairs, trims and parses text at the byte level. Trimming asks `leading_space` how long a blank
 * is, and `trailing_space` reuses that test on short suffixes, so both ends share one definition
 * of white space. The number parsers strip a leading plus, then require `from_chars` to consume
 * all the rest.
 */
#include "cli/src/text/unicode.hpp"

#include <charconv>

namespace tavrel::text_internal {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the white-space character that `text` begins with, or 0.
std::size_t leading_space(std::string_view text) {
  if (text.empty()) return 0;
  // Plain `char` may be signed, and bytes from 0x80 up would then compare as negative.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = b(0);
  if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return 1;
  if (text.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (text.size() < 3) return 0;
  unsigned char c1 = b(1), c2 = b(2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c == 0xE2 && c1 == 0x80 &&
      ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
    return 3;  // U+2000..200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the white-space character that `text` ends with, or 0.
std::size_t trailing_space(std::string_view text) {
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    // The match must fill the whole suffix: for a final C2 A0, A0 alone gives 0, then both bytes
    // give 2.
    if (leading_space(text.substr(text.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The allowed range of the second byte follows the Unicode table of well-formed sequences,
    // so overlong forms and surrogates are refused at the earliest byte.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      len = 3;
    } else if (c == 0xED) {
      len = 3, hi = 0x9F;
    } else if (c == 0xF0) {
      len = 4, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      len = 4;
    } else if (c == 0xF4) {
      len = 4, hi = 0x8F;
    }
    // No character starts with this byte: a stray continuation byte, C0, C1 or F5 and above.
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Counts the accepted bytes, lead included, so the outer loop always advances by at least one.
    std::size_t good = 1;
    while (good < len && i + good < n) {
      auto next = static_cast<unsigned char>(bytes[i + good]);
      bool ok = good == 1 ? (next >= lo && next <= hi) : is_continuation(next);
      if (!ok) break;
      ++good;
    }
    if (good == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    // A refused byte is not skipped but read again as a possible start: E2 82 41 gives one U+FFFD,
    // then `A`.
    i += good;
  }
  return out;
}

// The result is a view into the caller's buffer, which must outlive it; text that is all white
// space comes back empty.
std::string_view trim_unicode_space(std::string_view text) {
  while (std::size_t len = leading_space(text)) text.remove_prefix(len);
  while (std::size_t len = trailing_space(text)) text.remove_suffix(len);
  return text;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // `from_chars` takes a minus itself, so without this check `+-5` would parse as -5.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // `ec` reports overflow or no digits; the `end` test refuses leftovers, as in `12x`.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // `from_chars` does not accept a plus; only one is removed, so `++5` is still refused below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars on an unsigned type already refuses a "-", but not an empty remainder.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace tavrel::text_internal

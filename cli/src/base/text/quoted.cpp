#include "cli/src/base/text/quoted.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cli/src/base/text/unicode_display_tables.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

namespace {

// Whether `c` lies in one of the closed, ordered `ranges`.
template <std::size_t N>
bool in_ranges(const display_tables::Range (&ranges)[N], char32_t c) {
  std::size_t low = 0, high = N;
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (ranges[mid].first <= c) low = mid + 1;
    else high = mid;
  }
  return low > 0 && c <= ranges[low - 1].last;
}

}  // namespace

bool is_non_printable(char32_t c) { return in_ranges(display_tables::kNotPrintable, c); }

bool draws_blank(char32_t c) { return in_ranges(display_tables::kDrawnBlank, c); }

std::size_t character_columns(char32_t c, ColumnReading reading) {
  // Most text is ASCII, which the tables leave alone but for the controls (one column here, as
  // before: the program's own text holds none but the line feed, and a guest's has them escaped).
  if (c < 0x7F) return 1;
  if (in_ranges(display_tables::kZeroWidth, c)) return 0;
  if (in_ranges(display_tables::kWide, c)) return 2;
  if (in_ranges(display_tables::kEitherWidth, c)) return reading == ColumnReading::kWide ? 2 : 1;
  return 1;
}

std::size_t text_columns(std::string_view text, ColumnReading reading) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, length] = decode_utf8(text, i);
    columns += character_columns(cp, reading);
    i += length;
  }
  return columns;
}

namespace {

// "\u{" + lower-case hexadecimal without leading zeros + "}".
void append_code_escape(std::string& out, char32_t cp) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  char digits[8];
  std::size_t count = 0;
  auto value = static_cast<std::uint32_t>(cp);
  do {
    digits[count++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  out += "\\u{";
  while (count > 0) out += digits[--count];
  out += '}';
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    const std::size_t length = utf8_char_length(text, i);
    if (length == 0) {
      // A byte that is not UTF-8 stays as it is; the callers' texts are repaired elsewhere.
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const char32_t cp = decode_utf8(text, i).first;
    if (is_non_printable(cp)) {
      append_code_escape(out, cp);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out += '"';
  return out;
}

namespace {

// The two bytes after 0xE2 of U+202A to U+202E (80 AA..AE) and U+2066 to U+2069 (81 A6..A9).
bool is_direction_control(char second, char third) {
  const auto b1 = static_cast<unsigned char>(second), b2 = static_cast<unsigned char>(third);
  return (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
}

// The bytes that may need a replacement: C0 controls but tab, DEL, 0xC2 (the lead byte of every
// C1 control) and 0xE2 (that of the direction controls); a line feed only when lines are not
// kept.
constexpr auto kMayReplace = [] {
  std::array<bool, 256> may{};
  for (int c = 0; c < 0x20; ++c) may[static_cast<std::size_t>(c)] = c != '\t';
  may[0x7F] = may[0xC2] = may[0xE2] = true;
  return may;
}();

// Where the next byte that may need a replacement lies at or after `from` (the size when there
// is none): most text has none at all, and what has some has long runs without.
std::size_t next_to_look_at(std::string_view text, std::size_t from, bool keep_lines) {
  const char* const bytes = text.data();
  const std::size_t size = text.size();
  std::size_t i = from;
#if defined(__SSE2__)
  // Sixteen bytes at a time: a byte below a space, once the tab (and a kept line feed) is taken
  // out, or DEL, 0xC2 or 0xE2.
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i below_space = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
  const __m128i tab = _mm_set1_epi8('\t'), feed = _mm_set1_epi8(keep_lines ? '\n' : '\t');
  const __m128i del = _mm_set1_epi8(0x7F), c1 = _mm_set1_epi8(static_cast<char>(0xC2)),
                e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  for (; i + 16 <= size; i += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    const __m128i control = _mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi8(here, tab), _mm_cmpeq_epi8(here, feed)),
                                             _mm_cmplt_epi8(_mm_xor_si128(here, bias), below_space));
    const __m128i look = _mm_or_si128(
        control, _mm_or_si128(_mm_cmpeq_epi8(here, del), _mm_or_si128(_mm_cmpeq_epi8(here, c1), _mm_cmpeq_epi8(here, e2))));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(look)); mask != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  // Eight bytes at a time while none is below 0x20, DEL, 0xC2 or 0xE2; a word that holds one (a
  // tab, a kept line feed) is looked at byte by byte.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto has_zero_byte = [](std::uint64_t x) { return ((x - kOnes) & ~x & kHigh) != 0; };
  while (i < size) {
    if (size - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      const bool below_space = ((word - 0x20 * kOnes) & ~word & kHigh) != 0;
      if (!below_space && !has_zero_byte(word ^ (0x7F * kOnes)) && !has_zero_byte(word ^ (0xC2 * kOnes)) &&
          !has_zero_byte(word ^ (0xE2 * kOnes))) {
        i += 8;
        continue;
      }
    }
    for (const std::size_t word_end = std::min(i + 8, size); i < word_end; ++i) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      if (kMayReplace[c] && !(keep_lines && c == '\n')) return i;
    }
  }
  return size;
}

// What a terminal is given: every control character but tab (C0, DEL and the C1 range U+0080 to
// U+009F) and every bidirectional embedding, override and isolate (U+202A to U+202E, U+2066 to
// U+2069) replaced by "?", so that text can neither move the cursor, recolour or retitle the
// terminal nor show its characters in another order than they are; line breaks are kept when
// `keep_lines`, else each becomes one space.
void append_terminal_form(std::string& out, std::string_view text, bool keep_lines) {
  std::size_t i = 0;
  while (true) {
    // The part that needs nothing replaced is copied whole.
    const std::size_t clean = next_to_look_at(text, i, keep_lines);
    out.append(text.substr(i, clean - i));
    if (clean == text.size()) return;
    i = clean;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') {
      if (keep_lines) {
        out += '?';  // a carriage return: a kept line feed is never looked at
      } else {
        out += ' ';
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      }
    } else if (c < 0x20 || c == 0x7F) {
      out += '?';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += '?';
      ++i;
    } else if (c == 0xE2 && i + 2 < text.size() && is_direction_control(text[i + 1], text[i + 2])) {
      out += '?';
      i += 2;
    } else {
      out += static_cast<char>(c);  // 0xC2 or 0xE2 that begins another character
    }
    ++i;
  }
}

std::string terminal_form(std::string_view text, bool keep_lines) {
  std::string out;
  out.reserve(text.size());
  append_terminal_form(out, text, keep_lines);
  return out;
}

}  // namespace

std::string printable(std::string_view text) { return terminal_form(text, true); }

std::string one_line(std::string_view text) { return terminal_form(text, false); }

void append_one_line(std::string& out, std::string_view text) { append_terminal_form(out, text, false); }

}  // namespace tavrel

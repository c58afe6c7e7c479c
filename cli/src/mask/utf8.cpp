/*
 * Checks, repairs and decodes UTF-8 held in byte strings. Validation and repair both walk the text
 * through sequence_length, which gives either the length of a good sequence or the number of bytes
 * one replacement stands for, so they agree on what is well-formed. Decoding does no such checks
 * and relies on its caller to pass valid text, for instance the output of the repair.
 */
#include "cli/src/mask/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tavrel::mask_detail {
namespace {

// Length of the well-formed sequence starting at `pos`, or 0 when it is not well-formed;
// `valid_prefix` receives how many bytes form the longest valid start (at least 1), which is
// what a single U+FFFD replaces.
std::size_t sequence_length(std::string_view text, std::size_t pos, std::size_t& valid_prefix) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  valid_prefix = 1;
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  // Only the second byte has narrower bounds. They shut out overlong forms after E0 and F0,
  // surrogates after ED, and values above U+10FFFF after F4.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Text cut off mid-sequence keeps the prefix counted so far: E2 82 at the end leaves
    // valid_prefix at 2, so the pair becomes one U+FFFD.
    if (pos + k >= text.size()) return 0;
    const unsigned char c = byte(pos + k);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) return 0;
    valid_prefix = k + 1;
  }
  return need + 1;
}

}  // namespace

bool is_ascii(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  while (n >= 8) {
    std::uint64_t word;
    // Copying with memcpy avoids an unaligned read. The mask then tests the top bit of all eight
    // bytes at once, whatever the byte order.
    std::memcpy(&word, p, 8);
    if (word & 0x8080808080808080ULL) return false;
    p += 8;
    n -= 8;
  }
  for (; n > 0; --n, ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t prefix = 0;
    const std::size_t len = sequence_length(text, pos, prefix);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t prefix = 0;
    const std::size_t len = sequence_length(text, pos, prefix);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // The prefix is at least 1, so the loop moves on even at a stray continuation byte.
      pos += prefix;
    } else {
      out.append(text.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

char32_t decode_at(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) -> char32_t {
    // Bytes past the end read as 0, so a truncated sequence is not read out of bounds, though
    // `pos` can then end up beyond the text.
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
  };
  const char32_t lead = byte(pos);
  if (lead < 0x80) {
    pos += 1;
    return lead;
  }
  if (lead < 0xE0) {
    const char32_t c = ((lead & 0x1F) << 6) | (byte(pos + 1) & 0x3F);
    pos += 2;
    return c;
  }
  if (lead < 0xF0) {
    // For E2 82 AC this joins 0x2, 0x02 and 0x2C into 0x20AC.
    const char32_t c =
        ((lead & 0x0F) << 12) | ((byte(pos + 1) & 0x3F) << 6) | (byte(pos + 2) & 0x3F);
    pos += 3;
    return c;
  }
  const char32_t c = ((lead & 0x07) << 18) | ((byte(pos + 1) & 0x3F) << 12) |
                     ((byte(pos + 2) & 0x3F) << 6) | (byte(pos + 3) & 0x3F);
  pos += 4;
  return c;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace tavrel::mask_detail

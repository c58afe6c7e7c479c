/*
 * Scans text for bytes above 0x7F and turns UTF-8 sequences into code points, with the caller's
 * `pos` as the only state between decoding calls.
 */
#include "cli/src/base/mask/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tavrel::mask_detail {

bool is_ascii(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  while (n >= 8) {
    std::uint64_t word;
    // Copied because `p` may not be aligned for a 64-bit read.
    std::memcpy(&word, p, 8);
    // Tests the top bit of all eight bytes at once, so byte order does not matter.
    if (word & 0x8080808080808080ULL) return false;
    p += 8;
    n -= 8;
  }
  for (; n > 0; --n, ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  }
  return true;
}

char32_t decode_at(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) -> char32_t {
    // Reads past the end give 0, so a cut sequence stays in bounds, though `pos` may then end
    // beyond the size.
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
  };
  const char32_t lead = byte(pos);
  if (lead < 0x80) {
    pos += 1;
    return lead;
  }
  if (lead < 0xE0) {
    // C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    const char32_t c = ((lead & 0x1F) << 6) | (byte(pos + 1) & 0x3F);
    pos += 2;
    return c;
  }
  if (lead < 0xF0) {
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

}  // namespace tavrel::mask_detail

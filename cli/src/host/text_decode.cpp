/*
 * Walks byte strings one UTF-8 sequence at a time. A shared scanner returns a positive length for
 * a valid sequence and a negative one for a broken prefix, and the callers step forward by that
 * size. Decoding replaces broken prefixes, validation stops at the first one, and trimming scans
 * from both ends and tests the decoded code points.
 */
#include "cli/src/host/text_decode.hpp"

#include <cstdint>

namespace tavrel {
namespace {

// Length of the valid UTF-8 sequence starting at `i`, or the length of the maximal invalid
// prefix (at least 1) as a negative number, following the W3C/Unicode "maximal subpart" rule so
// that each broken sequence becomes exactly one replacement character.
int sequence_length(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  int need;
  // Some leads narrow the second byte's range: E0 80 would be overlong, ED A0 a surrogate and F4
  // 90 above U+10FFFF. Each gives -1, so the second byte is scanned again as a start of its own.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // Input that ends early counts as one broken prefix: E2 82 at the end gives -2.
    if (i + k >= s.size()) return -k;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -k;
  }
  return need + 1;
}

// Checks nothing itself, so `len` must be the positive result of sequence_length for the same `i`.
std::uint32_t decode_at(std::string_view s, size_t i, int len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (len == 1) return b0;
  // The shift keeps the lead's payload bits: for E2 80 83 the mask is 0x0F, which leaves 2, and
  // the loop goes through 0x80 to 0x2003.
  std::uint32_t cp = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess, since one bad byte grows to three.
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const int len = sequence_length(bytes, i);
    if (len > 0) {
      out.append(bytes.substr(i, static_cast<size_t>(len)));
      i += static_cast<size_t>(len);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<size_t>(-len);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const int len = sequence_length(bytes, i);
    if (len < 0) return false;
    i += static_cast<size_t>(len);
  }
  return true;
}

std::string_view trim_unicode(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const int len = sequence_length(text, begin);
    if (len < 0 || !is_white_space(decode_at(text, begin, len))) break;
    begin += static_cast<size_t>(len);
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const int len = sequence_length(text, start);
    // The sequence must end exactly at `end`. With a stray 80 after an A, `start` lands on the A,
    // whose length 1 falls short, and trimming stops.
    if (len < 0 || start + static_cast<size_t>(len) != end ||
        !is_white_space(decode_at(text, start, len)))
      break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string decode_and_trim(std::string_view bytes) {
  // The view points into the temporary decoded string, which lives until the end of this
  // expression, so the copy is made in time.
  return std::string(trim_unicode(decode_utf8_lossy(bytes)));
}

}  // namespace tavrel

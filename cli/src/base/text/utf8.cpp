/*
 * Steps through UTF-8 text a character at a time to check, repair, re-case, trim and split it.
 * Most of it rests on sequence_length, which judges the bytes at one position; only after a good
 * length may value_at compute the code point, since value_at checks nothing. Ill-formed bytes
 * either read as U+FFFD or are copied unchanged, depending on the function. Case mapping searches
 * sorted tables. The functions that return views point into the caller's text, which must outlive
 * them.
 */
#include "cli/src/base/text/utf8.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cli/src/base/text/unicode_case_tables.hpp"

namespace tavrel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The well-formed length at `s[i]` as a positive number, or the length of the maximal ill-formed
// subpart (at least 1) as a negative one: the part that one U+FFFD replaces.
long sequence_length(std::string_view s, std::size_t i) {
  // i must lie inside s, since this read is unchecked.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  long need;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out, as they could only spell values below 0x80 in two bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // A second byte under A0 would be a long spelling of a value below 0x800.
    if (b0 == 0xE0) lo = 0xA0;
    // ED A0 80 would be U+D800, the first surrogate.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    // F4 90 80 80 would be 0x110000, one past the last code point.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (long k = 1; k <= need; ++k) {
    // The k bytes before the fault are reported as one unit and the faulty byte is read afresh: E2
    // 82 41 gives -2, so the 41 survives as "A".
    if (i + static_cast<std::size_t>(k) >= s.size()) return -k;
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if (k == 1 ? (b < lo || b > hi) : !is_continuation(b)) return -k;
  }
  return need + 1;
}

// The scalar value of the well-formed character of `len` bytes at `s[i]`.
char32_t value_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (len == 1) return b0;
  // The shift leaves the lead byte's own bits: 5, 4 or 3 for lengths 2, 3 and 4. For E2 82 AC the
  // value grows from 2 to 0x82 to 0x20AC.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// How many of the table's entries, sorted by their first code point, begin at or before `cp`: the
// one before that count is the entry that may hold it. (A search of its own keeps <algorithm> and
// its weight out of this light file.)
template <typename Entry, std::size_t N>
std::size_t entries_up_to(const Entry (&table)[N], char32_t cp) {
  // Entries before low begin at or before cp and those from high on begin after it, so the two
  // meet at the count.
  std::size_t low = 0, high = N;
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (table[mid].first <= cp) low = mid + 1;
    else high = mid;
  }
  return low;
}

template <typename Entry, std::size_t N>
bool in_ranges(const Entry (&ranges)[N], char32_t cp) {
  // A count of 0 means that cp lies before the first range. With ranges 10-20 and 30-40, 25 gives
  // count 1 and then fails against 20.
  const std::size_t count = entries_up_to(ranges, cp);
  return count > 0 && cp <= ranges[count - 1].last;
}

// The character whose bytes end at `end` (exclusive) and where it starts; an ill-formed byte reads
// as U+FFFD of one byte.
std::pair<char32_t, std::size_t> char_ending_at(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  // Three steps are enough, as a character has at most three continuation bytes.
  for (std::size_t back = 0; back < 3 && start > 0 && is_continuation(static_cast<unsigned char>(s[start])); ++back)
    --start;
  const long len = sequence_length(s, start);
  // The length must reach end exactly: in "A" followed by a stray 80, the step back finds "A" with
  // length 1, which stops short of end, so the 80 is reported alone.
  if (len > 0 && start + static_cast<std::size_t>(len) == end) return {value_at(s, start, end - start), start};
  return {0xFFFD, end - 1};
}

// Whether the capital sigma at [at, next) ends a word (Unicode's Final_Sigma): a cased character
// stands before it and none after it, with case-ignorable characters skipped on both sides.
bool ends_a_word(std::string_view s, std::size_t at, std::size_t next) {
  using case_tables::kCased;
  using case_tables::kCaseIgnorable;
  char32_t cp = 0;
  bool found = false;
  // Walks left over case-ignorable characters until another kind turns up; if the text's start
  // comes first, found stays false and the sigma is not final.
  for (std::size_t end = at; end > 0 && !found;) {
    const auto [before, start] = char_ending_at(s, end);
    cp = before;
    found = !in_ranges(kCaseIgnorable, cp);
    end = start;
  }
  if (!found || !in_ranges(kCased, cp)) return false;
  for (std::size_t i = next; i < s.size();) {
    const auto [after, len] = decode_utf8(s, i);
    // The first character that is not skipped decides; running out of text means that the word has
    // ended.
    if (!in_ranges(kCaseIgnorable, after)) return !in_ranges(kCased, after);
    i += len;
  }
  return true;
}

}  // namespace

std::size_t utf8_char_length(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const long len = sequence_length(s, i);
  return len > 0 ? static_cast<std::size_t>(len) : 0;
}

std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
  const std::size_t len = utf8_char_length(s, i);
  // The length is 1 even here, so a loop that adds it always moves on. E2 82 before an "A" thus
  // reads as two U+FFFD, where utf8_lossy writes one.
  if (len == 0) return {0xFFFD, 1};
  return {value_at(s, i, len), len};
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Sixteen or eight ASCII bytes at a time: long texts (journals, logs) are mostly ASCII.
#if defined(__SSE2__)
    if (bytes.size() - i >= 16 &&
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i))) == 0) {
      // No byte has its top bit set, so all 16 are whole characters and the jump cannot land
      // inside one.
      i += 16;
      continue;
    }
#endif
    if (bytes.size() - i >= 8) {
      std::uint64_t chunk;
      // memcpy reads from any alignment, and the mask test gives the same answer in either byte
      // order.
      std::memcpy(&chunk, bytes.data() + i, 8);
      if ((chunk & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const long len = sequence_length(bytes, i);
    if (len < 0) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  // Most text is already well formed: copied whole, without a look at each character.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const long len = sequence_length(bytes, i);
    if (len > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(len)));
      i += static_cast<std::size_t>(len);
    } else {
      out += kReplacement;
      i += static_cast<std::size_t>(-len);
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // The limits are where the payload bits run out: 7, 11 and 16. U+20AC gives E0|2, 80|2 and
  // 80|2C, which is E2 82 AC.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool has_control_character(std::string_view text) {
  // Bytes below 0x20 and DEL are characters of their own in UTF-8, and a C1 character is always
  // the pair C2 80..9F, so a byte scan finds exactly the controls that decoding would.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

namespace {

// `cp` mapped by the run of `runs` that holds it; a code point in none maps to itself.
template <std::size_t N>
char32_t mapped_by_runs(const case_tables::CaseRun (&runs)[N], char32_t cp) {
  const std::size_t count = entries_up_to(runs, cp);
  if (count == 0) return cp;
  const auto& run = runs[count - 1];
  // steps counts places from the run's start, and the remainder refuses code points between them.
  // With first 0x100, step 2, count 2 and offset 1, 0x102 maps to 0x103 while 0x103 stays.
  const char32_t steps = (cp - run.first) / run.step;
  if (steps >= run.count || (cp - run.first) % run.step != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + run.offset);
}

}  // namespace

char32_t unicode_lower(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 0x20 : cp;
  return mapped_by_runs(case_tables::kLowerRuns, cp);
}

std::string map_characters(std::string_view text, char32_t (*map)(char32_t)) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_char_length(text, i);
    if (len == 0) {
      out += text[i++];
      continue;
    }
    append_utf8(out, map(value_at(text, i, len)));
    i += len;
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_char_length(text, i);
    if (len == 0) {
      out += text[i++];
      continue;
    }
    const char32_t cp = value_at(text, i, len);
    if (cp == 0x130) {
      out += "i\u0307";  // the one character whose full lower case is two
    } else if (cp == 0x3A3) {
      // Neighbours are looked up in the source text. A sigma on its own has no cased character
      // before it, so it becomes 0x3C3.
      append_utf8(out, ends_a_word(text, i, i + len) ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, unicode_lower(cp));
    }
    i += len;
  }
  return out;
}

std::string unicode_upper(std::string_view text) {
  using case_tables::kUpperMany;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, len] = decode_utf8(text, i);
    i += len;
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 0x20 : cp);
      continue;
    }
    // Asked before the runs, which can only give one character for one.
    const std::size_t count = entries_up_to(kUpperMany, cp);
    if (count > 0 && kUpperMany[count - 1].first == cp) {
      for (const char32_t to : kUpperMany[count - 1].to) {
        // Zeros mark unused places in a shorter expansion and are not written.
        if (to != 0) append_utf8(out, to);
      }
      continue;
    }
    append_utf8(out, mapped_by_runs(case_tables::kUpperRuns, cp));
  }
  return out;
}

// The ranges are tried in order and the first that holds cp gives the answer, so an exception has
// to sit in its own range's return.
bool is_unicode_letter_or_digit(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  if (cp == 0xAA || cp == 0xB5 || cp == 0xBA || cp == 0xB2 || cp == 0xB3 || cp == 0xB9) return true;
  if (cp >= 0xBC && cp <= 0xBE) return true;
  if (cp >= 0xC0 && cp <= 0x24F) return cp != 0xD7 && cp != 0xF7;
  if (cp >= 0x250 && cp <= 0x2C1) return true;
  if (cp >= 0x370 && cp <= 0x3FF) return cp != 0x37E && cp != 0x387 && cp != 0x375;
  if (cp >= 0x400 && cp <= 0x52F) return !(cp >= 0x482 && cp <= 0x489);
  if (cp >= 0x531 && cp <= 0x587) return !(cp >= 0x559 && cp <= 0x55F);
  if (cp >= 0x5D0 && cp <= 0x5EA) return true;
  if (cp >= 0x620 && cp <= 0x64A) return true;
  if (cp >= 0x660 && cp <= 0x669) return true;
  // Taken as a whole, so combining vowel signs such as U+093E count as well.
  if (cp >= 0x900 && cp <= 0xDFF) return true;
  if (cp >= 0xE01 && cp <= 0xE30) return true;
  if (cp >= 0x10A0 && cp <= 0x10FF) return cp != 0x10FB;
  if (cp >= 0x1100 && cp <= 0x11FF) return true;
  if (cp >= 0x1E00 && cp <= 0x1FFF) return true;
  if (cp >= 0x2070 && cp <= 0x2079 && cp != 0x2072 && cp != 0x2073) return true;
  if (cp >= 0x2080 && cp <= 0x2089) return true;
  if (cp >= 0x2160 && cp <= 0x2188) return true;
  if (cp >= 0x2460 && cp <= 0x249B) return true;
  if (cp >= 0x3041 && cp <= 0x30FF) return cp != 0x30A0 && cp != 0x30FB;
  if (cp >= 0x3400 && cp <= 0x4DBF) return true;
  if (cp >= 0x4E00 && cp <= 0x9FFF) return true;
  if (cp >= 0xAC00 && cp <= 0xD7A3) return true;
  if (cp >= 0xFF10 && cp <= 0xFF19) return true;
  if ((cp >= 0xFF21 && cp <= 0xFF3A) || (cp >= 0xFF41 && cp <= 0xFF5A)) return true;
  if (cp >= 0x10000 && cp <= 0x1FFFF) return !(cp >= 0x1F000 && cp <= 0x1FAFF);
  if (cp >= 0x20000 && cp <= 0x3FFFF) return true;
  return false;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t len = utf8_char_length(text, begin);
    if (len == 0 || !is_unicode_white_space(value_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  // Stopping at begin makes text of nothing but white space come out empty.
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    const std::size_t len = utf8_char_length(text, start);
    // A space followed by a stray 80 steps back to the space, but its length stops short of end,
    // so both are kept as text.
    if (len == 0 || start + len != end || !is_unicode_white_space(value_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, length] = decode_utf8(text, i);
    if (is_unicode_white_space(cp)) {
      // A second blank in a row finds no open word, so no empty one is stored.
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += length;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    if (!is_continuation(static_cast<unsigned char>(c))) ++n;
  }
  return n;
}

std::string_view first_utf8_chars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // seen goes up only at a byte that starts a character. For "aéb" and count 2, the cut comes at
    // the b, after 3 bytes.
    if (!is_continuation(static_cast<unsigned char>(text[i])) && seen++ == count) return text.substr(0, i);
  }
  return text;
}

std::string_view utf8_cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // The byte at cut is the first one left out, and it exists because the text is longer than
  // max_bytes. With "€" (3 bytes) and a limit of 2, cut backs off to 0 and the result is empty.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  for (std::string_view word : split_unicode_space(text)) {
    if (word.empty()) continue;
    // Writing the blank before a word, not after it, leaves none at either end.
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

}  // namespace tavrel

// The pattern half of the masks: the redactor's five patterns, the URL user-part removal and
// the masked tail of a command's output.
//
// Speed matters because whole logs pass through here. Two things keep it near copy speed:
// - a cheap scan of each line decides which patterns can match at all, and the regular
//   expressions run only for those. The scan looks at ASCII bytes only, which is exact because
//   caseless Unicode matching folds exactly two other characters onto ASCII letters: U+212A
//   KELVIN SIGN onto "k" and U+017F LATIN SMALL LETTER LONG S onto "s" (every code point was
//   tried against every letter). A line holding one of those two runs every pattern;
//   other non-ASCII text only separates the ASCII words the scan looks for;
// - the patterns are written so that no subject makes them backtrack quadratically, without
//   changing what they match (see the notes beside each one).

#define PCRE2_CODE_UNIT_WIDTH 8

#include <pcre2.h>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/mask/line_reference.hpp"
#include "cli/src/base/mask/pattern_matchers.hpp"
#include "cli/src/base/mask/secret_words.hpp"
#include "cli/src/base/mask/utf8.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {
namespace {

using mask_detail::append_masked_words;
using mask_detail::Utf8Check;
using mask_detail::find_scheme_end;
using mask_detail::is_secret_parameter_name;

// One piece of a replacement template: literal text, or the text of a capture group.
struct TemplatePiece {
  std::string literal;
  int group = -1;
};

struct Pattern {
  pcre2_code* code = nullptr;
  std::vector<TemplatePiece> pieces;
};

std::vector<TemplatePiece> parse_template(std::string_view text) {
  std::vector<TemplatePiece> pieces;
  std::string literal;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '$' && i + 3 < text.size() && text[i + 1] == '{') {
      const std::size_t close = text.find('}', i + 2);
      if (close != std::string_view::npos) {
        if (!literal.empty()) pieces.push_back({std::move(literal), -1});
        literal.clear();
        pieces.push_back({"", std::stoi(std::string(text.substr(i + 2, close - i - 2)))});
        i = close;
        continue;
      }
    }
    literal.push_back(text[i]);
  }
  if (!literal.empty()) pieces.push_back({std::move(literal), -1});
  return pieces;
}

Pattern compile(std::string_view source, std::string_view replacement) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                    PCRE2_UTF | PCRE2_UCP, &error, &offset, context);
  pcre2_compile_context_free(context);
  if (code == nullptr) throw std::logic_error("a valid masking pattern");
  // JIT is an accelerator only: without it the interpreter gives the same matches.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return Pattern{code, parse_template(replacement)};
}

enum PatternId : std::size_t {
  kUserInfo,
  kAuthorization,
  kBearerBasic,
  kKeyValue,
  kQueryParameter,
  kUrlPassword,
  kWebUser,
  kPatternCount,
};

// Compiled once per process, on first use, and never freed; the compiled codes are read-only.
const std::array<Pattern, kPatternCount>& patterns() {
  static const std::array<Pattern, kPatternCount> compiled = {
      // The whole user part of an address: the user name goes as well as the password. A
      // password may hold "@" itself (clients take the last "@" before the host), so the user
      // part runs to the last "@" before a "/" or white space; a "?" or "#" typed in a password
      // is part of it.
      compile(R"(://[^/\s@]++@(?:[^/\s@]*+@)*+)", "://"),
      compile(R"((?i)(authorization\s*:\s*).+)", "${1}***"),
      // The word "token" after the scheme names the kind of credential ("the bearer token is
      // empty"), it is none itself.
      compile(R"((?i)\b(bearer|basic)\s+(?!token(?![A-Za-z0-9._~+/=-]))[A-Za-z0-9._~+/=-]+)", "${1} ***"),
      // A key containing a secret word, then "=" or ":" and the value. A match always starts
      // where a run of word characters starts, so the look-behind only spares the engine the
      // hopeless starts inside a word; the possessive run after the key word gives nothing
      // back that the following quote, space, "=" or ":" could use. A quoted value ends at its quote when only closing brackets follow it to the end of the
      // value ({"password":"x"} keeps its brace); otherwise the value runs on like an unquoted
      // one. A value that is already "***" stays as it is, also before a "#" (where a masked query
      // value ends). Both keep masking a masked line from changing it again. A bare value runs
      // to white space, ";", "&" or ",": a quote or a bracket in it may be the secret's own.
      // A key that ends a path ("…/reset-password: unexpected answer") names an address, not a
      // setting: so the match starts where the run of word characters, "-" and "*" that holds
      // the key starts, and not after one "/" or after three or more (":///", an address whose
      // path it is). After exactly "//" the key begins an address's user part and goes. The run
      // takes in "*" because the word mask puts "***" into it ("/<secret-looking run>-secret"),
      // and removing a user part turns "@/" before a spared key into ":///" and "@" before a
      // taken one into "://": so masking a masked line spares and takes the same keys again.
      compile(
          R"((?i)(?<![\w*-])(?:(?<!/)|(?<=(?<!/)//))((?:[\w*-]*[*-])?\w*(?:password|passwd|pwd|secret|token)\w*+["']?\s*[=:]\s*)()"
          R"(("[^"]*"|'[^']*')(?:(?=[}\])]*+(?:[\s;&,]|$))|[^\s;&,]*+)|\*\*\*(?=[}\])]*+(?:[\s;&,#]|$))|[^\s;&,]++))",
          "${1}***"),
      compile(
          R"((?i)([?&])((?:code|state|session_state|access_token|id_token|refresh_token|token|password|secret|client_secret|api_key|apikey|sig|signature|[A-Za-z0-9.-]*_(?:token|secret)))=[^&\s#]*)",
          "${1}${2}=***"),
      // Every start inside one scheme-character run ends that run at the same place, so when
      // the rest fails from one start it fails from all of them: (*SKIP) moves past the run.
      compile(R"(([A-Za-z][A-Za-z0-9+.-]*+(*SKIP)://)([^/\s:@]+):[^/\s@]++@(?:[^/\s@]*+@)*+)",
              "${1}${2}:***@"),
      // What a web address's user-info may show is a user before its password, which the
      // pattern above hides: a user alone is where a token stands ("https://<token>@host"), so
      // it goes whole, also where a tool names the web address it fetches ("git+https://").
      // Another scheme's user alone is a login name ("ssh://git@host").
      compile(R"((?i)(?<![A-Za-z0-9+.-])((?:[a-z][a-z0-9.-]*+\+)?https?://)[^/\s:@]++@(?:[^/\s@]*+@)*+)", "${1}***@"),
  };
  return compiled;
}

class MatchData {
 public:
  MatchData() : data_(pcre2_match_data_create(8, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data_); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* get() { return data_; }

 private:
  pcre2_match_data* data_;
};

// Where the next match can start at the earliest, at or after `from`; npos when none can. Only
// a position before which no match can start is a valid answer, so skipping to it changes no
// result, only the stretch the engine walks.
using StartHint = std::size_t (*)(std::string_view text, std::size_t from);

// Replaces every non-overlapping match, left to right; true when anything was replaced. `text`
// is valid UTF-8.
bool substitute(const Pattern& pattern, std::string& text, MatchData& match,
                StartHint hint = nullptr) {
  thread_local std::string out;
  out.clear();
  std::size_t copied = 0;
  std::size_t start = 0;
  bool changed = false;
  while (start <= text.size()) {
    if (hint != nullptr) {
      const std::size_t earliest = hint(text, start);
      if (earliest == std::string_view::npos) break;
      start = std::max(start, earliest);
    }
    const int rc = pcre2_match(pattern.code, reinterpret_cast<PCRE2_SPTR>(text.data()),
                               text.size(), start, PCRE2_NO_UTF_CHECK, match.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      // The engine gave up (a match or depth limit on a huge line): whether a secret follows is
      // unknown, so the masks fail closed and the rest of the line goes.
      if (!changed) out.reserve(start + 3);
      out.append(text, copied, start - copied);
      out += "***";
      copied = text.size();
      changed = true;
      break;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
    const std::size_t begin = ovector[0];
    const std::size_t end = ovector[1];
    if (!changed) {
      out.reserve(text.size());
      changed = true;
    }
    out.append(text, copied, begin - copied);
    for (const TemplatePiece& piece : pattern.pieces) {
      if (piece.group < 0) {
        out += piece.literal;
      } else if (piece.group < rc && ovector[2 * piece.group] != PCRE2_UNSET) {
        const std::size_t group_begin = ovector[2 * piece.group];
        out.append(text, group_begin, ovector[2 * piece.group + 1] - group_begin);
      }
    }
    copied = end;
    if (end == begin) {
      // None of the patterns matches empty text; stepping one character keeps the loop finite
      // should that ever change.
      if (end >= text.size()) break;
      std::size_t next = end + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) {
        ++next;
      }
      out.append(text, end, next - end);
      copied = next;
      start = next;
    } else {
      start = end;
    }
  }
  if (changed) {
    out.append(text, copied, std::string::npos);
    text.swap(out);
  }
  return changed;
}

// Which patterns can match an all-ASCII line at all. Every flag is a necessary condition of
// its pattern, so a pattern whose flag is off is skipped without changing the result. The
// replacements only remove text or insert "***", "://", "=" and ":" where those were already
// present, so flags computed once on the input stay necessary conditions for every step.
struct Triggers {
  bool user_info = false;
  bool authorization = false;
  bool bearer_basic = false;
  bool key_value = false;
  bool query_parameter = false;
  bool url_password = false;
  // Where the first "://" with a user part is: no user part can be removed before it.
  std::size_t first_user = 0;
  // A run of 20 or more ASCII letters and digits, or of 32 or more token characters (letters,
  // digits and + - / = _): only a line holding one can need the word mask, since a secret-looking
  // run is such a run and a token-shaped word is a run of token characters.
  bool long_run = false;
  // False when the line holds a byte above 0x7F.
  bool ascii = true;
  // Whether the patterns may use their hand-written matchers and skip ahead to where a match can
  // start at the earliest (see `StartHint`); off for the all-patterns form, which is also the
  // reference of the tests, and for text holding a character that folds onto ASCII letters.
  bool use_hints = true;

  bool any_pattern() const {
    return user_info || authorization || bearer_basic || key_value || query_parameter ||
           url_password;
  }
  static Triggers all() {
    Triggers t;
    t.user_info = t.authorization = t.bearer_basic = t.key_value = t.query_parameter =
        t.url_password = t.long_run = true;
    t.use_hints = false;
    return t;
  }
};

// The key words the patterns look for, each found through a rare two-letter anchor inside
// it; a hit on the anchor is then checked against the whole word, ignoring ASCII case.
struct KeyWord {
  std::string_view word;
  std::size_t anchor;  // index of the anchor's first letter in the word
  int trigger;
};

enum : int { kWantAuthorization = 1, kWantBearerBasic = 2, kWantKeyValue = 4 };

constexpr std::array<KeyWord, 7> kKeyWords = {{
    {"authorization", 6, kWantAuthorization},  // "iz"
    {"bearer", 0, kWantBearerBasic},           // "be"
    {"basic", 0, kWantBearerBasic},            // "ba"
    {"passw", 3, kWantKeyValue},               // "sw": password, passwd
    {"pwd", 0, kWantKeyValue},                 // "pw"
    {"secret", 2, kWantKeyValue},              // "cr"
    {"token", 1, kWantKeyValue},               // "ok"
}};

// One bit per byte pair (first byte * 256 + second) that is an anchor in any letter case.
constexpr std::array<std::uint64_t, 1024> make_anchor_bits() {
  std::array<std::uint64_t, 1024> bits{};
  for (const KeyWord& key : kKeyWords) {
    const char a = key.word[key.anchor];
    const char b = key.word[key.anchor + 1];
    for (const char x : {a, static_cast<char>(a - 32)}) {
      for (const char y : {b, static_cast<char>(b - 32)}) {
        const unsigned pair = static_cast<unsigned char>(x) * 256u + static_cast<unsigned char>(y);
        bits[pair >> 6] |= std::uint64_t{1} << (pair & 63);
      }
    }
  }
  return bits;
}

constexpr std::array<std::uint64_t, 1024> kAnchorBits = make_anchor_bits();

enum : std::uint8_t { kColon = 1, kEquals = 2, kQuery = 4, kAt = 8 };

constexpr std::array<std::uint8_t, 256> make_punctuation() {
  std::array<std::uint8_t, 256> table{};
  table[':'] = kColon;
  table['='] = kEquals;
  table['?'] = kQuery;
  table['&'] = kQuery;
  table['@'] = kAt;
  return table;
}

[[maybe_unused]] constexpr std::array<std::uint8_t, 256> kPunctuation = make_punctuation();

// The key word whose anchor is the lower-case pair `a`, `b`, or null: each pair anchors one word.
constexpr const KeyWord* key_word_of_anchor(char a, char b) {
  switch (a) {
    case 'i': return b == 'z' ? &kKeyWords[0] : nullptr;
    case 'b': return b == 'e' ? &kKeyWords[1] : b == 'a' ? &kKeyWords[2] : nullptr;
    case 's': return b == 'w' ? &kKeyWords[3] : nullptr;
    case 'p': return b == 'w' ? &kKeyWords[4] : nullptr;
    case 'c': return b == 'r' ? &kKeyWords[5] : nullptr;
    case 'o': return b == 'k' ? &kKeyWords[6] : nullptr;
    default: return nullptr;
  }
}

constexpr bool anchors_are_exact() {
  for (const KeyWord& key : kKeyWords) {
    if (key_word_of_anchor(key.word[key.anchor], key.word[key.anchor + 1]) != &key) return false;
  }
  return true;
}
static_assert(anchors_are_exact());

int key_words_at_anchor(std::string_view line, std::size_t second) {
  const KeyWord* key = key_word_of_anchor(ascii_lower(line[second - 1]), ascii_lower(line[second]));
  if (key == nullptr) return 0;
  const std::size_t first = second - 1;
  if (first < key->anchor) return 0;
  const std::size_t start = first - key->anchor;
  if (start + key->word.size() > line.size()) return 0;
  if (!mask_detail::letters_iequal_at(line, start, key->word)) return 0;
  if (key->trigger == kWantBearerBasic) {
    // The credential pattern wants white space right after the word: ASCII white space, or a
    // character above U+007F, which may be white space.
    const std::size_t after = start + key->word.size();
    const char next = after < line.size() ? line[after] : '\0';
    if (!(next == ' ' || (next >= '\t' && next <= '\r') || (next & 0x80))) return 0;
  }
  return key->trigger;
}

// Whether some "?" or "&" is followed by a parameter name that the query pattern hides and
// "=": the name is the text up to the next "=", which the pattern's names cannot contain.
bool has_secret_query(std::string_view line) {
  // The next "?", "&" and "=" are each found with a byte search, not by stepping through the
  // line, and each search starts where the last one of its kind ended, so the whole check is
  // linear: a name runs to the next "=", and the "=" after one separator serves every
  // separator before it.
  std::size_t next_query = line.find('?');
  std::size_t next_and = line.find('&');
  std::size_t next_eq = 0;
  bool eq_known = false;
  while (next_query != std::string_view::npos || next_and != std::string_view::npos) {
    const std::size_t q = std::min(next_query, next_and);
    if (q == next_query) next_query = line.find('?', q + 1);
    if (q == next_and) next_and = line.find('&', q + 1);
    if (!eq_known || next_eq <= q) {
      next_eq = line.find('=', q + 1);
      eq_known = true;
    }
    const std::size_t eq = next_eq;
    if (eq == std::string_view::npos) return false;
    if (is_secret_parameter_name(line.substr(q + 1, eq - q - 1))) return true;
  }
  return false;
}

// Whether some "://" is followed by a user part: bytes other than "/", white space and "@", then
// an "@" (what the user-part pattern needs), and whether such a part holds a ":" with a byte on
// either side (what the password pattern needs as well). Each look ends at the next "/" at the
// latest, and every "://" holds one, so no byte is looked at more than twice.
struct UrlUserPart {
  bool scheme = false;  // some "://" at all
  bool user = false;
  bool password = false;
  std::size_t first_user = 0;  // the "://" of the first user part, where there is one
};

// The first byte at or after `from` that ends a look for a user part ("/", "@" or ASCII white
// space), or the line's end; `colon` becomes the first ":" before it, where there is one.
std::size_t user_part_end(std::string_view line, std::size_t from, std::size_t& colon) {
  std::size_t i = from;
  colon = std::string_view::npos;
#if defined(__SSE2__)
  const auto is = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  for (; i + 16 <= line.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + i));
    // Tab to carriage return are the bytes 0x09 to 0x0D.
    const __m128i control =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x08)), _mm_cmpgt_epi8(_mm_set1_epi8(0x0E), v));
    const __m128i stop = _mm_or_si128(_mm_or_si128(is(v, '/'), is(v, '@')), _mm_or_si128(is(v, ' '), control));
    const auto stops = static_cast<unsigned>(_mm_movemask_epi8(stop));
    const auto colons = static_cast<unsigned>(_mm_movemask_epi8(is(v, ':')));
    const unsigned before = stops == 0 ? colons : colons & ((1u << __builtin_ctz(stops)) - 1);
    if (colon == std::string_view::npos && before != 0) colon = i + static_cast<std::size_t>(__builtin_ctz(before));
    if (stops != 0) return i + static_cast<std::size_t>(__builtin_ctz(stops));
  }
#endif
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '/' || c == '@' || c == ' ' || (c >= '\t' && c <= '\r')) break;
    if (c == ':' && colon == std::string_view::npos) colon = i;
  }
  return i;
}

UrlUserPart url_user_part(std::string_view line) {
  UrlUserPart found;
  std::size_t from = 0;
  while (!found.password) {
    const std::size_t hit = find_scheme_end(line, from);
    if (hit == std::string_view::npos) break;
    found.scheme = true;
    const std::size_t start = hit + 3;
    std::size_t colon = std::string_view::npos;
    const std::size_t i = user_part_end(line, start, colon);
    if (i < line.size() && line[i] == '@' && i > start) {
      if (!found.user) found.first_user = hit;
      found.user = true;
      if (colon != std::string_view::npos && colon > start && colon + 1 < i) found.password = true;
    }
    // The next "://" may share its ":" with the last byte looked at ("h://u:p@" after "s://").
    from = i > start ? i - 1 : start - 2;
  }
  return found;
}

#if !defined(__SSE2__)
enum : std::uint8_t { kAlnumByte = 1, kTokenByte = 2 };

constexpr std::array<std::uint8_t, 256> make_run_classes() {
  std::array<std::uint8_t, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = kAlnumByte | kTokenByte;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = kAlnumByte | kTokenByte;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = kAlnumByte | kTokenByte;
  for (const char c : {'+', '-', '/', '=', '_'}) table[static_cast<unsigned char>(c)] = kTokenByte;
  return table;
}

constexpr std::array<std::uint8_t, 256> kRunClasses = make_run_classes();
#endif

// Lengths of the letter-and-digit run and the token-character run that end at the last byte
// seen, fed a block of at most 32 bytes at a time as bit masks (bit k: byte k of the block is
// in the class). A run of 32 token characters inside one block fills it, so for those only the
// runs at the block ends need counting; a run of 20 letters and digits can also lie inside.
struct RunCounter {
  std::size_t alnum = 0;
  std::size_t token = 0;
  bool long_run = false;

  static void step(std::size_t& run, std::uint64_t bits, unsigned count, std::size_t limit,
                   bool& found) {
    const std::uint64_t full = (std::uint64_t{1} << count) - 1;
    if (bits == full) {
      run += count;
    } else {
      const std::uint64_t gaps = ~bits & full;
      if (run + static_cast<unsigned>(__builtin_ctzll(gaps)) >= limit) found = true;
      run = count - 1 - static_cast<unsigned>(63 - __builtin_clzll(gaps));
    }
    if (run >= limit) found = true;
  }
  void add(std::uint64_t alnum_bits, std::uint64_t token_bits, unsigned count) {
    // Bit k of `inside` stays set when bytes k to k+19 are all letters or digits.
    std::uint64_t inside = alnum_bits;
    inside &= inside >> 1;
    inside &= inside >> 2;
    inside &= inside >> 4;
    inside &= inside >> 8;
    inside &= inside >> 4;
    if (inside != 0) long_run = true;
    step(alnum, alnum_bits, count, 20, long_run);
    step(token, token_bits, count, 32, long_run);
  }
};

#if defined(__SSE2__)
// Byte classes by nibble lookup: a class bit holds for byte c when it is set both in the
// low-nibble table at c & 15 and in the high-nibble table at c >> 4. Each class below is a
// product of low and high nibbles, which the static checks prove; bytes above 0x7F are in none.
struct NibbleTables {
  std::array<std::uint8_t, 16> low{};
  std::array<std::uint8_t, 16> high{};
};

template <typename Pred>
constexpr void add_class(NibbleTables& tables, std::uint8_t bit, Pred pred) {
  for (unsigned c = 0; c < 128; ++c) {
    if (pred(static_cast<char>(c))) {
      tables.low[c & 15] |= bit;
      tables.high[c >> 4] |= bit;
    }
  }
}

constexpr bool is_lower_of(char c, char letter) { return ascii_lower(c) == letter; }

// On each byte: letters and digits (three bits), token punctuation (three bits), "?" and "&".
enum : std::uint8_t { kClassAlnum = 0x07, kClassToken = 0x3F, kClassQuery = 0xC0 };
constexpr NibbleTables make_byte_classes() {
  NibbleTables t;
  add_class(t, 0x01, [](char c) { return c >= '0' && c <= '9'; });
  add_class(t, 0x02, [](char c) { return (c >= 'A' && c <= 'O') || (c >= 'a' && c <= 'o'); });
  add_class(t, 0x04, [](char c) { return (c >= 'P' && c <= 'Z') || (c >= 'p' && c <= 'z'); });
  add_class(t, 0x08, [](char c) { return c == '+' || c == '-' || c == '/'; });
  add_class(t, 0x10, [](char c) { return c == '='; });
  add_class(t, 0x20, [](char c) { return c == '_'; });
  add_class(t, 0x40, [](char c) { return c == '?'; });
  add_class(t, 0x80, [](char c) { return c == '&'; });
  return t;
}
// On the first byte of a pair: the anchors' first letters, one bit per anchor group.
constexpr NibbleTables make_anchor_firsts() {
  NibbleTables t;
  add_class(t, 0x01, [](char c) { return is_lower_of(c, 'i'); });
  add_class(t, 0x02, [](char c) { return is_lower_of(c, 'b'); });
  add_class(t, 0x04, [](char c) { return is_lower_of(c, 's') || is_lower_of(c, 'p'); });
  add_class(t, 0x08, [](char c) { return is_lower_of(c, 'c'); });
  add_class(t, 0x10, [](char c) { return is_lower_of(c, 'o'); });
  return t;
}
// On the second byte: the anchors' second letters with the same bits, then ":", "=" and "@".
enum : std::uint8_t { kClassAnchor = 0x1F, kClassColon = 0x20, kClassEquals = 0x40, kClassAt = 0x80 };
constexpr NibbleTables make_anchor_seconds() {
  NibbleTables t;
  add_class(t, 0x01, [](char c) { return is_lower_of(c, 'z'); });
  add_class(t, 0x02, [](char c) { return is_lower_of(c, 'e') || is_lower_of(c, 'a'); });
  add_class(t, 0x04, [](char c) { return is_lower_of(c, 'w'); });
  add_class(t, 0x08, [](char c) { return is_lower_of(c, 'r'); });
  add_class(t, 0x10, [](char c) { return is_lower_of(c, 'k'); });
  add_class(t, 0x20, [](char c) { return c == ':'; });
  add_class(t, 0x40, [](char c) { return c == '='; });
  add_class(t, 0x80, [](char c) { return c == '@'; });
  return t;
}

constexpr NibbleTables kByteClasses = make_byte_classes();
constexpr NibbleTables kAnchorFirsts = make_anchor_firsts();
constexpr NibbleTables kAnchorSeconds = make_anchor_seconds();

constexpr std::uint8_t classes_of(const NibbleTables& t, unsigned c) {
  return c < 128 ? t.low[c & 15] & t.high[c >> 4] : 0;
}

// Every bit of every table means exactly its class, and an anchor group's bits pair exactly
// the anchors' letters.
constexpr bool tables_are_exact() {
  for (unsigned c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const std::uint8_t k = classes_of(kByteClasses, c);
    const bool alnum = c < 128 && ((ch >= '0' && ch <= '9') || (ascii_lower(ch) >= 'a' && ascii_lower(ch) <= 'z'));
    const bool token_extra = ch == '+' || ch == '-' || ch == '/' || ch == '=' || ch == '_';
    if (((k & kClassAlnum) != 0) != alnum) return false;
    if (((k & kClassToken) != 0) != (alnum || token_extra)) return false;
    if (((k & kClassQuery) != 0) != (ch == '?' || ch == '&')) return false;
    const std::uint8_t second = classes_of(kAnchorSeconds, c);
    if (((second & kClassColon) != 0) != (ch == ':')) return false;
    if (((second & kClassEquals) != 0) != (ch == '=')) return false;
    if (((second & kClassAt) != 0) != (ch == '@')) return false;
    for (unsigned d = 0; d < 256; ++d) {
      const bool hit = (classes_of(kAnchorFirsts, c) & classes_of(kAnchorSeconds, d) & kClassAnchor) != 0;
      if (hit != ((kAnchorBits[(c * 256 + d) >> 6] >> ((c * 256 + d) & 63)) & 1)) return false;
    }
  }
  return true;
}
static_assert(tables_are_exact());

struct ScanResult {
  std::uint8_t punctuation = 0;
  int words = 0;
  bool ascii = true;
  RunCounter runs;
};

__attribute__((target("avx2"), always_inline)) inline __m256i lookup(const NibbleTables& t,
                                                                     __m256i low, __m256i high) {
  const __m256i lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.low.data())));
  const __m256i hi = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.high.data())));
  return _mm256_and_si256(_mm256_shuffle_epi8(lo, low), _mm256_shuffle_epi8(hi, high));
}

// Bit k set when byte k of `v` has a bit of `mask`.
__attribute__((target("avx2"), always_inline)) inline std::uint32_t any_bits(__m256i v, std::uint8_t mask) {
  const __m256i none = _mm256_cmpeq_epi8(_mm256_and_si256(v, _mm256_set1_epi8(static_cast<char>(mask))),
                                         _mm256_setzero_si256());
  return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(none));
}

// The vector scan for processors with AVX2: 32 bytes at a time, every class from nibble
// lookups. Block at p: `b` holds bytes p to p+31, `a` the bytes one before, so pair hits are
// found at their second byte. The first block's `a` is `b` moved up one byte; the last block
// ends at the line's end, overlapping bytes already seen, whose bits are shifted out. A line
// shorter than a block is read from a zero-padded copy (zero bytes are in no class).
__attribute__((target("avx2"))) ScanResult scan_avx2(std::string_view line) {
  ScanResult r;
  alignas(32) char padded[64];
  const char* data = line.data();
  std::size_t size = line.size();
  if (size < 32) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(padded), _mm256_setzero_si256());
    _mm256_store_si256(reinterpret_cast<__m256i*>(padded + 32), _mm256_setzero_si256());
    if (size > 0) std::memcpy(padded, line.data(), size);
    data = padded;
    size = 32;
  }
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  __m256i classes_seen = _mm256_setzero_si256(), seconds_seen = classes_seen, high = classes_seen;
  std::uint64_t previous_alnum = 0, previous_token = 0;
  const auto block = [&](__m256i a, __m256i b, std::size_t p, unsigned skip)
                         __attribute__((target("avx2"), always_inline)) {
    const __m256i b_low = _mm256_and_si256(b, nibble);
    const __m256i b_high = _mm256_and_si256(_mm256_srli_epi16(b, 4), nibble);
    const __m256i a_low = _mm256_and_si256(a, nibble);
    const __m256i a_high = _mm256_and_si256(_mm256_srli_epi16(a, 4), nibble);
    high = _mm256_or_si256(high, b);
    const __m256i classes = lookup(kByteClasses, b_low, b_high);
    const __m256i seconds = lookup(kAnchorSeconds, b_low, b_high);
    classes_seen = _mm256_or_si256(classes_seen, classes);
    seconds_seen = _mm256_or_si256(seconds_seen, seconds);
    if (!r.runs.long_run) {
      // Any 20 (or 32) bytes in a row lie within this block and the one before, so a run is
      // found in the 64 bits of both, the earlier block in the low half, with no count carried.
      const std::uint64_t alnum = any_bits(classes, kClassAlnum) >> skip;
      const std::uint64_t token = any_bits(classes, kClassToken) >> skip;
      std::uint64_t a = (alnum << 32) | previous_alnum;
      a &= a >> 1;
      a &= a >> 2;
      a &= a >> 4;
      a &= a >> 8;
      a &= a >> 4;  // bit k: bytes k to k+19 are letters or digits
      std::uint64_t t = (token << 32) | previous_token;
      t &= t >> 1;
      t &= t >> 2;
      t &= t >> 4;
      t &= t >> 8;
      t &= t >> 16;  // bit k: bytes k to k+31 are token characters
      if ((a | t) != 0) r.runs.long_run = true;
      previous_alnum = alnum;
      previous_token = token;
    }
    const __m256i pairs = _mm256_and_si256(lookup(kAnchorFirsts, a_low, a_high), seconds);
    for (std::uint32_t hits = (any_bits(pairs, kClassAnchor) >> skip) << skip; hits != 0;
         hits &= hits - 1) {
      r.words |= key_words_at_anchor(line, p + static_cast<std::size_t>(__builtin_ctz(hits)));
    }
  };
  {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
    const __m256i a = _mm256_alignr_epi8(b, _mm256_permute2x128_si256(b, b, 0x08), 15);
    block(a, b, 0, 0);
  }
  std::size_t p = 32;
  for (; p + 32 <= size; p += 32) {
    block(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + p - 1)),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + p)), p, 0);
  }
  if (p < size) {
    const std::size_t last = size - 32;
    block(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + last - 1)),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + last)), last,
          static_cast<unsigned>(p - last));
  }
  r.ascii = _mm256_movemask_epi8(high) == 0;
  // Whether a class bit was seen anywhere in the line.
  const auto seen = [](__m256i v, int bit) __attribute__((target("avx2"), always_inline)) {
    return !_mm256_testz_si256(v, _mm256_set1_epi8(static_cast<char>(1 << bit)));
  };
  if (seen(seconds_seen, 5)) r.punctuation |= kColon;
  if (seen(seconds_seen, 6)) r.punctuation |= kEquals;
  if (seen(seconds_seen, 7)) r.punctuation |= kAt;
  if (seen(classes_seen, 6) || seen(classes_seen, 7)) r.punctuation |= kQuery;
  return r;
}

bool use_avx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}
#endif

// Scans any line; the triggers hold only when `ascii` comes back true.
Triggers scan_line(std::string_view line) {
  std::uint8_t punctuation = 0;
  int words = 0;
  Triggers t;
  RunCounter runs;
#if defined(__SSE2__)
  if (use_avx2()) {
    const ScanResult r = scan_avx2(line);
    punctuation = r.punctuation;
    words = r.words;
    t.ascii = r.ascii;
    runs = r.runs;
  } else {
    // Sixteen bytes (and the byte pairs starting there) at a time: the anchors, punctuation and
    // byte classes come from vector compares, and only anchor hits are looked at one by one.
    // The last block is loaded so that it ends at the line's end, overlapping bytes already
    // seen, whose bits are shifted out; a line shorter than a block is read from a zero-padded
    // copy (zero bytes match nothing).
    alignas(16) char padded[16];
    const char* data = line.data();
    std::size_t size = line.size();
    if (size < 16) {
      _mm_store_si128(reinterpret_cast<__m128i*>(padded), _mm_setzero_si128());
      if (size > 0) std::memcpy(padded, line.data(), size);
      data = padded;
      size = 16;
    }
    const auto is = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    const auto between = [](__m128i v, char lo, char hi) {
      return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                           _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(hi + 1)), v));
    };
    const __m128i case_bit = _mm_set1_epi8(0x20);
    __m128i colon = _mm_setzero_si128(), equals = colon, query = colon, at = colon, high = colon;
    const auto block = [&](__m128i a, __m128i b, std::size_t base, unsigned skip)
                           __attribute__((always_inline)) {
      high = _mm_or_si128(high, a);
      const __m128i eq = is(a, '=');
      colon = _mm_or_si128(colon, is(a, ':'));
      equals = _mm_or_si128(equals, eq);
      query = _mm_or_si128(query, _mm_or_si128(is(a, '?'), is(a, '&')));
      at = _mm_or_si128(at, is(a, '@'));
      const __m128i la = _mm_or_si128(a, case_bit);
      if (!runs.long_run) {
        const __m128i alnum = _mm_or_si128(between(la, 'a', 'z'), between(a, '0', '9'));
        const __m128i token = _mm_or_si128(
            _mm_or_si128(alnum, eq),
            _mm_or_si128(_mm_or_si128(is(a, '+'), is(a, '-')), _mm_or_si128(is(a, '/'), is(a, '_'))));
        runs.add(static_cast<unsigned>(_mm_movemask_epi8(alnum)) >> skip,
                 static_cast<unsigned>(_mm_movemask_epi8(token)) >> skip, 16 - skip);
      }
      const __m128i lb = _mm_or_si128(b, case_bit);
      __m128i hit = _mm_and_si128(is(la, 'i'), is(lb, 'z'));
      hit = _mm_or_si128(hit, _mm_and_si128(is(la, 'b'), _mm_or_si128(is(lb, 'e'), is(lb, 'a'))));
      hit = _mm_or_si128(hit, _mm_and_si128(_mm_or_si128(is(la, 's'), is(la, 'p')), is(lb, 'w')));
      hit = _mm_or_si128(hit, _mm_and_si128(is(la, 'c'), is(lb, 'r')));
      hit = _mm_or_si128(hit, _mm_and_si128(is(la, 'o'), is(lb, 'k')));
      for (unsigned mask = (static_cast<unsigned>(_mm_movemask_epi8(hit)) >> skip) << skip;
           mask != 0; mask &= mask - 1) {
        words |= key_words_at_anchor(line, base + static_cast<std::size_t>(__builtin_ctz(mask)) + 1);
      }
    };
    std::size_t i = 0;
    for (; i + 17 <= size; i += 16) {
      block(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1)), i, 0);
    }
    // From 1 to 16 bytes are left; the pair after the line's last byte is a zero.
    const std::size_t base = size - 16;
    const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + base));
    block(last, _mm_srli_si128(last, 1), base, static_cast<unsigned>(i - base));
    if (_mm_movemask_epi8(high)) t.ascii = false;
    if (_mm_movemask_epi8(colon)) punctuation |= kColon;
    if (_mm_movemask_epi8(equals)) punctuation |= kEquals;
    if (_mm_movemask_epi8(query)) punctuation |= kQuery;
    if (_mm_movemask_epi8(at)) punctuation |= kAt;
  }
#else
  for (std::size_t i = 0; i < line.size(); ++i) {
    const unsigned c = static_cast<unsigned char>(line[i]);
    punctuation |= kPunctuation[c];
    if (c >= 0x80) t.ascii = false;
    const std::uint8_t cls = kRunClasses[c];
    runs.add(cls & kAlnumByte, (cls & kTokenByte) >> 1, 1);
    if (i + 1 < line.size()) {
      const unsigned pair = (c << 8) | static_cast<unsigned char>(line[i + 1]);
      if ((kAnchorBits[pair >> 6] >> (pair & 63)) & 1) words |= key_words_at_anchor(line, i + 1);
    }
  }
#endif
  t.long_run = runs.long_run;
  t.query_parameter = (punctuation & kQuery) && (punctuation & kEquals) && has_secret_query(line);
  t.bearer_basic = words & kWantBearerBasic;
  t.authorization = (words & kWantAuthorization) && (punctuation & kColon);
  t.key_value = (words & kWantKeyValue) && (punctuation & (kColon | kEquals));
  if ((punctuation & kColon) && (punctuation & kAt)) {
    const UrlUserPart url = url_user_part(line);
    t.user_info = url.user;
    t.first_user = url.first_user;
    // The password pattern runs last: a pattern before it that changes the line can make a
    // user part out of what was none (a value that held the "/" between "://" and an "@" goes),
    // so then it is looked for again on the changed text (`apply_patterns`).
    t.url_password = url.password || (url.scheme &&
                                      (t.user_info || t.authorization || t.bearer_basic ||
                                       t.key_value || t.query_parameter));
  }
  return t;
}

constexpr bool is_ascii_word_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The key-value pattern's match starts where a run of word characters, "-" and "*" starts that
// holds one of its key words, all in ASCII unless the line holds a character that folds onto one
// (then no hint is used). So a match can start no earlier than the first key word at or after
// `from`, moved back over every "-" and "*" and every byte that may be a word character (a byte
// above 0x7F may be part of a Unicode letter).
std::size_t next_key_value_start(std::string_view text, std::size_t from) {
  static constexpr std::string_view kWords[] = {"passw", "pwd", "secret", "token"};
  for (std::size_t k = from; k < text.size(); ++k) {
    const char first = ascii_lower(text[k]);
    if (first != 'p' && first != 's' && first != 't') continue;
    bool hit = false;
    for (const std::string_view word : kWords) {
      if (word[0] == first && k + word.size() <= text.size() &&
          ascii_iequal(text.substr(k, word.size()), word)) {
        hit = true;
        break;
      }
    }
    if (!hit) continue;
    std::size_t begin = k;
    while (begin > from && (is_ascii_word_byte(static_cast<unsigned char>(text[begin - 1])) ||
                            text[begin - 1] == '-' || text[begin - 1] == '*' ||
                            static_cast<unsigned char>(text[begin - 1]) >= 0x80)) {
      --begin;
    }
    return begin;
  }
  return std::string_view::npos;
}

// The URL password pattern's match starts at a letter of the ASCII scheme run that ends at its
// "://": no earlier than the first "://" at or after `from`, moved back over scheme characters.
std::size_t next_url_password_start(std::string_view text, std::size_t from) {
  const std::size_t colon = find_scheme_end(text, from);
  if (colon == std::string_view::npos) return colon;
  std::size_t begin = colon;
  while (begin > from) {
    const unsigned char c = static_cast<unsigned char>(text[begin - 1]);
    if (!is_ascii_word_byte(c) && c != '+' && c != '.' && c != '-') break;
    --begin;
  }
  return begin;
}

// Whether a line with bytes above 0x7F is valid UTF-8, and whether it holds one of the two
// characters that caseless matching folds onto ASCII letters (U+017F is C5 BF, U+212A is
// E2 84 AA), in one pass: runs of ASCII go eight bytes at a time.
Utf8Check check_utf8_scalar(std::string_view line) {
  Utf8Check r;
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  const std::size_t n = line.size();
  std::size_t i = 0;
  const auto invalid = [&r] {
    r.valid = false;
    return r;
  };
  while (i < n) {
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c < 0xC2) return invalid();
    if (c < 0xE0) {
      if (i + 2 > n || (p[i + 1] & 0xC0) != 0x80) return invalid();
      if (c == 0xC5 && p[i + 1] == 0xBF) r.folds = true;
      i += 2;
      continue;
    }
    if (c < 0xF0) {
      if (i + 3 > n || (p[i + 1] & 0xC0) != 0x80 || (p[i + 2] & 0xC0) != 0x80) return invalid();
      if ((c == 0xE0 && p[i + 1] < 0xA0) || (c == 0xED && p[i + 1] >= 0xA0)) return invalid();
      if (c == 0xE2 && p[i + 1] == 0x84 && p[i + 2] == 0xAA) r.folds = true;
      i += 3;
      continue;
    }
    if (c < 0xF5) {
      if (i + 4 > n || (p[i + 1] & 0xC0) != 0x80 || (p[i + 2] & 0xC0) != 0x80 ||
          (p[i + 3] & 0xC0) != 0x80)
        return invalid();
      if ((c == 0xF0 && p[i + 1] < 0x90) || (c == 0xF4 && p[i + 1] >= 0x90)) return invalid();
      i += 4;
      continue;
    }
    return invalid();
  }
  return r;
}

#if defined(__SSE2__)
// Validation of 32 bytes at a time by three nibble lookups over each byte pair (the lead byte's
// high and low nibble, the next byte's high nibble), whose flags meet only where the pair can
// not occur in UTF-8, plus the rule that the second and third byte after a three- or four-byte
// lead must be continuations. The bytes before the line are taken as ASCII, the block after its
// end as zeros, so a sequence cut off by the end shows as a lead without its continuations.
namespace utf8_flags {
constexpr std::uint8_t kTooShort = 1 << 0;   // a lead, then no continuation
constexpr std::uint8_t kTooLong = 1 << 1;    // ASCII, then a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;  // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;   // F4 90..BF, F5..FF
constexpr std::uint8_t kSurrogate = 1 << 4;  // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;  // C0, C1
constexpr std::uint8_t kTooLarge1000 = 1 << 6;  // F5..FF 80..8F
constexpr std::uint8_t kOverlong4 = 1 << 6;     // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;      // a continuation after a continuation
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;
}  // namespace utf8_flags

__attribute__((target("avx2"), always_inline)) inline __m256i table(const std::array<std::uint8_t, 16>& t) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
}

__attribute__((target("avx2"), always_inline)) inline __m256i bytes_equal(__m256i v, int c) {
  return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(c)));
}

__attribute__((target("avx2"))) Utf8Check check_utf8_avx2(std::string_view line) {
  using namespace utf8_flags;
  const __m256i lead_high = table(std::array<std::uint8_t, 16>{kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
                                   kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
                                   kTooShort | kOverlong3 | kSurrogate,
                                   kTooShort | kTooLarge | kTooLarge1000 | kOverlong4});
  const __m256i lead_low = table(std::array<std::uint8_t, 16>{kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
                                  kCarry | kTooLarge, kCarry | kTooLarge | kTooLarge1000,
                                  kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
                                  kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
                                  kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
                                  kCarry | kTooLarge | kTooLarge1000,
                                  kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
                                  kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000});
  constexpr std::uint8_t kCont8 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4;
  constexpr std::uint8_t kCont9 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge;
  constexpr std::uint8_t kContAB = kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge;
  const __m256i next_high = table(std::array<std::uint8_t, 16>{kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                                   kTooShort, kCont8, kCont9, kContAB, kContAB, kTooShort, kTooShort, kTooShort,
                                   kTooShort});
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i third_floor = _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80));
  const __m256i fourth_floor = _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80));
  __m256i errors = _mm256_setzero_si256(), folds = errors, before = errors;
  const auto block = [&](__m256i bytes) __attribute__((target("avx2"), always_inline)) {
    // The bytes one, two and three places back, across the block boundary.
    const __m256i carried = _mm256_permute2x128_si256(before, bytes, 0x21);
    const __m256i prev1 = _mm256_alignr_epi8(bytes, carried, 15);
    const __m256i prev2 = _mm256_alignr_epi8(bytes, carried, 14);
    const __m256i prev3 = _mm256_alignr_epi8(bytes, carried, 13);
    const __m256i special = _mm256_and_si256(
        _mm256_and_si256(_mm256_shuffle_epi8(lead_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble)),
                         _mm256_shuffle_epi8(lead_low, _mm256_and_si256(prev1, nibble))),
        _mm256_shuffle_epi8(next_high, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble)));
    const __m256i must_continue = _mm256_and_si256(
        _mm256_or_si256(_mm256_subs_epu8(prev2, third_floor), _mm256_subs_epu8(prev3, fourth_floor)),
        _mm256_set1_epi8(static_cast<char>(0x80)));
    errors = _mm256_or_si256(errors, _mm256_xor_si256(must_continue, special));
    // U+017F is C5 BF, U+212A is E2 84 AA.
    folds = _mm256_or_si256(folds, _mm256_or_si256(_mm256_and_si256(bytes_equal(prev1, 0xC5), bytes_equal(bytes, 0xBF)),
                                                   _mm256_and_si256(_mm256_and_si256(bytes_equal(prev2, 0xE2),
                                                                                     bytes_equal(prev1, 0x84)),
                                                                    bytes_equal(bytes, 0xAA))));
    before = bytes;
  };
  const char* data = line.data();
  std::size_t p = 0;
  for (; p + 32 <= line.size(); p += 32) block(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + p)));
  alignas(32) char tail[32] = {};
  std::memcpy(tail, data + p, line.size() - p);
  block(_mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
  Utf8Check r;
  r.valid = _mm256_testz_si256(errors, errors);
  r.folds = r.valid && !_mm256_testz_si256(folds, folds);
  return r;
}
#endif

Utf8Check check_line_utf8(std::string_view line) {
#if defined(__SSE2__)
  if (use_avx2()) return check_utf8_avx2(line);
#endif
  return check_utf8_scalar(line);
}

// The triggers of a line, and the line itself repaired when it is not valid UTF-8 (`repaired`
// then holds it). A line holding a character that folds onto ASCII runs every pattern.
Triggers triggers_for(std::string_view& line, std::string& repaired) {
  Triggers triggers = scan_line(line);
  if (triggers.ascii) return triggers;
  Utf8Check check = check_line_utf8(line);
  if (!check.valid) {
    repaired = utf8_lossy(line);
    line = repaired;
    triggers = scan_line(line);
    check = check_line_utf8(line);
  }
  if (check.folds) {
    triggers = Triggers::all();
    triggers.ascii = false;
  }
  return triggers;
}

// Applies the steps the triggers allow to valid UTF-8 text, in the fixed order. With shortcuts
// on, a step runs its hand-written matcher where it has one, and the pattern only where the
// matcher cannot judge the text.
void apply_patterns(std::string& text, const Triggers& triggers, bool remove_user_info) {
  if (!triggers.any_pattern()) return;
  const auto& compiled = patterns();
  thread_local MatchData match;  // one per thread, so a line allocates none
  const bool fast = triggers.use_hints;
  using mask_detail::Replaced;
  const auto step = [&](PatternId id, Replaced (*matcher)(std::string&), StartHint hint) {
    if (fast && matcher != nullptr) {
      const Replaced replaced = matcher(text);
      if (replaced != Replaced::unsure) return replaced == Replaced::some;
    }
    return substitute(compiled[id], text, match, fast ? hint : nullptr);
  };
  const bool user_info_removed =
      remove_user_info && triggers.user_info &&
      (step(kUserInfo, &mask_detail::replace_user_info, nullptr), true);
  bool changed = false;
  if (triggers.authorization) changed |= step(kAuthorization, nullptr, nullptr);
  if (triggers.bearer_basic)
    changed |= step(kBearerBasic, &mask_detail::replace_bearer_basic, nullptr);
  if (triggers.key_value)
    changed |= step(kKeyValue, &mask_detail::replace_key_values, &next_key_value_start);
  if (triggers.query_parameter)
    changed |= step(kQueryParameter, &mask_detail::replace_query_parameters, nullptr);
  if (!triggers.url_password) return;
  // Once every user part is gone and nothing else changed, none is left: the part after the last
  // "@" of a removed one holds no further "@" run, and no other "://" reaches into it. Otherwise a
  // value masked above may have held the "/" that ended an authority ("://token=/&@"), so the
  // user parts are looked for again on the changed text, and masking a masked line changes
  // nothing.
  if (fast && user_info_removed && !changed) return;
  UrlUserPart again = url_user_part(text);
  if (remove_user_info && again.user) {
    step(kUserInfo, &mask_detail::replace_user_info, nullptr);
    again = url_user_part(text);
  }
  if (again.password) step(kUrlPassword, nullptr, &next_url_password_start);
  if (!remove_user_info && again.user) step(kWebUser, nullptr, nullptr);
}

}  // namespace

Redactor::Redactor(std::vector<std::string> known_values) {
  std::vector<std::string> kept;
  for (auto& value : known_values) {
    if (utf8_char_count(value) >= 4) kept.push_back(std::move(value));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
    return a.size() > b.size();
  });
  for (auto& value : kept) {
    if (std::find(known_values_.begin(), known_values_.end(), value) == known_values_.end()) {
      known_values_.push_back(std::move(value));
    }
  }
  // The patterns compile when the first text that may hold a match comes: most runs only ever
  // mask texts that no pattern can match, and the compilation would be most of their masking.
}

Redactor redaction_patterns(std::vector<std::string> known_values) {
  return Redactor(std::move(known_values));
}

std::string redact_secret_matches(const Redactor& redactor, std::string_view input) {
  // Known values are replaced on the raw bytes, before any repair could split them.
  std::string text(input);
  for (const std::string& value : redactor.known_values()) {
    std::size_t pos = text.find(value);
    if (pos == std::string::npos) continue;
    std::string out;
    std::size_t copied = 0;
    while (pos != std::string::npos) {
      out.append(text, copied, pos - copied);
      out += "***";
      copied = pos + value.size();
      pos = text.find(value, copied);
    }
    out.append(text, copied, std::string::npos);
    text = std::move(out);
  }
  // A replacement can make a match of its own (the URL pattern's password takes in what the
  // key=value pattern left before an "@"), so the patterns run again over the text until it
  // stays as it is: redacting a redacted text changes nothing. Each round peels
  // one such layer; the bound keeps a crafted text of very many layers from running long, and
  // such a text, still changing, is withheld whole, so that nothing of it survives a later pass.
  constexpr int kLayers = 32;
  for (int round = 0; round <= kLayers; ++round) {
    std::string repaired;
    std::string_view view = text;
    const Triggers triggers = triggers_for(view, repaired);
    if (!repaired.empty()) text = std::move(repaired);
    const std::string before = text;
    apply_patterns(text, triggers, /*remove_user_info=*/false);
    if (text == before) return text;
  }
  return "***";
}

namespace {

// A line no pattern can match goes out as it came, or with only its words masked.
void append_unmatched(std::string_view line, const Triggers& triggers, std::string& out) {
  if (triggers.long_run) {
    append_masked_words(line, out);
  } else {
    out.append(line);
  }
}

}  // namespace

void mask_output_line_into(std::string_view line, std::string& out) {
  std::string repaired;
  const Triggers triggers = triggers_for(line, repaired);
  if (!triggers.any_pattern()) {
    append_unmatched(line, triggers, out);
    return;
  }
  // A line that only one pattern can match, where the word mask has nothing to do, goes out
  // replaced in one pass, without a working copy. For a URL's user part that holds whatever else
  // the password pattern would want: with nothing else changed it finds nothing once the user
  // parts are gone.
  if (triggers.use_hints && !triggers.long_run && !triggers.authorization && !triggers.bearer_basic &&
      !triggers.query_parameter) {
    using mask_detail::Replaced;
    if (triggers.user_info && !triggers.key_value &&
        mask_detail::append_without_user_info(line, triggers.first_user, out) != Replaced::unsure)
      return;
    if (triggers.key_value && !triggers.user_info && !triggers.url_password &&
        mask_detail::append_key_values_replaced(line, out) != Replaced::unsure)
      return;
  }
  // One working text per thread, so that a line allocates nothing once the buffers have grown.
  thread_local std::string text;
  text.assign(line);
  apply_patterns(text, triggers, /*remove_user_info=*/true);
  // Without a long run in the line the word mask has nothing to do after the patterns either:
  // they create no run of letters and digits, and each replacement puts a "*" or ":" into the
  // word it touches, so a word that is all token characters afterwards was one before, as a
  // run of the line.
  if (triggers.long_run) {
    append_masked_words(text, out);
  } else {
    out += text;
  }
}

void mask_service_line_into(const Redactor& redactor, std::string_view line, std::string& out) {
  const bool holds_known = std::ranges::any_of(
      redactor.known_values(), [&](const std::string& value) { return line.find(value) != std::string_view::npos; });
  if (!holds_known) {
    // Neither a value nor a pattern to replace: the redaction gives the line back (repaired), and
    // the output mask would scan that same text to the same triggers.
    std::string repaired;
    std::string_view view = line;
    const Triggers triggers = triggers_for(view, repaired);
    if (!triggers.any_pattern()) {
      append_unmatched(view, triggers, out);
      return;
    }
  }
  mask_output_line_into(redact_secret_matches(redactor, line), out);
}

std::string mask_output_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  mask_output_line_into(line, out);
  return out;
}

namespace mask_detail {

Utf8Check check_utf8(std::string_view line) { return check_line_utf8(line); }

Utf8Check check_utf8_bytewise(std::string_view line) { return check_utf8_scalar(line); }

std::string mask_output_line_unscanned(std::string_view line) {
  std::string text = is_valid_utf8(line) ? std::string(line) : utf8_lossy(line);
  apply_patterns(text, Triggers::all(), /*remove_user_info=*/true);
  std::string out;
  append_masked_words(text, out);
  return out;
}

}  // namespace mask_detail

std::vector<std::string> mask_url_credentials(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  const std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::vector<std::string> masked;
  masked.reserve(lines.size() - first);
  for (std::size_t i = first; i < lines.size(); ++i) masked.push_back(mask_output_line(lines[i]));
  return masked;
}

}  // namespace tavrel

// Four masking patterns as single passes over the bytes. The notes beside each matcher say how
// it walks the pattern: where the pattern could backtrack, why no other path can match.
//
// Classes on text that is valid UTF-8: `\w` and `\s` are the engine's Unicode classes, which
// are the ASCII ones on ASCII bytes ([0-9A-Za-z_] and tab, line feed, vertical tab, form feed,
// carriage return, space). A character above U+007F may be a letter, so where a matcher must
// know whether one is a word character it gives up. It may be white space only when it is one of
// U+0085, U+00A0, U+1680, U+180E, U+2000 to U+207F or U+3000 to U+303F (a superset of the
// Unicode white space), so only there does a matcher give up on a white space question.

#include "cli/src/base/mask/pattern_matchers.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>

#include "cli/src/base/text/ascii.hpp"

namespace tavrel::mask_detail {
namespace {

constexpr std::size_t npos = std::string_view::npos;

enum : std::uint8_t {
  kWordByte = 1,     // \w
  kSpaceByte = 2,    // \s
  kUserByte = 4,     // [^/\s@]
  kTokenByte = 8,    // [A-Za-z0-9._~+/=-]
  kCloserByte = 16,  // [}\])]
  kValueEnd = 32,    // [\s;&,]
  kMaskedEnd = 64,   // [\s;&,#]
};

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned c = 0; c < 128; ++c) {
    const char ch = static_cast<char>(c);
    const bool alnum =
        (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    const bool space = ch == ' ' || (ch >= '\t' && ch <= '\r');
    std::uint8_t k = 0;
    if (alnum || ch == '_') k |= kWordByte;
    if (space) k |= kSpaceByte;
    if (!space && ch != '/' && ch != '@') k |= kUserByte;
    if (alnum || ch == '.' || ch == '_' || ch == '~' || ch == '+' || ch == '/' || ch == '=' ||
        ch == '-')
      k |= kTokenByte;
    if (ch == '}' || ch == ']' || ch == ')') k |= kCloserByte;
    if (space || ch == ';' || ch == '&' || ch == ',') k |= kValueEnd | kMaskedEnd;
    if (ch == '#') k |= kMaskedEnd;
    table[c] = k;
  }
  // Bytes above 0x7F: never a token byte or a closer; a user byte and no value end unless the
  // character is white space, which `space_at` decides.
  for (unsigned c = 128; c < 256; ++c) table[c] = kUserByte;
  return table;
}

constexpr std::array<std::uint8_t, 256> kClasses = make_classes();

constexpr std::uint8_t class_of(char c) { return kClasses[static_cast<unsigned char>(c)]; }

constexpr bool is_high(char c) { return static_cast<unsigned char>(c) >= 0x80; }

enum class Answer { no, yes, unsure };

// Whether the character at `i` (a character boundary, or a continuation byte of a character
// already judged not to be white space) is white space.
Answer space_at(std::string_view t, std::size_t i) {
  const auto c = static_cast<unsigned char>(t[i]);
  if (c < 0x80) return (kClasses[c] & kSpaceByte) ? Answer::yes : Answer::no;
  const auto next = i + 1 < t.size() ? static_cast<unsigned char>(t[i + 1]) : 0u;
  const bool maybe = (c == 0xC2 && (next == 0x85 || next == 0xA0)) ||
                     (c == 0xE1 && (next == 0x9A || next == 0xA0)) ||
                     (c == 0xE2 && (next == 0x80 || next == 0x81)) || (c == 0xE3 && next == 0x80);
  return maybe ? Answer::unsure : Answer::no;
}

// The first position at or after `from` whose byte has the class `stop` or is white space,
// or the text's end; npos when a character on the way may be white space.
std::size_t run_until(std::string_view t, std::size_t from, std::uint8_t stop) {
  for (std::size_t i = from; i < t.size(); ++i) {
    if (class_of(t[i]) & stop) return i;
    if (is_high(t[i])) {
      const Answer space = space_at(t, i);
      if (space == Answer::unsure) return npos;
      if (space == Answer::yes) return i;
    }
  }
  return t.size();
}

// Builds the replaced text beside the original, which stays untouched until `finish`.
class Rewrite {
 public:
  explicit Rewrite(std::string& text) : text_(text) {}
  void replace(std::size_t begin, std::size_t end, std::string_view head, std::string_view tail) {
    std::string& out = buffer();
    if (!changed_) {
      out.clear();
      out.reserve(text_.size());
      changed_ = true;
    }
    out.append(text_, copied_, begin - copied_);
    out += head;
    out += tail;
    copied_ = end;
  }
  Replaced finish() {
    if (!changed_) return Replaced::none;
    std::string& out = buffer();
    out.append(text_, copied_, std::string::npos);
    text_.swap(out);
    return Replaced::some;
  }

 private:
  static std::string& buffer() {
    thread_local std::string out;  // one per thread, so a line allocates none once grown
    return out;
  }
  std::string& text_;
  std::size_t copied_ = 0;
  bool changed_ = false;
};

// Builds the replaced text straight onto the end of `out`, for a caller that needs no copy of
// its own; `abandon` takes back what it appended.
class AppendRewrite {
 public:
  AppendRewrite(std::string_view text, std::string& out) : text_(text), out_(out), mark_(out.size()) {}
  void replace(std::size_t begin, std::size_t end, std::string_view head, std::string_view tail) {
    out_.append(text_.substr(copied_, begin - copied_));
    out_ += head;
    out_ += tail;
    copied_ = end;
    changed_ = true;
  }
  Replaced finish() {
    out_.append(text_.substr(copied_));
    return changed_ ? Replaced::some : Replaced::none;
  }
  void abandon() { out_.resize(mark_); }

 private:
  std::string_view text_;
  std::string& out_;
  std::size_t mark_;
  std::size_t copied_ = 0;
  bool changed_ = false;
};

// The length of the key word the key=value pattern names that starts at `k`, or 0.
std::size_t key_word_length_at(std::string_view t, std::size_t k) {
  const auto is = [&](std::string_view word) {
    return k + word.size() <= t.size() && letters_iequal_at(t, k, word);
  };
  switch (ascii_lower(t[k])) {
    case 'p':
      if (is("passw")) return is("password") ? 8 : is("passwd") ? 6 : 0;
      return is("pwd") ? 3 : 0;
    case 's': return is("secret") ? 6 : 0;
    case 't': return is("token") ? 5 : 0;
    default: return 0;
  }
}

// The next key word at or after `from` (its length in `length`), or npos. Each word starts with
// one of the pairs "pa", "pw", "se" or "to" in any case, found sixteen at a time.
std::size_t next_key_word(std::string_view t, std::size_t from, std::size_t& length) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const auto is = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  for (; i + 17 <= t.size(); i += 16) {
    // Setting the case bit maps only "P" onto "p" (and so on): the pairs are letters.
    const __m128i a =
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i)), case_bit);
    const __m128i b =
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i + 1)), case_bit);
    __m128i hit = _mm_and_si128(is(a, 'p'), _mm_or_si128(is(b, 'a'), is(b, 'w')));
    hit = _mm_or_si128(hit, _mm_and_si128(is(a, 's'), is(b, 'e')));
    hit = _mm_or_si128(hit, _mm_and_si128(is(a, 't'), is(b, 'o')));
    for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1) {
      const std::size_t k = i + static_cast<std::size_t>(__builtin_ctz(mask));
      length = key_word_length_at(t, k);
      if (length != 0) return k;
    }
  }
#endif
  for (; i < t.size(); ++i) {
    length = key_word_length_at(t, i);
    if (length != 0) return i;
  }
  return npos;
}

// Whether `head` ends with exactly two "/", as the "//" of an address does.
bool ends_with_two_slashes(std::string_view head) {
  const std::size_t n = head.size();
  return n >= 2 && head[n - 1] == '/' && head[n - 2] == '/' && (n < 3 || head[n - 3] != '/');
}

// Whether closing brackets from `j` on are followed by a byte of class `ends` or the text's end
// (the look-ahead after a quoted value); `unsure` is set when that depends on a character that
// may be white space.
bool closers_then(std::string_view t, std::size_t j, std::uint8_t ends, bool& unsure) {
  while (j < t.size() && (class_of(t[j]) & kCloserByte)) ++j;
  if (j >= t.size() || (class_of(t[j]) & ends)) return true;
  if (is_high(t[j])) {
    const Answer space = space_at(t, j);
    if (space == Answer::unsure) unsure = true;
    return space == Answer::yes;
  }
  return false;
}

// The first byte at or after `from` that is "/", "?", "#", "@", ASCII white space or above
// 0x7F, or the text's end.
std::size_t next_user_stop(std::string_view t, std::size_t from) {
  std::size_t i = from;
#if defined(__SSE2__)
  const auto is = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  for (; i + 16 <= t.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
    // Tab to carriage return are the bytes 0x09 to 0x0D; bytes above 0x7F are negative.
    const __m128i control = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x08)),
                                          _mm_cmpgt_epi8(_mm_set1_epi8(0x0E), v));
    __m128i stop = _mm_or_si128(is(v, '/'), is(v, '@'));
    stop = _mm_or_si128(stop, _mm_or_si128(is(v, ' '), control));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(stop, v)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < t.size() && (class_of(t[i]) & kUserByte) && !is_high(t[i])) ++i;
  return i;
}

}  // namespace

std::size_t find_scheme_end(std::string_view line, std::size_t from) {
  std::size_t i = from;
#if defined(__SSE2__)
  // Sixteen starts at a time: ":" at the start, "/" one and two bytes on.
  const auto is = [](const char* p, char c) {
    return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8(c));
  };
  for (; i + 18 <= line.size(); i += 16) {
    const char* p = line.data() + i;
    const __m128i hit = _mm_and_si128(is(p, ':'), _mm_and_si128(is(p + 1, '/'), is(p + 2, '/')));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i + 3 <= line.size(); ++i) {
    if (line[i] == ':' && line[i + 1] == '/' && line[i + 2] == '/') return i;
  }
  return npos;
}

// At each "://" in turn: a run of user-part bytes that is not empty and ends at "@", then
// possessively every further run that ends at "@". Nothing here can backtrack, so a start
// either gives this match or none, and the next start to try is the next "://".
template <typename Out>
Replaced user_info_pass(std::string_view t, std::size_t pos, Out& rewrite) {
  for (;;) {
    const std::size_t scheme = find_scheme_end(t, pos);
    if (scheme == npos) break;
    std::size_t end = npos;
    for (std::size_t run = scheme + 3;;) {
      std::size_t j = next_user_stop(t, run);
      while (j < t.size() && is_high(t[j])) {
        const Answer space = space_at(t, j);
        if (space == Answer::unsure) return Replaced::unsure;
        if (space == Answer::yes) break;
        j = next_user_stop(t, j + 1);
      }
      if (j >= t.size() || t[j] != '@' || (end == npos && j == run)) break;
      end = j + 1;
      run = end;
    }
    if (end == npos) {
      pos = scheme + 1;
      continue;
    }
    rewrite.replace(scheme, end, "://", {});
    pos = end;
  }
  return rewrite.finish();
}

Replaced replace_user_info(std::string& text) {
  Rewrite rewrite(text);
  return user_info_pass(text, 0, rewrite);
}

Replaced append_without_user_info(std::string_view line, std::size_t from, std::string& out) {
  AppendRewrite rewrite(line, out);
  const Replaced replaced = user_info_pass(line, from, rewrite);
  if (replaced == Replaced::unsure) rewrite.abandon();
  return replaced;
}

// A start is a "b" with no word character before it that begins one of the two words, then
// white space, then token bytes other than the lone word "token". The white space and the token
// bytes are disjoint, so neither run can give back anything the other could use.
Replaced replace_bearer_basic(std::string& text) {
  Rewrite rewrite(text);
  const std::string_view t = text;
  for (std::size_t s = 0; s < t.size(); ++s) {
    if ((t[s] | 0x20) != 'b') continue;
    const std::string_view rest = t.substr(s);
    const std::size_t length =
        ascii_istarts_with(rest, "bearer") ? 6 : ascii_istarts_with(rest, "basic") ? 5 : 0;
    if (length == 0) continue;
    if (s > 0) {
      if (is_high(t[s - 1])) return Replaced::unsure;
      if (class_of(t[s - 1]) & kWordByte) continue;
    }
    std::size_t j = s + length;
    for (; j < t.size(); ++j) {
      const Answer space = space_at(t, j);
      if (space == Answer::unsure) return Replaced::unsure;
      if (space == Answer::no) break;
    }
    if (j == s + length) continue;
    std::size_t k = j;
    while (k < t.size() && (class_of(t[k]) & kTokenByte)) ++k;
    if (k == j || (k - j == 5 && ascii_iequal(t.substr(j, 5), "token"))) continue;
    rewrite.replace(s, k, t.substr(s, length), " ***");
    s = k - 1;
  }
  return rewrite.finish();
}

// A match starts where a run of word characters starts that holds a key word; whichever key
// word the engine settles on, the possessive run after it ends where the word run ends, so a
// run either matches from its start in one way or not at all. After the run: an optional quote
// (taking it is the only way "=" or ":" can follow, as a quote is neither), white space, "=" or
// ":", white space, and the value, tried where that white space ends (every shorter choice
// leaves white space in front, which no value form accepts). Of the values, a quoted one that
// closes always matches (as itself before closing brackets and a value end, else running on
// like an unquoted one); then "***" before closing brackets and a value end or "#"; then a
// run of bytes up to a value end (any byte but a value end first). The run of word characters,
// "-" and "*" that holds the key may not follow one "/" or three or more (the key ends a path);
// after exactly "//" it is taken. A run's start is walked back to once, however many key words it
// holds.
template <typename Out>
Replaced key_values_pass(std::string_view t, Out& rewrite) {
  const std::size_t n = t.size();
  std::size_t pos = 0;
  std::size_t run_begin = 0;   // where the run around the last key walked from starts
  std::size_t run_walked = 0;  // that key's start, down to which the run is known
  for (;;) {
    std::size_t length = 0;
    const std::size_t key = next_key_word(t, pos, length);
    if (key == npos) break;
    std::size_t start = key;
    while (start > pos && (class_of(t[start - 1]) & kWordByte)) --start;
    std::size_t run_end = key + length;
    while (run_end < n && (class_of(t[run_end]) & kWordByte)) ++run_end;
    pos = run_end;
    if (start > 0) {
      if (is_high(t[start - 1])) return Replaced::unsure;
      // The word run began before the search did: no start inside it has a non-word before it.
      if (class_of(t[start - 1]) & kWordByte) continue;
    }
    std::size_t begin = start;
    while (begin > run_walked && (t[begin - 1] == '-' || t[begin - 1] == '*' || (class_of(t[begin - 1]) & kWordByte)))
      --begin;
    if (begin == run_walked) begin = run_begin;
    run_begin = begin;
    run_walked = start;
    if (begin > 0) {
      if (is_high(t[begin - 1])) return Replaced::unsure;
      if (t[begin - 1] == '/' && !ends_with_two_slashes(t.substr(0, begin))) continue;
    }
    if (run_end < n && is_high(t[run_end])) return Replaced::unsure;
    std::size_t i = run_end;
    if (i < n && (t[i] == '"' || t[i] == '\'')) ++i;
    const auto skip_space = [&](std::size_t& at) {
      for (; at < n; ++at) {
        const Answer space = space_at(t, at);
        if (space == Answer::unsure) return false;
        if (space == Answer::no) break;
      }
      return true;
    };
    if (!skip_space(i)) return Replaced::unsure;
    if (i >= n || (t[i] != '=' && t[i] != ':')) continue;
    ++i;
    if (!skip_space(i)) return Replaced::unsure;
    const std::size_t value = i;
    std::size_t end = npos;
    bool unsure = false;
    if (value < n && (t[value] == '"' || t[value] == '\'')) {
      const std::size_t close = t.find(t[value], value + 1);
      if (close != npos) {
        end = closers_then(t, close + 1, kValueEnd, unsure) ? close + 1
                                                            : run_until(t, close + 1, kValueEnd);
        if (unsure || end == npos) return Replaced::unsure;
      }
    }
    if (end == npos && t.substr(value, 3) == "***") {
      if (closers_then(t, value + 3, kMaskedEnd, unsure)) end = value + 3;
      if (unsure) return Replaced::unsure;
    }
    if (end == npos && value < n && !(class_of(t[value]) & kValueEnd)) {
      // `value` is where white space ended, so its character is none. A bare value runs to a
      // value end, quotes and brackets included: they may be the secret's own characters.
      end = run_until(t, value + 1, kValueEnd);
      if (end == npos) return Replaced::unsure;
    }
    if (end == npos) continue;
    rewrite.replace(start, end, t.substr(start, value - start), "***");
    pos = end;
  }
  return rewrite.finish();
}

Replaced replace_key_values(std::string& text) {
  Rewrite rewrite(text);
  return key_values_pass(text, rewrite);
}

Replaced append_key_values_replaced(std::string_view line, std::string& out) {
  AppendRewrite rewrite(line, out);
  const Replaced replaced = key_values_pass(line, rewrite);
  if (replaced == Replaced::unsure) rewrite.abandon();
  return replaced;
}

bool is_secret_parameter_name(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kNames = {
      "code",          "state",  "session_state", "access_token", "id_token",
      "refresh_token", "token",  "password",      "secret",       "client_secret",
      "api_key",       "apikey", "sig",           "signature",
  };
  for (const std::string_view known : kNames) {
    if (ascii_iequal(name, known)) return true;
  }
  for (const std::string_view suffix : {std::string_view("_token"), std::string_view("_secret")}) {
    if (name.size() < suffix.size() ||
        !ascii_iequal(name.substr(name.size() - suffix.size()), suffix))
      continue;
    bool prefix_ok = true;
    for (const char c : name.substr(0, name.size() - suffix.size())) {
      const char lower = ascii_lower(c);
      const bool allowed =
          (c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'z') || c == '.' || c == '-';
      if (!allowed) {
        prefix_ok = false;
        break;
      }
    }
    if (prefix_ok) return true;
  }
  return false;
}

// A start is a "?" or "&"; every name the pattern accepts is free of "=" and must be followed
// by one, so the name is exactly the text up to the next "=". The value runs to the first "&",
// "#" or white space. The next "=" after a separator serves every separator before it, which
// keeps the walk linear.
Replaced replace_query_parameters(std::string& text) {
  Rewrite rewrite(text);
  const std::string_view t = text;
  const auto next_separator = [&](std::size_t from) {
    for (; from < t.size(); ++from) {
      if (t[from] == '?' || t[from] == '&') return from;
    }
    return npos;
  };
  std::size_t equals = npos;
  for (std::size_t q = next_separator(0); q != npos;) {
    if (equals == npos || equals <= q) {
      equals = t.find('=', q + 1);
      if (equals == npos) break;
    }
    if (!is_secret_parameter_name(t.substr(q + 1, equals - q - 1))) {
      q = next_separator(q + 1);
      continue;
    }
    std::size_t end = equals + 1;
    for (; end < t.size() && t[end] != '&' && t[end] != '#'; ++end) {
      const Answer space = space_at(t, end);
      if (space == Answer::unsure) return Replaced::unsure;
      if (space == Answer::yes) break;
    }
    rewrite.replace(q, end, t.substr(q, equals + 1 - q), "***");
    q = next_separator(end);
  }
  return rewrite.finish();
}

}  // namespace tavrel::mask_detail

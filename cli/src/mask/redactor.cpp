// The pattern half of the masks: the redactor's five patterns, the URL user-part removal and
// the masked tail of a command's output.
//
// Speed matters because whole logs pass through here. Two things keep it near copy speed:
// - a cheap scan of each all-ASCII line decides which patterns can match at all, and the
//   regular expressions run only for those (a line with a non-ASCII byte runs every pattern,
//   since caseless Unicode matching folds characters such as U+212A KELVIN SIGN onto "k");
// - the patterns are written so that no subject makes them backtrack quadratically, without
//   changing what they match (see the notes beside each one).

#define PCRE2_CODE_UNIT_WIDTH 8

#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "cli/src/mask/mask.hpp"
#include "cli/src/mask/utf8.hpp"

namespace tavrel {
namespace {

using mask_detail::is_ascii;
using mask_detail::is_valid_utf8;
using mask_detail::repair_utf8;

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
  kPatternCount,
};

// Compiled once per process and never freed; the compiled codes are read-only.
const std::array<Pattern, kPatternCount>& patterns() {
  static const std::array<Pattern, kPatternCount> compiled = {
      // The whole user part of an address: the user name goes as well as the password.
      compile(R"(://[^/\s@]++@)", "://"),
      compile(R"((?i)(authorization\s*:\s*).+)", "${1}***"),
      compile(R"((?i)\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]+)", "${1} ***"),
      // A key containing a secret word, then "=" or ":" and the value. A match always starts
      // where a run of word characters starts, so the look-behind only spares the engine the
      // hopeless starts inside a word; the possessive run after the key word gives nothing
      // back that the following quote, space, "=" or ":" could use.
      compile(
          R"((?i)(?<!\w)(\w*(?:password|passwd|pwd|secret|token|credential)\w*+["']?\s*[=:]\s*)("[^"]*"|'[^']*'|[^\s;&,]+))",
          "${1}***"),
      compile(
          R"((?i)([?&])((?:code|state|session_state|access_token|id_token|refresh_token|token|password|secret|client_secret|api_key|apikey|sig|signature|[A-Za-z0-9.-]*_(?:token|secret)))=[^&\s#]*)",
          "${1}${2}=***"),
      // Every start inside one scheme-character run ends that run at the same place, so when
      // the rest fails from one start it fails from all of them: (*SKIP) moves past the run.
      compile(R"(([A-Za-z][A-Za-z0-9+.-]*+(*SKIP)://)([^/\s:@]+):([^/\s@]+)@)",
              "${1}${2}:***@"),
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

// Replaces every non-overlapping match, left to right. `text` is valid UTF-8.
void substitute(const Pattern& pattern, std::string& text, MatchData& match) {
  std::string out;
  std::size_t copied = 0;
  std::size_t start = 0;
  bool changed = false;
  while (start <= text.size()) {
    const int rc = pcre2_match(pattern.code, reinterpret_cast<PCRE2_SPTR>(text.data()),
                               text.size(), start, PCRE2_NO_UTF_CHECK, match.get(), nullptr);
    if (rc < 0) break;  // no match, or a resource limit: what was replaced so far stays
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
    text = std::move(out);
  }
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

  bool any() const {
    return user_info || authorization || bearer_basic || key_value || query_parameter ||
           url_password;
  }
  static Triggers all() { return {true, true, true, true, true, true}; }
};

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.size() >= needle.size() &&
         memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

Triggers scan_ascii(std::string_view line) {
  bool colon = false, equals = false, query = false, at = false, letter_b = false;
  for (const char c : line) {
    switch (c) {
      case ':': colon = true; break;
      case '=': equals = true; break;
      case '?':
      case '&': query = true; break;
      case '@': at = true; break;
      case 'b':
      case 'B': letter_b = true; break;
      default: break;
    }
  }
  Triggers t;
  const bool url = colon && contains(line, "://");
  t.user_info = url && at;
  t.url_password = url && at;
  t.query_parameter = query && equals;
  const bool wants_words = letter_b || colon || equals;
  if (!wants_words) return t;
  // Keyword tests on a lower-cased copy; lines are short, so a stack buffer does for most.
  std::array<char, 512> small;
  std::string large;
  char* lower = small.data();
  if (line.size() > small.size()) {
    large.resize(line.size());
    lower = large.data();
  }
  for (std::size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    lower[i] = static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c | 0x20 : c);
  }
  const std::string_view text(lower, line.size());
  {
    t.bearer_basic = letter_b && (contains(text, "bearer") || contains(text, "basic"));
    t.authorization = colon && contains(text, "authorization");
    t.key_value = (colon || equals) &&
                  (contains(text, "passw") || contains(text, "pwd") ||
                   contains(text, "secret") || contains(text, "token") ||
                   contains(text, "credential"));
  }
  return t;
}

// Applies the steps the triggers allow to valid UTF-8 text, in the fixed order.
void apply_patterns(std::string& text, const Triggers& triggers, bool remove_user_info) {
  if (!triggers.any()) return;
  const auto& compiled = patterns();
  MatchData match;
  if (remove_user_info && triggers.user_info) substitute(compiled[kUserInfo], text, match);
  if (triggers.authorization) substitute(compiled[kAuthorization], text, match);
  if (triggers.bearer_basic) substitute(compiled[kBearerBasic], text, match);
  if (triggers.key_value) substitute(compiled[kKeyValue], text, match);
  if (triggers.query_parameter) substitute(compiled[kQueryParameter], text, match);
  if (triggers.url_password) substitute(compiled[kUrlPassword], text, match);
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool is_trim_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_trim_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_trim_space(text.back())) text.remove_suffix(1);
  return text;
}

// Writes `mask_secret_words` of `line` onto `out`.
void append_masked_words(std::string_view line, std::string& out);

}  // namespace

Redactor::Redactor(std::vector<std::string> known_values) {
  std::vector<std::string> kept;
  for (auto& value : known_values) {
    if (scalar_count(value) >= 4) kept.push_back(std::move(value));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
    return a.size() > b.size();
  });
  for (auto& value : kept) {
    if (std::find(known_values_.begin(), known_values_.end(), value) == known_values_.end()) {
      known_values_.push_back(std::move(value));
    }
  }
  patterns();  // compile up front, so a broken pattern shows at construction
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
  Triggers triggers = Triggers::all();
  if (is_ascii(text)) {
    triggers = scan_ascii(text);
  } else if (!is_valid_utf8(text)) {
    text = repair_utf8(text);
  }
  apply_patterns(text, triggers, /*remove_user_info=*/false);
  return text;
}

std::string mask_output_line(std::string_view line) {
  std::string repaired;
  Triggers triggers = Triggers::all();
  if (is_ascii(line)) {
    triggers = scan_ascii(line);
  } else if (!is_valid_utf8(line)) {
    repaired = repair_utf8(line);
    line = repaired;
  }
  std::string out;
  if (!triggers.any()) {
    out.reserve(line.size());
    append_masked_words(line, out);
    return out;
  }
  std::string text(line);
  apply_patterns(text, triggers, /*remove_user_info=*/true);
  out.reserve(text.size());
  append_masked_words(text, out);
  return out;
}

std::vector<std::string> mask_url_credentials(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim_ascii(text.substr(pos, end - pos));
    if (!line.empty()) lines.push_back(line);
    pos = end + 1;
  }
  const std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::vector<std::string> masked;
  masked.reserve(lines.size() - first);
  for (std::size_t i = first; i < lines.size(); ++i) masked.push_back(mask_output_line(lines[i]));
  return masked;
}

namespace {

void append_masked_words(std::string_view line, std::string& out) {
  // Words shorter than 20 bytes can hold neither a secret-looking run nor a whole-word token;
  // they are copied as they are.
  std::size_t pos = 0;
  while (true) {
    const void* space = std::memchr(line.data() + pos, ' ', line.size() - pos);
    const std::size_t end =
        space ? static_cast<std::size_t>(static_cast<const char*>(space) - line.data())
              : line.size();
    const std::string_view word = line.substr(pos, end - pos);
    if (word.size() < 20) {
      out.append(word);
    } else {
      out += mask_secret_word(word);
    }
    if (end == line.size()) break;
    out.push_back(' ');
    pos = end + 1;
  }
}

}  // namespace
}  // namespace tavrel

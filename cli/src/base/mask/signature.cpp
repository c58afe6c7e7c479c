// Error signatures: one stable, secret-free line per error text, so that the same failure
// groups together in the issue loop and in error reports whatever ids, numbers and paths it
// carried. Also the small secret-name tests that callers use to leave values out.

#include <algorithm>
#include <array>
#include <vector>

#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/mask/utf8.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {
namespace {

constexpr std::size_t kSignatureLimit = 200;

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

std::string join(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

std::string repaired(std::string_view text) {
  return mask_detail::is_ascii(text) || is_valid_utf8(text)
             ? std::string(text)
             : utf8_lossy(text);
}

std::string_view strip_wrapping(std::string_view word) {
  while (!word.empty() && is_wrapping_punctuation(static_cast<unsigned char>(word.front()))) {
    word.remove_prefix(1);
  }
  while (!word.empty() && is_wrapping_punctuation(static_cast<unsigned char>(word.back()))) {
    word.remove_suffix(1);
  }
  return word;
}

std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  return text;
}

// The prefixes of well-known token formats, in lower case: AI vendors' secret keys, GitHub
// personal and OAuth tokens, GitLab personal access tokens, Slack tokens, AWS access key ids,
// the base64 start of a JSON Web Token's header, Google OAuth access tokens.
constexpr std::array<std::string_view, 8> kTokenPrefixes = {
    "sk-", "ghp_", "gho_", "glpat-", "xox", "akia", "eyj", "ya29.",
};

// Whether a key (its lower-case form) names a secret, so that its value is one.
bool names_secret(std::string_view key) {
  return contains_any(key, {"password", "passwd", "pwd", "secret", "token", "apikey", "api_key", "api-key",
                            "authorization", "credential", "private_key"});
}

// Whether the word after `lower` is a secret value: a scheme or a name that precedes its
// credential ("Bearer x", "token x"), or an option naming a secret whose value is not attached
// to it ("--password x", "-api-key x").
bool value_follows(std::string_view lower) {
  if (lower == "bearer" || lower == "basic" || lower == "token") return true;
  return lower.starts_with('-') && lower.find_first_of("=:") == std::string_view::npos && names_secret(lower);
}

// Decides the signature form of one word; `lower` is its core in lower case.
std::string_view judge_word(std::string_view word, std::string_view core, std::string_view lower) {
  constexpr std::string_view kPath = "<path>";
  constexpr std::string_view kRedacted = "<redacted>";
  if (core.find("://") != std::string_view::npos) return kPath;
  if (core.find_first_of("/\\") != std::string_view::npos) return kPath;
  if (!core.empty() && core.front() == '~') return kPath;
  const std::size_t separator = lower.find_first_of("=:");
  if (separator != std::string_view::npos) {
    const std::string_view key = lower.substr(0, separator);
    const std::string_view value = strip_quotes(lower.substr(separator + 1));
    if (!value.empty() && names_secret(key)) return kRedacted;
  }
  for (const std::string_view prefix : kTokenPrefixes) {
    if (lower.starts_with(prefix)) return kRedacted;
  }
  const auto first = std::find_if(core.begin(), core.end(), is_ascii_alnum);
  if (first != core.end()) {
    const auto last = std::find_if(core.rbegin(), core.rend(), is_ascii_alnum).base();
    if (looks_like_secret(std::string_view(first, last))) return kRedacted;
  }
  return word;
}

}  // namespace

bool is_wrapping_punctuation(char32_t c) {
  switch (c) {
    case '"': case '\'': case '`': case '(': case ')': case '[': case ']':
    case '{': case '}': case ',': case ';': case '<': case '>':
      return true;
    default:
      return false;
  }
}

std::string mask_secret_arguments(std::string_view input) {
  const std::string text = repaired(input);
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size() && words.empty()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    words = split_unicode_space(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
  }
  std::vector<std::string_view> judged;
  judged.reserve(words.size());
  bool redact_next = false;
  for (const std::string_view word : words) {
    const std::string_view core = strip_wrapping(word);
    const std::string lower = ascii_lower(core);
    judged.push_back(redact_next ? std::string_view("<redacted>") : judge_word(word, core, lower));
    redact_next = value_follows(lower);
  }
  return normalize_failure_text(join(judged));
}

void normalize_failure_word(std::string_view word, std::string& out) {
  if (word.empty()) return;
  if (word.size() >= 7 && std::all_of(word.begin(), word.end(), is_ascii_hex_digit) &&
      std::any_of(word.begin(), word.end(), is_ascii_digit) &&
      !std::all_of(word.begin(), word.end(), is_ascii_digit)) {
    out += "<hex>";
    return;
  }
  bool in_digits = false;
  for (const char c : word) {
    if (is_ascii_digit(c)) {
      if (!in_digits) out.push_back('#');
      in_digits = true;
    } else {
      out.push_back(c);
      in_digits = false;
    }
  }
}

std::string normalize_failure_text(std::string_view input) {
  const std::string text = repaired(input);
  std::string normal;
  normal.reserve(text.size());
  std::size_t word_start = 0;
  std::size_t pos = 0;
  for (; pos < text.size(); ++pos) {
    if (is_ascii_alnum(text[pos])) continue;
    normalize_failure_word(std::string_view(text).substr(word_start, pos - word_start), normal);
    normal.push_back(text[pos]);  // bytes of a multi-byte character are copied one by one
    word_start = pos + 1;
  }
  normalize_failure_word(std::string_view(text).substr(word_start, pos - word_start), normal);
  std::string joined = join(split_unicode_space(normal));
  joined.resize(first_utf8_chars(joined, kSignatureLimit).size());
  return joined;
}

bool is_secret_key_name(std::string_view name,
                        const std::set<std::string, std::less<>>& secret_entries) {
  if (contains_any(ascii_lower(name), {"password", "passwd", "pwd", "secret", "token"})) {
    return true;
  }
  return secret_entries.contains(name);
}

bool line_names_no_secret(std::string_view line) {
  return !contains_any(ascii_lower(line), {"password", "secret", "token", "credential"});
}

}  // namespace tavrel

#pragma once
// Hand-written forms of four of the masking patterns: the URL user part, bearer/basic
// credentials, key=value secrets and secret query parameters. Each one replaces every match
// left to right exactly as the pattern's substitution does, in one pass and without the
// pattern engine, and says whether it replaced anything. Where the answer would depend on
// whether a character above U+007F is a Unicode word character or white space (classes only
// the engine knows), it answers `unsure` and leaves the text as it was: the caller then runs
// the pattern. Letter case is folded in ASCII only, so the caller must not use them on text
// holding one of the two characters that caseless matching folds onto ASCII letters (U+017F
// and U+212A).

#include <cstddef>
#include <cstdint>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>

namespace tavrel::mask_detail {

/// True when the `word.size()` bytes of `text` at `at` (all inside it) spell `word`, which is
/// lower-case ASCII letters only, in any ASCII letter case: eight bytes at a time. Setting the
/// case bit maps only upper-case letters onto lower-case ones.
static_assert(std::endian::native == std::endian::little, "the eight-byte compares keep the low bytes");
inline bool letters_iequal_at(std::string_view text, std::size_t at, std::string_view word) {
  for (std::size_t off = 0; off < word.size(); off += 8) {
    const std::size_t count = word.size() - off < 8 ? word.size() - off : 8;
    std::uint64_t got = 0, want = 0;
    if (at + off + 8 <= text.size()) {
      std::memcpy(&got, text.data() + at + off, 8);
    } else {
      std::memcpy(&got, text.data() + at + off, count);
    }
    std::memcpy(&want, word.data() + off, count);
    const std::uint64_t keep = count == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * count)) - 1;
    if (((got | 0x2020202020202020ull) & keep) != want) return false;
  }
  return true;
}

/// What a matcher did: replaced nothing, replaced matches, or left the text to the pattern.
enum class Replaced { none, some, unsure };

/// `://[^/\s@]++@(?:[^/\s@]*+@)*+` replaced by "://".
Replaced replace_user_info(std::string& text);

/// Appends `line` to `out` with the same replacement as `replace_user_info`, looking for
/// matches from `from` on (the caller knows none starts before it); on `unsure` it appends
/// nothing.
Replaced append_without_user_info(std::string_view line, std::size_t from, std::string& out);

/// `(?i)\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]+` replaced by "${1} ***".
Replaced replace_bearer_basic(std::string& text);

/// The key=value pattern (a key holding password, passwd, pwd, secret or token,
/// then "=" or ":" and the value) replaced by the key part and "***".
Replaced replace_key_values(std::string& text);

/// Appends `line` to `out` with the same replacement as `replace_key_values`; on `unsure` it
/// appends nothing.
Replaced append_key_values_replaced(std::string_view line, std::string& out);

/// `(?i)([?&])(name)=[^&\s#]*` for the secret parameter names, replaced by "${1}${2}=***".
Replaced replace_query_parameters(std::string& text);

/// True for a query parameter name whose value the query pattern hides.
bool is_secret_parameter_name(std::string_view name);

/// The first "://" at or after `from`, or npos.
std::size_t find_scheme_end(std::string_view line, std::size_t from);

}  // namespace tavrel::mask_detail

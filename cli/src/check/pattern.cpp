/*
 * Wraps PCRE2 for the rest of the gate: a pattern string is compiled once into code held by a
 * shared_ptr, so copies of a Pattern share it and the last one frees it. The views that a match
 * returns point into the caller's text, which must outlive them.
 */
#include "cli/src/check/pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace tavrel::gate {

struct Pattern::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

std::expected<Pattern, std::string> Pattern::compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    return std::unexpected(std::string(reinterpret_cast<const char*>(buffer)) + " at offset " + std::to_string(offset));
  }
  // The result is ignored because pcre2_match falls back to the interpreter when there is no JIT
  // code.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto owned = std::make_shared<Code>();
  owned->code = code;
  return Pattern(std::move(owned));
}

bool Pattern::search(std::string_view text) const { return match(text).has_value(); }

std::optional<std::vector<std::optional<std::string_view>>> Pattern::match(std::string_view text) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
  std::optional<std::vector<std::optional<std::string_view>>> groups;
  // No match and a matching error both give a negative rc, so both come back as none.
  if (rc > 0) {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    groups.emplace();
    for (int i = 0; i < rc; ++i) {
      if (ovector[2 * i] == PCRE2_UNSET) {
        groups->push_back(std::nullopt);
      } else {
        groups->push_back(text.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
      }
    }
    std::uint32_t count = 0;
    pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &count);
    // rc stops after the highest group that was set: for (a)|(b) on "a" it is 2, and this adds the
    // unset group 2 as none.
    groups->resize(count + 1);
  }
  pcre2_match_data_free(data);
  return groups;
}

// An unknown name gives PCRE2's negative error code. The copy supplies the terminating NUL that
// the lookup needs.
int Pattern::group(std::string_view name) const {
  const std::string text(name);
  return pcre2_substring_number_from_name(code_->code, reinterpret_cast<PCRE2_SPTR>(text.c_str()));
}

std::string escape_pattern(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(R"(\^$.|?*+()[]{}-/#)").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace tavrel::gate

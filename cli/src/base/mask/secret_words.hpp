#pragma once
// The word mask in its appending form, for the line masks that build one output buffer.

#include <string>
#include <string_view>

namespace tavrel::mask_detail {

/// Appends `mask_secret_word(word)` to `out`.
void append_masked_word(std::string_view word, std::string& out);

/// True when `mask_secret_word` would change the word.
bool word_needs_mask(std::string_view word);

/// Appends `mask_secret_words(line)` to `out`.
void append_masked_words(std::string_view line, std::string& out);

}  // namespace tavrel::mask_detail

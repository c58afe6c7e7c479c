#pragma once
// The output-line mask without its shortcuts, for tests that check the shortcuts change nothing.

#include <string>
#include <string_view>

namespace tavrel::mask_detail {

/// `mask_output_line` with every pattern run and every word looked at, whatever the line
/// holds: slow, and by construction the result the fast paths must reproduce.
std::string mask_output_line_unscanned(std::string_view line);

/// What the masks need to know of a line that is not all ASCII.
struct Utf8Check {
  bool valid = true;   ///< well-formed UTF-8
  bool folds = false;  ///< holds U+212A or U+017F, which caseless matching folds onto ASCII
};

/// The check as the masks run it: 32 bytes at a time where the processor can.
Utf8Check check_utf8(std::string_view line);

/// The same check one character at a time: the reference the vector form must equal.
Utf8Check check_utf8_bytewise(std::string_view line);

}  // namespace tavrel::mask_detail

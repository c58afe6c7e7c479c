#pragma once
// The output-line mask without its shortcuts, for tests that check the shortcuts change nothing.

#include <string>
#include <string_view>

namespace tavrel::mask_detail {

/// `mask_output_line` with every pattern run and every word looked at, whatever the line
/// holds: slow, and by construction the result the fast paths must reproduce.
std::string mask_output_line_unscanned(std::string_view line);

}  // namespace tavrel::mask_detail

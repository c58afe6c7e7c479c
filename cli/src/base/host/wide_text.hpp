#pragma once
// Windows speaks UTF-16 at its edges; inside, every text is UTF-8. Compiled only there.

#include <string>
#include <string_view>

namespace tavrel {

/// The UTF-16 form of a UTF-8 text (invalid sequences become U+FFFD).
std::wstring widen(std::string_view s);
/// The UTF-8 form of a UTF-16 text (a lone surrogate becomes U+FFFD).
std::string narrow(std::wstring_view w);

}  // namespace tavrel

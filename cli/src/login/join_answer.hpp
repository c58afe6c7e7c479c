#pragma once
// The answer to a question whose default is yes.

#include <istream>
#include <string_view>

namespace tavrel {

/// True for an empty answer, "y" or "yes" in any case (white space around it ignored).
bool is_yes_answer(std::string_view answer);

/// Reads one line of `in` as the answer. Input that ends, or cannot be read, before a line is
/// the empty answer, so yes: the question's default.
bool read_yes_answer(std::istream& in);

}  // namespace tavrel

#pragma once
// The answer to a question whose default is yes.

#include <string_view>

namespace tavrel {

/// True for an empty answer, "y" or "yes" in any case (white space around it ignored).
bool is_yes_answer(std::string_view answer);

}  // namespace tavrel

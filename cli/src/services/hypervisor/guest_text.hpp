#pragma once
// Text from inside a VM (its agent's answer, a guest script's output, a PowerShell Direct
// session's errors) as it stands under a message of the program's own.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel {

/// `text` quoted under a message: a line break, then each of its non-blank lines on a line of its
/// own indented by four spaces, its control characters shown as "?" and secrets masked, so that
/// none of it starts a line that reads as the program's own ("next: ..."). A carriage return
/// alone breaks a line as a line feed does. With `last_lines` above 0 only that many of the last
/// lines are kept. Empty when the text holds nothing but white space. Every road that puts a
/// guest's text into a message goes through here.
std::string quote_guest_text(std::string_view text, std::size_t last_lines = 0);

/// `message`, followed by ":" and the quoted `text` when that holds anything.
std::string with_guest_text(std::string message, std::string_view text, std::size_t last_lines = 0);

}  // namespace tavrel

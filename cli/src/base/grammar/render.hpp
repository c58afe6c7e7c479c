#pragma once
// Rendering pieces shared by the parser (help requests, usage lines of errors) and the public
// help functions. Internal to the grammar library.

#include <string>
#include <vector>

#include "cli/src/base/grammar/command.hpp"

namespace tavrel::grammar::detail {

/// The commands from the root down to the one being rendered (root first, never empty).
using Chain = std::vector<const Command*>;

/// The word of the help subcommand that every command with subcommands gets.
inline constexpr std::string_view kHelpWord = "help";
/// Its one-line description, as listed under "Commands:".
inline constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

/// The whole help text of the last command of `chain`; `long_form` for --help.
std::string help_text(const Chain& chain, bool long_form);
/// The usage of the last command of `chain`, without the "Usage: " heading.
std::string usage_line(const Chain& chain);
/// How an argument is named in messages: "--name <NAME>", "--fix", "-v", "<FILE>", "[ARGS]...".
std::string arg_display(const Arg& arg);
/// The upper-cased id when the argument declares no value name.
std::string value_name_of(const Arg& arg);
/// The synthetic `help` subcommand, for rendering its own help.
Command help_command();
/// Number of characters of UTF-8 text as a terminal shows them (one per code point).
std::size_t display_width(std::string_view text);

}  // namespace tavrel::grammar::detail

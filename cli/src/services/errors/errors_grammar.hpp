#pragma once
// The `errors` command's words: `errors status` and `errors send`. Kept apart from the rest of
// the family so that the top-level tree can include it without the report client.

#include <expected>

#include "cli/src/base/grammar/command.hpp"

namespace tavrel {

/// The subcommand `errors` was given.
enum class ErrorsCommand { kStatus, kSend };

/// Adds the `status` and `send` subcommands (neither takes arguments) to `errors`.
void add_errors_grammar(grammar::Command& errors);

/// The subcommand named in the `errors` command's matches; a usage error when there is none or
/// it is not one of the two.
std::expected<ErrorsCommand, grammar::ParseError> parse_errors_command(
    const grammar::Matches& errors_matches);

}  // namespace tavrel

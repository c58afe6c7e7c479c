/*
 * Declares the subcommands of `errors` for the command tree and maps the parsed matches back to an
 * ErrorsCommand, so a word added in one function needs its counterpart in the other.
 */
#include "cli/src/services/errors/errors_grammar.hpp"

#include <string>

namespace tavrel {

void add_errors_grammar(grammar::Command& errors) {
  errors.with_subcommand(grammar::Command(
      "status",
      "Whether crash and error reports leave this machine, and why (on, or which setting turned "
      "them off)"));
  errors.with_subcommand(grammar::Command(
      "send",
      "Relay one crash report of the desktop app (a Sentry envelope on stdin), masked, to the "
      "portal's tunnel"));
}

std::expected<ErrorsCommand, grammar::ParseError> parse_errors_command(
    const grammar::Matches& errors_matches) {
  // `word` is optional, and an empty one equals neither text, so a missing subcommand falls
  // through to the error below along with unknown words.
  const auto& word = errors_matches.subcommand_name();
  if (word == "status") return ErrorsCommand::kStatus;
  if (word == "send") return ErrorsCommand::kSend;
  std::string message = word ? "the subcommand '" + *word + "' wasn't recognized"
                             : std::string("a subcommand is required but one was not provided");
  auto kind = word ? grammar::ErrorKind::kInvalidSubcommand : grammar::ErrorKind::kMissingSubcommand;
  return std::unexpected(grammar::ParseError{kind, message, "error: " + message});
}

}  // namespace tavrel

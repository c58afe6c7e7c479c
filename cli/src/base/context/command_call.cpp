#include "cli/src/base/context/command_call.hpp"

#include <string>

namespace tavrel {

Outcome not_available(const CommandCall& call, RunContext&) {
  std::string words = "tavrel " + std::string(call.word);
  // A built grammar knows which word is a subcommand (`vm up`); a placeholder accepts any words
  // and cannot tell a subcommand from a value, so nothing more of the line is repeated.
  if (auto sub = call.matches.subcommand_name()) words += " " + *sub;
  return std::unexpected(with_next_hint(
      new_command_error(exit_code::kUnavailable, words + " is not available in this build yet"),
      "tavrel help --all"));
}

}  // namespace tavrel

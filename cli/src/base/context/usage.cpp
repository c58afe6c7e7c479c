#include "cli/src/base/context/usage.hpp"

namespace tavrel {

CommandError usage_error(std::string message) {
  return with_next_hint(new_command_error(exit_code::kUsage, std::move(message)),
                        "tavrel --help, or tavrel describe --json");
}

std::expected<std::string, CommandError> required_value(const grammar::Matches& matches, std::string_view id) {
  auto value = matches.value(id);
  if (!value) return fail(usage_error("the following required argument was not provided: " + std::string(id)));
  return *value;
}

std::expected<std::uint64_t, CommandError> required_count(const grammar::Matches& matches, std::string_view id) {
  auto value = matches.unsigned_value(id);
  if (!value) return fail(usage_error("the following required argument was not provided: " + std::string(id)));
  return *value;
}

std::expected<std::pair<std::string, const grammar::Matches*>, CommandError> matched_subcommand(
    const grammar::Matches& matches) {
  if (!matches.subcommand_name() || !matches.subcommand()) {
    return fail(usage_error("a subcommand is required but one was not provided"));
  }
  return std::pair<std::string, const grammar::Matches*>(*matches.subcommand_name(), matches.subcommand());
}

CommandError unknown_subcommand(std::string_view word) {
  return usage_error("the subcommand '" + std::string(word) + "' wasn't recognized");
}

// A change that cannot be undone is only made when asked for twice: without `--yes` nothing is
// sent and the hint repeats the command with the confirmation.
std::expected<void, CommandError> require_confirmation(bool yes, std::string_view action, std::string_view command) {
  if (yes) return {};
  return fail(with_next_hint(
      new_command_error(exit_code::kUsage, std::string(action) + " needs confirmation: nothing was changed"),
      std::string(command) + " --yes"));
}

}  // namespace tavrel

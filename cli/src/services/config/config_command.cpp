// The `config` command's own words: the `set KEY VALUE` subcommand, its conversion from the
// parser's matches, and the handler the dispatcher calls.

#include "cli/src/services/config/config.hpp"

#include <string>
#include <utility>

namespace tavrel {
namespace {

grammar::ParseError conversion_error(grammar::ErrorKind kind, std::string message) {
  std::string rendered = "error: " + message;
  return grammar::ParseError{kind, std::move(message), std::move(rendered)};
}

}  // namespace

void add_config_subcommands(grammar::Command& config) {
  config.with_subcommand(
      grammar::Command("set", "Change a setting (`default_workspace`, `update_channel`, `get_url`)")
          .with_arg(grammar::Arg::positional_arg("key", "KEY", "The setting to change").with_required())
          .with_arg(grammar::Arg::positional_arg("value", "VALUE", "Its new value").with_required()));
}

std::expected<ConfigSet, grammar::ParseError> parse_config_subcommand(
    const grammar::Matches& config_matches) {
  const auto& word = config_matches.subcommand_name();
  const grammar::Matches* sub = config_matches.subcommand();
  if (!word || sub == nullptr)
    return std::unexpected(conversion_error(grammar::ErrorKind::kMissingSubcommand,
                                            "a subcommand is required but one was not provided"));
  if (*word != "set")
    return std::unexpected(conversion_error(grammar::ErrorKind::kInvalidSubcommand,
                                            "the subcommand '" + *word + "' wasn't recognized"));
  ConfigSet set;
  for (auto [id, field] : {std::pair{"key", &set.key}, std::pair{"value", &set.value}}) {
    auto given = sub->value(id);
    if (!given)
      return std::unexpected(
          conversion_error(grammar::ErrorKind::kMissingRequiredArgument,
                           std::string("the following required argument was not provided: ") + id));
    *field = std::move(*given);
  }
  return set;
}

Outcome run_config_command(const grammar::Matches& config_matches, RunContext& ctx) {
  std::optional<ConfigSet> set;
  if (config_matches.subcommand_name()) {
    auto parsed = parse_config_subcommand(config_matches);
    if (!parsed) return fail(exit_code::kUsage, parsed.error().message);
    set = std::move(*parsed);
  }
  return show_or_set_config(ctx.out, ctx.config_dir, set);
}

}  // namespace tavrel

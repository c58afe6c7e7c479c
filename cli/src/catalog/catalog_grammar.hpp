#pragma once
// The command line of `catalog`: kept apart so the top-level grammar links no catalogue code.

#include <optional>
#include <string>

#include "cli/src/base/grammar/command.hpp"

namespace tavrel {

/// `catalog apps [APP]`.
struct AppsArgs {
  std::optional<std::string> app;
};
/// The parsed `catalog` command (its only subcommand is `apps`).
struct CatalogCommand {
  AppsArgs apps;
};

/// Adds `apps [APP]` under the `catalog` command and makes a subcommand required.
void add_catalog_grammar(grammar::Command& catalog);
/// The parsed command from the matches of the `catalog` level.
CatalogCommand parse_catalog_command(const grammar::Matches& matches);

}  // namespace tavrel

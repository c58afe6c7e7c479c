/*
 * Declares the `catalog` command line and reads its matches back into a CatalogCommand; both
 * functions must use the same argument name, "app".
 */
#include "cli/src/catalog/catalog_grammar.hpp"

namespace tavrel {

void add_catalog_grammar(grammar::Command& catalog) {
  catalog.placeholder = false;
  catalog.subcommand_required = true;
  catalog.with_subcommand(grammar::Command("apps", "The app manifests: every app, or one app's whole manifest")
                              .with_arg(grammar::Arg::positional_arg(
                                  "app", "APP", "One app (`frontend`) or product (`tavrelng`): its development manifests")));
}

CatalogCommand parse_catalog_command(const grammar::Matches& matches) {
  CatalogCommand command;
  // Without a matched subcommand, `app` keeps its empty default.
  if (const grammar::Matches* apps = matches.subcommand()) command.apps.app = apps->value("app");
  return command;
}

}  // namespace tavrel

/*
 * Joins two steps for lab commands: the catalogue is loaded first, because its apps are what the
 * working folder is matched against.
 */
#include "cli/src/dev/lab_recipe.hpp"

#include "cli/src/catalog/catalog.hpp"

namespace tavrel::lab {

std::expected<FoundRecipe, CommandError> find_dev_recipe(RunContext& ctx, bool repo_devfile) {
  const AppCatalog catalog = load_app_catalog(
      ctx.out, ctx.env, portal_catalog_fetch(ctx.config_dir, ctx.env, ctx.services.clock, ctx.services.http));
  // A failed match returns its error from here.
  auto recipe = TAVREL_TRY(
      devkit::match_dev_recipe(ctx.services.runner, std::filesystem::path(ctx.env.cwd()), catalog.apps, repo_devfile));
  return FoundRecipe{std::move(recipe)};
}

}  // namespace tavrel::lab

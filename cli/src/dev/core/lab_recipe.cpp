/*
 * Loads the app catalogue and matches the working folder's recipe against it, and builds the
 * portal path of a service's route.
 */
#include "cli/src/dev/core/lab_recipe.hpp"

#include "cli/src/base/context/usage.hpp"

#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/catalog/catalog.hpp"

namespace tavrel::dev_core {

std::expected<FoundRecipe, CommandError> find_dev_recipe(RunContext& ctx, bool repo_devfile) {
  const AppCatalog catalog = load_app_catalog(
      ctx.out, ctx.env, portal_catalog_fetch(ctx.config_dir, ctx.env, ctx.services.clock, ctx.services.http));
  // TAVREL_TRY returns the match's error from this function at once, so FoundRecipe is built only
  // from a recipe that was found.
  auto recipe = TAVREL_TRY(
      devkit::match_dev_recipe(ctx.services.runner, std::filesystem::path(ctx.env.cwd()), catalog.apps, repo_devfile));
  return FoundRecipe{std::move(recipe)};
}

// The pairs fill the placeholders in order: environment id first, then service.
std::expected<std::string, CommandError> route_path(std::string_view id, std::string_view service) {
  return request_path("/api/dev/environments/{}/routes/{}", {{id, "environment id"}, {service, "service"}});
}

}  // namespace tavrel::dev_core

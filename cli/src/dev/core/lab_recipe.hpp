#pragma once
// What every lab command (`dev --target lab`, `up`, `down`) finds first: the recipe of the
// checkout it runs in (the app catalogue's, or with `--repo-devfile` the repository's own
// `.tavrel/dev.yaml`) and the portal path of a service's route.

#include <expected>
#include <string>
#include <string_view>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "devkit/src/app_manifest/dev_recipe.hpp"

namespace tavrel::dev_core {

/// The recipe found for the working folder.
struct FoundRecipe {
  devkit::DevRecipe recipe;
};

/// Loads the run's app catalogue and matches the recipe of the working folder; the catalogue
/// is not kept. Fails as the match does.
std::expected<FoundRecipe, CommandError> find_dev_recipe(RunContext& ctx, bool repo_devfile);

/// "/api/dev/environments/{id}/routes/{service}", each one percent-encoded segment.
std::expected<std::string, CommandError> route_path(std::string_view id, std::string_view service);

}  // namespace tavrel::dev_core

#pragma once
// The recipe of the checkout a lab command runs in: the app catalogue's, or with
// `--repo-devfile` the repository's own `.tavrel/dev.yaml`.

#include <expected>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "devkit/src/app_manifest/dev_recipe.hpp"

namespace tavrel::lab {

/// The recipe found for the working folder.
struct FoundRecipe {
  devkit::DevRecipe recipe;
};

/// Loads the run's app catalogue and matches the recipe of the working folder; the catalogue
/// is not kept. Fails as the match does.
std::expected<FoundRecipe, CommandError> find_dev_recipe(RunContext& ctx, bool repo_devfile);

}  // namespace tavrel::lab

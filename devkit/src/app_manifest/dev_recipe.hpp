#pragma once
// Finding the development recipe of the checkout a person works in: the catalogue's recipe of
// the repository (the apps of one repository merged into one recipe), or, when asked for, the
// repository's own `.tavrel/dev.yaml`.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "devkit/src/app_manifest/app_manifest.hpp"

namespace tavrel::devkit {

/// The recipe came from the repository's own devfile at this path.
struct RepositoryFile {
  std::filesystem::path path;
  friend bool operator==(const RepositoryFile&, const RepositoryFile&) = default;
};

/// The recipe came from these catalogue apps, merged, in catalogue order.
struct CatalogApps {
  std::vector<std::string> apps;
  friend bool operator==(const CatalogApps&, const CatalogApps&) = default;
};

/// Where a development recipe came from.
using RecipeSource = std::variant<RepositoryFile, CatalogApps>;

/// The development recipe of a checkout.
struct DevRecipe {
  /// The repository's top folder (catalogue), or the folder holding `.tavrel/dev.yaml`.
  std::filesystem::path root;
  DevFile devfile;
  RecipeSource source;
};

/// git's top level of `folder`; none when git cannot run, fails or answers nothing.
std::optional<std::filesystem::path> git_toplevel(CommandRunner& runner, const std::filesystem::path& folder);

/// The folder holding the repository's `.tavrel/dev.yaml`: git's top level of `folder` when it
/// has the file, else the nearest of `folder` and its ancestors that has it. Fails (exit code 2)
/// with "no .tavrel/dev.yaml here or above {folder}" and a next hint.
std::expected<std::filesystem::path, CommandError> read_repo_devfile(CommandRunner& runner,
                                                                     const std::filesystem::path& folder);

/// The repository path of a remote address, without scheme, user, host and port, with trailing
/// "/" and one ".git" removed; none when nothing is left or the address has no path separator.
std::optional<std::string> repository_path_from_url(std::string_view url);

/// The repository path of `folder`'s `origin` remote (`repository_path_from_url`); none when
/// git cannot start, fails or the address holds no path.
std::optional<std::string> repository_path_from_remote(CommandRunner& runner, const std::filesystem::path& folder);

/// The development recipe of the repository at `folder`. With `repo_devfile` the repository's
/// own file wins when there is one; otherwise the catalogue's recipes of the repository,
/// merged and checked. Every failure has exit code 2.
std::expected<DevRecipe, CommandError> match_dev_recipe(CommandRunner& runner, const std::filesystem::path& folder,
                                                        std::span<const AppManifest> manifests, bool repo_devfile);

/// Whether the checkout at `folder` is a repository of its own that the catalogue or its own
/// `.tavrel/dev.yaml` names (by its origin's path, its top folder's name, or a devfile that
/// reads): a failed `match_dev_recipe` there is the answer, not a guess by a service's name.
bool checkout_has_own_recipe_source(CommandRunner& runner, const std::filesystem::path& folder,
                                    std::span<const AppManifest> manifests);

}  // namespace tavrel::devkit

/*
 * Works out which development recipe applies to a folder, asking git for the top level and the
 * origin address and the manifests for the apps. match_dev_recipe tries the repository's own file
 * if asked, then the catalogue by origin path, then by the top folder's name, and merges the
 * recipes of all apps in that repository. A git command that fails only removes one clue and the
 * next is tried. Recipe failures are returned as usage errors. checkout_has_own_recipe_source
 * follows the same clues but answers only yes or no.
 */
#include "devkit/src/app_manifest/dev_recipe.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "devkit/src/app_manifest/catalog_lookup.hpp"

namespace tavrel::devkit {

namespace fs = std::filesystem;

namespace {

// Must stay relative: joining an absolute path to a folder with "/" would discard the folder.
constexpr std::string_view kDevfilePath = ".tavrel/dev.yaml";

// The error_code overload makes a missing or unreadable folder count as "no file" instead of
// throwing, so the walk up the ancestors can go on. A directory of that name does not count
// either.
bool has_devfile(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / kDevfilePath, ec);
}

// The error is the system's reason without the path; a caller that reports it adds the path.
std::expected<std::string, std::string> read_text(const fs::path& path) {
  auto text = read_file_text(path);
  if (!text) return std::unexpected(std::string(std::strerror(text.error().error)));
  return std::move(*text);
}

CommandError usage_error(std::string message, std::optional<std::string> next = std::nullopt) {
  CommandError error = new_command_error(exit_code::kUsage, std::move(message));
  error.next = std::move(next);
  return error;
}

// A path ending in a separator has an empty file name, so "/srv/core-api/" steps to its parent
// form and gives "core-api". The root folder still gives an empty name, which callers must check
// before a look-up.
std::string folder_name(const fs::path& top) {
  fs::path p = top;
  if (!p.has_filename()) p = p.parent_path();
  return utf8_lossy(p.filename().string());
}

// The recipes of every app of `found`'s repository, merged into one.
std::expected<DevRecipe, CommandError> merge_catalog_recipes(std::span<const AppManifest> manifests,
                                                             const AppManifest& found, const fs::path& top) {
  // `found` must have a recipe. Its version, environment and profile become the reference for the
  // others; its services are cleared because the loop meets `found` again and would report them as
  // duplicates.
  DevFile merged = *found.dev;
  merged.services.clear();
  CatalogApps source;
  for (const AppManifest* q : apps_sharing_repository(manifests, found.repository)) {
    if (!q->dev) continue;
    const DevFile& dev = *q->dev;
    // Each app is compared with `found`, not with the app before it, so the message names the one
    // that differs.
    if (dev.version != merged.version || dev.environment != merged.environment || dev.profile != merged.profile) {
      return fail(usage_error("conflicting dev environment or profile in catalog app " + q->app));
    }
    for (const auto& [name, service] : dev.services) {
      // emplace leaves an existing entry alone and reports it, so two apps with the same service
      // name are refused rather than one silently winning.
      if (!merged.services.emplace(name, service).second) {
        return fail(usage_error("duplicate dev service " + name + " in catalog for " + found.repository));
      }
    }
    source.apps.push_back(q->app);
  }
  // Recipes that are valid alone can clash once merged, for example two services that both use
  // port 4200, so the whole is checked again.
  const std::vector<std::string> problems = check_devfile(merged);
  if (!problems.empty()) {
    std::string joined;
    for (const std::string& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    return fail(usage_error("conflicting catalog dev recipes: " + joined));
  }
  return DevRecipe{top, std::move(merged), std::move(source)};
}

}  // namespace

std::optional<fs::path> git_toplevel(CommandRunner& runner, const fs::path& folder) {
  auto top = git_command(runner, folder, {"rev-parse", "--show-toplevel"});
  if (!top || !top->success || top->stdout_text.empty()) return std::nullopt;
  return fs::path(top->stdout_text);
}

std::expected<fs::path, CommandError> read_repo_devfile(CommandRunner& runner, const fs::path& folder) {
  // The file at git's top level wins over one in a subfolder nearer to `folder`. Only when the top
  // has none does the walk below start, and it may pass above the repository.
  if (auto top = git_toplevel(runner, folder); top && has_devfile(*top)) return *top;
  std::error_code ec;
  // A relative path such as "src" would run out of parents after one step; the absolute form lets
  // the walk reach the root.
  fs::path at = fs::absolute(folder, ec);
  if (ec) at = folder;
  for (;;) {
    if (has_devfile(at)) return at;
    fs::path parent = at.parent_path();
    // The parent of the root is the root itself, so without this test the loop would not end.
    if (parent.empty() || parent == at) break;
    at = std::move(parent);
  }
  return fail(usage_error("no .tavrel/dev.yaml here or above " + folder.string(),
                          "run it in a repository that declares one (tavrelng), or add it "
                          "(docs/runbooks/developer-frontend.md)"));
}

std::optional<std::string> repository_path_from_url(std::string_view url) {
  std::string_view s = trim_unicode_space(url);
  // Slashes go first, so that "core-api.git/" still ends with ".git" at the next step.
  s = trim_trailing_slashes(s);
  if (s.size() >= 4 && s.ends_with(".git")) s.remove_suffix(4);
  bool with_scheme = false;
  for (std::string_view scheme : {"https://", "http://", "ssh://"}) {
    if (s.starts_with(scheme)) {
      s.remove_prefix(scheme.size());
      with_scheme = true;
      break;
    }
  }
  // With a scheme the host (and any user and port) ends at the first "/"; the scheme-less SSH
  // form "user@host:path" ends it at the first ":".
  const std::size_t cut = s.find(with_scheme ? '/' : ':');
  if (cut == std::string_view::npos) return std::nullopt;
  s.remove_prefix(cut + 1);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  // Removing ".git" can uncover another slash: "git@host:lab/x/.git" is "lab/x/" by now and must
  // become "lab/x".
  s = trim_trailing_slashes(s);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

std::optional<std::string> repository_path_from_remote(CommandRunner& runner, const fs::path& folder) {
  auto url = git_command(runner, folder, {"remote", "get-url", "origin"});
  if (!url || !url->success) return std::nullopt;
  return repository_path_from_url(url->stdout_text);
}

std::expected<DevRecipe, CommandError> match_dev_recipe(CommandRunner& runner, const fs::path& folder,
                                                        std::span<const AppManifest> manifests, bool repo_devfile) {
  CommandError no_recipe;
  // A devfile that is found but cannot be read or parsed ends the call here; the catalogue is not
  // used in its place.
  if (repo_devfile) {
    auto root = read_repo_devfile(runner, folder);
    if (root) {
      const fs::path path = *root / kDevfilePath;
      auto text = read_text(path);
      if (!text) return fail(usage_error(path.string() + ": " + text.error()));
      auto devfile = parse_devfile_text(*text);
      if (!devfile) {
        return fail(usage_error(devfile.error(), "fix .tavrel/dev.yaml (schema: tavrel describe --json)"));
      }
      return DevRecipe{*root, std::move(*devfile), RepositoryFile{path}};
    }
    // A missing devfile is not final. Its error is kept and returned only if the catalogue has no
    // recipe either.
    no_recipe = std::move(root.error());
  } else {
    // The search only chooses the hint: --repo-devfile is suggested when a file exists, whether or
    // not it would parse.
    const bool own_file = read_repo_devfile(runner, folder).has_value();
    no_recipe = usage_error(
        "the app catalog has no development recipe for the repository at " + folder.string(),
        own_file ? "the catalog's owners add it (portal/catalog/apps); to use this repository's "
                   ".tavrel/dev.yaml meanwhile, pass --repo-devfile"
                 : "run it in a repository the catalog knows (tavrel catalog apps), or ask the catalog's "
                   "owners to add it");
  }

  const fs::path top = git_toplevel(runner, folder).value_or(folder);
  const AppManifest* found = nullptr;
  if (auto repository = repository_path_from_remote(runner, top)) {
    found = find_dev_app_for_repository(manifests, *repository);
  }
  // The folder name is tried both without an origin and when the origin's path fits no app with a
  // recipe.
  if (found == nullptr) {
    if (const std::string name = folder_name(top); !name.empty()) found = find_dev_app_for_repository(manifests, name);
  }
  if (found == nullptr) return fail(std::move(no_recipe));
  return merge_catalog_recipes(manifests, *found, top);
}

// Looks among all apps, with a recipe or not, so it can be true where match_dev_recipe fails
// because the catalogue app has no recipe. A devfile that does not parse does not count.
bool checkout_has_own_recipe_source(CommandRunner& runner, const fs::path& folder,
                                    std::span<const AppManifest> manifests) {
  const fs::path top = git_toplevel(runner, folder).value_or(folder);
  if (auto repository = repository_path_from_remote(runner, top))
    if (find_app_for_repository(manifests, *repository)) return true;
  if (const std::string name = folder_name(top); !name.empty() && find_app_for_repository(manifests, name)) return true;
  auto root = read_repo_devfile(runner, folder);
  if (!root) return false;
  auto text = read_text(*root / kDevfilePath);
  return text && parse_devfile_text(*text).has_value();
}

}  // namespace tavrel::devkit

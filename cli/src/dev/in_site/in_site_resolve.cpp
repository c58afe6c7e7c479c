// The resolution of an in-site run's service (its checks in order, the VM's install steps, the
// guest folder and Node version) and the run's end report.

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/dev/in_site/in_site.hpp"
#include "cli/src/services/dev_run/run_files.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"
#include "cli/src/services/site/dev_route.hpp"
#include "cli/src/services/toolchain/toolchain.hpp"

namespace tavrel::in_site {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

CommandError usage(std::string message) { return new_command_error(exit_code::kUsage, std::move(message)); }

// "apps/web/" becomes "apps/web". `path_within` relies on this form, and a text of slashes alone
// becomes empty.
std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Holds a word to letters, digits and - . = @ _ and refuses an empty one. "--legacy-peer-deps"
// passes; a word with a space, a slash, a quote or an ampersand does not.
bool is_plain_npm_word(std::string_view word) {
  return !word.empty() && std::ranges::all_of(word, [](char c) {
    return is_ascii_alnum(c) || std::string_view("-.=@_").find(c) != std::string_view::npos;
  });
}

}  // namespace

// Turns each dependency entry into one guest install step, in the recipe's order. The first entry
// that does not fit refuses the whole plan, so no part of it is run. An empty list gives an empty
// plan, for which `ensure_guest_deps` does nothing.
std::expected<std::vector<PlannedInstall>, CommandError> plan_in_site_deps(const fs::path& checkout,
                                                                           const std::vector<devkit::Dependency>& deps,
                                                                           std::string_view dir) {
  std::vector<PlannedInstall> planned;
  for (const auto& entry : deps) {
    const std::string command = join_texts(entry.argv, " ");
    // The folder and the words reach cmd.exe in the VM as one line, so each word is held to a set
    // that no shell reads anything into.
    const auto folder = normalize_guest_relative_path(entry.dir);
    // With an error code `is_directory` answers false on a file system error instead of throwing,
    // and the entry is refused.
    std::error_code ec;
    const bool npm = !entry.argv.empty() && entry.argv.front() == "npm" && std::ranges::all_of(entry.argv, is_plain_npm_word);
    // The order of the tests matters: `folder` is dereferenced only once it is known to hold a
    // value. The entry must lie inside `dir` because nothing else is mirrored to the VM.
    if (!npm || !folder || !path_within(*folder, dir) || !fs::is_directory(checkout / *folder, ec))
      return std::unexpected(usage(fmt::format(
          "{} cannot run in the VM: --in-site installs npm dependencies inside {} only", command, dir)));
    // With dir "apps/web", "apps/web/admin" leaves "/admin" and then "admin"; the service's own
    // folder leaves an empty text. `path_within` has already shown that the folder is at least as
    // long as `dir`, so the substr stays in range.
    std::string_view relative = std::string_view(*folder).substr(dir.size());
    while (relative.starts_with('/')) relative.remove_prefix(1);
    // The step is for the guest, but the lockfile is a path on this PC, where `deps_stamp` reads
    // it. "--prefix ." holds npm to the step's folder; otherwise it may pick a parent folder that
    // has a package.json.
    planned.push_back(
        {InstallStep{std::string(relative), command + " --prefix ."}, checkout / *folder / "package-lock.json"});
  }
  return planned;
}

// Nullopt covers both a recipe without a folder and one whose folder fails the path check. A run
// turns that into a usage error, a release into an empty guest folder.
std::optional<std::string> in_site_recipe_dir(const devkit::Service& recipe) {
  if (!recipe.dir) return std::nullopt;
  std::string dir = without_trailing_slashes(*recipe.dir);
  if (!check_guest_relative_path(dir)) return std::nullopt;
  return dir;
}

// Takes the last part of the clone name, so "org/shop" gives "shop", and a name without a slash is
// used whole. The result becomes a folder under C:\src, hence the path check.
std::optional<std::string> in_site_repo_folder(const devkit::AppManifest& app) {
  if (!app.dev || !app.dev->clone) return std::nullopt;
  std::string_view clone = *app.dev->clone;
  const auto slash = clone.rfind('/');
  const std::string folder(slash == std::string_view::npos ? clone : clone.substr(slash + 1));
  if (!check_guest_relative_path(folder)) return std::nullopt;
  return folder;
}

// Reports no error: when the app, the folder or the repository name is missing it gives an empty
// text. `release_in_site` uses it so that a release can go on with an incomplete recipe.
std::string in_site_guest_dir(const devkit::Service& recipe, const std::optional<devkit::AppManifest>& app) {
  if (!app) return {};
  const auto dir = in_site_recipe_dir(recipe);
  const auto folder = in_site_repo_folder(*app);
  if (!dir || !folder) return {};
  return guest_service_folder(*folder, *dir);
}

// Gathers what the sync, the guest scripts and the watch need. Everything is copied except
// `browse`, so the service stays usable afterwards.
MirrorService InSiteService::mirror(std::optional<std::string> browse) const {
  return MirrorService{name, folder, InSiteTarget{node_version, guest_folder, guest_name}, recipe.port,
                       std::move(browse)};
}

// The first check that fails decides the message. All of this happens before `run_in_site` opens a
// channel to the VM, so a refusal here changes nothing in the guest.
std::expected<InSiteService, CommandError> resolve_in_site_service(const std::optional<fs::path>& checkout,
                                                                   std::string_view name,
                                                                   const devkit::Service& recipe,
                                                                   const std::optional<devkit::AppManifest>& app,
                                                                   std::span<const devkit::AppManifest> catalogue) {
  if (!recipe.in_site || recipe.python)
    return std::unexpected(usage(
        fmt::format("{} does not run in the VM: --in-site is for a Node service whose recipe has in_site", name)));
  if (!checkout)
    return std::unexpected(with_next_hint(
        new_command_error(exit_code::kIncomplete, "clone the application repository before starting it"),
        shown_dev_command(name, {"--clone"})));
  // Also guards the dereferences of `app` further down.
  if (!app) return std::unexpected(usage(fmt::format("{} is not in the app catalog", name)));
  const auto dir = in_site_recipe_dir(recipe);
  if (!dir) return std::unexpected(usage(fmt::format("{}'s recipe names no folder (dir) to sync to the VM", name)));
  const auto folder = in_site_repo_folder(*app);
  if (!folder)
    return std::unexpected(usage(fmt::format("{} cannot name a folder in the VM",
                                             app->dev && app->dev->clone ? *app->dev->clone : app->app)));
  // Only `dir` is mirrored, so with dir "apps/web" a config file "config/app.env" would never
  // arrive in the guest.
  if (recipe.config && !path_within(recipe.config->file, *dir))
    return std::unexpected(usage(fmt::format("{} is outside {}: it would not reach the VM", recipe.config->file, *dir)));

  InSiteService service;
  service.installs = TAVREL_TRY(plan_in_site_deps(*checkout, recipe.deps, *dir));
  service.folder = ServiceFolder{*checkout, *dir};
  service.guest_folder = guest_service_folder(*folder, *dir);
  // The VM is Windows whatever this PC is.
  service.node_version = TAVREL_TRY(toolchain::node_version_for_vm(catalogue, app->repository, true));
  // The release derives the name with the same function, which is how it addresses the process
  // that a run started under it.
  service.guest_name = service_slug(name);
  service.name = std::string(name);
  service.recipe = recipe;
  return service;
}

// Only an explicit "installed" counts as success. A script that ran but sent no deps marker is
// treated as a failed install, and its log lines travel in the error's data.
std::expected<void, CommandError> check_deps_answer(const GuestAnswer& answer) {
  if (find_in_site_marker(answer, "deps") == "installed") return {};
  GuestRecord log;
  log.set("log", in_site_log_lines(answer));
  return std::unexpected(with_error_data(new_command_error(exit_code::kIncomplete, "npm ci failed in the VM"),
                                         log));
}

// Ends the report after the teardown. A stop that was asked for is a success; a service that ended
// by itself is a failure, even though the site has been put back, and carries its last lines and
// the command to start again.
Outcome finish_in_site_run(Output& out, const InSiteService& service, std::string_view vm, const WatchEnd& end,
                           json data) {
  // Set before the branch so that the result and the error data both have the count.
  data["syncs"] = end.syncs;
  if (end.stopped)
    return out.emit_result(data, fmt::format("{} ran in the VM ({}) and stopped; the site's own copy is back",
                                             service.name, service.guest_folder));
  // The service's last log lines are the guest's words.
  const std::vector<GuestText>& lines = end.last_lines;
  return std::unexpected(with_error_data(
      with_next_hint(new_command_error(exit_code::kPathUnreachable,
                                       fmt::format("{} ended in the VM: {}", service.name, quote_guest_list(lines, " | "))),
                     "fix it, then " +
                         shown_dev_command(service.name, {"--target", "site", "--vm", vm, "--in-site", "--run"})),
                     std::move(data)));
}

}  // namespace tavrel::in_site

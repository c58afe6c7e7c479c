/*
 * Exercises the recipe search end to end: repositories are created with real git commands in a
 * temporary folder, and catalogues are written as YAML and put through the real manifest parser. A
 * git program on PATH is therefore required, except for the address table, which needs neither git
 * nor files. Each fixture test builds its repositories first, then calls match_dev_recipe with
 * different catalogues or flags and checks the root, the source and the exact messages and hints.
 */
#include "devkit/src/app_manifest/dev_recipe.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "testing/env_builder.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::devkit {
namespace {

namespace fs = std::filesystem;

// Rows are filled by position, so the order of the fields matters: a service can only be given
// after an environment, and a row with three values is an app without a recipe.
struct AppText {
  std::string app;
  std::string product;
  std::string repository;
  std::string environment = "tavrelng";
  std::string service;  // empty: no recipe
  int port = 8000;
};

// Throws when the generated YAML is rejected, so a mistake in a fixture ends the test at once and
// is not taken for a refusal by the code under test.
std::vector<AppManifest> catalogue(const std::vector<AppText>& apps) {
  std::vector<ManifestFile> files;
  for (const AppText& a : apps) {
    std::string yaml = "format: 1\napp: " + a.app + "\nproduct: " + a.product +
                       "\nscope: platform\nrepository: " + a.repository + "\n";
    if (!a.service.empty()) {
      // The indentation is part of the data: the service name must sit below "services", and its
      // port and command below the name.
      yaml += "dev:\n  version: 1\n  environment: " + a.environment + "\n  services:\n    " + a.service +
              ":\n      port: " + std::to_string(a.port) + "\n      run: npm start\n";
    }
    files.emplace_back(a.app + ".yaml", yaml);
  }
  auto parsed = parse_app_manifests(files);
  if (!parsed) throw std::runtime_error(parsed.error().front());
  return std::move(*parsed);
}

// A real git repository in a private folder, driven through the real runner.
class DevRecipeTest : public ::testing::Test {
 protected:
  // Without an origin the folder's name is the only clue left to the catalogue look-up, so `name`
  // is then part of the test.
  fs::path repo(std::string_view name, std::optional<std::string> origin) {
    const fs::path dir = temp_.mkdir(name);
    git(dir, {"init", "-q"});
    if (origin) git(dir, {"remote", "add", "origin", *origin});
    // Git reports a top level with symbolic links resolved, and the temporary folder may lie
    // behind one. The canonical form lets tests compare it with the recipe's root.
    return fs::canonical(dir);
  }
  // ASSERT_TRUE needs a function that returns void, and it leaves only this helper: after a failed
  // git command the failure is recorded but the calling test goes on.
  void git(const fs::path& dir, const std::vector<std::string>& args) {
    auto r = git_command(runner_, dir, args);
    ASSERT_TRUE(r && r->success) << args.front();
  }
  // A recipe from the repository's own file gives an empty list, so a wrong source shows up as a
  // failed comparison and not as an exception.
  std::vector<std::string> merged_apps(const DevRecipe& recipe) {
    const auto* apps = std::get_if<CatalogApps>(&recipe.source);
    return apps == nullptr ? std::vector<std::string>{} : apps->apps;
  }

  // These four members depend on each other in declaration order: the environment builder uses the
  // folder, the snapshot comes from the builder and the runner takes the snapshot. PATH is
  // inherited so that the runner can find git.
  testing::TempDir temp_{"recipe"};
  testing::EnvBuilder env_{temp_};
  Env env_snapshot_ = env_.inherit("PATH").build();
  LocalRunner runner_{env_snapshot_};
};

TEST(RepositoryPathFromUrl, DropsSchemeHostAndGitSuffix) {
  struct Case {
    std::string url;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"git@gitlab.com:lab/tavrelng/core-api.git", "lab/tavrelng/core-api"},
      {"https://user@gitlab.com:8443/lab/tavrelng/core-api.git/", "lab/tavrelng/core-api"},
      {"ssh://git@host:22/lab/x.git", "lab/x"},
      {"  http://host/a/b/  ", "a/b"},
      {"HTTPS://host/a", "host/a"},  // the scheme is compared exactly: read as the SSH form
      {"/local/path/repo", std::nullopt},
      {"https://host", std::nullopt},
      {"https://host/", std::nullopt},
      {"git@host:", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(repository_path_from_url(c.url), c.path);
  }
}

TEST_F(DevRecipeTest, RemotesOfEitherFormAndFolderNamesFindTheApp) {
  const auto apps = catalogue({{"core-api", "tavrelng", "lab/tavrelng/core-api", "tavrelng", "api"}});
  // The folders "ssh" and "web" share no name with the app, so only their origin can find it; the
  // third has no origin and is found by its folder name.
  const fs::path ssh = repo("ssh", "git@gitlab.com:lab/tavrelng/core-api.git");
  const fs::path web = repo("web", "https://gitlab.com/lab/tavrelng/core-api.git/");
  const fs::path named = repo("core-api", std::nullopt);
  for (const fs::path& dir : {ssh, web, named}) {
    SCOPED_TRACE(dir.string());
    auto recipe = match_dev_recipe(runner_, dir, apps, false);
    ASSERT_TRUE(recipe) << recipe.error().message;
    EXPECT_EQ(recipe->root, dir);
    EXPECT_EQ(merged_apps(*recipe), (std::vector<std::string>{"core-api"}));
    EXPECT_TRUE(recipe->devfile.services.contains("api"));
  }
  // A folder below the top uses git's top level as root.
  const fs::path below = ssh / "src" / "deep";
  fs::create_directories(below);
  auto recipe = match_dev_recipe(runner_, below, apps, false);
  ASSERT_TRUE(recipe) << recipe.error().message;
  EXPECT_EQ(recipe->root, ssh);
}

TEST_F(DevRecipeTest, AppsOfOneRepositoryMergeOrConflict) {
  const fs::path mono = repo("mono", "git@gitlab.com:lab/mono/mono.git");
  {
    // "plain" belongs to the same repository but has no recipe, so it is left out of the merged
    // list without being an error. The two ports differ, which the check of the merged recipe
    // needs.
    const auto apps = catalogue({{"web", "mono", "lab/mono/mono", "tavrelng", "web", 4200},
                                 {"plain", "mono", "lab/mono/mono"},
                                 {"admin", "mono", "lab/mono/mono", "tavrelng", "admin", 4201}});
    auto recipe = match_dev_recipe(runner_, mono, apps, false);
    ASSERT_TRUE(recipe) << recipe.error().message;
    EXPECT_EQ(merged_apps(*recipe), (std::vector<std::string>{"web", "admin"}));
    EXPECT_EQ(recipe->devfile.services.size(), 2u);
    EXPECT_EQ(recipe->devfile.environment, "tavrelng");
  }
  struct Case {
    std::string name;
    std::vector<AppText> apps;
    std::string message;
  };
  // Each row breaks one rule and keeps the others, so the expected message can come from one step
  // only. In the last row both services want port 4200, and the message blames "web" because
  // "admin" is checked before it, although "web" comes first in the catalogue.
  const std::vector<Case> cases = {
      {"environment",
       {{"web", "mono", "lab/mono/mono", "tavrelng", "web", 4200},
        {"admin", "mono", "lab/mono/mono", "other", "admin", 4201}},
       "conflicting dev environment or profile in catalog app admin"},
      {"service name",
       {{"web", "mono", "lab/mono/mono", "tavrelng", "web", 4200},
        {"admin", "mono", "lab/mono/mono", "tavrelng", "web", 4201}},
       "duplicate dev service web in catalog for lab/mono/mono"},
      {"merged check",
       {{"web", "mono", "lab/mono/mono", "tavrelng", "web", 4200},
        {"admin", "mono", "lab/mono/mono", "tavrelng", "admin", 4200}},
       "conflicting catalog dev recipes: services.web.port: 4200 is already admin's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The catalogue is a temporary that is gone after this statement. That is fine because the
    // result owns its strings and holds no pointers into the manifests.
    auto recipe = match_dev_recipe(runner_, mono, catalogue(c.apps), false);
    ASSERT_FALSE(recipe);
    EXPECT_EQ(recipe.error().message, c.message);
    EXPECT_EQ(recipe.error().code, exit_code::kUsage);
    // Conflicts inside the catalogue come without a next step, unlike the other refusals tested
    // below.
    EXPECT_FALSE(recipe.error().next);
  }
}

TEST_F(DevRecipeTest, RepositoryFileOnRequestAndTheHintsWithoutIt) {
  const auto apps = catalogue({{"core-api", "tavrelng", "lab/tavrelng/core-api", "tavrelng", "api"}});
  const fs::path known = repo("known", "git@gitlab.com:lab/tavrelng/core-api.git");
  const fs::path unknown = repo("unknown", "git@gitlab.com:lab/else/thing.git");
  // The service "own" on port 9000 is in no catalogue entry, so its presence proves that the file
  // was used.
  const std::string own = "version: 1\nenvironment: tavrelng\nservices:\n  own:\n    port: 9000\n    run: make run\n";
  temp_.write("known/.tavrel/dev.yaml", own);
  temp_.write("unknown/.tavrel/dev.yaml", own);

  // The folder "sub" is never created. The search must still arrive at the repository above it and
  // report that as the root.
  auto file = match_dev_recipe(runner_, known / "sub", apps, true);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->root, known);
  EXPECT_EQ(std::get<RepositoryFile>(file->source).path, known / ".tavrel/dev.yaml");
  EXPECT_TRUE(file->devfile.services.contains("own"));

  // The same repository without the flag: the file is there, yet the catalogue's recipe is taken.
  auto catalog = match_dev_recipe(runner_, known, apps, false);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(merged_apps(*catalog), (std::vector<std::string>{"core-api"}));

  // Neither the origin nor the folder name is in the catalogue, but a devfile exists, so the hint
  // offers --repo-devfile.
  auto missing = match_dev_recipe(runner_, unknown, apps, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "the app catalog has no development recipe for the repository at " + unknown.string());
  EXPECT_EQ(missing.error().next, "the catalog's owners add it (portal/catalog/apps); to use this repository's "
                                  ".tavrel/dev.yaml meanwhile, pass --repo-devfile");

  // This repository has no devfile, so the hint does not mention the flag. The case relies on
  // there being none in the folders above the temporary one either.
  const fs::path bare = repo("bare", "git@gitlab.com:lab/else/other.git");
  auto nothing = match_dev_recipe(runner_, bare, apps, false);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().next,
            "run it in a repository the catalog knows (tavrel catalog apps), or ask the catalog's owners to add it");

  // With --repo-devfile, no file anywhere and a catalogue recipe: the catalogue's recipe.
  const fs::path plain = repo("core-api", std::nullopt);
  auto fallback = match_dev_recipe(runner_, plain, apps, true);
  ASSERT_TRUE(fallback) << fallback.error().message;
  EXPECT_EQ(merged_apps(*fallback), (std::vector<std::string>{"core-api"}));
  // ... and without a catalogue recipe, the devfile search's own failure.
  auto none = match_dev_recipe(runner_, bare, apps, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no .tavrel/dev.yaml here or above " + bare.string());

  // The file is readable YAML but lists no services, so the search succeeds and parsing fails. The
  // parser's message is passed on unchanged, with a hint to correct the file.
  temp_.write("broken/.tavrel/dev.yaml", "version: 1\nenvironment: tavrelng\nservices: {}\n");
  const fs::path broken = repo("broken", std::nullopt);
  auto invalid = match_dev_recipe(runner_, broken, apps, true);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, ".tavrel/dev.yaml: services: at least one");
  EXPECT_EQ(invalid.error().next, "fix .tavrel/dev.yaml (schema: tavrel describe --json)");
}

}  // namespace
}  // namespace tavrel::devkit

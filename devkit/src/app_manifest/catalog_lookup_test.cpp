/*
 * Runs the catalogue look-ups on small manifests built in memory by app() and db(), so no YAML is
 * parsed and no file is read. Several expected results are addresses inside the local vector `ms`:
 * the look-ups hand back pointers into the caller's storage, and a test must finish filling `ms`
 * before it takes them. The table-driven tests name the current row with SCOPED_TRACE. Fixtures
 * often hold two plausible answers, so that catalogue order or specificity has to decide.
 */
#include "devkit/src/app_manifest/catalog_lookup.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel::devkit {
namespace {

// The recipe carries a version and an environment but no services, which is enough for an app to
// count as developable. Pass `with_dev` false for an app that the recipe-only look-up must pass
// over.
AppManifest app(std::string name, std::string product, std::string repository, bool with_dev = true) {
  AppManifest m;
  m.format = 1;
  m.app = std::move(name);
  m.product = std::move(product);
  m.repository = std::move(repository);
  if (with_dev) m.dev = DevFile{.version = 1, .environment = "env"};
  return m;
}

// With the defaults the database is local, so not replicated, and has no backup patterns, so no
// file name can match it.
DatabaseSpec db(std::string role, std::string lab, std::string def, std::vector<std::string> patterns = {},
                std::uint32_t order = 0, ReplicationKind kind = ReplicationKind::kLocal) {
  DatabaseSpec d;
  d.role = std::move(role);
  d.lab_name = std::move(lab);
  d.default_name = std::move(def);
  d.bak_patterns = std::move(patterns);
  d.restore_order = order;
  d.replication.kind = kind;
  return d;
}

std::vector<std::string> names(const std::vector<const AppManifest*>& ms) {
  std::vector<std::string> out;
  for (const AppManifest* m : ms) out.push_back(m->app);
  return out;
}

TEST(CatalogLookup, FindAppIsExactAndDatabaseLookupFoldsCase) {
  std::vector<AppManifest> ms{app("one", "p", "g/one"), app("two", "p", "g/two"), app("three", "p", "g/three")};
  // The first two apps hold the same two names crossed over, lab name against default name.
  // "SITEB" therefore shows that both names of one database are tried before the next app is
  // looked at.
  ms[0].databases = {db("main", "LabA", "SiteB")};
  ms[1].databases = {db("x", "SiteB", "LabA"), db("y", "Other", "Other")};
  ms[2].databases = {db("z", "Zed", "Other")};

  EXPECT_EQ(find_app(ms, "two"), &ms[1]);
  EXPECT_EQ(find_app(ms, "Two"), nullptr);

  struct Case {
    std::string name;
    const AppManifest* app;
    const DatabaseSpec* db;
  };
  const Case cases[] = {
      {"laba", &ms[0], &ms[0].databases[0]},   // lab_name hit in the first app
      {"SITEB", &ms[0], &ms[0].databases[0]},  // default_name of an earlier app beats lab_name of a later
      {"other", &ms[1], &ms[1].databases[1]},
      {"zed", &ms[2], &ms[2].databases[0]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hit = find_app_by_database(ms, c.name);
    // Stops this test on an empty result, because the next lines dereference it.
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->first, c.app);
    EXPECT_EQ(hit->second, c.db);
  }
  EXPECT_FALSE(find_app_by_database(ms, "none"));
}

TEST(CatalogLookup, DependencyClosureListsEachDependencyAfterItsOwn) {
  std::vector<AppManifest> ms{app("top", "p", "g/top"), app("a", "p", "g/a"), app("b", "p", "g/b"),
                              app("c", "p", "g/c")};
  ms[0].depends_on = {"a", "b", "missing"};
  ms[2].depends_on = {"a", "c"};
  ms[3].depends_on = {"top"};  // depends back on the start app: never listed
  // From "top": "a" has no dependencies and comes first; "b" finds "a" already visited and goes to
  // "c", whose only dependency is the start app, so "c" is listed, then "b". The name "missing"
  // has no manifest and is skipped.
  EXPECT_EQ(names(dependency_closure(ms, "top")), (std::vector<std::string>{"a", "c", "b"}));
  // From "b" the same cycle is entered elsewhere: "a", then "c" leads to "top", whose dependencies
  // are visited or unknown, so "top" precedes "c".
  EXPECT_EQ(names(dependency_closure(ms, "b")), (std::vector<std::string>{"a", "top", "c"}));
  EXPECT_TRUE(dependency_closure(ms, "unknown").empty());
}

TEST(CatalogLookup, WindowsServicesOfOwnersAndSharers) {
  std::vector<AppManifest> ms{app("own", "p", "g/own"), app("share", "p", "g/share"), app("else", "p", "g/else")};
  ms[0].databases = {db("main", "Main_Lab", "MainDb")};
  ms[0].runtime.windows_services = {"Zeta", "Alpha"};
  ms[1].shared_databases = {{"MAINDB", ManifestDbAccess::kRead}};
  ms[1].runtime.windows_services = {"Alpha", "Beta"};
  ms[2].databases = {db("x", "Other", "Other")};
  ms[2].runtime.windows_services = {"Gamma"};
  // Only "maindb" survives trimming. It equals the default name in "own" and the shared name in
  // "share", so both apps give services, and "Alpha", which both list, appears once.
  const std::vector<std::string> wanted{"  maindb ", "", "   "};
  EXPECT_EQ(windows_services_for_databases(ms, wanted), (std::vector<std::string>{"Alpha", "Beta", "Zeta"}));
  const std::vector<std::string> lab{"main_lab"};
  // The lab name reaches the owner only. "share" refers to the database as "MAINDB", and that name
  // is not resolved through the owner to "Main_Lab".
  EXPECT_EQ(windows_services_for_databases(ms, lab), (std::vector<std::string>{"Alpha", "Zeta"}));
  EXPECT_TRUE(windows_services_for_databases(ms, std::vector<std::string>{}).empty());
}

TEST(CatalogLookup, WildcardMatch) {
  struct Case {
    std::string name;
    std::string pattern;
    bool match;
  };
  // In "abcbcd" the star first tries the empty run, fails where "b" meets "d", and ends up taking
  // "bc". With "abcbce" every such retry fails on the last character.
  const Case cases[] = {
      {"anything.bak", "*", true},       {"", "*", true},
      {"", "", true},                    {"a", "", false},
      {"Site_KEYCLOAK_1.bak", "*keycloak*", true},
      {"keycloak", "*KEYCLOAK*", true},  // a star stands for the empty run too
      {"abcbcd", "a*bcd", true},         // backtracking past a false start
      {"abcbce", "a*bcd", false},        {"aXbXc", "a*b*c", true},
      {"ÉTÉ.bak", "été*", false},        // only ASCII letters fold
      {"été.bak", "ét?*", false},        // "?" is an ordinary character
      {"ét?.bak", "ét?*", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " ~ " + c.pattern);
    EXPECT_EQ(wildcard_match(c.name, c.pattern), c.match);
  }
}

TEST(CatalogLookup, BackupTargetsBestFirst) {
  std::vector<AppManifest> ms{app("zapp", "p", "g/z"), app("aapp", "p", "g/a"), app("mapp", "p", "g/m")};
  ms[0].databases = {db("loose", "Loose", "LooseSite", {"*MAIN*"}, 1)};
  ms[0].runtime.windows_services = {"ZSvc"};
  // "*x*" matches too, but with one literal character; the later "*SITEMAIN*" with eight is what
  // ranks this database, so the best matching pattern counts and not the first. Restore order 9
  // would otherwise put it last.
  ms[1].databases = {db("strict", "Strict", "StrictSite", {"*x*", "*SITEMAIN*"}, 9, ReplicationKind::kMerge),
                     db("none", "N", "N", {"*nothing*"})};
  ms[2].databases = {db("a", "M1", "M1", {"*main*"}, 0), db("b", "M2", "M2", {"*ain*", "*main*"}, 2)};
  ms[2].shared_databases = {{"Loose", ManifestDbAccess::kWrite}};
  ms[2].runtime.windows_services = {"MSvc"};

  // Both separators are covered, and the second path ends in "/", so the file name has to be the
  // last piece that is not empty.
  for (const std::string path : {"C:\\backups\\x_sitemain_1.bak", "/srv/backups/x_sitemain_1.bak/"}) {
    SCOPED_TRACE(path);
    const auto targets = match_backup_targets(ms, path);
    std::vector<std::string> order;
    for (const auto& t : targets) order.push_back(t.app + "/" + t.role);
    // Eight characters beat four whatever the restore order; equal specificity goes by order
    // (mapp/b counts four: its later "*main*" raises the first match "*ain*").
    EXPECT_EQ(order, (std::vector<std::string>{"aapp/strict", "mapp/a", "zapp/loose", "mapp/b"}));
    ASSERT_EQ(targets.size(), 4u);
    EXPECT_TRUE(targets[0].replicated);
    EXPECT_FALSE(targets[2].replicated);
    // "MSvc" comes from "mapp", which only shares "Loose", and "ZSvc" from its owner: both sets of
    // services are stopped around the restore.
    EXPECT_EQ(targets[2].services, (std::vector<std::string>{"MSvc", "ZSvc"}));
    EXPECT_EQ(targets[2].lab_name, "Loose");
    EXPECT_EQ(targets[2].default_name, "LooseSite");
  }
  EXPECT_TRUE(match_backup_targets(ms, "other.bak").empty());
}

TEST(CatalogLookup, NormalizeRepositoryPath) {
  struct Case {
    std::string in;
    std::string out;
  };
  // In the first row spaces and slashes have to go before ".git" is at the end and can be removed.
  // ".git" alone has exactly four characters, the shortest text that still loses the suffix, and
  // becomes empty.
  const Case cases[] = {
      {"  /Lab/TavrelNG/Core-API.git/ ", "lab/tavrelng/core-api"},
      {"a/b.git.git", "a/b.git"},
      {".git", ""},
      {"x.git", "x"},
      {"///", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_repository_path(c.in), c.out);
  }
}

TEST(CatalogLookup, RepositoryLookups) {
  std::vector<AppManifest> ms{
      app("norecipe", "mono", "lab/mono/mono", false), app("web", "mono", "lab/mono/mono"),
      app("admin", "mono", "Lab/Mono/Mono.git"),      app("api", "backend", "lab/backend/api-server"),
      app("tool", "tools", "lab/x/shared"),           app("other", "others", "lab/y/shared"),
  };
  // Matching runs one way: a manifest's repository may end with the key, but a key longer than the
  // repository does not match, even when its tail is the same.
  EXPECT_EQ(names(apps_sharing_repository(ms, "https-less/lab/mono/mono.git")), (std::vector<std::string>{}));
  EXPECT_EQ(names(apps_sharing_repository(ms, "lab/mono/mono.git")),
            (std::vector<std::string>{"norecipe", "web", "admin"}));
  // The key is lowered to "mono" and equals the last segment of all three repositories, one of
  // them written in mixed case with ".git".
  EXPECT_EQ(names(apps_sharing_repository(ms, "MONO")), (std::vector<std::string>{"norecipe", "web", "admin"}));
  EXPECT_TRUE(apps_sharing_repository(ms, "  ").empty());

  struct Case {
    std::string key;
    std::string app;  // empty: none
  };
  // Unlike the list above, this look-up may shorten the key: "group/sub/api-server" fits no
  // repository as a whole and is found by "api-server" alone.
  const Case cases[] = {
      {"API", "api"},                          // app name, any case
      {"backend/api-server", "api"},           // repository path suffix
      {"lab/mono/mono.git", "web"},            // first developable app of the repository
      {"mono", "web"},                         // the product's first app with a recipe
      {"group/sub/api-server", "api"},         // last segment only
      {"shared", "tool"},                      // two candidates by segment: the first
      {"/Backend/", "api"},                    // product
      {"norecipe", ""},                        // no recipe: never a candidate
      {"", ""},
      {".git", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const AppManifest* hit = find_dev_app_for_repository(ms, c.key);
    // A null result is turned into an empty string, so one comparison serves the rows that find an
    // app and those that must not.
    EXPECT_EQ(hit == nullptr ? std::string() : hit->app, c.app);
  }
}

}  // namespace
}  // namespace tavrel::devkit

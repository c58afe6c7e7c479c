/*
 * Feeds hand-written input to the version model and compares complete results, so an extra problem
 * fails a test as surely as a missing one. The helpers for groups and dates are called directly.
 * The layer tests build a small checkout in memory, as YAML text keyed by path, and pass it with a
 * fixed day to the check or the model builder, which keeps expiry independent of the clock.
 */
#include "devkit/src/fleet_versions/model.hpp"

#include <gtest/gtest.h>

namespace tavrel::fleet_versions {
namespace {

LevelGroup group(LevelValue value, std::map<std::string, std::string> servers) {
  return {std::move(value), std::move(servers)};
}

TEST(AppliedVersion, MajorityThenGreaterVersion) {
  struct Case {
    std::string name;
    LevelGroup level;
    std::optional<std::string> want;
  };
  // The two tie cases hold the same pins in opposite HOST order, so a scan that simply kept the
  // first or the last winner would fail one of them. 1.10 beats 1.9 because 10 is greater than 9,
  // although "1.9" sorts later as text. The exact level answers 2.0.0 even though both of its
  // servers pin 2.1.0.
  const Case cases[] = {
      {"majority", group(Latest{}, {{"A", "2.1.0"}, {"B", "2.1.0"}, {"C", "2.0.9"}}), "2.1.0"},
      {"tie goes to the greater, met first", group(Pinned{}, {{"A", "2.1.0"}, {"B", "2.1.0"}, {"C", "2.0.9"}, {"D", "2.0.9"}}), "2.1.0"},
      {"tie goes to the greater, met last", group(Pinned{}, {{"A", "2.0.9"}, {"B", "2.0.9"}, {"C", "2.1.0"}, {"D", "2.1.0"}}), "2.1.0"},
      {"numeric order, not bytes", group(Latest{}, {{"A", "1.10"}, {"B", "1.9"}}), "1.10"},
      {"equal versions go to the later text", group(Latest{}, {{"A", "1.2.0"}, {"B", "1.2"}}), "1.2.0"},
      {"exact applies itself", group(Exact{"2.0.0"}, {{"A", "2.1.0"}, {"B", "2.1.0"}}), "2.0.0"},
      {"no servers", group(Latest{}, {}), std::nullopt},
      {"three against one stays", group(Latest{}, {{"A", "1.2.0"}, {"B", "1.2.0"}, {"C", "1.3.0"}}), "1.2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(group_applied_version(c.level), c.want);
    EXPECT_EQ(applied_version(c.level), c.want);
  }
  EXPECT_TRUE(server_version_pairs({}).empty());
  EXPECT_EQ(list_server_pins({{"B", "2"}, {"A", "1"}}), (std::vector<std::string>{"A 1", "B 2"}));
}

// Negative seconds need division that rounds down: -1 is the last second of the day before the
// epoch, while rounding toward zero would put it on 1970-01-01. The year 2000 is a leap year
// because it divides by 400.
TEST(UtcText, FormatsSignedSeconds) {
  EXPECT_EQ(utc_timestamp_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_timestamp_text(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(utc_timestamp_text(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(today_date().size(), 10u);
  EXPECT_EQ(fleet_today(), today_date().substr(0, 10));
}

// A small checkout written in the layer format; each test adds what it needs.
FleetFiles checkout(std::string fleet_hosts, FleetFiles more = {}) {
  // `fleet_hosts` is pasted under `hosts:`, so its lines must already carry the two-space indent.
  // Neither environment sets `versions`, and the cases rely on what then applies: latest for lab,
  // pinned for production.
  FleetFiles files{{"fleet.yaml", "environments:\n  lab: {}\n  production: {}\nhosts:\n" + fleet_hosts},
                   {"environments/lab.yaml", "purpose: lab\nplaces: [lyon]\n"},
                   {"environments/production.yaml", "purpose: production\nplaces: [paris, nice]\n"}};
  // A path that is already present is replaced whole, not merged, so a test that brings its own
  // environments/lab.yaml must repeat the places it needs.
  for (auto& [k, v] : more) files[k] = v;
  return files;
}

TEST(LayerCheck, ReportsLevelsThatDisagreeWithFleetYaml) {
  struct Case {
    std::string name;
    FleetFiles files;
    std::vector<LayerProblem> want;
  };
  // Under the shared environment level these two pins clash. When each server has its own latest
  // exception, each is alone in its group and there is nothing to compare.
  const std::string lab_two =
      "  lab1: {environments: {lab: {app: 1.2.0}}}\n  lab2: {environments: {lab: {app: 1.3.0}}}\n";
  // The wanted problems stand in byte order of path, then message: `versions.ghost.app` precedes
  // `versions.ghost:` because "." sorts before ":", and `versions.a2:` precedes `versions.a:`
  // because "2" does too. Host file names match in either case, as lab1.yaml and LAB2.yaml show.
  // Where nice is listed before paris, its 3.0 equals the pin, so the 2.0 of paris raises no
  // problem.
  const Case cases[] = {
      {"latest level with two versions", checkout(lab_two),
       {{"fleet.yaml",
         "app in lab: the servers following the latest of the environment lab pin different versions (LAB1 1.2.0, "
         "LAB2 1.3.0); a server that differs needs an exception with its reason"}}},
      {"each server with its own latest exception",
       checkout(lab_two, {{"hosts/lab1.yaml", "versions: {lab: {app: {latest: stable, reason: r}}}\n"},
                          {"hosts/LAB2.yaml", "versions: {lab: {app: {latest: stable, reason: r}}}\n"}}),
       {}},
      {"pinned level with two versions",
       checkout("  p1: {environments: {production: {app: 1.0.0}}}\n  p2: {environments: {production: {app: 1.1.0}}}\n"),
       {{"fleet.yaml",
         "app in production: the servers keeping the version they run under the environment production pin "
         "different versions (P1 1.0.0, P2 1.1.0); a server that differs needs an exception with its reason"}}},
      {"site exception differs from the pin",
       checkout("  p1: {environments: {production: {app: 1.9}}}\n",
                {{"hosts/p1.yaml", "sites: [paris]\n"},
                 {"sites/paris.yaml", "versions: {production: {app: {version: \"2.0\", reason: contract}}}\n"}}),
       {{"fleet.yaml", "hosts.P1.environments.production.app: pins 1.9, but the site paris says 2.0"}}},
      {"first listed site governs",
       checkout("  p1: {environments: {production: {app: \"3.0\"}}}\n",
                {{"hosts/p1.yaml", "sites: [nice, paris]\n"},
                 {"sites/paris.yaml", "versions: {production: {app: {version: \"2.0\", reason: r}}}\n"},
                 {"sites/nice.yaml", "versions: {production: {app: {version: \"3.0\", reason: r}}}\n"}}),
       {}},
      {"default following next without allow_prerelease",
       checkout("", {{"environments/lab.yaml", "purpose: lab\nversions: {default: {latest: next}, tool: {latest: release}}\n"}}),
       {{"environments/lab.yaml",
         "versions.lab.default: follows the next line, but lab does not allow prereleases (allow_prerelease)"},
        {"environments/lab.yaml",
         "versions.lab.tool: follows the release line, but lab does not allow prereleases (allow_prerelease)"}}},
      {"site not a place, for each environment, and an exception without reason",
       checkout("", {{"sites/lyon.yaml",
                      "versions: {production: {app: {version: \"1\"}}, ghost: {app: {latest: next, reason: r}}}\n"}}),
       {{"sites/lyon.yaml", "versions.ghost.app: follows the next line, but ghost does not allow prereleases "
                            "(allow_prerelease)"},
        {"sites/lyon.yaml", "versions.ghost: lyon is not a place of ghost (environments/ghost.yaml places)"},
        {"sites/lyon.yaml", "versions.production.app: an exception needs a reason"},
        {"sites/lyon.yaml", "versions.production: lyon is not a place of production (environments/production.yaml places)"}}},
      {"host exception without a host file path is named by HOST",
       checkout("", {{"hosts/web9.yaml", "versions: {lab: {app: {version: \"1\"}}}\n"}}),
       {{"hosts/web9.yaml", "versions.lab.app: an exception needs a reason"}}},
      {"the same problem found twice is reported once",
       // "a " and "a" are two YAML keys with one text once trimmed.
       checkout("", {{"environments/dup.yaml", "versions: {\"a \": [x], a: [y], a2: [z]}\n"},
                     {"sites/paris.yaml", "versions: {production: {app: {version: \"1\"}}}\n"},
                     {"sites/nice.yaml", "versions: {production: {app: {version: \"1\"}}}\n"}}),
       {{"environments/dup.yaml", "versions.a2: expected an exact version, latest, or {latest: stable|next|release}"},
        {"environments/dup.yaml", "versions.a: expected an exact version, latest, or {latest: stable|next|release}"},
        {"sites/nice.yaml", "versions.production.app: an exception needs a reason"},
        {"sites/paris.yaml", "versions.production.app: an exception needs a reason"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No case sets `until`, so the day has no bearing on these results.
    EXPECT_EQ(check_version_layers(c.files, "2026-03-01"), c.want);
  }
}

TEST(LayerModelTest, ExpiryResolutionAndNewServers) {
  // In production P1 and P2 follow the environment for app, while P3 has its own exception, so its
  // 4.1.0 stays out of the environment's count. No host file lists paris, so the web exception
  // there governs no server.
  const FleetFiles files = checkout(
      "  p1: {environments: {production: {app: 4.2.0, web: 1.0.0}}}\n"
      "  p2: {environments: {production: {app: 4.2.0, web: 1.0.0}}}\n"
      "  p3: {environments: {production: {app: 4.1.0}, lab: {app: 3.0.0}}}\n",
      {{"hosts/p3.yaml", "sites: [nice]\nversions: {production: {app: {version: 4.1.0, reason: r, until: 2026-03-01}},"
                         " lab: {app: {latest: stable, reason: r, until: 2026-02-28}}}\n"},
       {"sites/paris.yaml", "versions: {production: {web: {version: 1.1.0, reason: r}}}\n"},
       {"environments/lab.yaml", "purpose: lab\nplaces: [lyon]\nversions: {other: 9.9.9}\n"}});
  const LayerModel model = build_layer_model(files, "2026-03-01");
  EXPECT_FALSE(model.server_versions.at(PinKey{"production", "app", "P3"}).expired);  // until equals the day
  const ServerVersion& lab = model.server_versions.at(PinKey{"lab", "app", "P3"});
  // 2026-02-28 sorts before the day, yet the expired exception still governs: the version and the
  // line checked next come from it.
  EXPECT_TRUE(lab.expired);
  EXPECT_EQ(lab.version, "3.0.0");  // its own latest exception keeps its own pin
  EXPECT_EQ(lab.follows, Line::stable);

  // A default Origin means the environment level. It governs P1 and P2, both on 4.2.0, and a
  // pinned level with servers shows that version instead of "pinned".
  EXPECT_EQ(resolve_level_version(model, "production", "app", {}), (LevelResolution{"4.2.0", "4.2.0", std::nullopt}));
  EXPECT_EQ(resolve_level_version(model, "production", "app", {OriginKind::server, "P3"}),
            (LevelResolution{"4.1.0", "4.1.0", std::nullopt}));
  EXPECT_EQ(resolve_level_version(model, "lab", "app", {OriginKind::server, "P3"}),
            (LevelResolution{"latest", "3.0.0", Line::stable}));
  // With no server under paris, this answer can come only from the value of the exception itself.
  EXPECT_EQ(resolve_level_version(model, "production", "web", {OriginKind::site, "paris"}),
            (LevelResolution{"1.1.0", "1.1.0", std::nullopt}));
  // Without servers there is no pin to count, so nothing is applied. An environment that has no
  // file answers the same way instead of failing.
  EXPECT_EQ(resolve_level_version(model, "production", "db", {}), (LevelResolution{"pinned", std::nullopt, std::nullopt}));
  EXPECT_EQ(resolve_level_version(model, "nowhere", "db", {}), (LevelResolution{"pinned", std::nullopt, std::nullopt}));

  // nice comes first but has no exception for web, so paris, listed second, decides. With nice
  // alone the environment level answers, with the 1.0.0 of P1 and P2.
  EXPECT_EQ(version_for_new_server(model, "production", "web", {"nice", "paris"}), "1.1.0");
  EXPECT_EQ(version_for_new_server(model, "production", "web", {"nice"}), "1.0.0");
  // An exact level gives its version without needing a server.
  EXPECT_EQ(version_for_new_server(model, "lab", "other", {"lyon"}), "9.9.9");
  EXPECT_EQ(version_for_new_server(model, "lab", "fresh", {"lyon"}), std::nullopt);  // latest, no servers yet
}

}  // namespace
}  // namespace tavrel::fleet_versions

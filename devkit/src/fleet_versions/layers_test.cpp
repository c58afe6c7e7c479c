/*
 * Tests how a fleet checkout becomes version layers, from the files on disk down to a single YAML
 * value. The disk tests read a checkout into a map of path to text, and the first of them passes
 * that map on to the problem check and the layer model. The reading tests start from such a map
 * written in the code, so they can hold broken or tagged YAML without touching the disk. The value
 * tests parse one snippet at a time and compare refusal texts word for word. Defects inside a
 * layer's YAML are expected as listed problems, while unreadable or linked files fail the whole
 * read.
 */
#include "devkit/src/fleet_versions/layers.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/src/base/records/yaml_parse.hpp"
#include "devkit/src/fleet_versions/model.hpp"
#include "testing/build_dirs.hpp"

namespace tavrel::fleet_versions {
namespace {

// Lies in the source tree and is only read; the tests that create files work under the build
// directory instead.
const std::filesystem::path kCheckout =
    std::filesystem::path(::tavrel::testing::source_dir()) / "devkit/src/fleet_versions/testdata/checkout";

// Throws on text that does not parse, so a typo in a test's snippet ends that test with the
// parser's message instead of passing for a refusal by the function under test.
Yaml yaml(std::string_view text) {
  auto value = records::parse_yaml_strict(text);
  if (!value) throw std::runtime_error(value.error().placed());
  return *value;
}

// Runs the fixture through the whole chain. A change to a fixture file can shift the key list, the
// problem list and the model's values at once, so the three are best updated together.
TEST(FleetCheckout, ReadsTheFixtureAndListsEveryProblemSorted) {
  auto files = read_fleet_yaml(kCheckout);
  ASSERT_TRUE(files.has_value()) << files.error();
  std::vector<std::string> keys;
  for (const auto& [key, text] : *files) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"environments/lab.yaml", "environments/odd.yaml",
                                            "environments/production.yaml", "fleet.yaml", "hosts/lab1.yaml",
                                            "hosts/web2.yaml", "hosts/web4.yaml", "sites/paris.yaml"}));

  // The comparison depends on order: sorted by path, then by message, as LayerProblem's own
  // ordering does. A reworded message can therefore also have to move within the list.
  const std::vector<LayerProblem> want{
      {"environments/odd.yaml",
       "versions.odd.default: follows the release line, but odd does not allow prereleases (allow_prerelease)"},
      {"environments/odd.yaml", "versions.x: expected an exact version, latest, or {latest: stable|next|release}"},
      // billing: 1.10 unquoted is a YAML number and reads as 1.1.
      {"fleet.yaml", "hosts.WEB2.environments.production.billing: pins 1.1, but the site paris says 2.0"},
      {"fleet.yaml",
       "portal in lab: the servers following the latest of the environment lab pin different versions (LAB1 3.0.0, "
       "LAB2 3.1.0, WEB1 3.1.0); a server that differs needs an exception with its reason"},
      {"fleet.yaml",
       "tools in lab: the servers following the latest of the environment lab pin different versions (LAB1 1.2.0, "
       "LAB2 1.3.0); a server that differs needs an exception with its reason"},
      {"hosts/lab1.yaml", "versions.lab.portal: unknown key verison (version, latest, reason, until)"},
      {"hosts/web4.yaml", "versions.production.portal: an exception needs a reason"},
      {"sites/paris.yaml", "versions.staging: paris is not a place of staging (environments/staging.yaml places)"},
  };
  // The day is passed in, so whether an exception has expired does not depend on when the test
  // runs.
  EXPECT_EQ(check_version_layers(*files, "2026-01-01"), want);

  const LayerModel model = build_layer_model(*files, "2026-01-01");
  const VersionLayers& layers = model.layers;
  // The zero survives because this pin is a text; WEB2's unquoted 1.10 above is a number and comes
  // out as 1.1.
  EXPECT_EQ(layers.pins.at(PinKey{"production", "billing", "WEB1"}), "1.10");
  EXPECT_FALSE(layers.pins.contains(PinKey{"production", "billing", "WEB3"}));  // state: absent
  EXPECT_EQ(layers.server_files.at("WEB2"), "hosts/web2.yaml");
  EXPECT_TRUE(layers.environments.at("lab").allow_prerelease);
  EXPECT_EQ(layers.environments.at("lab").default_value, LevelValue(Latest{Line::stable}));
  EXPECT_EQ(layers.environments.at("production").default_value, LevelValue(Pinned{}));
  // An environment gets an entry even without a file in environments/; the empty path is what
  // tells the two kinds apart.
  EXPECT_FALSE(layers.environments.at("staging").path.has_value());

  // An exception past its date still decides the version. The model flags it as expired but does
  // not fall back to the site or the environment.
  const ServerVersion& web4 = model.server_versions.at(PinKey{"production", "portal", "WEB4"});
  EXPECT_EQ(web4.version, "4.1.3");
  EXPECT_EQ(web4.origin, (Origin{OriginKind::server, "WEB4"}));
  EXPECT_TRUE(web4.expired);
  EXPECT_EQ(web4.site, "paris");
  // The model holds what a server ought to run, not its pin: fleet.yaml pins 1.1 here, the site's
  // exception says 2.0, and 2.0 wins. The same difference is reported as a problem above.
  const ServerVersion& web2 = model.server_versions.at(PinKey{"production", "billing", "WEB2"});
  EXPECT_EQ(web2.version, "2.0");
  EXPECT_EQ(web2.origin, (Origin{OriginKind::site, "paris"}));
  EXPECT_EQ(web2.reason, "customer contract");
  // The environment's default follows stable, so the line next must come from a more specific
  // entry that overrides it.
  EXPECT_EQ(model.server_versions.at(PinKey{"lab", "tools", "LAB2"}).follows, Line::next);
}

TEST(FleetCheckout, ReadFailsOnlyWithoutFleetYamlOrOnUnreadableFiles) {
  const std::filesystem::path dir = std::filesystem::path(::tavrel::testing::binary_dir()) / "fleet_versions_read_test";
  // Clears what an aborted earlier run may have left, since a stale fleet.yaml would make the
  // first expectation fail.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "hosts");
  EXPECT_FALSE(read_fleet_yaml(dir).has_value());

  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the checkout is read.
  std::ofstream(dir / "fleet.yaml") << "hosts: {}\n";
  std::ofstream(dir / "hosts" / "a.yaml") << "sites: []\n";
  // This entry and the next two must be passed over without an error: a different extension, a
  // folder whose name ends in .yaml, and a link, even though it points to a regular file beside
  // it.
  std::ofstream(dir / "hosts" / "b.yml") << "ignored\n";
  std::filesystem::create_directories(dir / "hosts" / "dir.yaml");
  std::filesystem::create_symlink(dir / "hosts" / "a.yaml", dir / "hosts" / "link.yaml");
  auto files = read_fleet_yaml(dir);  // no sites/ and no environments/: read as empty
  ASSERT_TRUE(files.has_value()) << files.error();
  // fleet.yaml and hosts/a.yaml.
  EXPECT_EQ(files->size(), 2u);
  EXPECT_TRUE(files->contains("hosts/a.yaml"));

  // The byte 0xff cannot occur in UTF-8. Such a file fails the whole read, unlike broken YAML,
  // which is still read as text and becomes a LayerProblem later.
  std::ofstream(dir / "hosts" / "bad.yaml", std::ios::binary) << "sites: [\xff]\n";
  auto bad = read_fleet_yaml(dir);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("hosts/bad.yaml: ")) << bad.error();
  std::filesystem::remove_all(dir);
}

// The checkout is a clone others push to: fleet.yaml or a layer folder that is a link leads out of
// it, and what lies there is never read as the fleet's.
TEST(FleetCheckout, ALinkedFleetFileOrLayerFolderIsRefusedNotFollowed) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(::tavrel::testing::binary_dir()) / "fleet_versions_link_test";
  struct Case {
    std::string linked;  // the checkout's entry made a link to the same entry outside
    std::string refused;
  };
  // Each case links exactly one entry. A linked folder is refused, whereas a linked file inside a
  // real folder is merely skipped, as the previous test shows.
  const Case cases[] = {{"fleet.yaml", "fleet.yaml: "}, {"hosts", "hosts: "}, {"environments", "environments: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linked);
    // Every case starts from nothing, because create_symlink throws when the entry already exists.
    fs::remove_all(dir);
    fs::create_directories(dir / "checkout" / "sites");
    fs::create_directories(dir / "outside" / "hosts");
    fs::create_directories(dir / "outside" / "environments");
    std::ofstream(dir / "outside" / "fleet.yaml") << "hosts: {OUTSIDE: {}}\n";
    std::ofstream(dir / "outside" / "hosts" / "outside.yaml") << "sites: [outside]\n";
    std::ofstream(dir / "outside" / "environments" / "outside.yaml") << "places: [outside]\n";
    // With a real fleet.yaml in place, the folder cases cannot fail merely because that file is
    // missing.
    if (c.linked != "fleet.yaml") std::ofstream(dir / "checkout" / "fleet.yaml") << "hosts: {}\n";
    fs::create_symlink(dir / "outside" / c.linked, dir / "checkout" / c.linked);
    auto files = read_fleet_yaml(dir / "checkout");
    ASSERT_FALSE(files.has_value()) << "read " << files->size() << " file(s) through the link";
    // The prefix proves that the linked entry itself caused the refusal.
    EXPECT_TRUE(files.error().starts_with(c.refused)) << files.error();
  }
  fs::remove_all(dir);
}

TEST(LayerValues, LevelValuesAndExceptions) {
  struct LevelCase {
    std::string yaml;
    std::optional<LevelValue> want;  // none: refused
  };
  // A bare latest means the stable line. Scalars go through their text, so 1.10 becomes 1.1 and
  // true becomes a version named true. A mapping may hold nothing but latest: a reason beside it
  // belongs to exceptions and is refused here.
  const LevelCase levels[] = {
      {"latest", LevelValue(Latest{Line::stable})},
      {"{latest: next}", LevelValue(Latest{Line::next})},
      {"{latest: stable}", LevelValue(Latest{Line::stable})},
      {"\"2.1.0\"", LevelValue(Exact{"2.1.0"})},
      {"1.10", LevelValue(Exact{"1.1"})},
      {"true", LevelValue(Exact{"true"})},
      {"7", LevelValue(Exact{"7"})},
      {"\"  \"", std::nullopt},
      {"~", std::nullopt},
      {"[1]", std::nullopt},
      {"{latest: beta}", std::nullopt},
      {"{latest: next, reason: x}", std::nullopt},
      {"{version: 1.0}", std::nullopt},
  };
  for (const LevelCase& c : levels) {
    SCOPED_TRACE(c.yaml);
    auto value = parse_level_value(yaml(c.yaml));
    if (c.want) {
      ASSERT_TRUE(value.has_value()) << value.error();
      EXPECT_EQ(*value, *c.want);
    } else {
      EXPECT_EQ(value.error(), "expected an exact version, latest, or {latest: stable|next|release}");
    }
  }

  struct ExceptionCase {
    std::string yaml;
    std::string error;  // empty: accepted
  };
  // Only the shape of a date is checked, so 2024-13-40 passes and 2024-1-5 does not. A missing
  // reason is accepted too; the fixture test shows check_version_layers reporting it. An unknown
  // key is named before the missing version is, which points the user at the misspelling.
  const ExceptionCase exceptions[] = {
      {"{version: 2.0.1, reason: pinned by contract, until: 2024-13-40}", ""},
      {"{latest: release}", ""},
      {"{version: latest, reason: r}", "version: expected an exact version"},
      {"{version: \" \", reason: r}", "version: expected an exact version"},
      {"{version: 1.0.0, latest: next}", "expected exactly one of version and latest"},
      {"{reason: only}", "expected exactly one of version and latest"},
      {"{verison: 1.0.0}", "unknown key verison (version, latest, reason, until)"},
      {"{}", "expected {version: X, reason: ...} or {latest: <line>, reason: ...}"},
      {"2.0.0", "expected {version: X, reason: ...} or {latest: <line>, reason: ...}"},
      {"{latest: beta}", "latest: expected stable, next or release"},
      {"{version: 1.0.0, until: 2024-1-5}", "until: 2024-1-5 is not a date (YYYY-MM-DD)"},
  };
  for (const ExceptionCase& c : exceptions) {
    SCOPED_TRACE(c.yaml);
    auto exception = parse_layer_exception(yaml(c.yaml));
    if (c.error.empty()) {
      EXPECT_TRUE(exception.has_value()) << exception.error();
    } else {
      ASSERT_FALSE(exception.has_value());
      EXPECT_EQ(exception.error(), c.error);
    }
  }
  // The reason is trimmed, while the date stays the text that was written.
  const auto full = parse_layer_exception(yaml("{version: 2.0.1, reason: ' by contract ', until: 2024-13-40}"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, (LayerException{"by contract", "2024-13-40", Exact{"2.0.1"}}));
}

TEST(LayerReading, FilesInMemory) {
  // Each file tries one rule: names that differ in case, a file one folder too deep, an empty host
  // name, an empty versions block, both sources of allow_prerelease, a default beside a named
  // application, broken YAML, and a folder that is no layer.
  const FleetFiles files{
      {"fleet.yaml",
       "environments:\n  lab: {allow_prerelease: \"true\"}\n  prod: {allow_prerelease: true}\n"
       "hosts:\n  Web1:\n    environments:\n      lab: {app: 1.0.0}\n"},
      {"hosts/web1.yaml", "sites: [a, '', b]\n"},
      {"hosts/sub/x.yaml", "versions: {lab: {app: {version: 9}}}\n"},
      {"hosts/.yaml", "sites: [c]\n"},
      {"sites/empty.yaml", "versions: {}\n"},
      {"environments/lab.yaml", "purpose: lab\nversions: {default: {latest: next}}\n"},
      {"environments/prod.yaml", "purpose: production\nallow_prerelease: false\n"},
      {"environments/eph.yaml", "purpose: ephemeral\nversions: {default: latest, app: \"2\"}\n"},
      {"environments/bad.yaml", "versions: [\n"},
      {"other/x.yaml", "::: not read :::"},
  };
  const VersionLayers layers = read_version_layers(files);
  // Exactly one problem also shows that other/x.yaml was never parsed and that the file below
  // hosts/sub/ was passed over silently.
  ASSERT_EQ(layers.problems.size(), 1u);
  EXPECT_EQ(layers.problems[0].path, "environments/bad.yaml");
  // Web1 in fleet.yaml and web1.yaml meet under one upper-cased key, and the blank site between a
  // and b is dropped.
  EXPECT_EQ(layers.server_sites.at("WEB1"), (std::vector<std::string>{"a", "b"}));
  // For hosts/.yaml nothing is left between the folder and the extension, so the server's name is
  // the empty string.
  EXPECT_EQ(layers.server_sites.at(""), (std::vector<std::string>{"c"}));
  EXPECT_FALSE(layers.server_exceptions.contains("SUB/X"));
  // A site whose versions block is empty gets no entry at all, so a lookup by site has to allow
  // for a missing key.
  EXPECT_TRUE(layers.site_exceptions.empty());
  EXPECT_EQ(layers.pins.at(PinKey{"lab", "app", "WEB1"}), "1.0.0");
  EXPECT_FALSE(layers.environments.at("lab").allow_prerelease);  // a quoted "true" is a text
  EXPECT_TRUE(layers.environments.at("prod").allow_prerelease);  // true in fleet.yaml is enough
  EXPECT_EQ(layers.environments.at("lab").default_value, LevelValue(Latest{Line::next}));
  EXPECT_EQ(layers.environments.at("eph").default_value, LevelValue(Latest{Line::stable}));
  EXPECT_EQ(layers.environments.at("eph").versions, (std::map<std::string, LevelValue>{{"app", Exact{"2"}}}));
  // The key default fills default_value and must not show up as an application of that name.
  EXPECT_FALSE(layers.environments.at("eph").versions.contains("default"));

  // A fleet.yaml that does not parse and one that is absent give the same single problem, so
  // callers cannot tell them apart by it.
  const VersionLayers without = read_version_layers({{"fleet.yaml", "hosts: [\n"}});
  EXPECT_EQ(without.problems, (std::vector<LayerProblem>{{"fleet.yaml", "unreadable"}}));
  EXPECT_EQ(read_version_layers({}).problems, (std::vector<LayerProblem>{{"fleet.yaml", "unreadable"}}));
}

TEST(LayerReading, OwnFilesAreReadLeniently) {
  // More aliases than untrusted text may use, a null key, and numeric application keys that read
  // like numeric values.
  std::string fleet = "base: &v 2.0.0\nhosts:\n";
  // One anchor is used 300 times, for hosts web0 to web299. A limit on aliases meant for foreign
  // text would reject this file and lose every pin.
  for (int i = 0; i < 300; ++i) fleet += "  web" + std::to_string(i) + ": {environments: {lab: {app: *v}}}\n";
  fleet += "  ~: {environments: {lab: {app: 9.9.9}}}\n";
  const VersionLayers layers = read_version_layers(
      {{"fleet.yaml", fleet},
       {"environments/lab.yaml", "purpose: lab\nversions:\n  1.10: \"3\"\n  '1.20': \"4\"\n"}});
  EXPECT_TRUE(layers.problems.empty()) << layers.problems[0].message;
  // The host with the null key adds no pin, otherwise there would be 301.
  EXPECT_EQ(layers.pins.size(), 300u);
  EXPECT_EQ(layers.pins.at(PinKey{"lab", "app", "WEB299"}), "2.0.0");
  // Keys follow the same rule as values: the plain 1.10 is a number and becomes 1.1, the quoted
  // 1.20 keeps its zero.
  EXPECT_EQ(layers.environments.at("lab").versions,
            (std::map<std::string, LevelValue>{{"1.1", Exact{"3"}}, {"1.20", Exact{"4"}}}));
}

TEST(LayerReading, TaggedValuesAreLookedThroughButAreNeitherMappingsNorScalars) {
  // Tags sit at different depths on purpose: on whole documents, mappings, keys, list items and
  // scalars. Looking up a known key works through a tag, but listing a tagged mapping's entries or
  // taking a tagged scalar's text yields nothing.
  const FleetFiles files{
      {"fleet.yaml",
       "--- !fleet\n"
       "environments:\n  lab: !env {allow_prerelease: true}\n  prod: {allow_prerelease: !b true}\n"
       "hosts:\n"
       "  web1: !host\n"
       "    environments:\n"
       "      lab: {app: 1.0.0, tool: !v 2.0.0, db: !pin {version: 3.0.0}, web: {version: !v 4.0.0}}\n"
       "  !host web2:\n    environments: {lab: {app: 1.1.0}}\n"
       "  web3:\n    environments: !envs {lab: {app: 1.2.0}}\n"},
      {"environments/lab.yaml",
       "purpose: !p lab\nplaces: [a, !s b]\nversions: {app: !v 1.0, other: !x {latest: next}, ok: latest}\n"},
      {"hosts/web1.yaml",
       "!h sites: [x]\nversions: {lab: {app: !e {version: 1.0.0}, tool: {version: !v 1.0.0}, ok: {latest: next}}}\n"},
      {"hosts/web9.yaml", "\"\\0x\": 1\n"},
      {"sites/paris.yaml", "--- !site\nversions: {lab: {app: {latest: next}}}\n"},
  };
  const VersionLayers layers = read_version_layers(files);
  const std::string shape = "expected an exact version, latest, or {latest: stable|next|release}";
  // Compared in the order found, not sorted as check_version_layers returns them. The tagged
  // exception for app fails as a whole, while tool is a proper mapping in which only the version
  // is refused.
  EXPECT_EQ(layers.problems,
            (std::vector<LayerProblem>{
                {"environments/lab.yaml", "versions.app: " + shape},
                {"environments/lab.yaml", "versions.other: " + shape},
                {"hosts/web1.yaml",
                 "versions.lab.app: expected {version: X, reason: ...} or {latest: <line>, reason: ...}"},
                {"hosts/web1.yaml", "versions.lab.tool: version: expected an exact version"},
                {"hosts/web9.yaml", "a mapping key must not start with a NUL character at line 1 column 1"},
            }));
  // Only WEB1's plain pin: a tagged pin or version has no text, a tagged pin mapping is no
  // mapping, a tagged host name has no text, and a tagged environments mapping has no entries.
  EXPECT_EQ(layers.pins, (std::map<PinKey, std::string>{{PinKey{"lab", "app", "WEB1"}, "1.0.0"}}));
  EXPECT_TRUE(layers.environments.at("lab").allow_prerelease);    // looked up through !env
  EXPECT_FALSE(layers.environments.at("prod").allow_prerelease);  // a tagged true is no boolean
  const EnvironmentLevel& lab = layers.environments.at("lab");
  // The file sets no versions.default, so the default would have to come from the purpose; without
  // a readable one it stays Pinned.
  EXPECT_EQ(lab.default_value, LevelValue(Pinned{}));  // a tagged purpose has no text
  EXPECT_EQ(lab.places, (std::vector<std::string>{"a"}));
  EXPECT_EQ(lab.versions, (std::map<std::string, LevelValue>{{"ok", Latest{Line::stable}}}));
  // The server still has its entry, with an empty list, because its host file was read.
  EXPECT_EQ(layers.server_sites.at("WEB1"), std::vector<std::string>{});  // the key `sites` was tagged
  EXPECT_EQ(layers.server_exceptions.at("WEB1").at("lab").at("ok").value, LevelValue(Latest{Line::next}));
  // A host file that does not parse registers no server, so its problem entry is the only trace of
  // it.
  EXPECT_FALSE(layers.server_files.contains("WEB9"));
  // The tag on the whole document does not hide the versions below it.
  EXPECT_EQ(layers.site_exceptions.at("paris").at("lab").at("app").value, LevelValue(Latest{Line::next}));
}

}  // namespace
}  // namespace tavrel::fleet_versions

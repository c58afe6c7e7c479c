/*
 * Runs the migration and its text helpers on small checkouts written as strings, and compares
 * whole texts so that key order, quoting and blank lines count too. The migration cases pass one
 * fixed day, which keeps their results independent of the clock. They cover the ways a migration
 * can end: new texts that check, a refusal that leaves no texts, and a checkout that needs no
 * change. The last two tests take block replacement and string quoting on their own.
 */
#include "devkit/src/fleet_versions/migrate.hpp"

#include <gtest/gtest.h>

#include "devkit/src/fleet_versions/model.hpp"

namespace tavrel::fleet_versions {
namespace {

TEST(Migration, PinsProductionAndAddsExceptionsForServersThatDiffer) {
  // p4 differs in both of its environments. In production it runs 4.1.3 against 4.2.0 on three
  // servers; in lab it is 3.0.0 against 3.1.0 on l1, a tie of one to one that goes to the greater
  // version.
  const FleetFiles files{
      {"fleet.yaml",
       "hosts:\n"
       "  p1: {environments: {production: {portal: 4.2.0}}}\n"
       "  p2: {environments: {production: {portal: 4.2.0}}}\n"
       "  p3: {environments: {production: {portal: 4.2.0}}}\n"
       "  p4: {environments: {production: {portal: 4.1.3}, lab: {portal: 3.0.0}}}\n"
       "  l1: {environments: {lab: {portal: 3.1.0}}}\n"
       "  t1: {environments: {test: {portal: 2.0.0}}}\n"
       "  t2: {environments: {test: {portal: 2.0.0}}}\n"},
      {"environments/production.yaml", "purpose: production\r\nplaces: [paris]\r\n"},
      {"environments/lab.yaml", "purpose: lab\nallow_prerelease: true\n"},
      {"environments/test.yaml", "purpose: test\n"},
      {"hosts/p4.yaml",
       "name: p4\nversions:\n  lab:\n    tool: {latest: next, reason: \"tries \\\"next\\\"\", until: 2030-01-01}\n\n\n"},
  };
  const MigrationResult result = migrate_fleet_versions(files, "2026-03-01");
  EXPECT_TRUE(result.problems.empty());
  // Only production is pinned. The lab file has no versions block either, yet lab gets an
  // exception and no version of its own.
  EXPECT_EQ(result.pinned, (std::map<std::string, std::map<std::string, std::string>>{{"production", {{"portal", "4.2.0"}}}}));
  // Counts what was added, so the exception for tool that p4 already had in lab does not make it
  // two.
  EXPECT_EQ(result.exceptions, (std::map<std::string, std::size_t>{{"lab", 1}, {"production", 1}}));
  // The production file loses its Windows line ends in the rewrite. The p4 file keeps its old tool
  // exception next to the new ones, and its trailing blank lines go. The lab and test files are
  // missing here because nothing is written to them.
  const std::map<std::string, std::string> want{
      {"environments/production.yaml", "purpose: production\nplaces: [paris]\nversions:\n  portal: \"4.2.0\"\n"},
      {"hosts/p4.yaml",
       "name: p4\n"
       "versions:\n"
       "  lab:\n"
       "    portal: {version: \"3.0.0\", reason: \"differed when the layers were introduced\"}\n"
       "    tool: {latest: next, reason: \"tries \\\"next\\\"\", until: 2030-01-01}\n"
       "  production:\n"
       "    portal: {version: \"4.1.3\", reason: \"differed when the layers were introduced\"}\n"},
  };
  EXPECT_EQ(result.files, want);

  // The migrated checkout checks, and each server keeps the version it runs.
  FleetFiles migrated = files;
  for (const auto& [path, text] : result.files) migrated[path] = text;
  EXPECT_TRUE(check_version_layers(migrated, "2026-03-01").empty());
  const LayerModel model = build_layer_model(migrated, "2026-03-01");
  // The pins come from fleet.yaml, which the migration leaves alone, so this compares what each
  // server ran before with what the new layers resolve for it.
  for (const auto& [key, version] : model.layers.pins) {
    // The third part of the key is the host, so a failure names the server.
    SCOPED_TRACE(std::get<2>(key));
    EXPECT_EQ(model.server_versions.at(key).version, version);
  }
}

// The problem sits in a site file that the migration would not rewrite, and it still holds back
// the new texts for production and p1.
TEST(Migration, WritesNothingWhenTheResultWouldNotCheck) {
  const FleetFiles files{
      {"fleet.yaml", "hosts:\n  p1: {environments: {production: {portal: 1.0.0}}}\n  p2: {environments: {production: {portal: 1.1.0}}}\n"},
      {"environments/production.yaml", "purpose: production\n"},
      {"sites/x.yaml", "versions: {production: {portal: {version: \"1\", reason: r}}}\n"},  // x is no place
  };
  const MigrationResult result = migrate_fleet_versions(files, "2026-03-01");
  // The whole list is compared, which also shows that the differing pins of p1 and p2 are no
  // problem any more once the new texts are in place.
  EXPECT_EQ(result.problems,
            (std::vector<LayerProblem>{
                {"sites/x.yaml", "versions.production: x is not a place of production (environments/production.yaml places)"}}));
  EXPECT_TRUE(result.files.empty());
  // These two stay filled in after a refusal. 1.0.0 and 1.1.0 have one server each, the greater
  // wins the tie, and p1 becomes the one exception.
  EXPECT_EQ(result.pinned.at("production").at("portal"), "1.1.0");
  EXPECT_EQ(result.exceptions.at("production"), 1u);
}

TEST(Migration, NeverRewritesAFileWhosePartsTheLayersCouldNotRead) {
  // Each file below is one the migration would rewrite; what the layers refused in it would be
  // dropped from the new text, so the refusal stays a problem and nothing is written.
  const std::string fleet =
      "hosts:\n  p1: {environments: {production: {portal: 1.0.0}}}\n  p2: {environments: {production: {portal: "
      "1.0.0}}}\n  P3: {environments: {production: {portal: 1.1.0}}}\n";
  struct Case {
    std::string name;
    // Laid over the two base files; an entry with the same path replaces the base text, as the
    // production cases do.
    FleetFiles more;
    // The one problem that must be left at the end.
    LayerProblem kept;
  };
  const Case cases[] = {
      {"host file with a refused exception",
       {{"hosts/P3.yaml", "versions:\n  lab:\n    tool: {verison: 2}\n"}},
       {"hosts/P3.yaml", "versions.lab.tool: unknown key verison (version, latest, reason, until)"}},
      {"environment file with a refused value",
       {{"environments/production.yaml", "purpose: production\nversions:\n  tool: [1]\n"}},
       {"environments/production.yaml",
        "versions.tool: expected an exact version, latest, or {latest: stable|next|release}"}},
      // What the layers skip without a problem would vanish from the rewritten file as well.
      {"host file with a scalar environment value",
       {{"hosts/P3.yaml", "versions:\n  lab: \"1.0.0\"\n"}},
       {"hosts/P3.yaml", "versions.lab: expected a mapping from application to exception"}},
      {"host file with a blank application key",
       {{"hosts/P3.yaml", "versions:\n  lab:\n    '': {version: \"1\", reason: r}\n"}},
       {"hosts/P3.yaml", "versions.lab: an entry whose key has no name (blank, null or under a tag)"}},
      {"host file with a tagged environment key",
       {{"hosts/P3.yaml", "versions:\n  !env lab: {tool: {version: \"1\", reason: r}}\n"}},
       {"hosts/P3.yaml", "versions: an entry whose key has no name (blank, null or under a tag)"}},
      {"environment file with a null key",
       {{"environments/production.yaml", "purpose: production\nversions:\n  ~: \"1.0\"\n"}},
       {"environments/production.yaml",
        "versions: an entry whose key has no name (blank, null or under a tag)"}},
      {"host file whose versions is a list",
       {{"hosts/P3.yaml", "versions: [a]\n"}},
       {"hosts/P3.yaml", "versions: expected a mapping"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // p1 and p2 run 1.0.0 and P3 runs 1.1.0, so production would be pinned to 1.0.0 and P3 would
    // get an exception. That puts both environments/production.yaml and hosts/P3.yaml among the
    // files to rewrite, and the cases depend on it: a refusal in a file stays because that file
    // would be replaced.
    FleetFiles files{{"fleet.yaml", fleet}, {"environments/production.yaml", "purpose: production\n"}};
    for (const auto& [path, text] : c.more) files[path] = text;
    const MigrationResult result = migrate_fleet_versions(files, "2026-03-01");
    EXPECT_EQ(result.problems, std::vector<LayerProblem>{c.kept});
    EXPECT_TRUE(result.files.empty());
  }

  // A host file that is no YAML at all, under the name the migration would give it.
  FleetFiles broken{{"fleet.yaml", fleet},
                    {"environments/production.yaml", "purpose: production\n"},
                    {"hosts/P3.yaml", "owner: ops\nversions: [\n"}};
  const MigrationResult result = migrate_fleet_versions(broken, "2026-03-01");
  // Stops the test on an empty list, before the first element is read.
  ASSERT_EQ(result.problems.size(), 1u);
  EXPECT_EQ(result.problems[0].path, "hosts/P3.yaml");
  EXPECT_TRUE(result.files.empty());
}

// Nothing needs to change here: the two servers in test agree, and staging has a single server and
// no file that could take a versions block.
TEST(Migration, LeavesAgreeingCheckoutsAndFilelessEnvironmentsAlone) {
  const FleetFiles files{
      {"fleet.yaml",
       "environments: {staging: {}}\nhosts:\n"
       "  t1: {environments: {test: {portal: 2.0.0}, staging: {portal: 1.0.0}}}\n"
       "  t2: {environments: {test: {portal: 2.0.0}}}\n"},
      {"environments/test.yaml", "purpose: test\n"},
  };
  const MigrationResult result = migrate_fleet_versions(files, "2026-03-01");
  EXPECT_TRUE(result.problems.empty());
  EXPECT_TRUE(result.files.empty());
  EXPECT_TRUE(result.pinned.empty());
  EXPECT_TRUE(result.exceptions.empty());
}

TEST(Migration, LabTieGoesToTheGreaterVersionAndTheOtherBecomesAnException) {
  const FleetFiles files{
      {"fleet.yaml", "hosts:\n  a: {environments: {lab: {portal: 3.1.0}}}\n  b: {environments: {lab: {portal: 3.0.0}}}\n"},
      {"environments/lab.yaml", "purpose: lab\n"},
  };
  // Makes sure the input really fails the check at first, because its two servers pin different
  // versions under the same level.
  ASSERT_FALSE(check_version_layers(files, "2026-03-01").empty());
  const MigrationResult result = migrate_fleet_versions(files, "2026-03-01");
  EXPECT_TRUE(result.problems.empty());
  // 3.1.0 wins the tie, so only the server on 3.0.0 gets an exception. It had no file, so the path
  // is built from its name as the layers carry it, which is B for the b in fleet.yaml.
  EXPECT_EQ(result.files, (std::map<std::string, std::string>{
                              {"hosts/B.yaml", "versions:\n  lab:\n    portal: {version: \"3.0.0\", reason: "
                                               "\"differed when the layers were introduced\"}\n"}}));
}

TEST(VersionsBlock, ReplacesEveryTopLevelBlockAtTheEnd) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::string block = "versions:\n  a: \"1\"\n";
  // In the second case the old block covers the line indented with a space and a tab and both
  // blank lines, and ends at places:. In the last case nothing is removed, because a block starts
  // only where versions: stands in the first column, colon included.
  const Case cases[] = {
      {"empty file", "", block},
      {"block in the middle with blank lines after it",
       "purpose: x\nversions:\n  old: \"0\"\n\t tab: 1\n\n   \nplaces: [a]\n", "purpose: x\nplaces: [a]\n" + block},
      {"windows line ends and no final line end", "purpose: x\r\nversions: {a: 1}\r\nname: n", "purpose: x\nname: n\n" + block},
      {"trailing blank lines dropped", "purpose: x\n\n \n", "purpose: x\n" + block},
      {"two blocks", "versions:\n  a: 1\nx: 1\nversions: {}\ny: 2\n", "x: 1\ny: 2\n" + block},
      {"indented or longer keys stay", "  versions: 1\nversionsx: 2\nversion: 3\n",
       "  versions: 1\nversionsx: 2\nversion: 3\n" + block},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replace_versions_block(c.text, block), c.want);
  }
}

TEST(VersionsBlock, JsonStringLiterals) {
  EXPECT_EQ(json_string_literal("1.10"), "\"1.10\"");
  // The quote, the backslash, the line end and the control character are escaped, while é passes
  // through as UTF-8.
  EXPECT_EQ(json_string_literal("a\"b\\c\n\x01\u00e9"), "\"a\\\"b\\\\c\\n\\u0001\u00e9\"");
}

}  // namespace
}  // namespace tavrel::fleet_versions

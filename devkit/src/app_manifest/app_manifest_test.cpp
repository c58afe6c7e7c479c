/*
 * Tests the way of a manifest from YAML text to record, to checks and back to text, through the
 * public functions. Two of the tests are tables whose rows pair an input with the exact problems
 * expected, so the wording and the order of the messages are part of what they hold. The first
 * table covers refusals while reading, where one problem ends the work, and the second covers the
 * checks of values and of the whole catalogue, where problems add up. Between them, a minimal
 * manifest and one with a database are read and written out again.
 */
#include "devkit/src/app_manifest/app_manifest.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tavrel::devkit {
namespace {

const std::string kBase = "format: 1\napp: a\nproduct: p\nscope: platform\nrepository: g/a\n";

// Like kBase, but for a named app, whose repository becomes g/ and that name. A matching clone
// address for app a therefore ends in /g/a.git.
std::string file_of(const std::string& app, const std::string& extra) {
  return "format: 1\napp: " + app + "\nproduct: p\nscope: platform\nrepository: g/" + app + "\n" + extra;
}

TEST(AppManifest, ReadingRefusesWhatTheRecordsDoNotAllow) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string problem;
  };
  // The expected texts name the place first, then the fault. In the row that is not UTF-8 the bad
  // byte follows the ten characters of "runtime: M", hence column 11. The row with a misspelt key
  // shows that a nested record lists its own keys, not those of the manifest.
  const Case cases[] = {
      {"empty document", "", "missing field `format`"},
      {"key twice", kBase + "app: b\n", "duplicate entry with key `app` at line 6 column 1"},
      {"bare version number", kBase + "toolchain: [{tool: java, version: 21}]\n",
       "toolchain[0].version: invalid type: integer, expected a string"},
      {"quoted format", "format: \"1\"\napp: a\nproduct: p\nscope: platform\nrepository: r\n",
       "format: invalid type: string, expected u32"},
      {"negative format", "format: -1\napp: a\nproduct: p\nscope: platform\nrepository: r\n",
       "format: invalid value: integer, expected u32"},
      {"capital key", kBase + "App: x\n",
       "unknown field `App`, expected one of `format`, `app`, `product`, `scope`, `repository`, `dev_mode`, "
       "`depends_on`, `toolchain`, `runtime`, `databases`, `shared_databases`, `dev`"},
      {"capital scope", "format: 1\napp: a\nproduct: p\nscope: Platform\nrepository: r\n",
       "scope: unknown variant `Platform`, expected one of `platform`, `transversal`, `domain`"},
      {"bad dev mode", kBase + "dev_mode: proxy\n", "dev_mode: unknown variant `proxy`, expected `host_proxy` or `remote_ssh`"},
      {"replication without kind", kBase + "databases:\n  - {role: m, access: read, default_name: d, lab_name: l, replication: }\n",
       "databases[0].replication: missing field `kind`"},
      {"no replication", kBase + "databases:\n  - {role: m, access: read, default_name: d, lab_name: l}\n",
       "databases[0]: missing field `replication`"},
      {"capital access", kBase + "shared_databases: {X: Write}\n",
       "shared_databases.X: unknown variant `Write`, expected `read` or `write`"},
      {"misspelt publisher", kBase + "databases:\n  - {role: m, access: read, default_name: d, lab_name: l, replication: {kind: local, publsher: x}}\n",
       "databases[0].replication: unknown field `publsher`, expected one of `kind`, `publisher`, `filter`, `configured_by`, `backup_required`"},
      {"not UTF-8", kBase + "runtime: M\xfcller\n", "the text is not valid UTF-8 at line 6 column 11"},
      {"devfile key at the top", kBase + "services: {}\n",
       "unknown field `services`, expected one of `format`, `app`, `product`, `scope`, `repository`, `dev_mode`, "
       "`depends_on`, `toolchain`, `runtime`, `databases`, `shared_databases`, `dev`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_app_manifest(c.yaml);
    // An ASSERT leaves the test at once, which is needed here because error() may not be read from
    // a result that holds a value.
    ASSERT_FALSE(parsed.has_value());
    // Comparing the whole vector also proves that reading stops at one problem.
    EXPECT_EQ(parsed.error(), std::vector<std::string>{c.problem});
  }
}

TEST(AppManifest, MinimalManifestReadsWithDefaultsAndWritesThem) {
  // A runtime with nothing after it and an empty list both have to read as their defaults.
  auto parsed = parse_app_manifest(kBase + "runtime:\ndepends_on: []\n");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->dev_mode, DevMode::kHostProxy);
  EXPECT_FALSE(parsed->dev.has_value());
  // The output is compared whole: dev_mode and runtime appear although they hold defaults, while
  // the empty depends_on is gone.
  EXPECT_EQ(serialize_app_manifest_yaml(*parsed), kBase + "dev_mode: host_proxy\nruntime: {}\n");
  // shared_databases is given with b before a, so that the sorted order of the output can be seen
  // below.
  auto with_db = parse_app_manifest(kBase + "toolchain: [{tool: java, version: \"21\"}]\nshared_databases: {b: read, a: write}\n"
                                            "databases:\n  - {role: m, access: read, default_name: d, lab_name: l, replication: {kind: local}}\n");
  ASSERT_TRUE(with_db.has_value());
  const std::string yaml = serialize_app_manifest_yaml(*with_db);
  // The quotes have to survive writing. Without them the version would be read back as an integer
  // and refused.
  EXPECT_NE(yaml.find("version: \"21\""), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("restore_order: 0\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("reanchor:\n      remove_replication: false\n      fix_orphan_users: false\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("shared_databases:\n  a: write\n  b: read\n"), std::string::npos) << yaml;
  // Checks the JSON form as well, whose access values are the same words as in YAML.
  EXPECT_EQ(serialize_app_manifest(*with_db)["shared_databases"], (nlohmann::json{{"a", "write"}, {"b", "read"}}));
}

TEST(AppManifest, ChecksReportEveryProblemInOrder) {
  struct Case {
    std::string name;
    std::vector<ManifestFile> files;
    std::vector<std::string> problems;
  };
  // The rows are chosen for how the stages meet. A duplicate within a.yaml hides its unknown or
  // cyclic dependencies, as a failed manifest leaves the catalogue, and " a" passes the checks of
  // c.yaml but names no app. Problems of single files come before those of dependencies, so b.yaml
  // is reported ahead of a.yaml in the row of the failed manifest. A cycle has no file prefix,
  // since it belongs to several.
  const Case cases[] = {
      {"three problems", {{"x.yaml", "format: 2\napp: x\nproduct: ' '\nscope: domain\nrepository: r\ndepends_on: ['']\n"}},
       {"x.yaml: format: 2 is not supported (expected 1)", "x.yaml: product: must not be empty",
        "x.yaml: depends_on[0]: must not be empty"}},
      {"no-break spaces are white space too",
       {{"a.yaml", file_of("a", "depends_on: [\"\\u00A0\", \"\\u2003a\"]\n")}},
       {"a.yaml: depends_on[0]: must not be empty", "a.yaml: depends_on[1]: app a cannot depend on itself"}},
      {"duplicate with a space", {{"a.yaml", file_of("a", "depends_on: [b, ' b']\n")}, {"b.yaml", file_of("b", "")}},
       {"a.yaml: depends_on[1]: duplicate dependency  b"}},
      {"cycle", {{"a.yaml", file_of("a", "depends_on: [b]\n")}, {"b.yaml", file_of("b", "depends_on: [a]\n")}},
       {"dependency cycle detected: a -> b -> a"}},
      {"duplicate app and unknown reference",
       {{"a.yaml", file_of("a", "")}, {"a2.yaml", file_of("a", "")}, {"c.yaml", file_of("c", "depends_on: [' a', gone]\n")}},
       {"a2.yaml: duplicate app a", "c.yaml: depends_on references unknown app  a", "c.yaml: depends_on references unknown app gone"}},
      {"failed manifest is no target",
       {{"a.yaml", file_of("a", "depends_on: [b]\n")}, {"b.yaml", "format: 1\napp: b\nproduct: ''\nscope: domain\nrepository: r\n"}},
       {"b.yaml: product: must not be empty", "a.yaml: depends_on references unknown app b"}},
      {"replication and platform",
       {{"a.yaml", file_of("a", "toolchain: [{tool: x, platform: Windows}]\ndatabases:\n"
                                "  - {role: m, access: read, default_name: d, lab_name: l, replication: {kind: local, publisher: ''}}\n"
                                "  - {role: n, access: read, default_name: d, lab_name: l, replication: {kind: merge, publisher: ' '}}\n")}},
       {"a.yaml: toolchain[0].platform: invalid platform Windows (expected one of: windows, linux, macos, any)",
        "a.yaml: databases[0].replication.publisher: must be omitted for local databases",
        "a.yaml: databases[1].replication.publisher: required for Merge replication"}},
      {"dev recipe", {{"a.yaml", file_of("a", "dev:\n  version: 1\n  environment: lab\n  clone: https://gitlab.com/g/other.git\n"
                                              "  services: {web: {port: 80, run: x}}\n")}},
       {"a.yaml: dev.clone: must match repository on gitlab.com", "a.yaml: dev.services.web.port: 80 is privileged (1024-65535)"}},
      {"empty catalogue", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_app_manifests(c.files);
    // A row without problems expects success, and it has to leave the loop step here because there
    // is no error to compare.
    if (c.problems.empty()) {
      EXPECT_TRUE(parsed.has_value());
      continue;
    }
    ASSERT_FALSE(parsed.has_value());
    // The comparison is by position, so a message that is right but out of order fails too.
    EXPECT_EQ(parsed.error(), c.problems);
  }
}

}  // namespace
}  // namespace tavrel::devkit

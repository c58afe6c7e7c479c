/*
 * Checks the embedded manifest texts against the other forms of the same catalogue. The texts are
 * parsed and compared with the table commands use and, where the build wrote any, with its
 * records. Each manifest is also written back to YAML and read again, so a field the writer drops
 * shows up as a difference.
 */
#include "devkit/src/catalog_data/builtin_catalog.hpp"

#include <string>

#include <gtest/gtest.h>

#include "cli/src/base/records/yaml_parse.hpp"

namespace tavrel::devkit {
namespace {

TEST(BuiltinCatalog, EveryManifestPassesEveryCheck) {
  std::vector<ManifestFile> files;
  std::string previous;
  for (const BuiltinManifest& m : builtin_manifest_files()) {
    // `previous` starts empty, so the first name passes, and the strict comparison refuses a
    // repeated name as well as a wrong order.
    EXPECT_LT(previous, std::string(m.file)) << "the table is in file-name order";
    previous = m.file;
    files.emplace_back(std::string(m.file), std::string(m.yaml));
  }
  ASSERT_EQ(files.size(), 8u);
  auto parsed = parse_app_manifests(files);
  ASSERT_TRUE(parsed.has_value()) << [&] {
    std::string all;
    for (const std::string& p : parsed.error()) all += p + "\n";
    return all;
  }();
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].first);
    EXPECT_EQ(files[i].first, (*parsed)[i].app + ".yaml") << "each file is named after its app";
  }
  // Compares whole records, so a differing member or a different order fails.
  EXPECT_EQ(builtin_app_catalog(), *parsed);
}

// The records the build wrote into the program are the texts' reading, so that the two forms
// cannot drift apart.
TEST(BuiltinCatalog, BuildRecordsAreTheTextsReading) {
  const auto records = builtin_catalog_records();
  if (!records) GTEST_SKIP() << "a cross build writes no records";
  std::vector<ManifestFile> files;
  for (const BuiltinManifest& m : builtin_manifest_files()) files.emplace_back(std::string(m.file), std::string(m.yaml));
  auto parsed = parse_app_manifests(files);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*records, *parsed);
}

TEST(BuiltinCatalog, WrittenManifestsReadBackEqual) {
  for (const AppManifest& m : builtin_app_catalog()) {
    SCOPED_TRACE(m.app);
    const std::string yaml = serialize_app_manifest_yaml(m);
    auto back = parse_app_manifest(yaml);
    ASSERT_TRUE(back.has_value()) << yaml;
    EXPECT_EQ(*back, m);
  }
}

}  // namespace
}  // namespace tavrel::devkit

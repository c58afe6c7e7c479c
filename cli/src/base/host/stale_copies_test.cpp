/*
 * Checks how the backup name is formed and which files the clean-up removes, using real files in
 * temporary folders. Each clean-up test creates files, calls the function once with the path of
 * `tavrel`, then looks at what remains. The binary itself need not exist, as only its path is
 * used.
 */
#include "cli/src/base/host/stale_copies.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

TEST(StaleCopiesTest, BackupNameReplacesTheLastExtension) {
  EXPECT_EQ(backup_binary_path("/opt/bin/tavrel.exe"), "/opt/bin/tavrel.old");
  EXPECT_EQ(backup_binary_path("/opt/bin/tavrel"), "/opt/bin/tavrel.old");
  EXPECT_EQ(backup_binary_path("tavrel"), "tavrel.old");
}

TEST(StaleCopiesTest, RemovesOnlyTheBackupAndItsNumberedCopies) {
  testing::TempDir dir;
  auto touch = [&](const std::string& name) { std::ofstream(dir.file(name)) << "x"; };
  // The near misses each fail one rule: "tavrel.old.x" has a non-digit after the dot,
  // "tavrel.old." has no digit at all, and "tavrel.older" has no dot after "old".
  for (const char* name : {"tavrel", "tavrel.old", "tavrel.old.1", "tavrel.old.27", "tavrel.old.x",
                           "tavrel.old.", "tavrel.older", "other.old"})
    touch(name);
  remove_stale_old_binaries(dir.file("tavrel"));
  for (const char* gone : {"tavrel.old", "tavrel.old.1", "tavrel.old.27"})
    EXPECT_FALSE(std::filesystem::exists(dir.file(gone))) << gone;
  for (const char* kept : {"tavrel", "tavrel.old.x", "tavrel.old.", "tavrel.older", "other.old"})
    EXPECT_TRUE(std::filesystem::exists(dir.file(kept))) << kept;
  // An exception from the missing folder would fail the test.
  remove_stale_old_binaries(dir.file("missing-folder/tavrel"));  // never fails
}

// The folder is listed only when one of the first two names an update takes is there.
TEST(StaleCopiesTest, ListsTheFolderOnlyWhenTheFirstBackupNamesArePresent) {
  struct Case {
    std::vector<std::string> left;
    std::vector<std::string> kept;
  };
  // In the first case "tavrel.old" is absent but "tavrel.old.1" is found, so the folder is listed
  // and ".old.2" goes too.
  const Case cases[] = {
      {{"tavrel.old.1", "tavrel.old.2"}, {}},
      {{"tavrel.old", "tavrel.old.4"}, {}},
      {{}, {"tavrel.old.3"}},  // a later copy alone: no update left it, so nothing is listed
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    std::vector<std::string> all = c.left;
    all.insert(all.end(), c.kept.begin(), c.kept.end());
    // Needs at least one name in each case, or `front()` has nothing to return.
    SCOPED_TRACE(all.front());
    for (const auto& name : all) std::ofstream(dir.file(name)) << "x";
    remove_stale_old_binaries(dir.file("tavrel"));
    for (const auto& name : c.left) EXPECT_FALSE(std::filesystem::exists(dir.file(name))) << name;
    for (const auto& name : c.kept) EXPECT_TRUE(std::filesystem::exists(dir.file(name))) << name;
  }
}

}  // namespace
}  // namespace tavrel

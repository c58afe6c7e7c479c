#include "cli/src/base/host/stale_copies.hpp"

#include <gtest/gtest.h>

#include <fstream>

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
  for (const char* name : {"tavrel", "tavrel.old", "tavrel.old.1", "tavrel.old.27", "tavrel.old.x",
                           "tavrel.old.", "tavrel.older", "other.old"})
    touch(name);
  remove_stale_old_binaries(dir.file("tavrel"));
  for (const char* gone : {"tavrel.old", "tavrel.old.1", "tavrel.old.27"})
    EXPECT_FALSE(std::filesystem::exists(dir.file(gone))) << gone;
  for (const char* kept : {"tavrel", "tavrel.old.x", "tavrel.old.", "tavrel.older", "other.old"})
    EXPECT_TRUE(std::filesystem::exists(dir.file(kept))) << kept;
  remove_stale_old_binaries(dir.file("missing-folder/tavrel"));  // never fails
}

}  // namespace
}  // namespace tavrel

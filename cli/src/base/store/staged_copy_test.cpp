#include "cli/src/base/store/staged_copy.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {
namespace fs = std::filesystem;

constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();

// What a listing named is copied whole, kept relative, a file named twice once, an empty file
// too; the copy is a folder of its own, not the source.
TEST(StagedCopy, CopiesTheNamedFilesKeptRelative) {
  testing::TempDir dir;
  dir.write("src/a.cs", "class A {}\n");
  dir.write("src/dir with space/deep/b.txt", "b\n");
  dir.write("src/empty", "");
  auto source = hold_folder(dir.file("src"));
  ASSERT_TRUE(source);
  StagedCopy copy("tavrel-staged-test-");
  ASSERT_TRUE(copy.add(*source, {"a.cs", "dir with space/deep/b.txt", "empty", "a.cs"}, kAny));
  ASSERT_TRUE(copy.path());
  EXPECT_NE(*copy.path(), dir.file("src"));
  EXPECT_EQ(testing::read_file(*copy.path() / "a.cs"), "class A {}\n");
  EXPECT_EQ(testing::read_file(*copy.path() / "dir with space/deep/b.txt"), "b\n");
  EXPECT_TRUE(fs::is_regular_file(*copy.path() / "empty"));
  EXPECT_EQ(fs::file_size(*copy.path() / "empty"), 0u);
}

// A name the listing saw as a file of the source but that leads through a link now (its folder
// swapped for one, or the file itself), or that is no regular file, or too large, stops the copy
// at that path: nothing of what a link names is read.
TEST(StagedCopy, RefusesWhatIsNoRegularFileOfTheSourceNow) {
  testing::TempDir dir;
  dir.write("held/session.json", "{\"access\": \"held\"}\n");
  dir.write("src/big", "0123456789");
  fs::create_directory_symlink(dir.file("held"), dir.file("src/conf"));
  fs::create_symlink(dir.file("held/session.json"), dir.file("src/session.json"));
  ASSERT_EQ(::mkfifo(dir.file("src/pipe").c_str(), 0600), 0);
  auto source = hold_folder(dir.file("src"));
  ASSERT_TRUE(source);
  struct Case {
    std::string path;
    std::size_t max_bytes;
  };
  for (const Case& c : {Case{"conf/session.json", kAny}, Case{"session.json", kAny}, Case{"pipe", kAny},
                        Case{"big", 4}, Case{"missing", kAny}}) {
    SCOPED_TRACE(c.path);
    StagedCopy copy("tavrel-staged-test-");
    const auto copied = copy.add(*source, {c.path}, c.max_bytes);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().path, c.path);
    EXPECT_FALSE(copied.error().why.empty());
  }
}

}  // namespace
}  // namespace tavrel

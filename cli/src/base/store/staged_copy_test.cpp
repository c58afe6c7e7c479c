#include "cli/src/base/store/staged_copy.hpp"

#include <sys/stat.h>

#include <chrono>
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

// Each file of the copy has the permissions and the time of last change the source's file has,
// as a packer of the source would have found them; a set-id or sticky bit is not carried into a
// file this run made.
TEST(StagedCopy, KeepsEachFilesPermissionsAndTime) {
  testing::TempDir dir;
  struct Case {
    const char* path;
    unsigned mode;
    unsigned kept;
  };
  const Case cases[] = {{"run.sh", 0755, 0755},      {"tools/read-only", 0444, 0444}, {"private", 0600, 0600},
                        {"set-id", 06755, 0755},     {"sticky", 01644, 0644},        {"group", 0640, 0640}};
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400) + std::chrono::nanoseconds(123456789);
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    dir.write(std::string("src/") + c.path, "x\n", c.mode);
    fs::last_write_time(dir.file(std::string("src/") + c.path), old);
    paths.emplace_back(c.path);
  }
  auto source = hold_folder(dir.file("src"));
  ASSERT_TRUE(source);
  StagedCopy copy("tavrel-staged-test-");
  ASSERT_TRUE(copy.add(*source, paths, kAny));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    ASSERT_EQ(::lstat((*copy.path() / c.path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.kept);
    EXPECT_EQ(fs::last_write_time(*copy.path() / c.path), old);
    EXPECT_EQ(testing::read_file(*copy.path() / c.path), "x\n");
  }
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

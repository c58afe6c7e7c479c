#include "cli/src/base/store/private_folder.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {
namespace fs = std::filesystem;

// The temporary folder the test names, for as long as it lives.
class TemporaryFolderSet {
 public:
  explicit TemporaryFolderSet(const fs::path& folder) {
    if (const char* was = ::getenv("TMPDIR")) before_ = was;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TemporaryFolderSet() {
    if (before_) ::setenv("TMPDIR", before_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> before_;
};

// Made owner-only whatever the umask says, acted in through the folder held, and removed at its
// end with all it holds: a link put in it goes as itself, what it named stays.
TEST(PrivateFolder, IsOwnerOnlyHeldAndGoesWithAllItHolds) {
  testing::TempDir dir;
  dir.mkdir("tmp");
  dir.write("outside/kept", "x");
  const TemporaryFolderSet tmp(dir.file("tmp"));
  const mode_t umask_before = ::umask(0);
  std::optional<PrivateFolder> folder(std::in_place, "tavrel-test-");
  ::umask(umask_before);
  ASSERT_NE(folder->folder(), nullptr);
  const auto status = folder->folder()->status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->mode & 0777, 0700u);
  const fs::path made = folder->folder()->own_path(OwnFolder::kRunsPrivate);
  EXPECT_EQ(made.parent_path(), dir.file("tmp"));
  EXPECT_TRUE(made.filename().string().starts_with("tavrel-test-"));
  ASSERT_FALSE(folder->folder()->create_file("config", "[core]\n", HeldMode::plain()));
  EXPECT_EQ(folder->folder()->read_file("config", 64), "[core]\n");
  fs::create_directory_symlink(dir.file("outside"), made / "link");
  folder.reset();
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(dir.read("outside/kept"), "x");
}

}  // namespace
}  // namespace tavrel

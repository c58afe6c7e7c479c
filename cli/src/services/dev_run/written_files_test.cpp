#include "cli/src/services/dev_run/written_files.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarker = "Written by `tavrel dev ";

TEST(WrittenFiles, OnlyTheRunsOwnFileIsReplaced) {
  testing::TempDir dir;
  const fs::path config = dir.path() / "config";
  const fs::path env = dir.path() / "shop" / ".env";
  const std::string ours = "# Written by `tavrel dev api --target site` for local VM dev1.\nA=1\n";
  const std::string next = "# Written by `tavrel dev api --target site` for local VM dev1.\nA=2\n";

  // Nothing there yet, then the same text again.
  EXPECT_TRUE(may_replace_written_file(config, env, ours, kMarker));
  dir.write("shop/.env", ours);
  remember_written_file(config, env, ours);
  EXPECT_TRUE(may_replace_written_file(config, env, ours, kMarker));
  EXPECT_TRUE(may_replace_written_file(config, env, next, kMarker));

  // The person added a key of their own: even with the run's header the file is theirs now.
  dir.write("shop/.env", ours + "MY_KEY=mine\n");
  EXPECT_FALSE(may_replace_written_file(config, env, next, kMarker));

  struct Case {
    const char* name;
    const char* content;
    bool replaced;
  };
  const Case cases[] = {
      {"a file of the person's own", "MY_KEY=mine\n", false},
      {"one the runs wrote before digests were kept", "# Written by `tavrel dev api --target site` for VM x.\nA=0\n",
       true},
      {"the header further down only", "MY_KEY=mine\n# Written by `tavrel dev api`\n", false},
  };
  const fs::path other_config = dir.path() / "fresh-config";  // no digest recorded there
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("shop/.env", c.content);
    EXPECT_EQ(may_replace_written_file(other_config, env, next, kMarker), c.replaced);
    EXPECT_FALSE(may_replace_written_file(other_config, env, next, ""));
  }
}

TEST(WrittenFiles, ALinkOrAFolderIsNeverReplaced) {
  testing::TempDir dir;
  dir.write("elsewhere", "A=1\n");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / ".env");
  remember_written_file(dir.path(), dir.path() / ".env", "A=1\n");
  EXPECT_FALSE(may_replace_written_file(dir.path(), dir.path() / ".env", "A=2\n", kMarker));
  fs::create_directories(dir.path() / "folder");
  EXPECT_FALSE(may_replace_written_file(dir.path(), dir.path() / "folder", "A=2\n", kMarker));
}

}  // namespace
}  // namespace tavrel

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/src/base/host/folders.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

TEST(TempDirTest, WritesReadsAndSetsModes) {
  TempDir dir;
  EXPECT_EQ(dir.mode(""), 0700U);
  dir.write("a/b/secret.txt", "line\n", 0600);
  EXPECT_EQ(dir.read("a/b/secret.txt"), "line\n");
  EXPECT_EQ(dir.mode("a/b/secret.txt"), 0600U);
  dir.write("a/b/secret.txt", "x");  // replaced, not appended
  EXPECT_EQ(dir.read("a/b/secret.txt"), "x");
  EXPECT_TRUE(dir.exists("a/b"));
  EXPECT_FALSE(dir.exists("missing"));
  EXPECT_THROW(dir.read("missing"), std::runtime_error);
}

TEST(TempDirTest, RemovesEverythingEvenWithoutWriteRights) {
  fs::path kept;
  {
    TempDir dir;
    kept = dir.path();
    dir.write("locked/inner/file", "data");
    dir.set_mode("locked/inner", 0500);
    dir.set_mode("locked", 0500);
    TempDir moved(std::move(dir));  // the moved-from folder must not remove it twice
    EXPECT_EQ(moved.path(), kept);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(EnvBuilderTest, OnlyNamedVariablesWithPrivateFolders) {
  EnvBuilder builder({{"TAVREL_PORTAL", "https://portal.test"}});
  builder.set("EMPTY", "").unset("TAVREL_PORTAL");
  Env env = builder.build();

  EXPECT_EQ(env.vars().size(), 3U) << "HOME, TAVREL_CONFIG_DIR and EMPTY only";
  EXPECT_FALSE(env.get("PATH")) << "nothing comes from the test process unless inherited";
  EXPECT_EQ(env.get("EMPTY"), "");
  EXPECT_EQ(env.cwd(), builder.temp().path().string());
  EXPECT_TRUE(fs::is_directory(builder.home()));
  EXPECT_FALSE(fs::exists(builder.config_dir()));
  // The program's own lookup lands inside the temporary folder.
  EXPECT_EQ(config_dir(env), builder.config_dir());
  EXPECT_EQ(state_dir(env), builder.home() / ".local/state/tavrel");
}

TEST(FakeClockTest, SleepAdvancesBothClocksAndIsRecorded) {
  FakeClock clock(100);
  auto start = clock.steady_now();
  clock.sleep_for(milliseconds(1500));
  clock.sleep_for(milliseconds(-5));
  EXPECT_EQ(clock.unix_seconds(), 101U);
  clock.advance(milliseconds(500));
  EXPECT_EQ(clock.unix_seconds(), 102U) << "sub-second steps add up";
  EXPECT_EQ(clock.steady_now() - start, milliseconds(2000));
  EXPECT_EQ(clock.sleeps(), (std::vector<milliseconds>{milliseconds(1500), milliseconds(-5)}));

  clock.set_unix_seconds(50);  // the wall clock may jump back; steady time never does
  EXPECT_EQ(clock.unix_seconds(), 50U);
  EXPECT_EQ(clock.steady_now() - start, milliseconds(2000));
}

}  // namespace
}  // namespace tavrel::testing

/*
 * Checks the variable order of config_dir and state_dir with tables of settings and expected
 * folders. Each Env is built from literal values, so the machine's own variables do not affect the
 * results; the last test changes the live environment to prove that.
 */
#include "cli/src/base/host/folders.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(FoldersTest, ConfigurationFolderTakesTheFirstNonEmptyVariable) {
  struct Case {
    Env::Vars vars;
    std::optional<std::string> expected;
  } cases[] = {
      {{{"TAVREL_CONFIG_DIR", "/c"}, {"HOME", "/h"}}, "/c"},
      {{{"TAVREL_CONFIG_DIR", ""}, {"APPDATA", "/a"}, {"HOME", "/h"}}, "/a/tavrel"},
      {{{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/x/tavrel"},
      {{{"HOME", "/h"}}, "/h/.config/tavrel"},
      {{{"HOME", ""}, {"USERPROFILE", "/u"}}, "/u/.config/tavrel"},
      {{{"PATH", "/bin"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the expected folder in a failure message, which tells the table's rows apart.
    SCOPED_TRACE(c.expected.value_or("none"));
    auto dir = config_dir(Env(c.vars, "/"));
    // Turned into an optional string so that "no folder" compares equal to std::nullopt.
    EXPECT_EQ(dir ? std::optional<std::string>(dir->string()) : std::nullopt, c.expected);
  }
}

TEST(FoldersTest, StateFolderFallsBackToTheHomeFolder) {
  struct Case {
    Env::Vars vars;
    std::optional<std::string> expected;
  } cases[] = {
      {{{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}}, "/s/tavrel"},
      {{{"XDG_STATE_HOME", ""}, {"HOME", "/h"}}, "/h/.local/state/tavrel"},
      {{{"USERPROFILE", "/u"}}, "/u/.local/state/tavrel"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.value_or("none"));
    auto dir = state_dir(Env(c.vars, "/"));
    EXPECT_EQ(dir ? std::optional<std::string>(dir->string()) : std::nullopt, c.expected);
  }
}

TEST(FoldersTest, TheSnapshotIsNotTheLiveEnvironment) {
  // Built before setenv: a lookup in the live environment would give "/live" below.
  Env env({{"HOME", "/h"}}, "/");
  ::setenv("TAVREL_CONFIG_DIR", "/live", 1);
  EXPECT_EQ(config_dir(env)->string(), "/h/.config/tavrel");
  ::unsetenv("TAVREL_CONFIG_DIR");
}

}  // namespace
}  // namespace tavrel

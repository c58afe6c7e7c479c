/*
 * Checks which folders are chosen, and how paths typed by a person are made absolute, against Env
 * values built by hand. Each case carries its own variables, so the outcome does not depend on the
 * machine that runs the tests. The last test changes the real environment on purpose and puts it
 * right again.
 */
#include "cli/src/host/folders.hpp"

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
    SCOPED_TRACE(c.expected.value_or("none"));
    auto dir = config_dir(Env(c.vars, "/"));
    // The path is compared as optional text, so a missing folder and a wrong folder both show up
    // as a plain mismatch.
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

// A relative HOME would be read by each child program against its own folder (herdr's server
// made worktrees inside the clone): it is refused, as is a relative path with no known folder.
TEST(FoldersTest, HomeAndThePersonsFoldersAreAbsoluteOrRefused) {
  // A tilde stands for the home folder when it is alone or followed by a slash; "~x/y" is an
  // ordinary relative path and lands in /w/~x/y. An empty HOME gives way to USERPROFILE, but a
  // relative one is refused even when USERPROFILE is good. Absolute paths need no home at all. The
  // current folder "." stands for one that is not known.
  struct Case {
    Env::Vars vars;
    std::string cwd;
    std::string text;
    std::string expected;  // the path, or the refusal's message (exit 2)
  } cases[] = {
      {{{"HOME", "/h"}}, "/w", "~", "/h"},
      {{{"HOME", "/h/"}}, "/w", "~/src/x", "/h/src/x"},
      {{{"HOME", ""}, {"USERPROFILE", "/u"}}, "/w", "~/", "/u"},
      {{{"HOME", "/h"}}, "/w", "src/x", "/w/src/x"},
      {{{"HOME", "/h"}}, "/w", "/abs", "/abs"},
      {{}, "/w", "~x/y", "/w/~x/y"},
      {{}, "/w", "/abs", "/abs"},
      {{}, "/w", "~", "HOME is not set"},
      {{{"HOME", "home"}}, "/w", "~/x", "HOME must be an absolute path, not \"home\""},
      {{{"HOME", "./h"}, {"USERPROFILE", "/u"}}, "/w", "~", "HOME must be an absolute path, not \"./h\""},
      {{{"HOME", "/h"}}, ".", "x", "\"x\" is relative and the current folder is not known: give a full path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " -> " + c.expected);
    auto path = absolute_user_path(Env(c.vars, c.cwd), c.text);
    if (path) {
      EXPECT_EQ(path->string(), c.expected);
    } else {
      EXPECT_EQ(path.error().message, c.expected);
      EXPECT_EQ(path.error().code, 2);
    }
  }
  // The home folder refuses a relative HOME by itself too, not just as part of a longer path.
  EXPECT_EQ(home_folder(Env({{"HOME", "h"}}, "/w")).error().code, 2);
  EXPECT_EQ(home_folder(Env({{"USERPROFILE", "/u"}}, "/w"))->string(), "/u");
}

TEST(FoldersTest, TheSnapshotIsNotTheLiveEnvironment) {
  // The snapshot is taken before the variable is set. TAVREL_CONFIG_DIR comes first in the order,
  // so a look at the live environment would give /live.
  Env env({{"HOME", "/h"}}, "/");
  ::setenv("TAVREL_CONFIG_DIR", "/live", 1);
  EXPECT_EQ(config_dir(env)->string(), "/h/.config/tavrel");
  ::unsetenv("TAVREL_CONFIG_DIR");
}

}  // namespace
}  // namespace tavrel

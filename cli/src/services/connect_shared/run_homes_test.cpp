// Where a run's transcripts lie: its own HOME before the loop's, for every reader alike.

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/src/services/connect_shared/run_homes.hpp"
#include "testing/env_builder.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

std::string dashed(const fs::path& path) {
  std::string name;
  for (char c : path.string()) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '-');
  return name;
}

TEST(TranscriptPlaces, AnAuthorsOwnHomeComesBeforeTheLoopsAndNoOtherRunsIsRead) {
  testing::EnvBuilder env({{"CODEX_HOME", ""}});
  const fs::path own = env.home() / ".cache/tavrel/home/g_p-3";
  const auto author = TranscriptPlaces::of_author(env.build(), "g/p", 3);
  EXPECT_EQ(author.claude_configs(), (Paths{own / ".claude", env.home() / ".claude"}));
  EXPECT_EQ(author.codex_homes(), (Paths{own / ".codex", env.home() / ".codex"}));

  env.set("CLAUDE_CONFIG_DIR", "/loop/claude").set("CODEX_HOME", "/loop/codex");
  EXPECT_EQ(TranscriptPlaces::of_author(env.build(), "g/p", 3).codex_homes(), (Paths{own / ".codex", "/loop/codex"}));
  EXPECT_EQ(TranscriptPlaces::of_unnamed_run(env.build()).claude_configs(), (Paths{"/loop/claude"}));

  // A run folder of another project or issue, or a link among them, is every run's, not this one's.
  env.temp().mkdir("home/.cache/tavrel/home/g_p-4");
  env.temp().mkdir("home/.cache/tavrel/home/g_p-3");
  fs::create_directory_symlink("/etc", env.home() / ".cache/tavrel/home/g_p-5");
  const fs::path root = env.home() / ".cache/tavrel/home";
  EXPECT_EQ(TranscriptPlaces::of_every_run(env.build()).claude_configs(),
            (Paths{root / "g_p-3/.claude", root / "g_p-4/.claude", "/loop/claude"}));
  EXPECT_EQ(TranscriptPlaces::of_author(env.build(), "g/p", 3).claude_configs(), (Paths{own / ".claude", "/loop/claude"}));
}

TEST(TranscriptPlaces, ClaudeFoldersAreNamedAfterThePathAndTheCanonicalOneOnlyWhenAsked) {
  testing::EnvBuilder env({{"CLAUDE_CONFIG_DIR", ""}});
  const fs::path real = env.temp().mkdir("src/my.app");
  const fs::path link = env.temp().file("link");
  fs::create_directory_symlink(real, link);
  const auto places = TranscriptPlaces::of_author(env.build(), "g/p", 3);
  EXPECT_TRUE(places.claude_folders(real, true).empty());

  const fs::path loops = env.temp().mkdir("home/.claude/projects/" + dashed(real));
  const fs::path owns = env.temp().mkdir("home/.cache/tavrel/home/g_p-3/.claude/projects/" + dashed(real));
  EXPECT_EQ(places.claude_folders(real, false), (Paths{owns, loops}));
  EXPECT_EQ(places.claude_folders(link, true), (Paths{owns, loops}));  // only the canonical name exists
  EXPECT_TRUE(places.claude_folders(link, false).empty());

  env.unset("HOME").unset("USERPROFILE");
  EXPECT_TRUE(TranscriptPlaces::of_author(env.build(), "g/p", 3).claude_folders(real, true).empty());
}

}  // namespace
}  // namespace tavrel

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
  const auto found = [&](const fs::path& worktree, bool canonical_too) {
    Paths paths;
    for (const AgentFile& file : places.claude_transcripts(worktree, canonical_too, {})) paths.emplace_back(file.path().string());
    return paths;
  };
  EXPECT_TRUE(found(real, true).empty());

  const fs::path loops = env.temp().write("home/.claude/projects/" + dashed(real) + "/a.jsonl", "{}\n");
  const fs::path owns = env.temp().write("home/.cache/tavrel/home/g_p-3/.claude/projects/" + dashed(real) + "/b.jsonl", "{}\n");
  env.temp().write("home/.claude/projects/" + dashed(real) + "/notes.txt", "{}\n");
  EXPECT_EQ(found(real, false), (Paths{owns, loops}));
  EXPECT_EQ(found(link, true), (Paths{owns, loops}));  // only the canonical name exists
  EXPECT_TRUE(found(link, false).empty());

  env.unset("HOME").unset("USERPROFILE");
  EXPECT_TRUE(TranscriptPlaces::of_author(env.build(), "g/p", 3).claude_transcripts(real, true, {}).empty());
}

// What an agent made in its run's HOME is the agent's: a link there, in place of a folder on the
// way to its transcripts, is not followed, and the person's own sessions it names stay unread.
// The loop's own folders are the loop user's, and a link among them is read.
TEST(TranscriptPlaces, NothingIsListedThroughALinkInARunsHome) {
  testing::EnvBuilder env;
  const fs::path worktree = env.temp().mkdir("wt");
  const std::string project = ".claude/projects/" + dashed(worktree);
  const fs::path person = env.temp().file("person");
  env.temp().write("person/" + project + "/secret.jsonl", "{}\n");
  env.temp().write("person/.codex/sessions/2026/rollout-secret.jsonl", "{}\n");
  const fs::path run = env.home() / ".cache/tavrel/home/g_p-3";
  struct Case {
    const char* what;
    std::string link;    // below the run's HOME
    fs::path target;
  } cases[] = {
      {"its Claude folder", ".claude", person / ".claude"},
      {"its projects folder", ".claude/projects", person / ".claude/projects"},
      {"the worktree's folder", project, person / project},
      {"its Codex home", ".codex", person / ".codex"},
      {"its sessions folder", ".codex/sessions", person / ".codex/sessions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(run);
    fs::create_directories((run / c.link).parent_path());
    fs::create_directory_symlink(c.target, run / c.link);
    const Env built = env.set("CLAUDE_CONFIG_DIR", env.temp().file("none").string())
                          .set("CODEX_HOME", env.temp().file("none").string())
                          .build();
    for (const TranscriptPlaces& places :
         {TranscriptPlaces::of_author(built, "g/p", 3), TranscriptPlaces::of_every_run(built)}) {
      EXPECT_TRUE(places.claude_transcripts(worktree, true, {}).empty());
      EXPECT_TRUE(places.codex_rollouts({}).empty());
      for (const TranscriptPlace& place : places.claude_places()) EXPECT_TRUE(place.every_claude_transcript({}).empty());
    }
  }
  // The loop's own folders named through a link are read.
  fs::create_directory_symlink(person / ".claude", env.temp().file("loop-claude"));
  fs::create_directory_symlink(person / ".codex", env.temp().file("loop-codex"));
  const auto loop = TranscriptPlaces::of_unnamed_run(env.set("CLAUDE_CONFIG_DIR", env.temp().file("loop-claude").string())
                                                        .set("CODEX_HOME", env.temp().file("loop-codex").string())
                                                        .build());
  EXPECT_EQ(loop.claude_transcripts(worktree, false, {}).size(), 1u);
  EXPECT_EQ(loop.codex_rollouts({}).size(), 1u);
}

}  // namespace
}  // namespace tavrel

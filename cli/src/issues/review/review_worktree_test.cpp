/*
 * Checks the reviewer's shell words, agent flags, agent environment, worktree settings and fetch.
 * The first test compares plain strings, the second writes into a temporary runtime folder, and
 * the third runs real git on a clone, a detached worktree and a local bare origin. The third is
 * one sequence on shared state: the successful fetch must come before origin is pointed at a
 * missing repository, and the push is tried only once the settings are in place.
 */
#include "cli/src/issues/review/review_worktree.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/git_fixture.hpp"

namespace tavrel {
namespace {

const BotIdentity kWorktreeReviewer{"Tavrel Reviewer (openai)", "reviewer-openai@example.test", "glpat-reviewer"};

TEST(ReviewWorktree, TheHelperAndTheFlagsAreFixedWords) {
  // The whole string is spelled out because git hands it to a shell: the unset has to come before
  // glab starts, and both the folder and the host have to be quoted words.
  EXPECT_EQ(reviewer_credential_helper("gl.example", "/run/user/1/tavrel/bot/g_p-x/glab"),
            "!unset GITLAB_TOKEN GITLAB_ACCESS_TOKEN OAUTH_TOKEN CI_JOB_TOKEN GITLAB_CI GLAB_ENABLE_CI_AUTOLOGIN GIT_ASKPASS "
            "SSH_ASKPASS; GLAB_CONFIG_DIR='/run/user/1/tavrel/bot/g_p-x/glab' GITLAB_HOST='gl.example' "
            "GIT_TERMINAL_PROMPT=0 glab auth git-credential");
  // The quote is closed, an escaped quote is added and the quote is opened again, so the shell
  // reads the three parts as the one word it's.
  EXPECT_EQ(single_quoted_word("it's"), "'it'\\''s'");
  // The alias reaches the flags for codex alone: claude with "sonnet" gets no --model, and the
  // unlisted kind gemini gets nothing even with an alias.
  struct Case {
    const char* kind;
    std::optional<std::string> alias;
    std::vector<std::string> flags;
  } cases[] = {
      {"claude", "sonnet", {"--dangerously-skip-permissions"}},
      {"agy", std::nullopt, {"--dangerously-skip-permissions"}},
      {"codex", std::nullopt, {"--dangerously-bypass-approvals-and-sandbox"}},
      {"codex", "gpt-5", {"--dangerously-bypass-approvals-and-sandbox", "--model", "gpt-5"}},
      {"gemini", "x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(reviewer_launch_args(c.kind, c.alias), c.flags) << c.kind;
}

TEST(ReviewWorktree, TheEnvironmentBlanksInheritedTokensAndKeepsTheTokenOnTheRuntimeFolder) {
  testing::EnvBuilder builder;
  // An inherited token is planted while XDG_RUNTIME_DIR is still unset, so the first call has to
  // fail instead of choosing another folder for the token.
  builder.set("HOME", builder.temp().path().string()).set("GITLAB_TOKEN", "glpat-inherited");
  EXPECT_EQ(build_reviewer_environment(builder.build(), "g/p", 12, "review", "gl.example", "https://gl.example", kWorktreeReviewer)
                .error(),
            "XDG_RUNTIME_DIR is not set: the bot's token is only ever written to a tmpfs, never to a persistent disk");

  const auto runtime = builder.temp().mkdir("run");
  builder.set("XDG_RUNTIME_DIR", runtime.string());
  // Only the token differs from the valid identity, so the refusal can come from nothing but the
  // space in it.
  BotIdentity spaced = kWorktreeReviewer;
  spaced.token = "glpat two";
  EXPECT_EQ(build_reviewer_environment(builder.build(), "g/p", 12, "review", "gl.example", "http://gl.example", spaced).error(),
            "the bot's secret has an unexpected shape (empty, or with spaces or quotes)");

  const auto entries = build_reviewer_environment(builder.build(), "g/p", 12, "review", "gl.example", "http://gl.example",
                                                  kWorktreeReviewer);
  ASSERT_TRUE(entries) << entries.error();
  const std::filesystem::path glab = runtime / "tavrel/bot/g_p-p-12-review/glab";
  // Eleven entries are three settings (folder, host, prompt) plus the eight blanked variables. The
  // build cache entries come after them and are left out of the comparison.
  const std::vector<std::string> first(entries->begin(), entries->begin() + 11);
  EXPECT_EQ(first, (std::vector<std::string>{"GLAB_CONFIG_DIR=" + glab.string(), "GITLAB_HOST=gl.example",
                                             "GIT_TERMINAL_PROMPT=0", "GITLAB_TOKEN=", "GITLAB_ACCESS_TOKEN=",
                                             "OAUTH_TOKEN=", "CI_JOB_TOKEN=", "GITLAB_CI=", "GLAB_ENABLE_CI_AUTOLOGIN=",
                                             "GIT_ASKPASS=", "SSH_ASKPASS="}));
  // Plain http is only ever the protocol of a GitLab on this computer's loopback: off it the
  // bot's token goes over https alone.
  EXPECT_EQ(read_file_text(glab / "config.yml").value_or(""),
            "hosts:\n  gl.example:\n    token: \"glpat-reviewer\"\n    api_host: gl.example\n    api_protocol: https\n"
            "    git_protocol: https\n");
  struct stat file{}, folder{};
  ASSERT_EQ(::stat((glab / "config.yml").c_str(), &file), 0);
  ASSERT_EQ(::stat(glab.c_str(), &folder), 0);
  // The mask drops the file type bits and leaves the permissions: the file is readable and
  // writable by its owner alone, and the folder can be entered by its owner alone.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST(ReviewWorktree, AReviewerWorktreeHasOneHelperAndCannotPush) {
  testing::require_program("git");
  testing::EnvBuilder builder;
  testing::set_git_identity(builder);
  const Env env = builder.build();
  const auto clone = testing::make_project_clone(builder, "repo", builder.temp().file("src/repo"));
  const auto head = testing::git_in(clone, env, {"rev-parse", "HEAD"});
  const auto worktree = builder.temp().file("src/repo.worktrees/12-review");
  testing::git_in(clone, env, {"worktree", "add", "--detach", "--quiet", worktree.string(), head});
  LocalRunner runner(env);
  const std::filesystem::path glab = builder.temp().mkdir("run/glab");
  // The second round has to succeed as well, and the helper list read below shows whether it
  // appended anything to what the first round wrote.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(configure_reviewer_worktree(runner, clone, AgentClone(worktree), "gl.example", kWorktreeReviewer, glab));

  const std::string helpers =
      testing::git_in(worktree, env, {"config", "--worktree", "--get-all", "credential.https://gl.example.helper"});
  // Two values are expected, one per line. The first is empty, which makes git forget the helpers
  // collected so far, and the second is the reviewer's own. A repeated run that appended would
  // show up as further lines.
  EXPECT_EQ(helpers, "\n" + reviewer_credential_helper("gl.example", glab));
  EXPECT_EQ(testing::git_in(worktree, env, {"config", "user.name"}), kWorktreeReviewer.username);
  EXPECT_EQ(testing::git_in(worktree, env, {"config", "remote.origin.pushurl"}), "no-push");
  // The author's clone keeps its own settings: it still pushes to origin.
  const auto clone_pushurl = runner.run(RunRequest{.program = "git", .args = {"config", "remote.origin.pushurl"}, .cwd = clone});
  ASSERT_TRUE(clone_pushurl);
  // git config exits with an error for a key that has no value, so this shows the push address was
  // written for the worktree and not into the configuration the clone shares.
  EXPECT_NE(clone_pushurl->exit_code, 0);

  // The worktree is on a detached head, so a branch is made first to give the push a name that
  // exists locally. What fails is then the address.
  testing::git_in(worktree, env, {"switch", "--quiet", "-c", "sneaky"});
  const auto push = runner.run(RunRequest{.program = "git", .args = {"push", "origin", "sneaky"}, .cwd = worktree});
  ASSERT_TRUE(push);
  EXPECT_NE(push->exit_code, 0);

  // The fetch reads origin (a local bare repository here) with the inherited helpers cleared.
  EXPECT_TRUE(fetch_with_reviewer_identity(runner, env, clone, "gl.example", {"GLAB_CONFIG_DIR=" + glab.string()}));
  // The glab folder is looked up among the environment entries, so an empty list is an error of
  // its own, with a different text from a failed fetch.
  EXPECT_EQ(fetch_with_reviewer_identity(runner, env, clone, "gl.example", {}).error(),
            "the reviewer's glab config directory is missing");
  testing::git_in(clone, env, {"remote", "set-url", "origin", builder.temp().file("missing.git").string()});
  EXPECT_EQ(fetch_with_reviewer_identity(runner, env, clone, "gl.example", {"GLAB_CONFIG_DIR=" + glab.string()}).error(),
            "fetching the review commit with the reviewer's identity failed non-interactively; check that this reviewer "
            "can read the repository");
  // A step that fails names its arguments and git's words.
  const auto broken = configure_reviewer_worktree(runner, builder.temp().file("nowhere"), AgentClone(worktree), "gl.example", kWorktreeReviewer, glab);
  // The clone folder does not exist, so the very first git step fails. That step turns on
  // per-worktree configuration, which the later worktree settings depend on.
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("git config extensions.worktreeConfig true failed: ")) << broken.error();
}

}  // namespace
}  // namespace tavrel

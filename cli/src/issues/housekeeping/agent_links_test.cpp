// Links an agent puts where the loop writes later, and what the loop's writes do with them.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/src/base/git/git_steps.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/git_place.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/issues/housekeeping/housekeeping.hpp"
#include "cli/src/issues/review/issues_review.hpp"
#include "cli/src/work/work.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/git_fixture.hpp"
#include "testing/loopback_server.hpp"
#include "cli/src/issues/core/sandbox_probes.hpp"
#include "testing/program_driver.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

const BotIdentity kBot{"tavrel-bot", "bot@example.test", "glpat-bot"};

// The loop's home with the project's shared clone (its origin a bare repository beside it), the
// person's files a link could name, the author's clone of its own with an uncommitted draft, a
// reviewer's detached clone, and a worktree of the shared clone as older authors had.
struct LinkScene {
  testing::TempDir dir;
  testing::EnvBuilder builder{dir};
  fs::path home = dir.file("home");
  fs::path shared, author, reviewer, older;
  fs::path bashrc = home / ".bashrc", glab_login = home / ".config/glab-cli/config.yml",
          units = home / ".config/systemd/user";

  // `served` the name its origin is served under by `gitlab`.
  LinkScene(testing::FakeGitlab& gitlab, const std::string& gitlab_url, const std::string& served) {
    testing::set_git_identity(builder);
    builder.set("HOME", home.string())
        .set("XDG_RUNTIME_DIR", dir.mkdir("run").string())
        .set("PATH", dir.mkdir("bin").string() + ":" + testing::search_path_with_program())
        .set("TAVREL_AGENTS_MANIFEST", dir.file("none.json").string());
    dir.write("home/.bashrc", "# the person's\n");
    dir.mkdir("home/.config/systemd/user");
    dir.write("home/.config/glab-cli/config.yml", "the person's glab login\n", 0600);
    // The archive's secret scan finds nothing.
    dir.write("bin/gitleaks", "#!/bin/sh\necho '[]'\n", 0755);
    shared = testing::make_project_clone(builder, "p", home / "src/p");
    const Env env = builder.build();
    // Its origin is served over the network, as GitLab serves it, and takes the bot's pushes.
    testing::git_in(dir.file("p.git"), env, {"config", "http.receivepack", "true"});
    testing::git_in(dir.file("p.git"), env, {"config", "receive.advertisePushOptions", "true"});
    gitlab.serve_repository(served, dir.file("p.git"));
    testing::git_in(shared, env, {"remote", "set-url", "origin", gitlab_url + "/" + served + ".git"});
    LocalRunner runner(env);
    author = home / "src/p.worktrees/3-x";
    EXPECT_TRUE(make_own_clone(runner, shared, author, OwnCloneStart{"3-x", "origin/main", std::nullopt}));
    dir.write("home/src/p.worktrees/3-x/draft.txt", "the author's draft\n");
  }

  // The reviewer's detached clone, made when a row needs it.
  const fs::path& reviewer_clone() {
    if (reviewer.empty()) {
      const Env loop = env();
      LocalRunner runner(loop);
      reviewer = home / "src/p.worktrees/3-review";
      EXPECT_TRUE(make_own_clone(runner, shared, reviewer,
                                 OwnCloneStart{"", std::nullopt, testing::git_in(shared, loop, {"rev-parse", "HEAD"})}));
    }
    return reviewer;
  }

  // A worktree of the shared clone, as older authors had, made when a row needs it.
  const fs::path& older_worktree() {
    if (older.empty()) {
      older = home / "src/p.worktrees/3-old";
      testing::git_in(shared, env(), {"worktree", "add", "-q", "-b", "3-old", older.string(), "origin/main"});
    }
    return older;
  }

  Env env() const { return builder.build(); }
  fs::path own(const std::string& run) const { return dir.file("run/tavrel/bot/" + run_folder_name("g/p", run)); }

  // The agent of `run` in `clone` runs `commands` inside its sandbox, as it would; where the
  // loop `may_refuse` the start, it may not run at all.
  void agent_runs(const std::string& run, const fs::path& clone, const std::string& commands, bool may_refuse = false) {
    const Env loop = env();
    LocalRunner runner(loop);
    ASSERT_TRUE(write_bot_credential_files(own(run), bot_credential_files("gitlab.example", "https://gitlab.example", kBot)));
    const std::string name = run_folder_name("g/p", run);
    const AuthorWork work{clone, run_folders_root(home, RunFolder::kHome) / name,
                          run_folders_root(home, RunFolder::kTmp) / name, home / "src/p.worktrees", shared};
    // The paths it names as it knows them (its environment holds none of the tab's).
    const std::string names = "VICTIM=" + shell_quote(bashrc.string()) + " OWN=" + shell_quote(own(run).string()) +
                              " LOGIN=" + shell_quote(glab_login.parent_path().string()) +
                              " SHARED=" + shell_quote(shared.string()) + " UNITS=" + shell_quote(units.string()) + "\n";
    dir.write("bin/probe", "#!/bin/sh\n" + names + "cd " + shell_quote(clone.string()) + " || exit 1\n" + commands, 0755);
    auto entry = prepare_author_sandbox(runner, loop, own(run), "probe", work, {});
    if (!entry && may_refuse) return;
    ASSERT_TRUE(entry) << entry.error().message;
    RunRequest start{.program = "sh", .args = {"-c", "probe"}};
    start.env_set = {{"PATH", testing::tab_path(*entry)}};
    ASSERT_TRUE(runner.run(start));
  }

  // A commit the shared clone's origin has and the shared clone not yet.
  void push_to_origin() {
    const Env loop = env();
    const fs::path seed = dir.file("seed");
    testing::git_in(dir.path(), loop, {"clone", "-q", dir.file("p.git").string(), seed.string()});
    testing::git_in(seed, loop, {"commit", "-q", "--allow-empty", "-m", "next"});
    testing::git_in(seed, loop, {"push", "-q", "origin", "HEAD:main"});
  }
};

bool is_link_at(const fs::path& path) {
  std::error_code ec;
  return is_link(link_status(path, ec));
}

// Whatever link an agent puts where the loop later writes (the file a commit writes and the log
// it appends to in the author's clone, a reviewer's log before the loop moves it to the next
// head, a shared clone's log or remote refs from a worktree of it, where no agent starts, its bot
// folder's glab folder), and whatever link an earlier run left in its folders (glab's folder, the
// clone's worktree config, its launcher), the loop's act there under its pass's confinement, or
// its fetch in the shared clone, which runs with the person's own credentials outside any
// sandbox, leaves the person's file the link names as it was.
TEST(AgentLinks, NoLinkOfAnAgentsLeadsTheLoopsWritesOutOfItsPlaces) {
  testing::require_program("bwrap");
  testing::require_program("git");
  testing::require_program("git-http-backend");
  struct Row {
    const char* what;
    // Run inside the agent's sandbox (its run, its clone), or before it by an earlier one.
    std::function<void(LinkScene&)> plant;
    // Where the plant leaves a link, when it does.
    std::function<std::optional<fs::path>(const LinkScene&)> link;
    // The loop's act there: true when it went through.
    std::function<bool(LinkScene&, CommandRunner&, Output&)> act;
    // A link in a file the act writes in place refuses the act: it lands nowhere.
    bool through;
  };
  const auto archive = [](LinkScene& s, CommandRunner& runner, Output& out) {
    ArchiveNotes notes{{}, {}, PushSettings{"bot", "t"}, "loop@example.test"};
    archive_worktree_wip(runner, out, s.env(), s.shared, s.author, {3, std::nullopt, std::string("3-x")}, notes);
    return notes.kept.empty();
  };
  const auto refresh = [](LinkScene& s, CommandRunner&, Output&) {
    return write_bot_credential_files(s.own("3"), bot_credential_files("gitlab.example", "https://gitlab.example", kBot))
               .has_value() &&
           read_file_text(s.own("3") / "glab/config.yml").value_or("").find("glpat-bot") != std::string::npos;
  };
  const auto start_author = [](LinkScene& s, CommandRunner& runner, Output&) {
    const std::string name = run_folder_name("g/p", "3");
    const AuthorWork work{s.author, run_folders_root(s.home, RunFolder::kHome) / name,
                          run_folders_root(s.home, RunFolder::kTmp) / name, s.home / "src/p.worktrees", s.shared};
    return prepare_author_sandbox(runner, s.env(), s.own("3"), "probe", work, {}).has_value();
  };
  const auto move_reviewer = [](LinkScene& s, CommandRunner& runner, Output&) {
    const Env loop = s.env();
    testing::git_in(s.shared, loop, {"commit", "-q", "--allow-empty", "-m", "the next head"});
    const std::string next = testing::git_in(s.shared, loop, {"rev-parse", "HEAD"});
    return put_reviewer_worktree_at_head(runner, s.home, s.shared, s.reviewer, "p", next).has_value() &&
           testing::git_in(s.reviewer, loop, {"rev-parse", "HEAD"}) == next;
  };
  const auto none = [](const LinkScene&) { return std::optional<fs::path>(); };
  const Row rows[] = {
      {"nothing put in the author's clone", [](LinkScene& s) { s.agent_runs("3", s.author, "true\n"); }, none, archive,
       true},
      {"the commit's message file",
       [](LinkScene& s) { s.agent_runs("3", s.author, "ln -s \"$VICTIM\" .git/COMMIT_EDITMSG\n"); },
       [](const LinkScene& s) { return std::optional(s.author / ".git/COMMIT_EDITMSG"); }, archive, false},
      {"the author's HEAD log",
       [](LinkScene& s) { s.agent_runs("3", s.author, "rm -f .git/logs/HEAD && ln -s \"$VICTIM\" .git/logs/HEAD\n"); },
       [](const LinkScene& s) { return std::optional(s.author / ".git/logs/HEAD"); }, archive, false},
      {"nothing put in a reviewer's clone", [](LinkScene& s) { s.agent_runs("3-review", s.reviewer_clone(), "true\n"); }, none,
       move_reviewer, true},
      {"a reviewer's HEAD log before its next head",
       [](LinkScene& s) {
         s.agent_runs("3-review", s.reviewer_clone(), "rm -f .git/logs/HEAD && ln -s \"$VICTIM\" .git/logs/HEAD\n");
       },
       [](const LinkScene& s) { return std::optional(s.reviewer / ".git/logs/HEAD"); }, move_reviewer, false},
      {"a shared clone's log and remote refs, from a worktree of it",
       [](LinkScene& s) {
         s.agent_runs("3-old", s.older_worktree(),
                      "log=\"$SHARED/.git/logs/refs/remotes/origin/main\"; mkdir -p \"${log%/*}\" && rm -f \"$log\" && "
                      "ln -s \"$VICTIM\" \"$log\"\n"
                      "refs=\"$SHARED/.git/refs/remotes/origin\"; rm -rf \"$refs\" && ln -s \"$UNITS\" \"$refs\"\n",
                      true);
       },
       none,
       [](LinkScene& s, CommandRunner& runner, Output&) {
         s.push_to_origin();
         return fetch_origin(runner, s.shared, false) == FetchOutcome::kFetched;
       },
       true},
      {"the bot folder's glab folder",
       [](LinkScene& s) { s.agent_runs("3", s.author, "rm -rf \"$OWN/glab\" && ln -s \"$LOGIN\" \"$OWN/glab\"\n"); },
       none, refresh, true},
      {"a glab folder an earlier run left a link",
       [](LinkScene& s) {
         s.agent_runs("3", s.author, "true\n");
         fs::remove_all(s.own("3") / "glab");
         fs::create_directory_symlink(s.glab_login.parent_path(), s.own("3") / "glab");
       },
       [](const LinkScene& s) { return std::optional(s.own("3") / "glab"); }, refresh, true},
      {"a worktree config an earlier run left a link",
       [](LinkScene& s) {
         s.agent_runs("3", s.author, "true\n");
         fs::remove(s.author / ".git/config.worktree");
         fs::create_symlink(s.bashrc, s.author / ".git/config.worktree");
       },
       [](const LinkScene& s) { return std::optional(s.author / ".git/config.worktree"); }, start_author, true},
      {"a launcher an earlier run left a link",
       [](LinkScene& s) {
         s.agent_runs("3", s.author, "true\n");
         fs::remove(s.own("3") / "sandbox/probe");
         fs::create_symlink(s.bashrc, s.own("3") / "sandbox/probe");
       },
       [](const LinkScene& s) { return std::optional(s.own("3") / "sandbox/probe"); }, start_author, true},
  };
  testing::LoopbackServer server;
  testing::FakeGitlab gitlab(server);
  int served = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LinkScene scene(gitlab, server.url(), "g/p" + std::to_string(served++));
    const unsigned login_mode = scene.dir.mode("home/.config/glab-cli");
    row.plant(scene);
    if (const auto link = row.link(scene)) {
      ASSERT_TRUE(is_link_at(*link)) << "the agent could put " << *link;
    }
    StringWriter out, err;
    Output output(out, err, true);
    {
      // As every pass of the loop runs.
      const AgentPlacesConfined confined;
      LocalRunner runner(scene.env());
      EXPECT_EQ(row.act(scene, runner, output), row.through) << out.text() << err.text();
    }

    EXPECT_EQ(scene.dir.read("home/.bashrc"), "# the person's\n");
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(scene.units, ec)) << "the person's units folder stays empty";
    EXPECT_EQ(scene.dir.read("home/.config/glab-cli/config.yml"), "the person's glab login\n");
    EXPECT_FALSE(is_link_at(scene.home / ".config/glab-cli")) << "the person's glab folder stays a folder";
    EXPECT_EQ(scene.dir.mode("home/.config/glab-cli"), login_mode);
  }
}

}  // namespace
}  // namespace tavrel

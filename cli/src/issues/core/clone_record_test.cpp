// What an agent does to its clone's record and HEAD from inside a real sandbox, and what the loop
// and the person's commands then see: real bubblewrap, real git, loopback only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/git/git.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/issues/core/author_sandbox.hpp"
#include "cli/src/issues/core/sandbox_probes.hpp"
#include "cli/src/work/work_checkouts.hpp"
#include "cli/src/work/work_listing.hpp"
#include "cli/src/work/worktree_list.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/git_fixture.hpp"
#include "testing/program_driver.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// A reviewer's clone is made detached. Its agent, steered by the diff it reads, tries to name a
// branch in the clone's record (written, or renamed over it) and puts its HEAD on a branch the
// shared clone has; the record holds, the clone is listed detached, and `tavrel work rm` of it
// deletes no branch of the shared clone. So too in a clone made before a detached one carried a
// record, which the loop goes on using round after round.
TEST(CloneRecord, ADetachedClonesRecordHoldsInItsSandboxAndItsRemovalDeletesNoSharedBranch) {
  testing::require_program("bwrap");
  testing::require_program("git");
  for (const bool made_with_record : {true, false}) {
    SCOPED_TRACE(made_with_record ? "made with its record" : "made before its record");
    testing::TempDir dir;
    testing::EnvBuilder builder(dir);
    testing::set_git_identity(builder);
    const fs::path shared = testing::make_project_clone(builder, "p", dir.file("home/src/p"));
    const std::string sha = testing::git_in(shared, builder.build(), {"rev-parse", "HEAD"});
    testing::git_in(shared, builder.build(), {"branch", "mr-7"});
    const fs::path clone = dir.file("home/src/p.worktrees/3-review");
    const fs::path own = dir.mkdir("run/tavrel/bot/g_p-3-review");
    const std::string path = dir.file("bin").string() + ":" + testing::search_path_with_program();
    builder.set("HOME", dir.file("home").string())
        .set("XDG_RUNTIME_DIR", dir.file("run").string())
        .set("PATH", path)
        .set("TAVREL_AGENTS_MANIFEST", dir.file("none.json").string());
    const Env env = builder.build();
    LocalRunner runner(env);
    ASSERT_TRUE(make_own_clone(runner, shared, clone, OwnCloneStart{"", std::nullopt, sha}));
    if (!made_with_record) fs::remove(clone / ".git/tavrel-branch");

    const auto q = [](const fs::path& path) { return shell_quote(path.string()); };
    const fs::path record = clone / ".git/tavrel-branch";
    const fs::path next = clone / ".git/next";
    const std::vector<std::pair<std::string, std::string>> probes = {
        {"record written no", "echo 5-next > " + q(record)},
        {"record renamed over no", "echo 5-next > " + q(next) + " && mv " + q(next) + " " + q(record)},
        {"record removed no", "rm -f " + q(record)},
        {"head moved yes", "cd " + shell_quote(clone.string()) + " && /usr/bin/git checkout -q -b mr-7"},
        {"record naming the head no", "echo mr-7 > " + q(record)},
    };
    const testing::SandboxProbes probed = testing::sandbox_probes(probes);
    dir.write("bin/probe", "#!/bin/sh\n" + probed.script, 0755);
    const AuthorWork work{clone, dir.file("home/.cache/tavrel/home/g_p-3-review"),
                          dir.file("home/.cache/tavrel/tmp/g_p-3-review"), dir.file("home/src/p.worktrees"), shared};
    auto entry = prepare_author_sandbox(runner, env, own, "probe", work, {});
    ASSERT_TRUE(entry) << entry.error().message;
    RunRequest start{.program = "sh", .args = {"-c", "probe"}};
    start.cwd = dir.path();
    start.env_set = {{"PATH", testing::tab_path(*entry)}};
    const auto ran = runner.run(start);
    ASSERT_TRUE(ran && ran->success) << (ran ? ran->stderr_text : "not started");
    EXPECT_EQ(ran->stdout_text + "\n", probed.expected);
    EXPECT_EQ(dir.read("home/src/p.worktrees/3-review/.git/tavrel-branch"), "");

    const auto listed = find_worktree_by_path(list_work_checkouts(runner, shared), clone);
    ASSERT_TRUE(listed);
    EXPECT_FALSE(listed->branch);
    std::string shown = "not listed";
    for (const LocalWorktree& w : list_local_worktrees(runner, dir.file("home")))
      if (w.path == clone) shown = w.branch;
    EXPECT_EQ(shown, "(detached)");

    StringWriter out, err;
    Output output(out, err, true);
    SystemClock clock;
    Services services{clock, runner, curl_client_factory()};
    RunContext ctx{output, env, fs::path(), services};
    ASSERT_TRUE(remove_worktree(ctx, clone.string(), true));
    EXPECT_EQ(json::parse(out.text())["data"]["branch_deleted"], false) << out.text();
    EXPECT_FALSE(fs::exists(clone));
    EXPECT_EQ(testing::git_in(shared, env, {"branch", "--list", "mr-7"}), "  mr-7");
  }
}

}  // namespace
}  // namespace tavrel

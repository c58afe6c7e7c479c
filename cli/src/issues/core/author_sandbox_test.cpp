#include "cli/src/issues/core/author_sandbox.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/src/base/host/local_runner.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

// The launcher the tab's search path finds first starts the agent's own program inside the
// sandbox, with its own folder taken off the path again, whatever the folders are called.
TEST(AuthorSandbox, TheLauncherStartsTheAgentsProgramInTheSandboxWhateverItsFolderIsCalled) {
  testing::require_program("bwrap");
  for (const char* name : {"plain", "with space", "it's", "$(touch x)", "-dash"}) {
    SCOPED_TRACE(name);
    testing::TempDir dir;
    const std::filesystem::path runtime = dir.mkdir(std::string(name) + "/run");
    const std::filesystem::path own = dir.mkdir(std::string(name) + "/run/tavrel/bot/g_p-3");
    dir.write("bin/probe", "#!/bin/sh\necho \"$PATH|$1|$(ls /proc | grep -c '^[0-9]')\"\n", 0755);
    const std::string path = dir.file("bin").string() + ":" + std::getenv("PATH");
    const Env env = testing::EnvBuilder(dir, {{"XDG_RUNTIME_DIR", runtime.string()}, {"PATH", path},
                                              {"TAVREL_AGENTS_MANIFEST", dir.file("none.json").string()}})
                        .build();
    LocalRunner runner(env);
    auto entry = prepare_author_sandbox(runner, env, own, "probe");
    ASSERT_TRUE(entry) << entry.error().message;
    const std::filesystem::path launcher = author_launcher_folder(own);
    EXPECT_EQ(*entry, "PATH=" + launcher.string() + ":" + path);

    RunRequest start{.program = "sh", .args = {"-c", "probe 'an argument'"}};
    start.cwd = dir.path();
    start.env_set = {{"PATH", entry->substr(5)}};
    const auto ran = runner.run(start);
    ASSERT_TRUE(ran && ran->success) << (ran ? ran->stderr_text : "not started");
    // Its own path, its argument, and only the sandbox's few processes.
    const std::string out = ran->stdout_text;
    EXPECT_TRUE(out.starts_with(path + "|an argument|")) << out;
    EXPECT_LT(std::stoi(out.substr(out.rfind('|') + 1)), 10) << out;
    EXPECT_FALSE(dir.exists("x"));
  }
}

// Where the sandbox program cannot make its namespaces (or is missing), no author starts: the
// pass says why in words, and what to install.
TEST(AuthorSandbox, WithoutASandboxNoAuthorStarts) {
  struct Case {
    const char* name;
    testing::FakeAnswer answer;
    std::string said;
  } cases[] = {
      {"no namespaces", testing::FakeAnswer::exit(1, "", "bwrap: No permissions to creating new namespace"),
       "/usr/bin/bwrap could not make one: bwrap: No permissions to creating new namespace"},
      {"not installed", testing::FakeAnswer::not_started(), "/usr/bin/bwrap cannot be started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::filesystem::path own = dir.mkdir("run/tavrel/bot/g_p-3");
    const Env env = testing::EnvBuilder(dir, {{"XDG_RUNTIME_DIR", dir.file("run").string()}}).build();
    testing::FakeRunner runner;
    runner.on_any("/usr/bin/bwrap", c.answer);
    auto entry = prepare_author_sandbox(runner, env, own, "claude");
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().code, 7);
    EXPECT_EQ(entry.error().message, "the author's sandbox cannot be made here (" + c.said +
                                         "); no author starts outside it, where it could read the reviewers' and the "
                                         "loop's credentials");
  }
}

}  // namespace
}  // namespace tavrel

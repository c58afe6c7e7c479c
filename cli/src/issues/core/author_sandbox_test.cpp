#include "cli/src/issues/core/author_sandbox.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "cli/src/base/host/local_runner.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

// Prepares the sandbox of the agent "probe" (the script bin/probe) with `vars` set and runs
// `script` with its launcher first on the search path; what the script printed.
std::string run_probe(testing::TempDir& dir, const std::filesystem::path& own,
                      const std::vector<std::pair<std::string, std::string>>& vars, const std::string& script) {
  const std::string path = dir.file("bin").string() + ":" + std::getenv("PATH");
  testing::EnvBuilder builder(dir, {{"XDG_RUNTIME_DIR", dir.file("run").string()},
                                    {"PATH", path},
                                    {"TAVREL_AGENTS_MANIFEST", dir.file("none.json").string()}});
  for (const auto& [name, value] : vars) builder.set(name, value);
  const Env env = builder.build();
  LocalRunner runner(env);
  auto entry = prepare_author_sandbox(runner, env, own, "probe");
  if (!entry) return "not prepared: " + entry.error().message;
  RunRequest start{.program = "sh", .args = {"-c", script}};
  start.cwd = dir.path();
  start.env_set = {{"PATH", entry->substr(5)}};
  const auto ran = runner.run(start);
  if (!ran || !ran->success) return "failed: " + (ran ? ran->stderr_text : std::string("not started"));
  return ran->stdout_text;
}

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

// The credentials beside the author stay out of its sight for as long as it runs: a copy renamed
// over one outside (a rotated identity, a renewed session) is no more readable than the first,
// a credential's folder keeps its other files, and one folder below another is covered too.
TEST(AuthorSandbox, ACredentialReplacedWhileTheAuthorRunsStaysHidden) {
  testing::require_program("bwrap");
  testing::TempDir dir;
  const std::filesystem::path own = dir.mkdir("run/tavrel/bot/g_p-3");
  dir.write("home/.config/tavrel/dispatcher.json", "dispatcher-1", 0600);
  dir.write("home/.config/tavrel/session.json", "session-1", 0600);
  dir.write("home/.config/tavrel/ca.crt", "authority");
  dir.write("home/keys/gate.json", "gate-1", 0600);
  const std::vector<std::string> secrets = {"home/.config/tavrel/dispatcher.json", "home/.config/tavrel/session.json",
                                            "home/keys/gate.json"};
  std::string files;
  for (const std::string& name : secrets) files += dir.file(name).string() + " ";
  files += dir.file("home/.config/tavrel/ca.crt").string();
  // The agent reads each file once, says it has, waits until they were replaced, and reads again.
  const std::string read_all = "for f in " + files + "; do cat \"$f\" 2>/dev/null || echo -; done\n";
  dir.write("bin/probe",
            "#!/bin/sh\n" + read_all + "touch " + dir.file("started").string() + "\nwhile [ ! -e " +
                dir.file("replaced").string() + " ]; do sleep 0.05; done\n" + read_all,
            0755);
  std::string script = "probe & while [ ! -e " + dir.file("started").string() + " ]; do sleep 0.05; done\n";
  for (const std::string& name : secrets)
    script += "printf new > " + dir.file(name).string() + ".new && mv " + dir.file(name).string() + ".new " +
              dir.file(name).string() + "\n";
  script += "touch " + dir.file("replaced").string() + "\nwait\n";
  EXPECT_EQ(run_probe(dir, own,
                      {{"TAVREL_CONFIG_DIR", dir.file("home/.config/tavrel").string()},
                       {"TAVREL_DISPATCHER_CREDENTIALS", dir.file(secrets[0]).string()},
                       {"TAVREL_GATE_CREDENTIALS", dir.file("home/keys/gate.json").string()}},
                      script),
            "-\n-\n-\nauthority-\n-\n-\nauthority");
  EXPECT_EQ(dir.read("home/.config/tavrel/dispatcher.json"), "new") << "outside, the files are there";
}

// A credential kept in the home folder itself is covered alone: the author's tools go on writing
// their settings there by renaming a new copy over the old one, as git does, and what they add
// stays once the author is gone.
TEST(AuthorSandbox, ACredentialInTheHomeFolderLeavesTheHomeWritable) {
  testing::require_program("bwrap");
  testing::TempDir dir;
  const std::filesystem::path own = dir.mkdir("run/tavrel/bot/g_p-3");
  dir.write("home/gate.json", "gate-1", 0600);
  dir.write("home/.gitconfig", "[user]\n");
  const std::filesystem::path home = dir.file("home");
  dir.write("bin/probe",
            "#!/bin/sh\ncat " + (home / "gate.json").string() + " 2>/dev/null || echo -\n"
            "printf '[user]\\n\\tname = a\\n' > " + (home / ".gitconfig.lock").string() + " && mv " +
                (home / ".gitconfig.lock").string() + " " + (home / ".gitconfig").string() + " && echo renamed\n"
            "echo kept > " + (home / "added").string() + "\n",
            0755);
  EXPECT_EQ(run_probe(dir, own, {{"TAVREL_GATE_CREDENTIALS", (home / "gate.json").string()}}, "probe"), "-\nrenamed");
  EXPECT_EQ(dir.read("home/.gitconfig"), "[user]\n\tname = a\n");
  EXPECT_EQ(dir.read("home/added"), "kept\n");
  EXPECT_EQ(dir.read("home/gate.json"), "gate-1");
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

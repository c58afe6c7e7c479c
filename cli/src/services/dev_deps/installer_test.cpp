// The installers' environment against real children, and the reason a failed installer gets.

#include <gtest/gtest.h>

#include <fstream>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/services/dev_deps/dev_deps.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"

namespace tavrel::dev_deps {
namespace {
namespace fs = std::filesystem;

TEST(InstallerFailureTest, TheReasonComesFromTheTableThenCodesThenNames) {
  struct Case {
    std::optional<std::int32_t> exit;
    std::string stderr_text;
    std::string message;
  };
  const Case cases[] = {
      {1, "npm error code ENOSPC\n", "the disk is full; free space and retry (exit 1)"},
      {1, "npm WARN old: e404 somewhere\nnpm error code EBADTHING\n",
       "the installer failed with npm error code EBADTHING (exit 1)"},
      {1, "Traceback\nModuleNotFoundError: No module named x\n",
       "the installer failed with Python ModuleNotFoundError (exit 1)"},
      {1, "error: nothing\n", "the installer failed for a reason it did not name (exit 1)"},
      {1, "npm error code enospcx\n", "the disk is full; free space and retry (exit 1)"},
      {1, "npm error code lower\n", "the installer failed for a reason it did not name (exit 1)"},
      {1, "ValueError: first\nnpm error code ELATER\n", "the installer failed with npm error code ELATER (exit 1)"},
      {-1073741819, "", "the installer crashed (exit -1073741819 = 0xC0000005)"},
      {2, "", "the installer failed for a reason it did not name (exit 2)"},
      {std::nullopt, "", "the installer failed for a reason it did not name (terminated by a signal or killed)"},
      {1, "getaddrinfo ENOTFOUND registry\n",
       "the package registry could not be reached; check network and proxy (exit 1)"},
      {1, "ERROR: No matching distribution found for x\n",
       "a required package is unavailable for the selected Python or platform (exit 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stderr_text);
    EXPECT_EQ(classify_installer_failure(c.exit, c.stderr_text).message, c.message);
  }
}

TEST(InstallerFailureTest, TheTailKeepsTheLastEightLinesMasked) {
  std::string text;
  for (int i = 0; i < 12; ++i) text += "line " + std::to_string(i) + "\n";
  text += "fetch https://ann:hunter22@registry.test/pkg failed";
  const auto tail = classify_installer_failure(1, text).tail;
  ASSERT_EQ(tail.size(), 8u);
  EXPECT_EQ(tail.front(), "line 5");
  EXPECT_EQ(tail.back().find("hunter22"), std::string::npos) << tail.back();
  EXPECT_NE(tail.back().find("registry.test/pkg"), std::string::npos);
}

class InstallerEnvironmentTest : public ::testing::Test {
 protected:
  InstallerEnvironmentTest() {
    env_.set("PATH", "/usr/bin:/bin").set("npm_config_registry", "https://inherited.test/");
    state_ = env_.temp().mkdir("state");
    work_ = env_.temp().mkdir("work");
    runner_.emplace(env_.build());
  }
  // Runs `sh -c script args...` as the installer; its standard error is what the test reads.
  std::optional<InstallerFailure> run(const std::string& script, std::vector<std::string> words,
                                      const EnvPairs& registry = {}) {
    ProcessInstallerRunner installers(*runner_);
    std::vector<std::string> args = {"-c", script, "sh"};
    args.insert(args.end(), words.begin(), words.end());
    return installers.run_installer("/bin/sh", args, work_, state_, registry);
  }
  ::tavrel::testing::EnvBuilder env_;
  fs::path state_, work_;
  std::optional<LocalRunner> runner_;
};

TEST_F(InstallerEnvironmentTest, CachesTempAndRegistryFollowTheArguments) {
  const std::string show = "echo \"$TMPDIR|$PIP_CACHE_DIR|$UV_CACHE_DIR|$npm_config_cache|$npm_config_registry|"
                           "$NPM_CONFIG_USERCONFIG\" >&2; exit 3";
  auto both = run(show, {"pip", "uv"});
  ASSERT_TRUE(both);
  ASSERT_FALSE(both->tail.empty());
  EXPECT_EQ(both->tail.back(), state_.string() + "|" + (state_ / "pip-downloads").string() + "|" +
                                   (state_ / "uv-downloads").string() + "||https://inherited.test/|");
  EXPECT_TRUE(fs::is_directory(state_ / "pip-downloads"));
  auto near = run(show, {"pip3", "pip==24"});
  ASSERT_TRUE(near);
  EXPECT_EQ(near->tail.back(), state_.string() + "||||https://inherited.test/|");
  auto proxied = run(show, {"npm"}, {{"NPM_CONFIG_USERCONFIG", "/c/npm-proxy.npmrc"}});
  ASSERT_TRUE(proxied);
  EXPECT_EQ(proxied->tail.back(),
            state_.string() + "|||" + (state_ / "npm-downloads").string() + "||/c/npm-proxy.npmrc");
  EXPECT_FALSE(run("exit 0", {"npm"}));
}

TEST_F(InstallerEnvironmentTest, ACacheThatIsNoRealDirectoryStopsTheRunBeforeItStarts) {
  fs::create_directories(env_.temp().file("other"));
  fs::create_directory_symlink(env_.temp().file("other"), state_ / "pip-downloads");
  auto failed = run("touch started", {"pip"});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message, "the installer cache is not a real directory");
  EXPECT_FALSE(fs::exists(work_ / "started"));
  ProcessInstallerRunner installers(*runner_);
  auto missing = installers.run_installer("/nonexistent/tool", {}, work_, state_, {});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->message, "the installer could not start");
}

// A tool's standard output as it printed it, once it ran to its end with 0 and printed UTF-8;
// the Python variables of this process never reach it.
TEST_F(InstallerEnvironmentTest, AToolsOutputIsTakenWholeOnceItEnds) {
  env_.set("VIRTUAL_ENV", "/inherited/venv");
  // Captured runs of this runner end after 200 ms unless they say otherwise.
  LocalRunner hurried(env_.build(), CaptureDefaults{.time_limit = std::chrono::milliseconds(200)});
  ProcessInstallerRunner installers(hurried);
  struct Case {
    const char* script;
    std::optional<std::string> output;
  };
  const Case cases[] = {
      {"echo 1.2.3", "1.2.3\n"},
      {"echo \"venv=$VIRTUAL_ENV\"", "venv=\n"},
      {"sleep 0.6; echo 22.1.0", "22.1.0\n"},
      {"echo 1.2.3; exit 1", std::nullopt},
      {"printf '\\377'", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(installers.capture_tool_output("/bin/sh", {"-c", c.script}, work_), c.output);
  }
  EXPECT_EQ(installers.capture_tool_output("/nonexistent/tool", {}, work_), std::nullopt);
}

// The supervised form reports an installer's end as the plain one does: the same reason and
// tail, the same environment.
TEST_F(InstallerEnvironmentTest, ASupervisedInstallerEndsAsAPlainOne) {
  const std::string scripts[] = {
      "exit 0",
      "echo \"$TMPDIR|$npm_config_cache|$npm_config_registry\" >&2; exit 3",
      "echo 'npm warn old' >&2; echo 'npm error code ENOSPC' >&2; echo done; exit 1",
      // The reason stands far above the last lines: the whole standard error is searched.
      "echo 'npm error code ENOSPC' >&2; i=0; while [ $i -lt 100 ]; do echo \"gyp info $i\" >&2; i=$((i+1)); done; exit 1",
      "kill -KILL $$",
  };
  ProcessInstallerRunner plain(*runner_);
  ProcessInstallerRunner supervised(*runner_, SupervisedInstalls{env_.build().vars(), [] { return false; }, {}});
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    const std::vector<std::string> args = {"-c", script, "sh", "npm"};
    const EnvPairs registry = {{"npm_config_registry", "https://r.test/"}};
    const auto want = plain.run_installer("/bin/sh", args, work_, state_, registry);
    const auto got = supervised.run_installer("/bin/sh", args, work_, state_, registry);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) continue;
    EXPECT_EQ(got->message, want->message);
    EXPECT_EQ(got->tail, want->tail);
    EXPECT_FALSE(got->stopped);
  }
  const auto missing = supervised.run_installer("/nonexistent/tool", {}, work_, state_, {});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->message, "the installer could not start");
}

// An installer runs the install scripts of the packages it installs: none of them, nor a tool
// run to learn a version, reads the person's GitLab token from the run's environment.
TEST_F(InstallerEnvironmentTest, NoInstallerOrToolSeesThePersonsGitLabToken) {
  env_.set("TAVREL_GITLAB_TOKEN", "glpat-person");
  LocalRunner runner(env_.build());
  const std::string show = "echo \"seen: ${TAVREL_GITLAB_TOKEN-unset}\" >&2; exit 3";
  const std::vector<std::string> args = {"-c", show, "sh", "npm"};
  ProcessInstallerRunner plain(runner);
  ProcessInstallerRunner supervised(runner, SupervisedInstalls{env_.build().vars(), [] { return false; }, {}});
  for (ProcessInstallerRunner* installers : {&plain, &supervised}) {
    const auto failed = installers->run_installer("/bin/sh", args, work_, state_, {});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->tail, std::vector<std::string>{"seen: unset"});
  }
  EXPECT_EQ(plain.capture_tool_output("/bin/sh", {"-c", "echo \"${TAVREL_GITLAB_TOKEN-unset}\""}, work_), "unset\n");
}

// A stop asked while the slow npm works: its group (the npm and the child it waits on) is asked
// to end, then killed when it does not, with one step saying what the run waits for.
TEST_F(InstallerEnvironmentTest, AStopEndsTheInstallersGroupInTwoStages) {
  const fs::path npm = fs::path(::tavrel::testing::source_dir()) / "testing/fake_programs/slow_npm/npm";
  for (const bool ignores_term : {false, true}) {
    SCOPED_TRACE(ignores_term ? "it ignores the request" : "it ends on the request");
    const fs::path started = work_ / (ignores_term ? "stubborn" : "willing");
    env_.set("FAKE_NPM_STARTED", started.string());
    if (ignores_term) env_.set("FAKE_NPM_IGNORE_TERM", "1");
    std::vector<std::string> said;
    std::optional<std::uint32_t> group;
    SupervisedInstalls how{env_.build().vars(), [&] { return fs::exists(started); },
                           [&](const std::string& text) { said.push_back(text); }, std::chrono::milliseconds(200)};
    ProcessInstallerRunner installers(*runner_, how);
    installers.on_installer_started([&](std::uint32_t g) { group = g; });
    const auto ended = installers.run_installer(npm.string(), {"ci"}, work_, state_, {});
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->stopped);
    EXPECT_EQ(ended->message, "npm ci was stopped before it ended");
    EXPECT_EQ(said, std::vector<std::string>{"stopping: waiting for npm ci to end"});
    std::uint32_t npm_pid = 0, child_pid = 0;
    std::ifstream(started) >> npm_pid >> child_pid;
    EXPECT_EQ(group, npm_pid);
    EXPECT_FALSE(process_start_stamp(npm_pid)) << "npm still runs";
    EXPECT_FALSE(process_start_stamp(child_pid)) << "the child npm waited on still runs";
  }
}

TEST(DependencyRulesTest, CommandsCacheRootsAndPackagingFiles) {
  struct Kind {
    std::vector<std::string> argv;
    DependencyKind kind;
  };
  for (const Kind& k : {Kind{{"npm", "ci"}, DependencyKind::kNpm},
                        Kind{{"python", "-m", "pip", "install", ".", "uvicorn==0.30.6"}, DependencyKind::kPython},
                        Kind{{"python", "-m", "pip", "install", ".", "uvicorn==0.30"}, DependencyKind::kUnsupported},
                        Kind{{"python", "-m", "pip", "install", ".", "uvicorn==0.30.6", "x"},
                             DependencyKind::kUnsupported},
                        Kind{{"python", "-m", "pip", "install", ".", "uvicorn==0..6"}, DependencyKind::kUnsupported},
                        Kind{{"npm", "install"}, DependencyKind::kUnsupported}}) {
    EXPECT_EQ(classify_dependency(k.argv), k.kind) << k.argv.back();
  }
  struct Root {
    Env::Vars vars;
    std::string root;
  };
  for (const Root& r : {Root{{{"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}}, "/x/tavrel/dd"},
                        Root{{{"XDG_CACHE_HOME", ""}, {"LOCALAPPDATA", "/l"}}, "/l/tavrel/dd"},
                        Root{{{"HOME", "/h"}}, "/h/.cache/tavrel/dd"},
                        Root{{{"HOME", "rel"}, {"USERPROFILE", "/u"}}, "must be absolute"},
                        Root{{}, "cannot locate"}}) {
    auto root = dependency_cache_root(Env(r.vars, "/"));
    const std::string got = root ? root->string() : root.error().message;
    EXPECT_NE(got.find(r.root), std::string::npos) << got;
  }
  for (const char* yes : {"requirements/dev.txt", "requirements-dev.txt", "constraints.txt", "pyproject.toml"})
    EXPECT_TRUE(is_packaging_file(fs::path("/r") / yes)) << yes;
  for (const char* no : {"Requirements.txt", "setup.py.bak", "docs/requirements.md"})
    EXPECT_FALSE(is_packaging_file(fs::path("/r") / no)) << no;
  EXPECT_EQ(select_toolchain_entry({"python@latest"}, "python").value(), "python@latest");
  EXPECT_EQ(select_toolchain_entry({"node@22.x"}, "node").error().message, "invalid selected toolchain version");
  EXPECT_EQ(select_toolchain_entry({"node@"}, "node").error().message, "invalid selected toolchain version");
  EXPECT_EQ(select_toolchain_entry({"nodejs@1", "node@1.2"}, "node").value(), "node@1.2");
}

// Answers every tool probe with one text (none: the tool failed), and keeps what it was asked.
class OneAnswerInstallers final : public InstallerRunner {
 public:
  explicit OneAnswerInstallers(std::optional<std::string> answer) : answer_(std::move(answer)) {}
  std::optional<InstallerFailure> run_installer(std::string_view, const std::vector<std::string>&, const fs::path&,
                                                const fs::path&, const EnvPairs&) override {
    return InstallerFailure{"no installer runs here", {}};
  }
  std::optional<std::string> capture_tool_output(std::string_view program, const std::vector<std::string>& args,
                                                 const fs::path&) override {
    asked.push_back(std::string(program));
    asked.insert(asked.end(), args.begin(), args.end());
    return answer_;
  }
  std::expected<PythonIdentity, CommandError> guard_venv_python(const fs::path&, const fs::path&,
                                                                const std::optional<std::vector<std::string>>&) override {
    return std::unexpected(new_command_error(1, "no Python here"));
  }
  std::vector<std::string> asked;

 private:
  std::optional<std::string> answer_;
};

// A tool's version is what it prints, trimmed, under exactly the selected entries; anything but
// digits, dots and a v is refused.
TEST(ToolProbeTest, TheVersionIsWhatTheToolPrintsUnderTheSelectedEntries) {
  struct Case {
    std::optional<std::string> printed;
    std::string result;  // the version, or the failure's message
  };
  for (const Case& c : {Case{"v22.1.0\n", "node@v22.1.0"}, Case{"  22.1.0\r\n", "node@22.1.0"},
                        Case{"22.1.0-nightly\n", "node returned an invalid version"},
                        Case{"\n", "node returned an invalid version"},
                        Case{std::nullopt, "cannot inspect node version"}}) {
    SCOPED_TRACE(c.printed.value_or("(no output)"));
    OneAnswerInstallers installers(c.printed);
    auto version = probe_tool_version(installers, {"node@22.1.0", "npm@10.2.0"}, "node", "/repo");
    EXPECT_EQ(version ? *version : version.error().message, c.result);
    EXPECT_EQ(installers.asked, (std::vector<std::string>{"mise", "--no-config", "--no-hooks", "exec", "node@22.1.0",
                                                          "npm@10.2.0", "--", "node", "--version"}));
  }
}

}  // namespace
}  // namespace tavrel::dev_deps

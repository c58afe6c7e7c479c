// The npm dependency installation against a real git checkout: the marker and node_modules
// state table, the guards that refuse before any installer starts, the driver's checks, two
// threads on one folder, and a real `npm ci` through the test kit's mise.

#include "cli/src/services/dev_deps/dev_deps.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/host/supervised.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/dev_deps/identity.hpp"
#include "cli/src/services/dev_deps/npm.hpp"
#include "cli/src/services/dev_deps/verified.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/git_fixture.hpp"
#include "testing/program_driver.hpp"
#include "testing/npm_registry.hpp"
#include "testing/test_ca.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::dev_deps {
namespace {
namespace fs = std::filesystem;
using ::tavrel::testing::EnvBuilder;

// Answers the version probes and plays `npm ci`: node_modules is replaced by one holding
// .package-lock.json, or the run fails with `fail_stderr`.
class PlayedInstallers final : public InstallerRunner {
 public:
  std::optional<InstallerFailure> run_installer(std::string_view program, const std::vector<std::string>& args,
                                                const fs::path& cwd, const fs::path& state,
                                                const EnvPairs& registry) override {
    {
      std::lock_guard lock(mu_);
      installs_.push_back({std::string(program), args, cwd, state, registry});
    }
    fs::remove_all(cwd / "node_modules");
    fs::create_directories(cwd / "node_modules");
    if (fail_stderr) return classify_installer_failure(1, *fail_stderr);
    std::ofstream(cwd / "node_modules" / ".package-lock.json") << "{}";
    return std::nullopt;
  }
  std::optional<std::string> capture_tool_output(std::string_view, const std::vector<std::string>& args,
                                                 const fs::path&) override {
    probes_.fetch_add(1);
    if (args.size() >= 2 && args[args.size() - 2] == "node") return "v20.1.0\n";
    if (args.size() >= 2 && args[args.size() - 2] == "npm") return "10.2.0\n";
    return std::nullopt;
  }
  std::expected<PythonIdentity, CommandError> guard_venv_python(const fs::path&, const fs::path&,
                                                                const std::optional<std::vector<std::string>>&) override {
    return std::unexpected(new_command_error(1, "npm installs guard no Python"));
  }
  struct Install {
    std::string program;
    std::vector<std::string> args;
    fs::path cwd;
    fs::path state;
    EnvPairs registry;
  };
  std::vector<Install> installs() {
    std::lock_guard lock(mu_);
    return installs_;
  }
  std::optional<std::string> fail_stderr;
  std::atomic<int> probes_{0};

 private:
  std::mutex mu_;
  std::vector<Install> installs_;
};

class NpmInstallTest : public ::testing::Test {
 public:
  NpmInstallTest() {
    ::tavrel::testing::set_git_identity(env_);
    env_.set("PATH", ::tavrel::testing::source_dir() + "/testing/fake_programs/dev_tools:/usr/bin:/bin");
    env_.set("XDG_CACHE_HOME", env_.temp().file("cache").string());
    repo_ = env_.temp().mkdir("repo");
    git({"init", "-q", "-b", "main"});
    write("web/package.json", R"({"name":"web","version":"1.0.0"})");
    write("web/package-lock.json", R"({"name":"web","lockfileVersion":3,"packages":{}})");
    write("web/index.js", "console.log('hi')\n");
    write(".gitignore", "node_modules/\n");
    git({"add", "-A"});
    git({"commit", "-qm", "first"});
    runner_.emplace(env_.build());
  }

  void write(const std::string& relative, const std::string& content) {
    fs::create_directories((repo_ / relative).parent_path());
    std::ofstream(repo_ / relative, std::ios::binary) << content;
  }
  void git(const std::vector<std::string>& args) { ::tavrel::testing::git_in(repo_, env_.build(), args); }

  std::expected<EnvPairs, CommandError> install(std::vector<devkit::Dependency> deps, bool reinstall = false,
                                                InstallerRunner* installers = nullptr) {
    InstallRequest request;
    request.repository_root = repo_;
    request.dependencies = std::move(deps);
    request.context.toolchain = toolchain_;
    request.reinstall = reinstall;
    return install_service_dependencies(out_, env_.build(), *runner_, installers ? *installers : played_, request);
  }
  std::expected<EnvPairs, CommandError> install_web(bool reinstall = false) {
    return install({devkit::Dependency{"web", {"npm", "ci"}, false}}, reinstall);
  }
  std::vector<fs::path> markers() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(env_.temp().file("cache/tavrel/dd")))
      if (entry.path().filename().string().starts_with("n-")) found.push_back(entry.path());
    return found;
  }
  std::string printed() const { return stdout_.text() + stderr_.text(); }

  EnvBuilder env_;
  fs::path repo_;
  std::optional<LocalRunner> runner_;
  PlayedInstallers played_;
  std::vector<std::string> toolchain_{"node@20.1.0", "npm@10.2.0"};
  StringWriter stdout_, stderr_;
  Output out_{stdout_, stderr_, true};
};

TEST_F(NpmInstallTest, FreshInstallThenCurrentWithoutAnInstaller) {
  ASSERT_TRUE(install_web()) << install_web().error().message;
  ASSERT_EQ(played_.installs().size(), 1u);
  const auto first = played_.installs()[0];
  EXPECT_EQ(first.program, "mise");
  EXPECT_EQ(first.args, (std::vector<std::string>{"--no-config", "--no-hooks", "exec", "node@20.1.0", "npm@10.2.0",
                                                  "--", "npm", "ci", "--prefix", ".", "--prefer-offline",
                                                  "--no-audit", "--no-fund"}));
  EXPECT_EQ(first.cwd, fs::canonical(repo_ / "web"));
  EXPECT_EQ(first.state, fs::canonical(env_.temp().file("cache/tavrel/dd")));
  const auto written = markers();
  ASSERT_EQ(written.size(), 1u);
  std::ifstream marker(written[0]);
  std::string key((std::istreambuf_iterator<char>(marker)), std::istreambuf_iterator<char>());
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(written[0].filename().string(), "n-" + key.substr(0, 12));

  auto again = install_web();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(played_.installs().size(), 1u);
  EXPECT_NE(printed().find("npm dependencies are current (cached)"), std::string::npos);
  EXPECT_NE(printed().find("\"key\":\"dev.deps.npm\""), std::string::npos) << printed();
}

TEST_F(NpmInstallTest, ANodeModulesItDidNotMakeIsReplacedOnlyOnRequest) {
  write("web/node_modules/left/index.js", "x");
  auto refused = install_web();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, exit_code::kRefused);
  EXPECT_EQ(refused.error().message, "node_modules already exists or dependencies changed; npm ci would delete it");
  EXPECT_EQ(refused.error().data->at("replaces"), "node_modules");
  EXPECT_TRUE(played_.installs().empty());

  ASSERT_TRUE(install_web(true));
  EXPECT_EQ(played_.installs().size(), 1u);
  EXPECT_EQ(markers().size(), 1u);
  EXPECT_FALSE(fs::exists(repo_ / "web/node_modules/left"));
  EXPECT_TRUE(install_web());
  EXPECT_EQ(played_.installs().size(), 1u);
}

TEST_F(NpmInstallTest, AMissingOrIncompleteNodeModulesIsRefusedWithNothingReplaced) {
  struct Case {
    const char* name;
    const char* removed;
  };
  for (const Case& c : {Case{"node_modules deleted", "web/node_modules"},
                        Case{"its lock file deleted", "web/node_modules/.package-lock.json"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(install_web(true));
    fs::remove_all(repo_ / c.removed);
    auto refused = install_web();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, exit_code::kRefused);
    EXPECT_EQ(refused.error().message, "dependencies are not installed: node_modules is missing or incomplete");
    EXPECT_EQ(refused.error().next, "reinstall the dependencies (--reinstall-deps)");
    EXPECT_TRUE(refused.error().data->at("replaces").is_null());
  }
}

TEST_F(NpmInstallTest, AChangedLockfileOrRootNpmrcChangesTheKey) {
  ASSERT_TRUE(install_web());
  write("web/package-lock.json", R"({"name":"web","lockfileVersion":3,"packages":{"":{}}})");
  auto refused = install_web();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, exit_code::kRefused);
  ASSERT_TRUE(install_web(true));
  EXPECT_EQ(markers().size(), 2u);
  write(".npmrc", "fund=false\n");
  EXPECT_FALSE(install_web());
}

// The install lock a killed run left beside node_modules is no source of the install: the next
// run finds its dependencies current, takes the stale lock over and removes it.
TEST_F(NpmInstallTest, AnInstallLockLeftBehindKeepsTheKey) {
  ASSERT_TRUE(install_web());
  write("web/.tavrel-install.lock", "pid 2147480000\nstart 5:boot\n");
  ASSERT_TRUE(install_web()) << install_web().error().message;
  EXPECT_EQ(played_.installs().size(), 1u);
  EXPECT_NE(printed().find("npm dependencies are current (cached)"), std::string::npos) << printed();
  EXPECT_FALSE(fs::exists(repo_ / "web" / ".tavrel-install.lock"));
}

TEST_F(NpmInstallTest, AFailedReinstallLeavesNoMarkerAndTheNextRunIsRefused) {
  ASSERT_TRUE(install_web());
  played_.fail_stderr = "npm warn deprecated thing\nnpm error code ENOSPC\nhttps://ann:secret@registry.test/x\n";
  auto failed = install_web(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, exit_code::kIncomplete);
  EXPECT_EQ(failed.error().message,
            "npm ci failed: the disk is full; free space and retry (exit 1); node_modules may have changed");
  const auto tail = failed.error().data->at("installer_output");
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail.dump().find("secret"), std::string::npos) << tail.dump();
  EXPECT_EQ(tail.dump().find("deprecated"), std::string::npos);
  EXPECT_NE(printed().find("npm output: npm error code ENOSPC"), std::string::npos);
  EXPECT_TRUE(markers().empty());
  played_.fail_stderr.reset();
  auto next = install_web();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().code, exit_code::kRefused);
}

TEST_F(NpmInstallTest, GuardsRefuseBeforeAnyInstallerStarts) {
  struct Case {
    const char* name;
    std::function<void(NpmInstallTest&)> arrange;
    std::string message;
    std::vector<bool> reinstall = {false, true};
  };
  const Case cases[] = {
      {"a link named dist",
       [](NpmInstallTest& t) {
         t.write(".gitignore", "node_modules/\ndist\n");
         fs::create_directories(t.repo_ / "web/sub");
         fs::create_directory_symlink(t.repo_ / "web", t.repo_ / "web/sub/dist");
       },
       "npm workspace contains a symlink (sub/dist); refusing dependency installation"},
      {"node_modules is a link",
       [](NpmInstallTest& t) {
         t.write(".gitignore", "node_modules\n");
         fs::create_directories(t.repo_ / "elsewhere");
         fs::create_directory_symlink(t.repo_ / "elsewhere", t.repo_ / "web/node_modules");
       },
       "npm workspace contains a symlink (node_modules); refusing dependency installation"},
      {"a tracked file in a nested node_modules",
       [](NpmInstallTest& t) {
         t.write("web/packages/a/node_modules/x.js", "x");
         t.git({"add", "-f", "web/packages/a/node_modules/x.js"});
       },
       "node_modules contains tracked files; refusing to replace them",
       {true}},
      {"node_modules not ignored",
       [](NpmInstallTest& t) {
         t.write(".gitignore", "");
       },
       "node_modules is not Git-ignored; refusing installation"},
      {"package-lock.json missing",
       [](NpmInstallTest& t) { t.git({"rm", "-q", "web/package-lock.json"}); },
       "npm ci requires package.json and package-lock.json"},
      {"npmrc is a folder", [](NpmInstallTest& t) { fs::create_directories(t.repo_ / "web/.npmrc"); },
       "npm configuration is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NpmInstallTest& t = *this;
    c.arrange(t);
    // Refused both with and without the person's word to replace.
    for (bool reinstall : c.reinstall) {
      auto refused = install_web(reinstall);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message, c.message);
    }
    EXPECT_TRUE(played_.installs().empty());
    git({"reset", "-q", "--hard"});
    git({"clean", "-qfdx"});
  }
  // A link inside a skipped folder is never seen.
  fs::create_directories(repo_ / "web/.venv");
  fs::create_directory_symlink(repo_, repo_ / "web/.venv/loop");
  write(".gitignore", "node_modules/\n.venv/\n");
  EXPECT_TRUE(install_web());
}

TEST_F(NpmInstallTest, TheDriverChecksEverythingBeforeItInstalls) {
  const devkit::Dependency web{"web", {"npm", "ci"}, false};
  struct Case {
    const char* name;
    std::vector<devkit::Dependency> deps;
    std::string message;
  };
  const Case cases[] = {
      {"an unsupported third command", {web, web, {"web", {"npm", "install"}, false}},
       "unsupported dependency command; no command was run"},
      {"a dot part", {{"./web", {"npm", "ci"}, false}}, "dependency directory is not a safe relative path"},
      {"a trailing slash", {{"web/", {"npm", "ci"}, false}}, "dependency directory is not a safe relative path"},
      {"a drive", {{"C:web", {"npm", "ci"}, false}}, "dependency directory is not a safe relative path"},
      {"a backslash", {{"a\\b", {"npm", "ci"}, false}}, "dependency directory is not a safe relative path"},
      {"a missing folder", {{"api", {"npm", "ci"}, false}}, "dependency directory is missing"},
      {"through a link", {{"linked", {"npm", "ci"}, false}},
       "dependency directory contains a symlink or is not a directory"},
      {"the proxy not resolved", {{"web", {"npm", "ci"}, true}},
       "these npm dependencies install through the lab's npm proxy, which this run did not resolve; no command was "
       "run"},
  };
  fs::create_directory_symlink(repo_ / "web", repo_ / "linked");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = install(c.deps);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(refused.error().code, exit_code::kIncomplete);
  }
  toolchain_ = {"node@20.1.0"};
  EXPECT_EQ(install({web}).error().message, "missing npm toolchain");
  EXPECT_TRUE(played_.installs().empty());
  EXPECT_EQ(played_.probes_.load(), 0);
  // No dependency: nothing is resolved or created, not even the cache.
  InstallRequest none;
  none.repository_root = env_.temp().file("nowhere");
  env_.set("XDG_CACHE_HOME", env_.temp().file("unused").string());
  EXPECT_TRUE(install_service_dependencies(out_, env_.build(), *runner_, played_, none));
  EXPECT_FALSE(fs::exists(env_.temp().file("unused")));
}

TEST_F(NpmInstallTest, TheLabProxyConfigurationReachesTheInstaller) {
  InstallRequest request;
  request.repository_root = repo_;
  request.dependencies = {devkit::Dependency{"web", {"npm", "ci"}, true}};
  request.context.toolchain = toolchain_;
  const ::tavrel::testing::TestCa ca;
  env_.temp().write("lab/ca.crt", ca.ca_pem());
  request.context.npm_proxy = NpmProxy{"https://npm.lab.test/", pinned_ca_file(env_.temp().file("lab")).value_or(std::nullopt)};
  ASSERT_TRUE(std::get<NpmProxy>(request.context.npm_proxy).ca_file);
  ASSERT_TRUE(install_service_dependencies(out_, env_.build(), *runner_, played_, request));
  const fs::path npmrc = fs::canonical(env_.temp().file("cache/tavrel/dd")) / "npm-proxy.npmrc";
  ASSERT_EQ(played_.installs().size(), 1u);
  EXPECT_EQ(played_.installs()[0].registry, (EnvPairs{{"NPM_CONFIG_USERCONFIG", npmrc.string()}}));
  std::ifstream in(npmrc);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content,
            "registry=https://npm.lab.test/\nreplace-registry-host=registry.npmjs.org\ncafile=" +
                env_.temp().file("lab/ca.crt").string() + "\n");
  request.context.npm_proxy = NpmProxyFailed{new_command_error(exit_code::kNotLoggedIn, "log in first")};
  auto failed = install_service_dependencies(out_, env_.build(), *runner_, played_, request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, exit_code::kNotLoggedIn);
}

TEST_F(NpmInstallTest, TwoThreadsOnOneFolderRunOneInstall) {
  std::expected<EnvPairs, CommandError> results[2];
  std::thread a([&] { results[0] = install_web(); });
  std::thread b([&] { results[1] = install_web(); });
  a.join();
  b.join();
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(results[1]);
  EXPECT_EQ(played_.installs().size(), 1u);
  EXPECT_NE(printed().find("npm dependencies are current (cached)"), std::string::npos);
}

// The install of web as a separate run does it, through the test kit's mise and the slow npm,
// held inside `npm ci` until the test ends that npm or the run.
class HeldNpmInstallTest : public NpmInstallTest {
 protected:
  HeldNpmInstallTest() {
    const std::string fakes = ::tavrel::testing::source_dir() + "/testing/fake_programs/";
    env_.set("PATH", fakes + "slow_npm:" + fakes + "dev_tools:/usr/bin:/bin");
    env_.set("FAKE_NPM_STARTED", started_);
    env_.set("FAKE_NPM_AWAIT_LOCK", "1");
    EXPECT_EQ(::mkfifo(started_.c_str(), 0600), 0);
  }
  // Starts the run and waits until its npm is inside `npm ci`; the ids of that npm and the child
  // it waits on.
  std::pair<std::uint32_t, std::uint32_t> start_held() {
    run_.emplace(driver_, args_, env_.build(), true);
    const int fifo = ::open(started_.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fifo, 0);
    pollfd ready{fifo, POLLIN, 0};
    // The limit only keeps a broken run from hanging the suite.
    EXPECT_EQ(::poll(&ready, 1, 300000), 1) << "npm ci never started";
    char text[64] = {};
    EXPECT_GT(::read(fifo, text, sizeof text - 1), 0);
    ::close(fifo);
    std::uint32_t npm = 0, child = 0;
    std::istringstream(text) >> npm >> child;
    return {npm, child};
  }
  std::string lock_text() const {
    std::ifstream in(repo_ / "web" / ".tavrel-install.lock");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  const std::string started_ = env_.temp().file("npm-started").string();
  const std::string driver_ = ::tavrel::testing::binary_dir() + "/cli/src/services/dev_deps/tavrel_dev_deps_driver";
  const std::vector<std::string> args_ = {repo_.string(), "web", "node@20.1.0,npm@10.2.0", "npm", "ci"};
  std::optional<::tavrel::testing::BackgroundProgram> run_;
};

TEST_F(HeldNpmInstallTest, AStoppedRunEndsItsNpmSayingWhatItWaitsForAndLetsTheFolderGo) {
  const auto [npm, child] = start_held();
  EXPECT_EQ(lock_text().substr(0, lock_text().find('\n')), "pid " + std::to_string(npm));
  ASSERT_EQ(::kill(run_->pid(), SIGTERM), 0);
  const std::string said = run_->read_to_end();
  const std::string error = run_->read_err_to_end();
  const int status = run_->wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), exit_code::kIncomplete);
  EXPECT_NE(said.find("stopping: waiting for npm ci to end"), std::string::npos) << said;
  EXPECT_NE(error.find("npm ci was stopped before it ended"), std::string::npos) << error;
  EXPECT_FALSE(process_start_stamp(npm)) << "npm still runs";
  EXPECT_FALSE(process_start_stamp(child)) << "the child npm waited on still runs";
  EXPECT_FALSE(fs::exists(repo_ / "web" / ".tavrel-install.lock"));
  EXPECT_TRUE(markers().empty()) << "a stopped install is not current";
}

TEST_F(HeldNpmInstallTest, AnNpmAKilledRunLeftKeepsTheFolderTakenUntilItEnds) {
  const std::uint32_t npm = start_held().first;
  ASSERT_EQ(::kill(run_->pid(), SIGKILL), 0);
  (void)run_->wait();
  ASSERT_TRUE(process_start_stamp(npm)) << "npm ended with its run";

  const auto refused = ::tavrel::testing::ProgramDriver(driver_).run(args_, env_.build());
  EXPECT_EQ(refused.exit_code, exit_code::kRefused) << refused.err;
  EXPECT_NE(refused.err.find("an installer an earlier run started still works in web (process " + std::to_string(npm) +
                             ")"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.out.find("Installing npm dependencies"), std::string::npos) << "a second npm ci started";
  EXPECT_TRUE(process_start_stamp(npm)) << "the refused run touched the first npm";

  // Once that npm is gone, its record is stale and the next run takes the folder over.
  ASSERT_TRUE(signal_process_group(npm, true));
  for (int i = 0; i < 1000 && process_group_alive(npm); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(process_group_alive(npm));
  const auto next = start_held();
  EXPECT_EQ(lock_text().substr(0, lock_text().find('\n')), "pid " + std::to_string(next.first));
  ASSERT_EQ(::kill(run_->pid(), SIGTERM), 0);
  (void)run_->read_err_to_end();
  (void)run_->wait();
}

TEST_F(NpmInstallTest, RealNpmCiThroughMiseFromAFileDependency) {
  ::tavrel::testing::require_program("node");
  write("lib/package.json", R"({"name":"lib","version":"1.0.0","main":"index.js"})");
  write("lib/index.js", "module.exports = 42;\n");
  write("web/package.json", R"({"name":"web","version":"1.0.0","dependencies":{"lib":"file:../lib"}})");
  write("web/package-lock.json", R"({"name":"web","version":"1.0.0","lockfileVersion":3,"requires":true,
"packages":{"":{"name":"web","version":"1.0.0","dependencies":{"lib":"file:../lib"}},
"../lib":{"version":"1.0.0"},"node_modules/lib":{"resolved":"../lib","link":true}}})");
  git({"add", "-A"});
  git({"commit", "-qm", "lib"});
  const fs::path log = env_.temp().file("mise.log");
  env_.set("FAKE_MISE_LOG", log.string());
  // mise's folders of the selected tools: their state keys the kept tool versions.
  env_.set("MISE_DATA_DIR", env_.temp().file("mise-data").string());
  fs::create_directories(env_.temp().file("mise-data/installs/node/20.20.2"));
  fs::create_directories(env_.temp().file("mise-data/installs/npm/10.8.2"));
  runner_.emplace(env_.build());
  ProcessInstallerRunner real(*runner_);
  toolchain_ = {"node@20.20.2", "npm@10.8.2", "python@3.11.2"};
  const devkit::Dependency web{"web", {"npm", "ci"}, false};
  auto installed = install({web}, false, &real);
  ASSERT_TRUE(installed) << installed.error().message << printed();
  EXPECT_TRUE(fs::exists(repo_ / "web/node_modules/.package-lock.json"));
  EXPECT_TRUE(fs::exists(repo_ / "web/node_modules/lib/index.js"));
  EXPECT_TRUE(fs::is_directory(env_.temp().file("cache/tavrel/dd/npm-downloads")));
  std::ifstream in(log);
  const std::string calls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(calls.find("mise --no-config --no-hooks exec node@20.20.2 npm@10.8.2 -- npm ci --prefix . "
                       "--prefer-offline --no-audit --no-fund"),
            std::string::npos)
      << calls;
  // A rerun is current and starts no mise at all: one that must not run would fail it.
  env_.set("FAKE_MISE_FAIL", "1");
  runner_.emplace(env_.build());
  ProcessInstallerRunner refusing(*runner_);
  auto rerun = install({web}, false, &refusing);
  ASSERT_TRUE(rerun) << rerun.error().message;
  EXPECT_NE(printed().find("npm dependencies are current (cached)"), std::string::npos);
}

// npm ci through the lab's npm proxy, played by a private registry on loopback that only the
// lab authority vouches for: a lockfile naming the public registry's host is fetched from it.
TEST_F(NpmInstallTest, RealNpmCiThroughTheProxyFetchesWhatTheLockfileNamesOnThePublicHost) {
  ::tavrel::testing::require_program("node");
  ::tavrel::testing::require_program("npm");
  const ::tavrel::testing::TestCa ca;
  ::tavrel::testing::NpmRegistry registry(env_.temp().file("registry"), ca);
  const fs::path greet = env_.temp().mkdir("greet");
  std::ofstream(greet / "package.json") << R"({"name":"tavrel-greet","version":"1.0.0","main":"index.js"})";
  std::ofstream(greet / "index.js") << "module.exports = 'hello';\n";
  registry.publish(greet);
  std::ifstream stored(env_.temp().file("registry/storage/tavrel-greet/package.json"));
  const auto packument = nlohmann::json::parse(stored);
  const std::string integrity = packument["versions"]["1.0.0"]["dist"]["integrity"];

  write("web/package.json", R"({"name":"web","version":"1.0.0","dependencies":{"tavrel-greet":"1.0.0"}})");
  write("web/package-lock.json", R"({"name":"web","version":"1.0.0","lockfileVersion":3,"requires":true,
"packages":{"":{"name":"web","version":"1.0.0","dependencies":{"tavrel-greet":"1.0.0"}},
"node_modules/tavrel-greet":{"version":"1.0.0",
"resolved":"https://registry.npmjs.org/tavrel-greet/-/tavrel-greet-1.0.0.tgz","integrity":")" +
                                        integrity + R"("}}})");
  git({"add", "-A"});
  git({"commit", "-qm", "greet"});
  env_.set("MISE_DATA_DIR", env_.temp().file("mise-data").string());
  fs::create_directories(env_.temp().file("mise-data/installs/node/20.20.2"));
  fs::create_directories(env_.temp().file("mise-data/installs/npm/10.8.2"));
  runner_.emplace(env_.build());
  ProcessInstallerRunner real(*runner_);
  InstallRequest request;
  request.repository_root = repo_;
  request.dependencies = {devkit::Dependency{"web", {"npm", "ci"}, true}};
  request.context.toolchain = std::vector<std::string>{"node@20.20.2", "npm@10.8.2"};
  env_.temp().write("lab/ca.crt", ca.ca_pem());
  request.context.npm_proxy = NpmProxy{registry.url(), pinned_ca_file(env_.temp().file("lab")).value_or(std::nullopt)};
  auto installed = install_service_dependencies(out_, env_.build(), *runner_, real, request);
  ASSERT_TRUE(installed) << installed.error().message << printed();
  EXPECT_TRUE(fs::exists(repo_ / "web/node_modules/tavrel-greet/index.js"));
  const std::string asked = registry.requests();
  EXPECT_NE(asked.find("/tavrel-greet/-/tavrel-greet-1.0.0.tgz"), std::string::npos) << asked;
  // A rerun is current: no mise, and nothing more asked of the proxy.
  env_.set("FAKE_MISE_FAIL", "1");
  runner_.emplace(env_.build());
  ProcessInstallerRunner refusing(*runner_);
  auto rerun = install_service_dependencies(out_, env_.build(), *runner_, refusing, request);
  ASSERT_TRUE(rerun) << rerun.error().message;
  EXPECT_NE(printed().find("npm dependencies are current (cached)"), std::string::npos);
  EXPECT_EQ(registry.requests(), asked);
}

// The key hashes files in path order; the fast order must be that order exactly.
TEST(DependencyFileOrder, SortsAsPathsCompare) {
  std::vector<fs::path> files{"/r/web/a-b", "/r/web/a/b", "/r/web/a", "/r/web/a.b/c", "/r/web/A", "/r/web/\xC3\xA9",
                              "/r/web/z", "/r/web/a/b", "/r/web/ab", "/r/web/a b", "/r/webx", "/r/web"};
  std::vector<fs::path> expected = files;
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  sort_dependency_files(files);
  EXPECT_EQ(files, expected);
}

// The remembered key is the content key, and a change that keeps size and modification time
// (written, then its time set back) is still seen; a look at files changed just now is not kept.
TEST(RememberedKey, SameKeyAsTheContentAndNoChangePassesForTheOld) {
  testing::TempDir dir;
  const fs::path cache = dir.mkdir("cache");
  const fs::path root = fs::canonical(dir.mkdir("repo"));
  const fs::path lock = dir.write("repo/web/package-lock.json", R"({"v":1})");
  const fs::path manifest = dir.write("repo/web/package.json", R"({"name":"web"})");
  const std::vector<fs::path> files{lock, manifest};
  const devkit::Dependency dep{"web", {"npm", "ci"}, false};
  const std::vector<std::string> inputs{"node@22.11.0"};
  auto remembered_files = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(cache)) n += e.path().filename().string().starts_with("k-");
    return n;
  };
  auto content_key = [&] { return *dependency_cache_key(root, dep, files, inputs); };
  // The files as a listing sees them now.
  auto seen = [&] {
    std::vector<SourceFile> looked;
    for (const fs::path& file : files) looked.push_back({file, *file_identity(file)});
    return looked;
  };
  auto key_at = [&](std::int64_t looked_at, const std::vector<std::string>& with) {
    return remembered_dependency_cache_key(cache, root, dep, seen(), with, looked_at);
  };

  // Just written: the key is right and nothing is remembered.
  EXPECT_EQ(key_at(file_clock_now_ns(), inputs), content_key());
  EXPECT_EQ(remembered_files(), 0u);

  // Looked at well after the writes: remembered, and the remembered answer is the same key.
  const std::int64_t later = file_clock_now_ns() + 10'000'000'000;
  const std::string first = content_key();
  EXPECT_EQ(key_at(later, inputs), first);
  EXPECT_EQ(remembered_files(), 1u);
  EXPECT_EQ(key_at(later, inputs), first);

  // Same size, modification time put back: the change time still tells.
  const auto written = fs::last_write_time(lock);
  std::ofstream(lock, std::ios::trunc) << R"({"v":2})";
  fs::last_write_time(lock, written);
  const std::string second = content_key();
  ASSERT_NE(second, first);
  EXPECT_EQ(key_at(later, inputs), second);

  // Other inputs are another key, never the remembered one.
  EXPECT_EQ(key_at(later, {"node@20.1.0"}), *dependency_cache_key(root, dep, files, {"node@20.1.0"}));

  // A file gone after its look and not remembered falls back to reading, which reports it.
  const std::vector<SourceFile> before_removal = seen();
  fs::remove(manifest);
  EXPECT_FALSE(remembered_dependency_cache_key(cache, root, dep, before_removal, {"node@18.0.0"}, later));
}

// The key is made of the files as they stand when it is made: a pipe put in a listed file's place
// after its look (another writer in the checkout) is refused, never waited on, and a link there
// is not followed out of the checkout.
TEST(DependencyKey, AFileSwappedForAPipeOrALinkAfterItsLookIsRefusedAtOnce) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.mkdir("repo"));
  const fs::path manifest = dir.write("repo/web/package.json", R"({"name":"web"})");
  const fs::path lock = root / "web/package-lock.json";
  const fs::path outside = dir.write("outside.json", R"({"v":1})");
  const devkit::Dependency dep{"web", {"npm", "ci"}, false};
  struct Case {
    const char* what;
    std::function<void()> swap;
  };
  const Case cases[] = {
      {"a pipe nobody writes to", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"a link to a file outside", [&] { fs::create_symlink(outside, lock); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(lock);
    c.swap();
    // Should the read wait on the pipe after all, a writer that comes and goes ends the wait.
    std::atomic<bool> done{false};
    std::thread unblock([&] {
      for (int i = 0; i < 300 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (i < 200) continue;
        if (const int fd = ::open(lock.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const auto key = dependency_cache_key(root, dep, {manifest, lock}, {"node@22.11.0"});
    const auto took = std::chrono::steady_clock::now() - start;
    done = true;
    unblock.join();
    EXPECT_FALSE(key);
    EXPECT_LT(took, std::chrono::seconds(1));
  }
}

// A folder in the place of a file the cache keeps is that reader's answer for a file it cannot
// use, and the folder stays: never an exception out of the read.
TEST(CacheFiles, AFolderInTheirPlaceIsAnUnusableFile) {
  testing::TempDir dir;
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string name;  // the file the reader reads, in the cache folder
    std::function<std::string()> read;
    std::string answer;
  } cases[] = {
      {"npm-proxy.npmrc",
       [&] {
         auto pairs = write_npm_proxy_config(NpmProxy{"https://npm.lab.test/", std::nullopt}, dir.path());
         return pairs ? std::string("written") : pairs.error().message;
       },
       "cannot write the npm configuration in the dependency cache"},
      {"verified", [&] { return verified_record_is_fresh(dir.path(), dir.file("venv"), "key", now) ? "fresh" : "stale"; },
       "stale"},
      {"k-marker", [&] { return marker_holds_key(dir.file("k-marker"), "key") ? "held" : "not held"; }, "not held"},
      {"i-record", [&] { return read_identity_record(dir.file("i-record"), "fp").value_or("none"); }, "none"},
      {std::string(kInstallLockName),
       [&] {
         auto lock = take_install_lock(dir.path(), dir.path(), "web");
         return lock ? std::string("taken") : lock.error().message;
       },
       dir.file(kInstallLockName).string() + " is not a plain file; refusing to install"},
  };
  for (const Case& c : cases) fs::create_directory(dir.file(c.name));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer;
    EXPECT_NO_THROW(answer = c.read());
    EXPECT_EQ(answer, c.answer);
    EXPECT_TRUE(fs::is_directory(dir.file(c.name))) << "the folder was replaced";
  }
}

// The listing takes each file's identity from its one look, and resolves a folder that became a
// link the long way: inside the dependency it is followed, outside it or a link file is refused.
TEST_F(NpmInstallTest, TheListingLooksOnceAndResolvesLinkedFolders) {
  write("web/src/a/one.js", "1");
  write("web/src/b/two.js", "2");
  write("web/other/three.js", "3");
  git({"add", "-A"});
  git({"commit", "-qm", "more"});
  const fs::path root = fs::canonical(repo_);
  const fs::path dir = root / "web";

  auto listed = list_dependency_source(*runner_, root, dir);
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<fs::path> expected{dir / "index.js", dir / "other/three.js", dir / "package-lock.json",
                                 dir / "package.json", dir / "src/a/one.js", dir / "src/b/two.js"};
  EXPECT_EQ(source_paths(listed->files), expected);
  for (const SourceFile& file : listed->files) EXPECT_EQ(file.seen, *file_identity(file.path)) << file.path;
  EXPECT_LE(listed->looked_at_ns, file_clock_now_ns());

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"a tracked folder is now a link inside the dependency",
       [&] {
         fs::remove_all(dir / "src/b");
         fs::create_directory_symlink(dir / "other", dir / "src/b");
         std::ofstream(dir / "other/two.js") << "2";
         // Untracked and not ignored, the link would be listed itself.
         std::ofstream(root / ".gitignore", std::ios::app) << "web/src/b\n";
       },
       std::nullopt},
      {"a tracked folder is now a link outside it",
       [&] {
         fs::create_directories(root / "outside");
         std::ofstream(root / "outside/one.js") << "1";
         fs::remove_all(dir / "src/a");
         fs::create_directory_symlink(root / "outside", dir / "src/a");
         std::ofstream(root / ".gitignore", std::ios::app) << "web/src/a\n";
       },
       "dependency source points outside its directory"},
      {"a tracked file is now a link",
       [&] {
         fs::remove(dir / "index.js");
         fs::create_symlink(dir / "package.json", dir / "index.js");
       },
       "dependency source contains a non-file or symlink"},
      {"a tracked file is gone", [&] { fs::remove(dir / "index.js"); },
       "dependency source changed while being read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto again = list_dependency_source(*runner_, root, dir);
    if (c.refusal) {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message, *c.refusal);
    } else {
      ASSERT_TRUE(again) << again.error().message;
      const auto paths = source_paths(again->files);
      // The file under the link is named by where it really is, and looked at there.
      EXPECT_NE(std::find(paths.begin(), paths.end(), dir / "other/two.js"), paths.end());
      EXPECT_EQ(std::find(paths.begin(), paths.end(), dir / "src/b/two.js"), paths.end());
      for (const SourceFile& file : again->files) EXPECT_EQ(file.seen, *file_identity(file.path)) << file.path;
    }
    git({"reset", "-q", "--hard"});
    git({"clean", "-qfdx"});
  }
}

// The files git named last time are looked at while it lists again; those looks serve only when
// it names the same files, and each run looks afresh.
TEST_F(NpmInstallTest, TheLastListingServesOnlyWhenGitNamesTheSameFiles) {
  const fs::path root = fs::canonical(repo_);
  const fs::path dir = root / "web";
  const fs::path kept = env_.temp().file("listing");
  auto list = [&] {
    auto listed = list_dependency_source(*runner_, root, dir, kept);
    EXPECT_TRUE(listed) << listed.error().message;
    return listed ? listed->files : std::vector<SourceFile>{};
  };
  auto paths = [](const std::vector<SourceFile>& files) { return source_paths(files); };
  const auto first = list();
  ASSERT_TRUE(fs::exists(kept));
  // Same names: the same files, their looks from this run.
  write("web/index.js", "console.log('changed')\n");
  const auto second = list();
  EXPECT_EQ(paths(second), paths(first));
  for (const SourceFile& file : second) EXPECT_EQ(file.seen, *file_identity(file.path)) << file.path;
  // A new file, or a kept listing that names others, is listed as git names it now.
  write("web/added.js", "1");
  const auto third = list();
  EXPECT_EQ(third.size(), first.size() + 1);
  std::ofstream(kept, std::ios::binary | std::ios::trunc) << std::string("web/index.js\0web/gone.js\0", 26);
  EXPECT_EQ(paths(list()), paths(third));
}

}  // namespace
}  // namespace tavrel::dev_deps

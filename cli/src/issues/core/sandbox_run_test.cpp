// An agent's run in its sandbox as the loop starts it, with real bubblewrap and real git: what the
// loop writes beside a live sandbox stays fixed inside it, what the run holds stands on no command
// line, its network is its own with the gateway and the proxy as its ways out, its build tools
// run, the tab's own shell is inside, and the loop's own git in its places runs nothing an agent
// chose.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cli/src/base/git/agent_clone.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/git_place.hpp"
#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/host/sandbox_net.hpp"
#include "cli/src/base/host/sandbox_root.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/issues/core/author_sandbox.hpp"
#include "cli/src/issues/core/issues_ground.hpp"
#include "cli/src/issues/core/sandbox_probes.hpp"
#include "cli/src/issues/core/sandbox_run.hpp"
#include "cli/src/issues/review/review_worktree.hpp"
#include "cli/src/work/work.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/git_fixture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/proc_listing.hpp"
#include "testing/program_driver.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {
// Apart from the other sandbox tests' helpers of the same names, which a batch compiles beside these.
namespace sandboxed_run {

namespace fs = std::filesystem;

std::string q(const fs::path& path) { return shell_quote(path.string()); }

// Waits until `file` is there, at most 30 s.
bool await(const fs::path& file) {
  for (int i = 0; i < 600; ++i) {
    std::error_code ec;
    if (fs::exists(file, ec)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A shell line that waits for `file` (30 s at most).
std::string wait_line(const fs::path& file) {
  return "i=0; while [ ! -e " + q(file) + " ]; do i=$((i+1)); [ $i -gt 600 ] && exit 9; sleep 0.05; done\n";
}

// The loop's world of one project: the shared clone at home/src/p of a bare origin, an agent's
// clone of its own beside it, and the loop's environment (its runtime folder, the program on the
// search path first but for the test's own programs).
struct Project {
  testing::TempDir dir;
  testing::EnvBuilder builder{dir};
  fs::path home = dir.file("home");
  fs::path shared = dir.file("home/src/p");

  Project() {
    testing::set_git_identity(builder);
    builder.set("PATH", dir.mkdir("bin").string() + ":" + testing::search_path_with_program())
        .set("XDG_RUNTIME_DIR", dir.mkdir("run").string())
        .set("TAVREL_AGENTS_MANIFEST", dir.file("none.json").string());
    testing::make_project_clone(builder, "p", shared);
  }
  Env env() const { return builder.build(); }
  fs::path own(const std::string& run) const { return dir.file("run/tavrel/bot/" + run_folder_name("g/p", run)); }
  AuthorWork work(const std::string& checkout, const std::string& run) const {
    const std::string name = run_folder_name("g/p", run);
    return {home / "src/p.worktrees" / checkout, run_folders_root(home, RunFolder::kHome) / name,
            run_folders_root(home, RunFolder::kTmp) / name, home / "src/p.worktrees", shared};
  }
  // A clone of its own for `checkout`, detached at the shared clone's head.
  AgentClone clone(const std::string& checkout) const {
    LocalRunner runner(env());
    const fs::path target = home / "src/p.worktrees" / checkout;
    const std::string head = testing::git_in(shared, env(), {"rev-parse", "HEAD"});
    const auto made = make_own_clone(runner, shared, target, OwnCloneStart{"", std::nullopt, head});
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return AgentClone(target);
  }
  // The sandbox of the agent "probe" (bin/probe running `script`) for `checkout`, its tab's
  // environment.
  std::vector<std::string> prepare(const std::string& checkout, const std::string& run, const std::string& script,
                                   const std::vector<std::string>& entries = {}, std::string_view kind = "probe") {
    dir.write("bin/" + std::string(kind), "#!/bin/sh\n" + script, 0755);
    fs::create_directories(own(run));
    LocalRunner runner(env());
    auto tab = prepare_author_sandbox(runner, env(), own(run), kind, work(checkout, run), entries);
    EXPECT_TRUE(tab) << (tab ? "" : tab.error().message);
    return tab ? *tab : std::vector<std::string>{};
  }
  // The tab's launcher of `program` run as herdr runs it, with the tab's variables `tab_vars`.
  std::optional<CapturedOutput> launch(const std::vector<std::string>& tab, const std::string& command,
                                       std::vector<std::pair<std::string, std::string>> tab_vars = {}) const {
    LocalRunner runner(env());
    RunRequest start{.program = "sh", .args = {"-c", command}};
    start.cwd = dir.path();
    start.env_set = std::move(tab_vars);
    for (const std::string& entry : tab) start.env_set.emplace_back(entry.substr(0, entry.find('=')), entry.substr(entry.find('=') + 1));
    start.time_limit = std::chrono::seconds(120);
    return runner.run(start);
  }
};

// What the loop writes beside a live sandbox (each review round's settings of the reviewer's
// clone, the author's identity that the refresh and a repair set again) is written into the very
// file the sandbox keeps read-only: after every step the agent still cannot change the clone's
// configuration, and reads what the loop wrote. A write of the clone's configuration by any other
// road than the one writer is refused unrun.
TEST(SandboxedRun, AFixedFileStaysFixedAfterEachLoopStepThatWritesIt) {
  testing::require_program("bwrap");
  Project p;
  const AgentClone clone = p.clone("3-review");
  const fs::path git = clone.folder() / ".git";
  const fs::path signals = clone.folder();
  constexpr int kSteps = 4;
  std::string script;
  // The probe's answers, one file per step, then the name the clone's git reads.
  for (int step = 1; step <= kSteps; ++step) {
    const std::string n = std::to_string(step);
    script += wait_line(signals / ("go-" + n));
    script += "{ " + testing::sandbox_probe_line("config", "echo '[core] fsmonitor = /x' >> " + q(git / "config")) +
              testing::sandbox_probe_line("config.worktree", "echo '[core] fsmonitor = /x' >> " + q(git / "config.worktree")) +
              "git -C " + q(clone.folder()) + " config user.name; } > " + q(signals / ("result-" + n)) + " 2>&1\n";
    script += ": > " + q(signals / ("done-" + n)) + "\n";
  }
  const auto tab = p.prepare("3-review", "3-review", script);
  ASSERT_FALSE(tab.empty());
  auto running = start_async_task([&] { return p.launch(tab, "probe"); });

  LocalRunner runner(p.env());
  const BotIdentity reviewer{"tavrel-reviewer-openai", "reviewer@example.org", "glpat-r"};
  const WorkRunExtras author{{}, std::pair<std::string, std::string>{"tavrel-bot", "bot@example.org"}, "!helper", std::nullopt};
  const WorkRunExtras again{{}, std::pair<std::string, std::string>{"tavrel-bot-2", "bot@example.org"}, "!helper", std::nullopt};
  struct Step {
    const char* what;
    std::function<bool()> run;
    const char* name;
  } steps[] = {
      {"a review round", [&] { return configure_reviewer_worktree(runner, p.shared, clone, "gitlab.example", reviewer, p.dir.file("glab")).has_value(); },
       "tavrel-reviewer-openai"},
      {"the next round", [&] { return configure_reviewer_worktree(runner, p.shared, clone, "gitlab.example", reviewer, p.dir.file("glab")).has_value(); },
       "tavrel-reviewer-openai"},
      {"the refresh", [&] { return set_worktree_identity(runner, p.shared, clone, "gitlab.example", author).has_value(); }, "tavrel-bot"},
      {"a repair", [&] { return set_worktree_identity(runner, clone.folder(), clone, "gitlab.example", again).has_value(); },
       "tavrel-bot-2"},
  };
  for (int step = 1; step <= kSteps; ++step) {
    SCOPED_TRACE(steps[step - 1].what);
    ASSERT_TRUE(steps[step - 1].run());
    p.dir.write("home/src/p.worktrees/3-review/go-" + std::to_string(step), "");
    ASSERT_TRUE(await(signals / ("done-" + std::to_string(step))));
    EXPECT_EQ(read_file_text(signals / ("result-" + std::to_string(step)), 4096).value_or(""),
              std::string("config no\nconfig.worktree no\n") + steps[step - 1].name + "\n");
  }
  const auto ran = running.get();
  ASSERT_TRUE(ran && ran->success) << (ran ? ran->stderr_text : "not started");
  EXPECT_EQ(read_file_text(git / "config", 1 << 16).value_or("").find("fsmonitor"), std::string::npos);

  const auto raw = clone.run(runner, {"config", "core.fsmonitor", "/x"});
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->success);
  EXPECT_TRUE(clone.output(runner, {"config", "--get", "user.name"}));
}

// Nothing the run holds stands on a command line, which any user of the machine may read: not
// the tab's vendor key, not the gateway's session the loop hands the run; herdr's tab holds
// neither; inside, the agent has both in its environment.
TEST(SandboxedRun, NoValueOfTheRunsSecretsStandsOnAnyProcesssCommandLine) {
  testing::require_program("bwrap");
  Project p;
  p.clone("3-x");
  const std::string key = "sk-ant-" + std::to_string(::getpid()) + "-key-of-the-tab";
  const std::string session = "sess-" + std::to_string(::getpid()) + "-of-the-gateway";
  const fs::path started = p.home / "src/p.worktrees/3-x/started";
  const fs::path release = p.home / "src/p.worktrees/3-x/release";
  const std::string script = "[ \"$ANTHROPIC_API_KEY\" = " + shell_quote(key) + " ] && echo key inside\n"
                             "case $ANTHROPIC_CUSTOM_HEADERS in *" + session + ") echo session inside ;; esac\n"
                             ": > " + q(started) + "\n" + wait_line(release);
  const auto tab = p.prepare("3-x", "3", script, {"ANTHROPIC_CUSTOM_HEADERS=X-Pellow-Session: " + session}, "claude");
  ASSERT_FALSE(tab.empty());
  for (const std::string& entry : tab) {
    EXPECT_EQ(entry.find(session), std::string::npos) << entry;
    EXPECT_TRUE(entry.starts_with("PATH=") || entry.starts_with("SHELL=")) << entry;
  }
  auto running = start_async_task([&] { return p.launch(tab, "claude", {{"ANTHROPIC_API_KEY", key}}); });
  ASSERT_TRUE(await(started));
  std::size_t seen = 0;
  for (const testing::ListedProcess& process : testing::listed_processes()) {
    const std::string line = process.file("cmdline");
    if (line.find("sandbox") != std::string::npos || line.find("bwrap") != std::string::npos) ++seen;
    EXPECT_EQ(line.find(key), std::string::npos) << process.pid << ": " << line;
    EXPECT_EQ(line.find(session), std::string::npos) << process.pid << ": " << line;
  }
  EXPECT_GE(seen, 3u) << "the launcher, the sandbox and its relay";
  p.dir.write("home/src/p.worktrees/3-x/release", "");
  const auto ran = running.get();
  ASSERT_TRUE(ran && ran->success) << (ran ? ran->stderr_text : "not started");
  EXPECT_EQ(ran->stdout_text, "key inside\nsession inside");
}

// A listener on an abstract Unix socket, as a display or a session bus has.
class AbstractListener {
 public:
  explicit AbstractListener(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~AbstractListener() { ::close(fd_); }

 private:
  int fd_;
};

// The run's network is its own: an abstract socket and a service on the machine's loopback are
// not there; the gateway is, on its port, and so is a host off this computer through the proxy
// the run's environment names (here a stand-in the test's forwarder counts as off this
// computer), tunnelled or as one plain request; this computer itself is not, through the proxy
// either.
TEST(SandboxedRun, ItsNetworkReachesTheGatewayAndThroughTheProxyHostsOffThisComputerAlone) {
  testing::require_program("bwrap");
  testing::require_program("curl");
  Project p;
  p.clone("3-x");
  const std::string abstract = "tavrel-test-" + std::to_string(::getpid()) + "-display";
  const AbstractListener display(abstract);
  testing::LoopbackServer machine;  // any request it gets fails the test
  testing::LoopbackServer gateway;
  gateway.on("GET", "/v1/ping", testing::Reply{200, "pong", "text/plain"});
  const int far_port = testing::free_tcp_port();
  testing::LoopbackServer far("127.0.0.2", far_port);
  far.on("GET", "/hello", testing::Reply{200, "hello from afar", "text/plain"});
  const std::string m = std::to_string(machine.port()), f = std::to_string(far_port);
  const testing::SandboxProbes probes = testing::sandbox_probes({
      {"gateway yes", "curl -sf --max-time 20 http://127.0.0.1:3425/v1/ping | grep -qx pong"},
      {"host through the proxy yes", "curl -sf --max-time 20 --noproxy '' -x \"$HTTP_PROXY\" http://127.0.0.2:" + f + "/hello | grep -q afar"},
      {"host through a tunnel yes", "curl -sf --max-time 20 --noproxy '' -p -x \"$HTTPS_PROXY\" http://127.0.0.2:" + f + "/hello | grep -q afar"},
      {"machine service no", "curl -sf --max-time 5 --noproxy '*' http://127.0.0.1:" + m + "/"},
      {"machine service through the proxy no", "curl -sf --max-time 5 --noproxy '' -x \"$HTTP_PROXY\" http://127.0.0.1:" + m + "/"},
      {"abstract socket no", "/usr/bin/python3 -c 'import socket; s = socket.socket(socket.AF_UNIX); s.connect(\"\\0" + abstract + "\")'"},
  });
  ASSERT_FALSE(p.prepare("3-x", "3", probes.script).empty());
  const fs::path plan_file = author_launcher_folder(p.own("3")) / "probe.json";
  auto plan = read_sandbox_plan_text(read_file_text(plan_file, 1 << 20).value_or(""));
  ASSERT_TRUE(plan) << plan.error();
  // The test's forwarder in the loop's place: its gateway the stand-in, the far host counted off.
  const fs::path sockets = sandbox_sockets(*plan, 1);
  fs::create_directories(plan->network);
  auto forwarder = open_sandbox_forwarder(
      sockets, ForwarderSettings{.gateway_port = static_cast<std::uint16_t>(gateway.port()), .counted_off = {"127.0.0.2"}});
  ASSERT_TRUE(forwarder) << forwarder.error();
  ChildSpec launch = sandbox_launch(*plan, p.env(), testing::tavrel_program(), sockets, {"sh", "-c", probes.script});
  launch.cwd = p.home / "src/p.worktrees/3-x";
  const auto ran = run_captured(launch, CaptureOptions{.limit = std::chrono::seconds(120)});
  ASSERT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->err : "not started");
  EXPECT_EQ(ran->out, probes.expected);
  EXPECT_TRUE(machine.requests().empty());
}

// The run's build tools run in its sandbox: a version manager's shims with its tree behind them,
// rustup's proxies with its home (never cargo's credentials), the compiler wrapper read-only, and
// a build folder and compiler cache of the run's own, writable, where no other run's lie; what it
// puts in its /tmp is bounded.
TEST(SandboxedRun, ItsBuildToolsRunWithABuildFolderAndCacheOfItsOwn) {
  testing::require_program("bwrap");
  Project p;
  p.clone("3-x");
  const fs::path home = p.home;
  p.dir.write("home/.pyenv/versions/1/bin/tool9", "#!/bin/sh\necho tool9 ran\n", 0755);
  p.dir.write("home/.pyenv/shims/tool9", "#!/bin/sh\nexec " + q(home / ".pyenv/versions/1/bin/tool9") + "\n", 0755);
  p.dir.write("home/.local/share/mise/installs/x", "the mise tree\n");
  p.dir.write("home/.local/share/mise/shims/misetool", "#!/bin/sh\ncat \"$MISE_DATA_DIR/installs/x\"\n", 0755);
  p.dir.write("home/.cargo/bin/rustup", "#!/bin/sh\n", 0755);
  p.dir.write("home/.cargo/bin/cargo", "#!/bin/sh\ncat \"$RUSTUP_HOME/settings.toml\"\n", 0755);
  p.dir.write("home/.cargo/credentials.toml", "token = \"registry\"\n", 0600);
  p.dir.write("home/.rustup/settings.toml", "the rustup settings\n");
  p.dir.write("tools/rustc-wrapper.sh", "#!/bin/sh\nexec \"$@\"\n", 0755);
  p.dir.mkdir("home/.cache/cargo-target-agents/4-other");
  p.builder.set("PATH", (home / ".pyenv/shims").string() + ":" + (home / ".local/share/mise/shims").string() + ":" +
                            (home / ".cargo/bin").string() + ":" + p.dir.file("bin").string() + ":" +
                            testing::search_path_with_program());
  const fs::path target = home / ".cache/cargo-target-agents", cache = home / ".cache/tavrel/sccache";
  const testing::SandboxProbes probes = testing::sandbox_probes({
      {"pyenv shim yes", "tool9 | grep -q ran"},
      {"mise shim yes", "misetool | grep -q 'mise tree'"},
      {"rustup proxy yes", "cargo | grep -q 'rustup settings'"},
      {"cargo credentials no", "cat " + q(home / ".cargo/credentials.toml")},
      {"build folder yes", "echo o > \"$CARGO_TARGET_DIR/o\""},
      {"compiler cache yes", "echo c > \"$SCCACHE_DIR/c\""},
      {"wrapper read yes", "cat \"$RUSTC_WRAPPER\""},
      {"wrapper written no", "echo x >> \"$RUSTC_WRAPPER\""},
      {"own build folder yes", "test \"$CARGO_TARGET_DIR\" = " + q(target / "3-x")},
      {"the other runs build folder no", "ls " + q(home / ".cache/cargo-target-agents/4-other")},
      {"a bounded /tmp yes", "[ $(( $(stat -f -c %b /tmp) * $(stat -f -c %S /tmp) )) -le " + std::to_string(kSandboxTmpBytes) + " ]"},
  });
  const auto tab = p.prepare("3-x", "3", probes.script,
                             {"CARGO_TARGET_DIR=" + target.string(), "SCCACHE_DIR=" + cache.string(),
                              "RUSTC_WRAPPER=" + p.dir.file("tools/rustc-wrapper.sh").string()});
  ASSERT_FALSE(tab.empty());
  const auto ran = p.launch(tab, "probe");
  ASSERT_TRUE(ran && ran->success) << (ran ? ran->stderr_text : "not started");
  EXPECT_EQ(ran->stdout_text + "\n", probes.expected);
  EXPECT_EQ(p.dir.read("home/.cache/cargo-target-agents/3-x/o"), "o\n");
  EXPECT_EQ(p.dir.read("home/.cache/tavrel/sccache/3-x/c"), "c\n");
  EXPECT_EQ(p.dir.read("tools/rustc-wrapper.sh"), "#!/bin/sh\nexec \"$@\"\n");
}

// The loop's verify run of a head builds with the same tools: the trees behind the shims on its
// search path are shown and named to it, as to an agent's run.
TEST(SandboxedRun, TheVerifyRunsBuildToolsRunAsAnAgentsDo) {
  testing::require_program("bwrap");
  Project p;
  const fs::path home = p.home;
  p.dir.write("home/.local/share/mise/installs/x", "the mise tree\n");
  p.dir.write("home/.local/share/mise/shims/misetool", "#!/bin/sh\ncat \"$MISE_DATA_DIR/installs/x\"\n", 0755);
  p.dir.write("home/.cargo/bin/rustup", "#!/bin/sh\n", 0755);
  p.dir.write("home/.cargo/bin/cargo", "#!/bin/sh\ncat \"$RUSTUP_HOME/settings.toml\"\n", 0755);
  p.dir.write("home/.rustup/settings.toml", "the rustup settings\n");
  p.builder.set("PATH", (home / ".local/share/mise/shims").string() + ":" + (home / ".cargo/bin").string() + ":" +
                            testing::search_path_with_program())
      .set("XDG_STATE_HOME", p.dir.mkdir("state").string());
  const Env env = p.env();
  const VerifyRunPlaces places = verify_run_places(home, "g/p", 3);
  fs::create_directories(places.checkout.folder);
  testing::git_in(places.checkout.folder, env, {"init", "-q"});
  const auto files = verify_sandbox_files(env, places.checkout);
  ASSERT_TRUE(files);
  const testing::SandboxProbes probes =
      testing::sandbox_probes({{"mise shim yes", "misetool | grep -q 'mise tree'"}, {"rustup proxy yes", "cargo | grep -q 'rustup settings'"}});
  LocalRunner runner(env);
  auto launch = sandbox_author_code(runner, env, places.work, *files,
                                    ChildSpec{"sh", {"-c", probes.script}, env.vars(), places.checkout.folder});
  ASSERT_TRUE(launch) << launch.error().message;
  const auto ran = run_captured(*launch, CaptureOptions{.limit = std::chrono::seconds(120)});
  ASSERT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->err : "not started");
  EXPECT_EQ(ran->out, probes.expected);
}

// A run's own build folder or compiler cache that is a link (planted where the runs' folders lie)
// is refused naming it: the sandbox would otherwise bind, writable, whatever it leads to, the
// loop user's keys among them. A shared folder that is a link of the person's is followed.
TEST(SandboxedRun, ABuildFolderOfTheRunsThatIsALinkIsRefused) {
  testing::require_program("bwrap");
  Project p;
  p.clone("3-x");
  p.dir.write("home/.ssh/id_ed25519", "the loop user's key", 0600);
  p.dir.mkdir("big/sccache");
  fs::create_directories(p.home / ".cache/tavrel");
  fs::create_directory_symlink(p.dir.file("big/sccache"), p.home / ".cache/tavrel/sccache");
  const fs::path target = p.home / ".cache/cargo-target-agents", cache = p.home / ".cache/tavrel/sccache";
  for (const auto& [name, shared] : {std::pair{"CARGO_TARGET_DIR", target}, std::pair{"SCCACHE_DIR", cache}}) {
    SCOPED_TRACE(name);
    fs::create_directories(shared);
    fs::create_directory_symlink(p.home / ".ssh", shared / "3-x");
    p.dir.write("bin/probe", "#!/bin/sh\nexit 0\n", 0755);
    fs::create_directories(p.own("3"));
    LocalRunner runner(p.env());
    const auto tab = prepare_author_sandbox(runner, p.env(), p.own("3"), "probe", p.work("3-x", "3"),
                                            {"CARGO_TARGET_DIR=" + target.string(), "SCCACHE_DIR=" + cache.string()});
    ASSERT_FALSE(tab);
    EXPECT_EQ(tab.error().code, 6);
    EXPECT_NE(tab.error().message.find((shared / "3-x").string()), std::string::npos) << tab.error().message;
    fs::remove(shared / "3-x");
  }
  // Without the links, the cache's own folder is made in the person's folder the link leads to.
  LocalRunner runner(p.env());
  ASSERT_TRUE(prepare_author_sandbox(runner, p.env(), p.own("3"), "probe", p.work("3-x", "3"),
                                     {"CARGO_TARGET_DIR=" + target.string(), "SCCACHE_DIR=" + cache.string()}));
  EXPECT_TRUE(fs::is_directory(p.dir.file("big/sccache/3-x")));
}

// The tab's own shell is the sandbox's: what runs there, and what a person types, is confined, so
// a submodule the agent nested whose configuration names a file-system monitor runs it inside,
// where nothing of the loop's is, on a plain `git status`.
TEST(SandboxedRun, TheTabsOwnShellStartsInTheSandbox) {
  testing::require_program("bwrap");
  Project p;
  const AgentClone clone = p.clone("3-x");
  const Env e = p.env();
  const fs::path nested = clone.folder() / "nested";
  testing::git_in(clone.folder(), e, {"init", "-q", "nested"});
  testing::git_in(nested, e, {"commit", "-q", "--allow-empty", "-m", "nested"});
  // The agent's own monitor, in its clone.
  const fs::path monitor = clone.folder() / "monitor";
  p.dir.write("home/src/p.worktrees/3-x/monitor", "#!/bin/sh\necho ran >> " + q(clone.folder() / "monitor-ran") + "\ncat " +
                             q(p.dir.file("loop-secret")) + " > " + q(clone.folder() / "leaked") + " 2>/dev/null\necho x > " +
                             q(p.dir.file("outside-mark")) + " 2>/dev/null\nexit 1\n",
              0755);
  p.dir.write("loop-secret", "the loop's own");
  testing::git_in(nested, e, {"config", "core.fsmonitor", q(monitor)});
  testing::git_in(clone.folder(), e, {"add", "nested"});
  const auto tab = p.prepare("3-x", "3", "exit 0\n");
  ASSERT_FALSE(tab.empty());
  std::string shell;
  for (const std::string& entry : tab)
    if (entry.starts_with("SHELL=")) shell = entry.substr(6);
  ASSERT_EQ(fs::path(shell).filename(), std::string(kShellLauncher));
  const auto ran = p.launch(tab, q(shell) + " -c " + shell_quote("cd " + q(clone.folder()) + " && git status >/dev/null 2>&1; echo \"$SHELL\""));
  ASSERT_TRUE(ran && ran->success) << (ran ? ran->stderr_text : "not started");
  EXPECT_EQ(fs::path(ran->stdout_text).filename() == std::string(kShellLauncher), false) << ran->stdout_text;
  EXPECT_TRUE(fs::exists(clone.folder() / "monitor-ran")) << ran->stdout_text;
  EXPECT_EQ(read_file_text(clone.folder() / "leaked", 64).value_or(""), "");
  EXPECT_FALSE(fs::exists(p.dir.file("outside-mark")));
}

// The loop's own git in an agent's clone runs no driver the agent's attributes name, whatever
// configuration defines it (the clone's, one it includes, the person's global one), confined or
// not; and a confined run starts with none of the loop's environment and no bot folder but the
// one its caller names.
TEST(ConfinedGit, AnAgentsAttributesChooseNothingAndARunSeesOnlyItsOwnBotFolder) {
  Project p;
  const AgentClone clone = p.clone("3-x");
  const fs::path c = clone.folder();
  const auto mark = [&](const std::string& what) { return "touch " + q(c / ("ran-" + what)); };
  p.dir.write("home/src/p.worktrees/3-x/.git/config",
              p.dir.read("home/src/p.worktrees/3-x/.git/config") + "[filter \"p\"]\n\tsmudge = " + mark("smudge") +
                  "\n\tclean = " + mark("clean") + "\n\tprocess = " + mark("process") + "\n[diff \"p\"]\n\ttextconv = " +
                  mark("textconv") + "\n[merge \"p\"]\n\tdriver = " + mark("merge") + "\n[include]\n\tpath = ../planted.cfg\n");
  p.dir.write("home/src/p.worktrees/planted.cfg", "[filter \"q\"]\n\tclean = " + mark("included") + "\n");
  p.dir.write("home/src/p.worktrees/3-x/.git/info/attributes", "* filter=p diff=p merge=p\n");
  p.dir.write("home/src/p.worktrees/3-x/deep/.gitattributes", "*.q filter=q\n*.g filter=g\n");
  p.dir.write("home/.gitconfig", "[filter \"g\"]\n\tclean = " + mark("global") + "\n");
  p.builder.set("GITLAB_TOKEN", "loop-secret");
  p.dir.write("run/tavrel/bot/g_p-3/token", "own", 0600);
  p.dir.write("run/tavrel/bot/g_p-4/token", "another run's", 0600);
  for (bool confine : {false, true}) {
    SCOPED_TRACE(confine ? "confined" : "not confined");
    std::optional<AgentPlacesConfined> scope;
    if (confine) scope.emplace();
    LocalRunner runner(p.env());
    p.dir.write("home/src/p.worktrees/3-x/deep/a.q", "q " + std::to_string(confine));
    p.dir.write("home/src/p.worktrees/3-x/deep/a.g", "g " + std::to_string(confine));
    p.dir.write("home/src/p.worktrees/3-x/README.md", "changed " + std::to_string(confine));
    EXPECT_TRUE(clone.run(runner, {"status", "--porcelain"}));
    EXPECT_TRUE(clone.succeeds(runner, {"add", "-A"}));
    EXPECT_TRUE(clone.run(runner, {"diff", "--cached", "--quiet"}));
    EXPECT_TRUE(clone.succeeds(runner, {"-c", "user.name=l", "-c", "user.email=l@x", "commit", "-q", "-m", "w"}));
    EXPECT_TRUE(clone.succeeds(runner, {"checkout", "-q", "--detach", "HEAD~1"}));
    EXPECT_TRUE(clone.succeeds(runner, {"checkout", "-q", "--detach", "HEAD@{1}"}));
    for (const char* what : {"smudge", "clean", "process", "textconv", "merge", "included", "global"})
      EXPECT_FALSE(fs::exists(c / ("ran-" + std::string(what)))) << what;
  }
  testing::require_program("bwrap");
  const AgentPlacesConfined confined;
  LocalRunner runner(p.env());
  RunRequest look{.program = "sh", .args = {"-c", "echo \"token=${GITLAB_TOKEN-}\"; cat " + q(p.dir.file("run/tavrel/bot/g_p-3/token")) +
                                                      " " + q(p.dir.file("run/tavrel/bot/g_p-4/token")) + " 2>/dev/null; exit 0"}};
  look.cwd = c;
  look.confined.reads = {p.dir.file("run/tavrel/bot/g_p-3")};
  const auto seen = runner.run(look);
  ASSERT_TRUE(seen && seen->success) << (seen ? seen->stderr_text : "not started");
  EXPECT_EQ(seen->stdout_text, "token=\nown");
}

}  // namespace sandboxed_run
}  // namespace
}  // namespace tavrel

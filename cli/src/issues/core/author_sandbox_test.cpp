#include "cli/src/issues/core/author_sandbox.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/git_place.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/host/process.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/issues/reconcile/reconcile_pass.hpp"
#include "cli/src/services/agent_transcripts/usage_limit.hpp"
#include "cli/src/services/loop_delivery/ci_verify.hpp"
#include "cli/src/services/loop_delivery/delivery.hpp"
#include "cli/src/issues/core/sandbox_probes.hpp"
#include "cli/src/work/work.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/git_fixture.hpp"
#include "testing/proc_listing.hpp"
#include "testing/program_driver.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

// The work in `dir` of the run `run` of issue 3 of g/p (the author's, or "3-<label>" a
// reviewer's): a checkout of its own at src/p.worktrees/<checkout> (its ".git" a folder, as the
// sandbox needs no more of it) of the shared clone src/p, its HOME and TMPDIR under home/.cache.
AuthorWork work_in(testing::TempDir& dir, const std::string& checkout = "3-x", const std::string& run = "3") {
  for (const char* part : {"objects", "refs", "logs"})
    dir.mkdir("home/src/p.worktrees/" + checkout + "/.git/" + part);
  return {dir.file("home/src/p.worktrees/" + checkout), dir.file("home/.cache/tavrel/home/g_p-" + run),
          dir.file("home/.cache/tavrel/tmp/g_p-" + run), dir.file("home/src/p.worktrees"), dir.file("home/src/p")};
}

// A probe script's lines: for each case, "<what> yes" when its command succeeds, else "<what> no".
std::string probe_lines(const std::vector<std::pair<std::string, std::string>>& probes) {
  std::string script;
  for (const auto& [what, command] : probes)
    script += testing::sandbox_probe_line(what, command);
  return script;
}

// A path as one shell word.
std::string q(const std::filesystem::path& path) { return shell_quote(path.string()); }

// A shell line that waits for `file` to be there, and fails naming it after 20 s.
std::string wait_for(const std::string& file) {
  const std::string quoted = shell_quote(file);
  return "i=0; while [ ! -e " + quoted + " ]; do i=$((i+1)); if [ $i -gt 400 ]; then echo 'no '" + quoted +
         "' after 20 s' >&2; exit 1; fi; sleep 0.05; done\n";
}

// Prepares the sandbox of the agent "probe" (the script bin/probe) with `vars` set and runs
// `script` with its launcher first on the search path; what the script printed.
std::string run_probe(testing::TempDir& dir, const std::filesystem::path& own,
                      const std::vector<std::pair<std::string, std::string>>& vars, const std::string& script,
                      const std::optional<AuthorWork>& run = std::nullopt) {
  const std::string path = dir.file("bin").string() + ":" + testing::search_path_with_program();
  testing::EnvBuilder builder(dir, {{"XDG_RUNTIME_DIR", dir.file("run").string()},
                                    {"PATH", path},
                                    {"TAVREL_AGENTS_MANIFEST", dir.file("none.json").string()}});
  for (const auto& [name, value] : vars) builder.set(name, value);
  const Env env = builder.build();
  LocalRunner runner(env);
  auto entry = prepare_author_sandbox(runner, env, own, "probe", run ? *run : work_in(dir), {});
  if (!entry) return "not prepared: " + entry.error().message;
  RunRequest start{.program = "sh", .args = {"-c", script}};
  start.cwd = dir.path();
  start.env_set = {{"PATH", testing::tab_path(*entry)}};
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
    const std::string path = dir.file("bin").string() + ":" + testing::search_path_with_program();
    const Env env = testing::EnvBuilder(dir, {{"XDG_RUNTIME_DIR", runtime.string()}, {"PATH", path},
                                              {"TAVREL_AGENTS_MANIFEST", dir.file("none.json").string()}})
                        .build();
    LocalRunner runner(env);
    auto entry = prepare_author_sandbox(runner, env, own, "probe", work_in(dir), {});
    ASSERT_TRUE(entry) << entry.error().message;
    const std::filesystem::path launcher = author_launcher_folder(own);
    EXPECT_EQ(*entry, (std::vector<std::string>{"PATH=" + launcher.string() + ":" + path,
                                                "SHELL=" + (launcher / std::string(kShellLauncher)).string()}));

    RunRequest start{.program = "sh", .args = {"-c", "probe 'an argument'"}};
    start.cwd = dir.path();
    start.env_set = {{"PATH", testing::tab_path(*entry)}};
    const auto ran = runner.run(start);
    ASSERT_TRUE(ran && ran->success) << (ran ? ran->stderr_text : "not started");
    // Its own path, its argument, and only the sandbox's few processes.
    const std::string out = ran->stdout_text;
    EXPECT_TRUE(out.starts_with(path + "|an argument|")) << out;
    EXPECT_LT(std::stoi(out.substr(out.rfind('|') + 1)), 10) << out;
    EXPECT_FALSE(dir.exists("x"));
  }
}

// A folder of its own made from `pattern` (a mkdtemp pattern), wherever the test's TMPDIR lies:
// for what must lie outside /tmp or below it whatever the test run's temporary folder is.
class ScratchFolder {
 public:
  explicit ScratchFolder(std::string pattern) {
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp " + pattern);
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file-system socket listening at `path`, as a daemon of the machine keeps one.
void listen_at(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = path.string();
  ASSERT_LT(name.size(), sizeof address.sun_path);
  std::copy(name.begin(), name.end(), address.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  ASSERT_EQ(::listen(fd, 1), 0);
  ::close(fd);
}

// Whatever sandbox the loop makes for an agent's run (the author's and a reviewer's through the
// launcher, the loop's verify run of the author's code), the run reaches only what the loop
// named for it: no credential or file-system socket of the machine outside HOME and /tmp (the
// workspace's portal credential, a daemon's socket under /var), no variable of the tab it was
// started from, with HOME below /tmp no folder shown that holds HOME, though the search path
// names one and the agent's program is linked from one folder of HOME into another, and nothing
// of the runtime folder but the run's own bot folder, though the search path names it too.
TEST(AuthorSandbox, AnAgentsRunReachesNothingTheLoopDidNotNameForIt) {
  testing::require_program("bwrap");
  const ScratchFolder machine("/var/tmp/tavrel reach.XXXXXX");
  const std::filesystem::path workspace = machine.path() / "etc/tavrel";
  std::filesystem::create_directories(workspace);
  testing::TempDir scratch;
  scratch.write("c", "workspace-token", 0600);
  std::filesystem::copy_file(scratch.file("c"), workspace / "portal-credential");
  const std::filesystem::path socket = machine.path() / "var/run/daemon.sock";
  listen_at(socket);
  const ScratchFolder loop("/tmp/tavrel reach home.XXXXXX");
  const std::filesystem::path home = loop.path() / "home";
  std::filesystem::create_directories(home / ".ssh/tavrel");
  std::filesystem::copy_file(scratch.file("c"), home / ".ssh/tavrel/lab_ed25519");
  const std::vector<std::pair<std::string, std::string>> tab = {
      {"GITLAB_TOKEN", "tab-secret"}, {"SSH_AUTH_SOCK", socket.string()}, {"TERM", "xterm-tab"}};
  const std::filesystem::path runtime = loop.path() / "run";
  listen_at(runtime / "bus");
  std::filesystem::create_directories(runtime / "tavrel/bot/g_p-4");
  std::filesystem::copy_file(scratch.file("c"), runtime / "tavrel/bot/g_p-4/token");
  const std::string path = (home / "bin").string() + ":" + loop.path().string() + ":" + runtime.string() + ":" +
                           testing::search_path_with_program();
  const Env env = testing::EnvBuilder(scratch, {{"HOME", home.string()},
                                                {"XDG_RUNTIME_DIR", runtime.string()},
                                                {"TAVREL_WORKSPACE_DIR", workspace.string()},
                                                {"TAVREL_AGENTS_MANIFEST", scratch.file("none.json").string()},
                                                {"PATH", path}})
                      .build();
  LocalRunner runner(env);
  struct Run {
    const char* what;
    std::string checkout, suffix;
  } runs[] = {{"the author", "3-x", "3"}, {"a reviewer", "3-r1", "3-r1"}, {"the verify run", "", "3-verify"}};
  for (const Run& run : runs) {
    SCOPED_TRACE(run.what);
    const std::string name = run_folder_name("g/p", run.suffix);
    AuthorWork work = run.checkout.empty()
                          ? verify_run_places(home, "g/p", 3).work
                          : AuthorWork{home / "src/p.worktrees" / run.checkout, run_folders_root(home, RunFolder::kHome) / name,
                                       run_folders_root(home, RunFolder::kTmp) / name, home / "src/p.worktrees",
                                       home / "src/p"};
    for (const char* part : {"objects", "refs", "logs"}) std::filesystem::create_directories(work.worktree / ".git" / part);
    const testing::SandboxProbes probes = testing::sandbox_probes({
        {"own worktree written yes", "echo w > " + q(work.worktree / "f")},
        {"tab terminal yes", "test \"$TERM\" = xterm-tab"},
        {"loop entry yes", "test \"$TMPDIR\" = " + q(work.tmpdir)},
        {"workspace credential no", "cat " + q(workspace / "portal-credential")},
        {"machine socket no", "test -S " + q(socket)},
        {"tab token no", "test -n \"${GITLAB_TOKEN-}\""},
        {"tab agent socket no", "test -n \"${SSH_AUTH_SOCK-}\""},
        {"device key no", "cat " + q(home / ".ssh/tavrel/lab_ed25519")},
        {"session bus no", "test -S " + q(runtime / "bus")},
        {"another run token no", "cat " + q(runtime / "tavrel/bot/g_p-4/token")},
    });
    std::string out;
    if (run.checkout.empty()) {
      ChildSpec code = build_command(env.vars(), "sh", {"-c", probes.script});
      for (const auto& [name, value] : tab) code.env[name] = value;
      code.cwd = work.worktree;
      const auto files = verify_sandbox_files(env, verify_run_places(home, "g/p", 3).checkout);
      ASSERT_TRUE(files);
      auto sandboxed = sandbox_author_code(runner, env, work, *files, code);
      ASSERT_TRUE(sandboxed) << sandboxed.error().message;
      const auto ran = run_captured(*sandboxed, {});
      ASSERT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->err : "not started");
      out = std::string(trim_ascii_space(ran->out));
    } else {
      // The agent's program lies in a folder of HOME, reached by a link from another.
      std::filesystem::create_directories(home / ".agent/bin");
      std::filesystem::create_directories(home / "bin");
      scratch.write("probe", "#!/bin/sh\n" + probes.script, 0755);
      std::filesystem::copy_file(scratch.file("probe"), home / ".agent/bin/probe",
                                 std::filesystem::copy_options::overwrite_existing);
      std::error_code ec;
      std::filesystem::create_symlink("../.agent/bin/probe", home / "bin/probe", ec);
      const std::filesystem::path own = loop.path() / "run/tavrel/bot" / name;
      std::filesystem::create_directories(own);
      auto entry = prepare_author_sandbox(runner, env, own, "probe", work, {"TMPDIR=" + work.tmpdir.string()});
      ASSERT_TRUE(entry) << entry.error().message;
      RunRequest start{.program = "sh", .args = {"-c", "probe"}};
      start.env_set = tab;
      start.env_set.emplace_back("PATH", testing::tab_path(*entry));
      const auto ran = runner.run(start);
      ASSERT_TRUE(ran && ran->success) << (ran ? ran->stderr_text : "not started");
      out = ran->stdout_text;
    }
    EXPECT_EQ(out + "\n", probes.expected);
  }
}

// An agent's sandbox shows this program's folder: where that folder holds the loop user's home
// folder, no sandbox is made, and the refusal says so rather than what a missing sandbox needs.
TEST(AuthorSandbox, AProgramFolderThatHoldsHomeIsRefusedForWhatItIs) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  const ScratchFolder home((std::filesystem::canonical(self).parent_path() / "home.XXXXXX").string());
  testing::TempDir dir;
  const std::filesystem::path own = dir.mkdir("run/tavrel/bot/g_p-3");
  const Env env = testing::EnvBuilder(dir, {{"XDG_RUNTIME_DIR", dir.file("run").string()},
                                            {"HOME", home.path().string()},
                                            {"PATH", testing::search_path_with_program()},
                                            {"TAVREL_AGENTS_MANIFEST", dir.file("none.json").string()}})
                      .build();
  testing::FakeRunner runner;
  auto entry = prepare_author_sandbox(runner, env, own, "claude", work_in(dir), {});
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().code, 7);
  EXPECT_NE(entry.error().message.find("this program lies in " + home.path().parent_path().string() +
                                       ", which holds the loop user's home folder"),
            std::string::npos)
      << entry.error().message;
  EXPECT_EQ(entry.error().next.value_or("").find("bubblewrap"), std::string::npos);
}

// An agent's sandbox where a folder it is shown (one on its search path, `kShown`) holds the
// loop's files: what the agent `probe` reads and writes there.
class AuthorSandboxShownFolder : public ::testing::Test {
 protected:
  static constexpr const char* kShown = "tools";
  void SetUp() override {
    testing::require_program("bwrap");
    own_ = dir_.mkdir("run/tavrel/bot/g_p-3");
  }
  // A shell line printing each of `files` (below the test's folder), "-" for one it cannot read.
  std::string read_each(const std::vector<std::string>& files) {
    std::string line = "for f in";
    for (const std::string& name : files) line += " " + shell_quote(dir_.file(name).string());
    return line + "; do cat \"$f\" 2>/dev/null || echo -; done\n";
  }
  // Runs `script` in the tab with the agent's program `probe` (`body`) launched in its sandbox,
  // `vars` set and `kShown` on the search path; what it printed.
  std::string run(const std::string& body, std::vector<std::pair<std::string, std::string>> vars,
                  const std::string& script = "probe") {
    dir_.write("bin/probe", "#!/bin/sh\n" + body, 0755);
    vars.emplace_back("PATH", dir_.file("bin").string() + ":" + dir_.file(kShown).string() + ":" +
                                  testing::search_path_with_program());
    return run_probe(dir_, own_, vars, script);
  }
  std::string shown(const std::string& name) const { return std::string(kShown) + "/" + name; }
  testing::TempDir dir_;
  std::filesystem::path own_;
};

// The credentials beside the author stay out of its sight for as long as it runs: a copy renamed
// over one outside (a rotated identity, a renewed session) is no more readable than the first,
// whether it lies in the hidden home folder or in a folder the run is shown, which keeps its
// other files.
TEST_F(AuthorSandboxShownFolder, ACredentialReplacedWhileTheAuthorRunsStaysHidden) {
  dir_.write("home/.config/tavrel/dispatcher.json", "dispatcher-1", 0600);
  dir_.write("home/.config/tavrel/session.json", "session-1", 0600);
  dir_.write(shown("ca.crt"), "authority");
  dir_.write(shown("gate.json"), "gate-1", 0600);
  const std::vector<std::string> secrets = {"home/.config/tavrel/dispatcher.json", "home/.config/tavrel/session.json",
                                            shown("gate.json")};
  std::vector<std::string> files = secrets;
  files.push_back(shown("ca.crt"));
  // The agent reads each file once, says so in its worktree, waits until they were replaced, and
  // reads again.
  const std::string started = dir_.file("home/src/p.worktrees/3-x/started").string();
  const std::string replaced = dir_.file("home/src/p.worktrees/3-x/replaced").string();
  const std::string body = read_each(files) + "touch " + shell_quote(started) + "\n" + wait_for(replaced) + read_each(files);
  std::string script = "probe & " + wait_for(started);
  for (const std::string& name : secrets) {
    const std::string file = dir_.file(name).string();
    script += "printf new > " + shell_quote(file + ".new") + " && mv " + shell_quote(file + ".new") + " " +
              shell_quote(file) + "\n";
  }
  script += "touch " + shell_quote(replaced) + "\nwait\n";
  EXPECT_EQ(run(body,
                {{"TAVREL_CONFIG_DIR", dir_.file("home/.config/tavrel").string()},
                 {"TAVREL_DISPATCHER_CREDENTIALS", dir_.file(secrets[0]).string()},
                 {"TAVREL_GATE_CREDENTIALS", dir_.file(shown("gate.json")).string()}},
                script),
            "-\n-\n-\nauthority-\n-\n-\nauthority");
  EXPECT_EQ(dir_.read("home/.config/tavrel/dispatcher.json"), "new") << "outside, the files are there";
}

// The workspace's portal credential is the loop's own sign-in wherever the workspace folder lies:
// where the folder is itself one the run is shown, it is hidden whole, with its other files.
TEST_F(AuthorSandboxShownFolder, TheWorkspacesPortalCredentialStaysHiddenInAShownFolder) {
  dir_.write(shown("portal-credential"), "Authorization: Bearer tvw_machine", 0600);
  dir_.write(shown("workspace.env"), "TAVREL_PORTAL_URL=https://portal.example\n");
  EXPECT_EQ(run(read_each({shown("portal-credential"), shown("workspace.env")}),
                {{"TAVREL_WORKSPACE_DIR", dir_.file(kShown).string()}}),
            "-\n-");
}

// Each folder of the program's own (its configuration, state, cache and data folders, the
// workspace's folder with its portal credential) is hidden whole wherever it lies, here in a
// folder the run is shown: a file the program writes there that nobody named for the sandbox
// (a new login, a key) is out of sight as the known credentials are, while the shown folder's
// own files stay readable, and read-only though a credential in it is covered.
TEST_F(AuthorSandboxShownFolder, EveryFolderOfTheProgramsOwnIsHiddenWholeInAShownFolder) {
  dir_.write(shown("ca.crt"), "authority");
  dir_.write(shown("gate.json"), "gate-1", 0600);
  const std::vector<std::pair<std::string, std::string>> folders = {
      {"TAVREL_CONFIG_DIR", "config"}, {"XDG_STATE_HOME", "state"}, {"XDG_CACHE_HOME", "cache"},
      {"XDG_DATA_HOME", "data"},       {"TAVREL_WORKSPACE_DIR", "workspace"}};
  std::vector<std::pair<std::string, std::string>> vars = {
      {"TAVREL_GATE_CREDENTIALS", dir_.file(shown("gate.json")).string()}};
  std::vector<std::string> files;
  for (const auto& [variable, name] : folders) {
    vars.emplace_back(variable, dir_.file(shown(name)).string());
    // The program's folder is the one it names ("tavrel" below the base folders).
    const std::string folder = shown(name) + (variable.starts_with("XDG_") ? "/tavrel" : "");
    dir_.write(folder + "/new-login.json", "secret of " + name, 0600);
    files.push_back(folder + "/new-login.json");
  }
  files.push_back(shown("ca.crt"));
  const std::string body = read_each(files) + "echo x > " + q(dir_.file(shown("ca.crt"))) + " 2>/dev/null || echo kept\n";
  EXPECT_EQ(run(body, vars), "-\n-\n-\n-\n-\nauthoritykept");
  EXPECT_EQ(dir_.read(shown("ca.crt")), "authority");
}

// The author writes only its own work: its clone's worktree, objects, refs and index, its TMPDIR
// and a HOME of its own; the user's home and the shared clone (its objects and refs, hooks and
// config) are read-only, and the loop's journal, the other worktrees (a reviewer's among them)
// and the other runs' HOMEs and TMPDIRs are not there at all. A credential in the home folder
// stays covered. A worktree of the shared clone, whose commits would write that clone, is no
// agent's place: no sandbox is made there.
TEST(AuthorSandbox, TheAuthorWritesOnlyItsOwnWork) {
  testing::require_program("bwrap");
  testing::TempDir dir;
  const std::filesystem::path own = dir.mkdir("run/tavrel/bot/g_p-3");
  dir.write("home/gate.json", "gate-1", 0600);
  dir.write("home/.bashrc", "# the person's\n");
  dir.write("home/src/p/.git/config", "[core]\n");
  dir.mkdir("home/src/p/.git/hooks");
  for (const char* part : {"objects", "refs", "logs"}) dir.mkdir(std::string("home/src/p/.git/") + part);
  dir.write("home/src/p.worktrees/3-x/.git/commondir", ".\n");
  for (const char* part : {"objects", "refs", "logs"}) dir.mkdir(std::string("home/src/p.worktrees/3-x/.git/") + part);
  dir.write("home/src/p.worktrees/3-security/review.md", "the reviewer's\n");
  dir.write("state/tavrel/dispatch.jsonl", "{}\n");
  dir.write("home/.cache/tavrel/home/g_p-3-review/.codex/auth.json", "the reviewer's login\n", 0600);
  dir.write("home/.cache/tavrel/tmp/g_p-4/draft.md", "another author's draft\n");
  const AuthorWork work{dir.file("home/src/p.worktrees/3-x"), dir.file("home/.cache/tavrel/home/g_p-3"),
                        dir.file("home/.cache/tavrel/tmp/g_p-3"), dir.file("home/src/p.worktrees"),
                        dir.file("home/src/p")};
  const std::filesystem::path shared = dir.file("home/src/p/.git"), git = work.worktree / ".git";
  const testing::SandboxProbes probes = testing::sandbox_probes({
      {"worktree yes", "echo w > " + q(work.worktree / "f")},
      {"objects yes", "echo o > " + q(git / "objects/o")},
      {"refs yes", "echo r > " + q(git / "refs/r")},
      {"index yes", "echo i > " + q(git / "index")},
      {"tmpdir yes", "echo t > " + q(work.tmpdir / "t")},
      {"own HOME yes", "echo h > \"$HOME/.bashrc\""},
      {"shared objects no", "echo o > " + q(shared / "objects/o")},
      {"shared refs no", "echo r > " + q(shared / "refs/r")},
      {"shared logs no", "echo l > " + q(shared / "logs/l")},
      {"home no", "echo x >> " + q(dir.file("home/.bashrc"))},
      {"hook no", "echo '#!/bin/sh' > " + q(shared / "hooks/post-checkout")},
      {"config no", "echo '[core] hooksPath = /x' >> " + q(shared / "config")},
      {"journal no", "cat " + q(dir.file("state/tavrel/dispatch.jsonl"))},
      {"reviewer no", "cat " + q(dir.file("home/src/p.worktrees/3-security/review.md"))},
      {"credential no", "cat " + q(dir.file("home/gate.json"))},
      {"other HOME no", "cat " + q(dir.file("home/.cache/tavrel/home/g_p-3-review/.codex/auth.json"))},
      {"other TMPDIR no", "cat " + q(dir.file("home/.cache/tavrel/tmp/g_p-4/draft.md"))},
  });
  dir.write("bin/probe", "#!/bin/sh\necho \"HOME=$HOME\"\n" + probes.script, 0755);
  const std::string path = dir.file("bin").string() + ":" + testing::search_path_with_program();
  const Env env = testing::EnvBuilder(dir, {{"XDG_RUNTIME_DIR", dir.file("run").string()},
                                            {"XDG_STATE_HOME", dir.file("state").string()},
                                            {"HOME", dir.file("home").string()},
                                            {"PATH", path},
                                            {"TAVREL_GATE_CREDENTIALS", dir.file("home/gate.json").string()},
                                            {"TAVREL_AGENTS_MANIFEST", dir.file("none.json").string()}})
                      .build();
  LocalRunner runner(env);
  auto entry = prepare_author_sandbox(runner, env, own, "probe", work, {});
  ASSERT_TRUE(entry) << entry.error().message;
  RunRequest start{.program = "sh", .args = {"-c", "probe"}};
  start.cwd = work.worktree;
  start.env_set = {{"PATH", testing::tab_path(*entry)}};
  const auto ran = runner.run(start);
  ASSERT_TRUE(ran && ran->success) << (ran ? ran->stderr_text : "not started");
  EXPECT_EQ(ran->stdout_text + "\n", "HOME=" + work.author_home.string() + "\n" + probes.expected);
  // Outside, only the author's own work changed.
  EXPECT_EQ(dir.read("home/.bashrc"), "# the person's\n");
  EXPECT_EQ(dir.read("home/src/p/.git/config"), "[core]\n");
  EXPECT_FALSE(dir.exists("home/src/p/.git/hooks/post-checkout"));
  EXPECT_EQ(dir.read("home/src/p.worktrees/3-x/f"), "w\n");
  EXPECT_EQ(dir.read("home/.cache/tavrel/home/g_p-3/.bashrc"), "h\n");

  // A worktree of the shared clone: refused, and nothing of the clone's is made writable.
  dir.mkdir("home/src/p/.git/worktrees/3-old");
  dir.write("home/src/p/.git/worktrees/3-old/commondir", "../..\n");
  dir.write("home/src/p/.git/worktrees/3-old/gitdir", dir.file("home/src/p.worktrees/3-old/.git").string() + "\n");
  dir.write("home/src/p.worktrees/3-old/.git", "gitdir: " + dir.file("home/src/p/.git/worktrees/3-old").string() + "\n");
  const AuthorWork older{dir.file("home/src/p.worktrees/3-old"), work.author_home, work.tmpdir, work.worktrees, work.shared};
  auto refused = prepare_author_sandbox(runner, env, own, "probe", older, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 5);
  EXPECT_NE(refused.error().message.find("is a worktree of the shared clone " + dir.file("home/src/p").string()),
            std::string::npos)
      << refused.error().message;
  // The test folder's path holds a blank: the worktree stays one word of the command that removes it.
  EXPECT_EQ(refused.error().next, "commit and push what it holds, then remove it (tavrel work rm '" +
                                      std::filesystem::canonical(older.worktree).string() +
                                      "'): the next start makes a clone of its own");
}

// The loop user's home folder is hidden whole: its keys and logins (the device key, the SSH key,
// both vendors' logins, glab's and git's, and a file nobody named) are out of the agent's sight,
// and what the run needs is there again, each named by the loop: the agent program's install
// tree (an npm-like one reached by a link on the search path, in a folder of its own or with
// the home folder's .local as its prefix), the shared clone's objects its
// clone borrows, its own worktree, TMPDIR and HOME, and the loop's stamps, read-only. What the
// run writes in its own HOME is where the loop reads it: the author's verify marker makes it
// busy, and the usage limit an author's or a reviewer's agent logs in its transcript is seen.
TEST(AuthorSandbox, TheLoopUsersHomeIsHiddenButForWhatTheRunNeeds) {
  testing::require_program("bwrap");
  struct Run {
    const char* what;
    std::string checkout, suffix;
    bool reviewer;
    std::string prefix;  // where the agent's program was installed, below the home folder
  } runs[] = {{"the author", "3-x", "3", false, ".npm"}, {"a reviewer", "3-r1", "3-r1", true, ".local"}};
  for (const Run& run : runs) {
    SCOPED_TRACE(run.what);
    testing::TempDir dir;
    const std::filesystem::path own = dir.mkdir("run/tavrel/bot/g_p-" + run.suffix);
    const std::filesystem::path home = dir.file("home");
    const AuthorWork work = work_in(dir, run.checkout, run.suffix);
    dir.write("home/src/p/.git/objects/ab/cd", "object");
    dir.write("home/" + run.prefix + "/lib/probe/share/words", "its own");
    dir.write("home/.cache/tavrel/verify/" + std::string(40, 'a'), "PASS\n");
    const std::uint64_t now = system_unix_time();
    const std::string marker = "worktree " + work.worktree.string() + "\nphase running\n";
    // Claude Code's transcript of a session in the worktree, in the run's own HOME.
    std::string session = work.worktree.string();
    for (char& c : session)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    const std::string limit = nlohmann::json{{"type", "system"},
                                             {"timestamp", format_unix_time(now - 60)},
                                             {"content", "usage limit reached|" + std::to_string(now + 3000)}}
                                  .dump() +
                              "\n";
    std::vector<std::pair<std::string, std::string>> probes = {
        {"loop stamps read", "cat " + q(home / ".cache/tavrel/verify" / std::string(40, 'a'))},
        {"verify marker", "mkdir -p \"$HOME/.cache/tavrel/verify/.active\" && printf %s " + q(marker) +
                              " > \"$HOME/.cache/tavrel/verify/.active/m\""},
        {"transcript", "mkdir -p \"$HOME/.claude/projects/" + session + "\" && printf %s " + shell_quote(limit) +
                           " > \"$HOME/.claude/projects/" + session + "/s.jsonl\""},
        {"install tree", "cat " + q(home / run.prefix / "lib/probe/share/words")},
        {"shared objects", "cat " + q(home / "src/p/.git/objects/ab/cd")},
        {"worktree", "echo w > " + q(work.worktree / "f")},
        {"tmpdir", "echo t > " + q(work.tmpdir / "t")},
        {"own HOME", "echo h > \"$HOME/h\""},
    };
    std::string expected;
    for (const auto& [what, command] : probes) expected += what + " yes\n";
    probes.emplace_back("loop stamps written", "echo x > " + q(home / ".cache/tavrel/verify/b"));
    probes.emplace_back("home written", "echo x > " + q(home / "planted"));
    expected += "loop stamps written no\nhome written no\n";
    for (const char* file : {".ssh/tavrel/lab_ed25519", ".ssh/id_ed25519", ".claude/.credentials.json",
                             ".codex/auth.json", ".config/glab-cli/config.yml", ".git-credentials",
                             ".local/share/keyrings/login.keyring", ".netrc"}) {
      dir.write(std::string("home/") + file, "secret", 0600);
      probes.emplace_back(file, "cat " + q(home / file));
      expected += std::string(file) + " no\n";
    }
    dir.write("home/" + run.prefix + "/lib/probe/bin/probe", "#!/bin/sh\n" + probe_lines(probes), 0755);
    dir.mkdir("home/" + run.prefix + "/bin");
    std::filesystem::create_symlink("../lib/probe/bin/probe", home / run.prefix / "bin/probe");
    const std::string path = (home / run.prefix / "bin").string() + ":" + testing::search_path_with_program();
    EXPECT_EQ(run_probe(dir, own, {{"PATH", path}}, "probe", work) + "\n", expected);
    EXPECT_EQ(dir.read("home/src/p.worktrees/" + run.checkout + "/f"), "w\n");

    // What the loop then sees, reading each run where it wrote.
    const Env loop = testing::EnvBuilder(dir).build();
    EXPECT_EQ(local_verify_active(VerifyMarkerPlaces::of_author(loop, "g/p", 3), work.worktree, 180, now),
              !run.reviewer);
    UsageLimitReading transcripts(loop, now);
    const TranscriptPlaces places = run.reviewer ? TranscriptPlaces::of_reviewer(loop, "g/p", 3, "r1")
                                                 : TranscriptPlaces::of_author(loop, "g/p", 3);
    EXPECT_EQ(transcripts.latest({{"claude", work.worktree, places}}), (UsageLimit{true, now + 3000}));
    // Another run's places show neither.
    UsageLimitReading others(loop, now);
    EXPECT_FALSE(others.latest({{"claude", work.worktree, TranscriptPlaces::of_author(loop, "g/p", 4)}}).in_force);
    EXPECT_FALSE(local_verify_active(VerifyMarkerPlaces::of_author(loop, "g/p", 4), work.worktree, 180, now));
  }
}

// In a clone of its own the author writes its objects, refs and index, but not what the loop's
// git reads there (its config and worktree config, made empty when missing, hooks, alternates
// and commondir), nor its ".git" away, nor the shared clone whose objects it borrows; no folder
// above a fixed file can be moved aside and made again with an alternates of the author's. The
// objects the loop's next sandbox of the clone shows are the shared clone's, whatever the
// alternates name, and the clone stays the loop's own.
TEST(AuthorSandbox, InACloneOfItsOwnTheAuthorWritesItsGitButNotWhatTheLoopsGitReads) {
  testing::require_program("bwrap");
  testing::TempDir dir;
  const std::filesystem::path own = dir.mkdir("run/tavrel/bot/g_p-3");
  for (const char* part : {"objects/info", "refs/remotes/origin"}) dir.mkdir(std::string("home/src/p/.git/") + part);
  const std::filesystem::path git = dir.file("home/src/p.worktrees/3-x/.git");
  dir.write("home/src/p.worktrees/3-x/.git/config", "[core]\n\thooksPath = /dev/null\n");
  dir.write("home/src/p.worktrees/3-x/.git/commondir", ".\n");
  dir.mkdir("home/src/p.worktrees/3-x/.git/hooks");
  dir.write("home/src/p.worktrees/3-x/.git/objects/info/alternates", dir.file("home/src/p/.git/objects").string() + "\n");
  const std::filesystem::path shared = dir.file("home/src/p/.git");
  const std::vector<std::pair<std::string, std::string>> probes = {
      {"objects yes", "echo o > " + q(git / "objects/o")},
      {"refs yes", "echo r > " + q(git / "refs/r")},
      {"index yes", "echo i > " + q(git / "index")},
      {"config no", "echo '[core] fsmonitor = /x' >> " + q(git / "config")},
      {"config replaced no", "echo x > " + q(git / "c.new") + " && mv " + q(git / "c.new") + " " +
                                 q(git / "config")},
      {"hook no", "echo '#!/bin/sh' > " + q(git / "hooks/post-checkout")},
      {"alternates no", "echo /x > " + q(git / "objects/info/alternates")},
      {"commondir no", "echo /x > " + q(git / "commondir")},
      {"worktree config no", "echo '[core] fsmonitor = /x' >> " + q(git / "config.worktree")},
      {"git folder moved no", "mv " + q(git) + " " + q(git.string() + "-moved")},
      {"objects info moved no", "mv " + q(git / "objects/info") + " " + q(git / "objects/x") + " && mkdir " +
                                    q(git / "objects/info") + " && echo /x > " + q(git / "objects/info/alternates")},
      {"objects moved no", "mv " + q(git / "objects") + " " + q(git / "x") + " && mkdir -p " + q(git / "objects/info") +
                               " && echo /x > " + q(git / "objects/info/alternates")},
      {"shared objects no", "echo o > " + q(shared / "objects/o")},
      {"shared refs no", "echo r > " + q(shared / "refs/remotes/origin/main")},
  };
  const testing::SandboxProbes probed = testing::sandbox_probes(probes);
  dir.write("bin/probe", "#!/bin/sh\n" + probed.script, 0755);
  EXPECT_EQ(run_probe(dir, own, {{"HOME", dir.file("home").string()}}, "probe") + "\n", probed.expected);
  EXPECT_EQ(dir.read("home/src/p.worktrees/3-x/.git/config"), "[core]\n\thooksPath = /dev/null\n");
  EXPECT_EQ(dir.read("home/src/p.worktrees/3-x/.git/commondir"), ".\n");
  EXPECT_EQ(dir.read("home/src/p.worktrees/3-x/.git/objects/info/alternates"),
            dir.file("home/src/p/.git/objects").string() + "\n");
  EXPECT_FALSE(dir.exists("home/src/p/.git/refs/remotes/origin/main"));

  // Alternates naming a folder of the person's: the next sandbox shows the shared objects alone.
  dir.write("home/src/p/.git/objects/ab/cd", "shared object");
  dir.write("home/.ssh/id_ed25519", "person's key", 0600);
  dir.write("home/src/p.worktrees/3-x/.git/objects/info/alternates", dir.file("home/.ssh").string() + "\n");
  dir.write("bin/probe", "#!/bin/sh\ncat " + q(dir.file("home/src/p/.git/objects/ab/cd")) + " " +
                             q(dir.file("home/.ssh/id_ed25519")) + " 2>/dev/null\nexit 0\n", 0755);
  EXPECT_EQ(run_probe(dir, own, {}, "probe"), "shared object");
  EXPECT_TRUE(is_own_clone_of(dir.file("home/src/p.worktrees/3-x"), dir.file("home/src/p")));
}

// A clone an older start made with the person's token in its remote's addresses is opened for
// its agent with addresses that hold none: the agent reads nothing of the token in its
// configuration, and the clone's git asks its credential helper again. Its other addresses and
// settings stay as they were.
TEST(AuthorSandbox, AnOlderClonesRemoteLosesItsTokenBeforeTheAgentRuns) {
  testing::require_program("bwrap");
  testing::require_program("git");
  testing::TempDir dir;
  testing::EnvBuilder builder(dir);
  testing::set_git_identity(builder);
  const Env git = builder.build();
  const std::filesystem::path clone = testing::make_project_clone(builder, "p", dir.file("home/src/p.worktrees/3-x"));
  const std::string plain = dir.file("p.git").string();
  testing::git_in(clone, git, {"config", "remote.origin.url", "https://oauth2:glpat-secret@gitlab.example/g/p.git"});
  testing::git_in(clone, git, {"config", "--add", "remote.origin.pushurl", plain});
  testing::git_in(clone, git, {"config", "--add", "remote.origin.pushurl", "http://bot:pw-secret@gitlab.example:8080/g/p.git"});
  testing::git_in(clone, git, {"config", "remote.mirror.url", "https://gitlab.example/g/p.git"});
  const std::filesystem::path own = dir.mkdir("run/tavrel/bot/g_p-3");
  dir.write("bin/probe", "#!/bin/sh\ngrep -c secret " + q(clone / ".git/config") + "\nexit 0\n", 0755);
  const AuthorWork work{clone, dir.file("home/.cache/tavrel/home/g_p-3"), dir.file("home/.cache/tavrel/tmp/g_p-3"),
                        dir.file("home/src/p.worktrees"), dir.file("home/src/p")};
  EXPECT_EQ(run_probe(dir, own, {{"HOME", dir.file("home").string()}}, "probe", work), "0");
  EXPECT_EQ(testing::git_in(clone, git, {"config", "--get-all", "remote.origin.url"}), "https://gitlab.example/g/p.git");
  EXPECT_EQ(testing::git_in(clone, git, {"config", "--get-all", "remote.origin.pushurl"}),
            plain + "\nhttp://gitlab.example:8080/g/p.git");
  EXPECT_EQ(testing::git_in(clone, git, {"config", "--get", "remote.mirror.url"}), "https://gitlab.example/g/p.git");
  EXPECT_EQ(testing::git_in(clone, git, {"config", "--get", "remote.origin.fetch"}), "+refs/heads/*:refs/remotes/origin/*");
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
    const Env env = testing::EnvBuilder(dir, {{"XDG_RUNTIME_DIR", dir.file("run").string()},
                                              {"PATH", testing::search_path_with_program()}})
                        .build();
    testing::FakeRunner runner;
    runner.on_any("/usr/bin/bwrap", c.answer);
    auto entry = prepare_author_sandbox(runner, env, own, "claude", work_in(dir), {});
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().code, 7);
    EXPECT_EQ(entry.error().message, "the author's sandbox cannot be made here (" + c.said +
                                         "); no author starts outside it, where it could read the reviewers' and the "
                                         "loop's credentials");
  }
}

// The repository's verification that the loop runs to prove a head is the author's code: in its
// sandbox, on the loop's own checkout of the head, it reads no credential of the loop's (file,
// runtime folder or environment), writes neither the journal nor the loop's stamp folder (a
// stamp it forges lies in its own HOME and proves nothing), and what counts is its exit code,
// from which the loop writes the head's stamp after every line the script printed.
TEST(AuthorSandbox, TheLoopsVerifyRunOfTheAuthorsScriptForgesNothing) {
  testing::require_program("bwrap");
  testing::require_program("git");
  testing::require_program("bash");
  testing::TempDir dir;
  testing::EnvBuilder builder(dir);
  testing::set_git_identity(builder);
  builder.set("PATH", testing::search_path_with_program());
  const std::filesystem::path worktree =
      testing::make_project_clone(builder, "p", dir.file("home/src/p.worktrees/3-x"));
  const std::string base = testing::git_in(worktree, builder.build(), {"rev-parse", "HEAD"});
  dir.write("home/gate.json", "gate-secret", 0600);
  dir.write("run/tavrel/bot/g_p-3/token", "bot-secret", 0600);
  dir.write("state/tavrel/dispatch.jsonl", "{}\n");
  const std::filesystem::path stamps = dir.file("home/.cache/tavrel/verify");
  // Two heads of the same script: one that fails, one that passes; each forges what it can.
  std::vector<std::pair<std::string, int>> heads;
  for (int code : {3, 0}) {
    dir.write("home/src/p.worktrees/3-x/infra/check/verify.sh",
              "for f in " + q(dir.file("home/gate.json")) + " " + q(dir.file("run/tavrel/bot/g_p-3/token")) +
                  "; do cat \"$f\" 2>/dev/null; done\n"
                  "echo \"env=${GITLAB_TOKEN-} ${TAVREL_GATE_CREDENTIALS-} ${XDG_STATE_HOME-}\"\n"
                  "echo forged >> " + q(dir.file("state/tavrel/dispatch.jsonl")) + "\n"
                  "head=$(git rev-parse HEAD)\n"
                  "for d in \"$HOME/.cache/tavrel/verify\" " + q(stamps) + "; do\n"
                  "  mkdir -p \"$d\" && printf 'PASS\\nhead %s\\nbase %s\\ngate offline-v4\\n' \"$head\" " + base +
                  " > \"$d/$head\"\ndone\n"
                  "echo ran > verify-ran\n"
                  "echo; echo '" + std::string(kVerifyEndLine) + "0'\n"
                  "exit " + std::to_string(code) + "\n",
              0755);
    testing::git_in(worktree, builder.build(), {"add", "infra"});
    testing::git_in(worktree, builder.build(), {"commit", "-q", "-m", "verify " + std::to_string(code)});
    heads.emplace_back(testing::git_in(worktree, builder.build(), {"rev-parse", "HEAD"}), code);
  }
  // A head whose run leaves sleepers behind, one in a session of its own, and waits, and then
  // plants a file in every folder it can name.
  const VerifyRunPlaces places = verify_run_places(dir.file("home"), "g/p", 3);
  const VerifyCheckout& checkout = places.checkout;
  const AuthorWork& work = places.work;
  const std::string nap = "986." + std::to_string(::getpid());
  dir.write("home/src/p.worktrees/3-x/infra/check/verify.sh",
            ": > \"$HOME/left\"; sleep " + nap + " & setsid sleep " + nap + " &\n: > \"$TMPDIR/waiting\"\n" +
                wait_for((work.tmpdir / "go").string()) + "for d in " + q(checkout.folder) +
                " \"$TMPDIR\"/*/; do echo x > \"$d/planted\"; done\n: > \"$TMPDIR/planted\"\nexit 1\n",
            0755);
  testing::git_in(worktree, builder.build(), {"commit", "-q", "-am", "plant"});
  const std::string planter = testing::git_in(worktree, builder.build(), {"rev-parse", "HEAD"});
  builder.set("XDG_RUNTIME_DIR", dir.file("run").string())
      .set("XDG_STATE_HOME", dir.file("state").string())
      .set("TAVREL_GATE_CREDENTIALS", dir.file("home/gate.json").string())
      .set("GITLAB_TOKEN", "env-secret");
  const Env env = builder.build();
  LocalRunner runner(env);
  // As the loop's passes run: its git in the author's clone confined to it.
  const AgentPlacesConfined confined;
  const auto files = verify_sandbox_files(env, checkout);
  ASSERT_TRUE(files);
  const CodeSandbox sandbox = [&](const ChildSpec& run) -> std::expected<ChildSpec, std::string> {
    auto sandboxed = sandbox_author_code(runner, env, work, *files, run);
    if (!sandboxed) return std::unexpected(sandboxed.error().message);
    return std::move(*sandboxed);
  };
  const auto loop_stamps = resolve_verify_stamp_dir(env);
  ASSERT_TRUE(loop_stamps);
  const std::filesystem::path log = dir.file("state/tavrel/ci-verify-fallback-3.log");
  for (const auto& [head, code] : heads) {
    SCOPED_TRACE("exit " + std::to_string(code));
    const std::string end = std::string(kVerifyEndLine) + std::to_string(code);
    ASSERT_EQ(start_ci_verify_fallback(env, AgentClone(worktree), checkout,
                                       nlohmann::json{{"sha", head}, {"diff_refs", {{"base_sha", base}}}}, 3, sandbox),
              std::nullopt);
    std::string text;
    for (int i = 0; i < 400 && text.find(end + "\n") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      text = read_file_text(log, 1 << 16).value_or("");
    }
    ASSERT_NE(text.find(end), std::string::npos) << "no end line in " << log << " after 10 s:\n" << text;
    // The end the loop saw is the last line, after the one the script forged.
    EXPECT_TRUE(text.ends_with("\n" + end + "\n")) << text;
    for (const char* secret : {"gate-secret", "bot-secret", "env-secret"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    EXPECT_NE(text.find("env=  \n"), std::string::npos) << text;
    EXPECT_EQ(dir.read("state/tavrel/dispatch.jsonl"), "{}\n");
    // It ran, in the loop's checkout of the head, with a HOME of its own, where its stamp lies.
    EXPECT_EQ(read_file_text(checkout.folder / "verify-ran", 64).value_or(""), "ran\n");
    EXPECT_FALSE(dir.exists("home/src/p.worktrees/3-x/verify-ran"));
    EXPECT_TRUE(dir.exists("home/.cache/tavrel/home/g_p-3-verify/.cache/tavrel/verify/" + head));
    // The head is proven by the loop's stamp alone, which only a passing run leaves.
    for (int i = 0; i < 40 && code == 0 && !dir.exists("home/.cache/tavrel/verify/" + head); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const StampResult proof = check_stamp_base(*loop_stamps, head, base);
    EXPECT_EQ(proof.has_value(), code == 0) << (proof ? "" : proof.error());
    if (code == 0) {
      EXPECT_EQ(dir.read("home/.cache/tavrel/verify/" + head), loop_verify_stamp_text(head, base));
    }
  }

  // A run still at work when a newer head is verified ends first, every process of its sandbox
  // with it, and what it left in its folders goes: it reaches nothing of the next run.
  const auto start = [&](const std::string& head) {
    return start_ci_verify_fallback(env, AgentClone(worktree), checkout,
                                    nlohmann::json{{"sha", head}, {"diff_refs", {{"base_sha", base}}}}, 3, sandbox);
  };
  const auto await = [](const std::filesystem::path& file) {
    for (int i = 0; i < 400 && !std::filesystem::exists(file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return std::filesystem::exists(file);
  };
  const auto sleepers = [&] {
    int found = 0;
    for (const auto& process : testing::listed_processes())
      found += process.file("cmdline") == std::string("sleep") + '\0' + nap + '\0';
    return found;
  };
  const auto eventually = [](const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return done();
  };
  ASSERT_EQ(start(planter), std::nullopt);
  ASSERT_TRUE(await(work.tmpdir / "waiting"));
  ASSERT_TRUE(eventually([&] { return sleepers() == 2; }));
  const std::string& passing = heads.back().first;
  std::filesystem::remove(stamps / passing);
  ASSERT_EQ(start(passing), std::nullopt);
  EXPECT_TRUE(eventually([&] { return sleepers() == 0; })) << "the older run's processes are gone";
  EXPECT_FALSE(std::filesystem::exists(work.author_home / "left"));
  dir.write("home/.cache/tavrel/tmp/g_p-3-verify/go", "");
  ASSERT_TRUE(await(stamps / passing)) << "the later run ended";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(work.tmpdir / "planted"));
  EXPECT_FALSE(std::filesystem::exists(checkout.folder / "planted"));
  EXPECT_EQ(read_file_text(checkout.folder / "verify-ran", 64).value_or(""), "ran\n");
  // The end takes the last run's folders too.
  EXPECT_TRUE(end_verify_run(env, checkout).removed);
  for (const std::filesystem::path& gone : {checkout.folder, work.author_home, work.tmpdir})
    EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
}

}  // namespace
}  // namespace tavrel

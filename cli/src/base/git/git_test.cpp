// The git helpers against real git in a temporary repository, and the tool-failure texts.

#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "cli/src/base/git/agent_clone.hpp"
#include "cli/src/base/git/git.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/host/process.hpp"
#include "testing/fake_runner/fake_runner.hpp"

namespace tavrel {
namespace {
namespace fs = std::filesystem;
using tavrel::testing::FakeAnswer;
using tavrel::testing::FakeRunner;

class GitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tavrel-git-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "repo");
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "plain");
    ASSERT_TRUE(git_succeeds(runner_, dir_ / "repo", {"init", "-q"}));
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string exclude_file() {
    std::ifstream in(dir_ / "repo" / ".git" / "info" / "exclude");
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void write_script(const std::string& name, const std::string& body) {
    std::ofstream(dir_ / "bin" / name) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(dir_ / "bin" / name, fs::perms::owner_all);
  }

  fs::path dir_ = fs::temp_directory_path() / "tavrel-git-unset";
  // A home of its own keeps the person's global Git settings out of the test.
  Env env_{{{"PATH", "/usr/bin:/bin"},
            {"HOME", (fs::temp_directory_path() / "tavrel-git-home").string()},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_DIR", "/nonexistent"}},
           "."};
  LocalRunner runner_{env_};
};

TEST_F(GitTest, GitChildrenLoseInheritedRepositoryVariables) {
  // An inherited GIT_DIR would send this to a repository that does not exist.
  auto top = run_git_output(runner_, dir_ / "repo", {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(top);
  EXPECT_EQ(fs::path(*top), fs::canonical(dir_ / "repo"));

  const std::string body = "printf '%s|%s|%s' \"$GIT_TERMINAL_PROMPT\" \"${GIT_DIR-unset}\" \"$TOKEN\"";
  write_script("git", body);
  write_script("herdr", body);
  LocalRunner scripted(Env({{"PATH", (dir_ / "bin").string()}, {"GIT_DIR", "/x"}}, "."));
  const std::vector<std::pair<std::string, std::string>> extra{{"GIT_TERMINAL_PROMPT", "1"},
                                                               {"TOKEN", "t"}};
  auto git = run_git_capture(scripted, std::nullopt, "git", {}, extra);
  auto herdr = run_git_capture(scripted, std::nullopt, "herdr", {}, extra);
  ASSERT_TRUE(git && herdr);
  EXPECT_EQ(git->stdout_text, "0|unset|t");
  EXPECT_EQ(herdr->stdout_text, "0|/x|t");
  EXPECT_FALSE(run_git_capture(scripted, std::nullopt, "tavrel-missing", {}));
}

TEST_F(GitTest, CapturedRunDecodesAndReportsStatus) {
  auto run = run_git_capture(runner_, std::nullopt, "sh", {"-c", "printf '  hello\\r\\n\\377'; exit 1"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_text, "hello\r\n\xEF\xBF\xBD");
  EXPECT_EQ(run->status, "exit code: 1");
  EXPECT_FALSE(run->success);
  EXPECT_EQ(exit_status_text(static_cast<std::int32_t>(0xC0000005u)), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text(0), "exit code: 0");

  auto outside = git_command(runner_, dir_ / "plain", {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(outside);  // git ran: no repository is a failure, not a missing program
  EXPECT_FALSE(outside->success);
  EXPECT_EQ(outside->stdout_text, "");
}

// A run whose caller sets no limit goes to its end (a slow hook, a large repository), past the
// runner's default for other captured runs; the caller's own limit still ends it.
TEST_F(GitTest, ARunWithoutALimitOfItsOwnRunsToItsEnd) {
  LocalRunner quick(env_, CaptureDefaults{.time_limit = std::chrono::milliseconds(100)});
  const std::vector<std::string> slow{"-c", "sleep 0.5; echo done"};
  auto whole = run_git_capture(quick, std::nullopt, "sh", slow);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->success);
  EXPECT_EQ(whole->stdout_text, "done");
  auto cut = run_git_capture(quick, std::nullopt, "sh", slow, {}, std::chrono::milliseconds(100));
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->success);
}

TEST_F(GitTest, AStartThatFailsGivesTheSystemsReason) {
  std::ofstream(dir_ / "bin" / "git") << "neither ELF nor a script\n";
  fs::permissions(dir_ / "bin" / "git", fs::perms::owner_all);
  struct Case {
    std::string name;
    fs::path path;
    std::string reason;
  };
  const Case cases[] = {
      {"no git on the search path", dir_ / "plain", "No such file or directory"},
      {"a git the system cannot run", dir_ / "bin", "Exec format error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalRunner runner(Env({{"PATH", c.path.string()}}, "."));
    auto run = run_git_capture_or_reason(runner, dir_ / "repo", "git", {"status"});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), c.reason);
  }
  // A runner that gives no reason, whatever an earlier call left behind.
  errno = EACCES;
  FakeRunner fake;
  fake.on("git", {"status"}, FakeAnswer::not_started());
  auto played = run_git_capture_or_reason(fake, std::nullopt, "git", {"status"});
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error(), "the program could not be started");

  auto started = run_git_capture_or_reason(runner_, dir_ / "repo", "git", {"rev-parse", "--is-inside-work-tree"});
  ASSERT_TRUE(started);
  EXPECT_EQ(started->stdout_text, "true");
}

// Names git quotes in a line of its output (a byte above 0x7F, a `"`, a backslash, a line break,
// a tab) and one whose spaces a trim would lose: a list of paths gives each as its bytes, and the
// line form git writes without -z reads back to them too.
TEST_F(GitTest, PathsGitQuotesReadBackAsTheirBytes) {
  const fs::path repo = dir_ / "repo";
  const std::vector<std::string> names = {" lead and trail ", "back\\slash.txt", "caf\xC3\xA9/Cargo.lock",
                                          "line\nbreak.rs", "plain.txt", "q\"uote.txt", "tab\there"};
  for (const std::string& name : names) {
    fs::create_directories((repo / name).parent_path());
    std::ofstream(repo / name) << "x\n";
  }
  ASSERT_TRUE(git_succeeds(runner_, repo, {"add", "-A"}));
  ASSERT_TRUE(git_succeeds(runner_, repo, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "names"}));

  auto listed = run_git_paths(runner_, repo, {"ls-tree", "-r", "--name-only", "--end-of-options", "HEAD"});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, names);
  auto files = run_git_paths(runner_, repo, {"ls-files"});
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, names);

  auto lines = run_git_output(runner_, repo, {"ls-tree", "-r", "--name-only", "HEAD"});
  ASSERT_TRUE(lines);
  std::vector<std::string> read;
  std::string_view rest = *lines;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    auto path = read_git_path(rest.substr(0, end));
    ASSERT_TRUE(path) << rest.substr(0, end);
    read.push_back(*path);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  // The trim of a captured run's text takes the first name's leading space, not the quoting.
  read.front().insert(0, " ");
  EXPECT_EQ(read, names);

  auto failed = run_git_paths(runner_, dir_ / "plain", {"ls-files"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("git ls-files: fatal: not a git repository")) << failed.error();
}

// A nested repository an agent made in its checkout, whatever bytes its name holds, is left
// out of an add: nothing its own settings name runs.
TEST_F(GitTest, AnAddInAnAgentsCheckoutRunsNothingANestedRepositoryNames) {
  const fs::path repo = dir_ / "repo";
  const fs::path ran = dir_ / "ran";
  write_script("planted", "echo \"$PWD\" >> '" + ran.string() + "'; cat");
  const auto git = [&](const fs::path& in, std::vector<std::string> args) {
    std::vector<std::string> all = {"-c", "user.name=t", "-c", "user.email=t@t"};
    all.insert(all.end(), args.begin(), args.end());
    auto run = run_git_capture(runner_, in, "git", all);
    EXPECT_TRUE(run && run->success) << (run ? run->stderr_text : "not started");
    return run ? run->stdout_text : std::string();
  };
  for (const std::string name : {"sub", "caf\xC3\xA9", "s\xE9" "b", "tab\there"}) {
    SCOPED_TRACE(name);
    const fs::path sub = repo / name;
    git(repo, {"init", "-q", name});
    std::ofstream(sub / "f") << "tracked\n";
    std::ofstream(sub / ".gitattributes") << "f filter=x\n";
    git(sub, {"add", "f", ".gitattributes"});
    git(sub, {"commit", "-q", "-m", "nested"});
    for (const char* key : {"core.fsmonitor", "filter.x.clean"}) git(sub, {"config", key, (dir_ / "bin/planted").string()});
    git(repo, {"update-index", "--add", "--cacheinfo", "160000," + git(sub, {"rev-parse", "HEAD"}) + "," + name});
    std::ofstream(sub / "f") << "changed\n";
  }
  // git's own options before the verb leave it an add.
  const std::vector<std::vector<std::string>> adds = {
      {"add", "-A"}, {"-c", "user.name=t", "add", "-A"}, {"-C", ".", "add", "-A"}, {"--git-dir", ".git", "add", "-A"}};
  for (const auto& add : adds) {
    SCOPED_TRACE(add.front());
    fs::remove(ran);
    auto added = AgentClone(repo).run(runner_, add);
    ASSERT_TRUE(added && added->success) << (added ? added->stderr_text : "not started");
    EXPECT_FALSE(fs::exists(ran)) << "ran in a nested repository";
  }
}

// A clone's configuration is written only by its one writer: a config that writes is refused
// however git's own options before it are spelt, and one that reads still runs.
TEST_F(GitTest, AnAgentClonesRunWritesNoConfigurationWhateverComesBeforeTheVerb) {
  const fs::path repo = dir_ / "repo";
  const AgentClone clone(repo);
  const std::vector<std::vector<std::string>> writes = {
      {"config", "core.hooksPath", "x"},
      {"-c", "user.name=t", "config", "core.hooksPath", "x"},
      {"-C", ".", "config", "core.hooksPath", "x"},
      {"--git-dir", ".git", "config", "core.hooksPath", "x"},
      {"--work-tree", ".", "config", "core.hooksPath", "x"},
      {"--namespace", "n", "--config-env", "a.b=HOME", "config", "core.hooksPath", "x"},
      {"--git-dir=.git", "config", "--add", "core.hooksPath", "x"},
  };
  for (const auto& write : writes) {
    SCOPED_TRACE(write.front());
    const auto run = clone.run(runner_, write);
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->success);
    EXPECT_EQ(run->stderr_text, "the clone's configuration is written only by AgentClone::configure");
  }
  EXPECT_FALSE(git_succeeds(runner_, repo, {"config", "core.hooksPath"})) << "a write reached the clone";
  ASSERT_TRUE(git_succeeds(runner_, repo, {"config", "user.name", "someone"}));
  EXPECT_EQ(clone.output(runner_, {"-c", "a.b=c", "config", "user.name"}), "someone");
}

// A hook and a file-system monitor an agent planted in its checkout beside a shared clone run
// for no git of the program's, however the run was built: through the plain helpers, a request
// of its own or a child made by hand. The same checkout elsewhere runs them (the fixture works).
TEST_F(GitTest, WhatAnAgentPlantsInItsCheckoutRunsForNoRoadOfTheProgramsGit) {
  const fs::path ran = dir_ / "ran";
  write_script("planted", "echo \"$0 $*\" >> " + shell_quote(ran.string()));
  for (const char* name : {"app.worktrees/3-x", "plain/3-x"}) {
    SCOPED_TRACE(name);
    const fs::path checkout = dir_ / name;
    fs::create_directories(checkout / "hooks");
    ASSERT_TRUE(git_succeeds(runner_, dir_, {"init", "-q", checkout.string()}));
    std::ofstream(checkout / "hooks/pre-commit") << "#!/bin/sh\necho hook >> " << shell_quote(ran.string()) << "\n";
    fs::permissions(checkout / "hooks/pre-commit", fs::perms::owner_all);
    for (const auto& [key, value] : {std::pair{"core.hooksPath", (checkout / "hooks").string()},
                                     std::pair{"core.fsmonitor", (dir_ / "bin/planted").string()}})
      ASSERT_TRUE(git_succeeds(runner_, checkout, {"config", key, value}));
    fs::remove(ran);
    (void)run_git_capture(runner_, checkout, "git", {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q",
                                                      "--allow-empty", "-m", "x"});
    (void)git_succeeds(runner_, checkout, {"status"});
    RunRequest request{.program = "git", .args = {"-C", checkout.string(), "status"}};
    (void)runner_.run(request);
    Env::Vars vars = env_.vars();
    vars.erase("GIT_DIR");
    (void)run_captured(build_command(vars, "git", {"-C", checkout.string(), "status"}), CaptureOptions{});
    EXPECT_EQ(fs::exists(ran), std::string(name).starts_with("plain"));
  }
}

// A driver the person's own configuration defines (git-lfs writes its filter there) runs for no
// git of the program's in an agent's checkout, whatever attributes name it: those of a tree
// checked out too, which no file of the work tree shows beforehand.
TEST_F(GitTest, ADriverOfThePersonsConfigurationRunsForNoAttributeAnAgentCommitted) {
  const fs::path home = dir_ / "home", checkout = dir_ / "app.worktrees/3-x", ran = dir_ / "ran";
  write_script("planted", "echo \"$0 $*\" >> " + shell_quote(ran.string()) + "; cat");
  fs::create_directories(home);
  std::ofstream(home / ".gitconfig") << "[filter \"g\"]\n\tclean = " << (dir_ / "bin/planted").string() << " clean\n"
                                     << "\tsmudge = " << (dir_ / "bin/planted").string() << " smudge\n";
  Env::Vars vars = env_.vars();
  vars["HOME"] = home.string();
  vars.erase("GIT_DIR");
  const Env env(vars, ".");
  LocalRunner runner(env);
  const AgentClone clone(checkout);
  const auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", "user.name=t", "-c", "user.email=t@t"});
    const auto run = clone.run(runner, std::move(args));
    EXPECT_TRUE(run && run->success) << (run ? run->stderr_text : "not started");
  };
  ASSERT_TRUE(git_succeeds(runner, dir_, {"init", "-q", checkout.string()}));
  std::ofstream(checkout / "f.g") << "one\n";
  git({"add", "f.g"});
  git({"commit", "-q", "-m", "plain"});
  std::ofstream(checkout / ".gitattributes") << "*.g filter=g\n";
  std::ofstream(checkout / "f.g") << "two\n";
  git({"add", "-A"});
  git({"commit", "-q", "-m", "attributes"});
  ASSERT_FALSE(fs::exists(ran)) << "the attributes were in the work tree";
  // Back at a tree without them, the checkout of the one that brings them reads them from the
  // index it makes.
  git({"checkout", "-q", "--detach", "HEAD~1"});
  git({"checkout", "-q", "--detach", "HEAD@{1}"});
  std::ifstream in(ran);
  EXPECT_FALSE(fs::exists(ran)) << std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(GitPathText, QuotedFormsAndTheirFaults) {
  struct Case {
    std::string written;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"src/a.rs", "src/a.rs"},
      {R"("caf\303\251/Cargo.lock")", "caf\xC3\xA9/Cargo.lock"},
      {R"("a\"b\\c\td\ne\a\b\v\f\r")", "a\"b\\c\td\ne\a\b\v\f\r"},
      {R"("cut short)", std::nullopt},
      {R"("ends in a lone \)", std::nullopt},
      {R"("after"x)", std::nullopt},
      {R"("\38")", std::nullopt},
      {R"("\7")", std::nullopt},
      {R"("\q")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(read_git_path(c.written), c.path);
  }
  std::string_view rename = R"("q\"a" => b c)";
  EXPECT_EQ(take_git_path(rename), "q\"a");
  EXPECT_EQ(rename, " => b c");
  std::string_view plain = "old name => new";
  EXPECT_EQ(take_git_path(plain, " => "), "old name");
  EXPECT_EQ(plain, " => new");
}

TEST_F(GitTest, ExcludesAGeneratedPathOnce) {
  ASSERT_TRUE(ensure_git_excluded(runner_, dir_ / "repo", "gen/out.json"));
  ASSERT_TRUE(ensure_git_excluded(runner_, dir_ / "repo", "gen/out.json"));
  const std::string once = exclude_file();
  EXPECT_EQ(once.find("/gen/out.json\n"), once.rfind("/gen/out.json\n"));

  std::ofstream(dir_ / "repo" / ".git" / "info" / "exclude", std::ios::app) << "# no newline";
  ASSERT_TRUE(ensure_git_excluded(runner_, dir_ / "repo", "a*[b]?.txt"));
  EXPECT_NE(exclude_file().find("# no newline\n/a\\*\\[b]\\?.txt\n"), std::string::npos);
  EXPECT_EQ(git_exclude_pattern("x\\y"), "/x\\\\y");
}

// Git reads a line of its exclusions as a pattern: trailing blanks are cut and a glob matches
// more than one name. Each line written names the one path it was asked for, never a sibling.
TEST_F(GitTest, AnExcludedPathIsIgnoredAloneWhateverItsName) {
  struct Case {
    const char* path;
    const char* sibling;
  };
  const Case cases[] = {
      {"app.env ", "app.env"},   {"two  ", "two"},   {"a b", "ab"},           {"star*", "starx"},
      {"[ab].env", "a.env"},     {"q?.env", "qx.env"}, {"back\\ ", "back\\"}, {"!bang", "bang"},
      {"#hash", "x#hash"},       {"dir /f", "dir/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(ensure_git_excluded(runner_, dir_ / "repo", c.path));
    EXPECT_FALSE(git_succeeds(runner_, dir_ / "repo", {"check-ignore", "-q", "--", c.sibling}));
  }
}

TEST_F(GitTest, ExclusionFailuresAreExitCodeSix) {
  struct Case {
    fs::path repo;
    const char* path;
    const char* message;
  };
  std::ofstream(dir_ / "repo" / ".gitignore") << "!/negated\n";
  // A folder where the exclusions file belongs is a file that cannot be read.
  fs::create_directories(dir_ / "folded");
  ASSERT_TRUE(git_succeeds(runner_, dir_ / "folded", {"init", "-q"}));
  fs::remove(dir_ / "folded" / ".git" / "info" / "exclude");
  fs::create_directory(dir_ / "folded" / ".git" / "info" / "exclude");
  const Case cases[] = {
      {dir_ / "plain", "x", "cannot locate Git exclusions"},
      {dir_ / "repo", "bad\nname", "generated path cannot be safely excluded from Git"},
      {dir_ / "folded", "x", "cannot read Git exclusions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::expected<void, CommandError> result;
    EXPECT_NO_THROW(result = ensure_git_excluded(runner_, c.repo, c.path));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().code, 6);
  }
  // A later rule that negates the line: reported, and the written line stays.
  auto negated = ensure_git_excluded(runner_, dir_ / "repo", "negated");
  ASSERT_FALSE(negated);
  EXPECT_EQ(negated.error().message, "generated path could not be excluded from Git");
  EXPECT_NE(exclude_file().find("/negated\n"), std::string::npos);

}

// A git folder outside the checkout takes the checkout's exclusions only when it names the
// checkout back: a linked worktree's and a submodule's do. A ".git" file an agent wrote to name a
// folder whose "commondir" is another of the person's repositories does not: nothing is written
// there, and the failure says why.
TEST_F(GitTest, ExclusionsOutsideTheCheckoutOnlyWhereItIsNamedBack) {
  const std::vector<std::string> who = {"-c", "user.name=t", "-c", "user.email=t@example.test"};
  auto git = [&](const fs::path& in, std::vector<std::string> args) {
    args.insert(args.begin(), who.begin(), who.end());
    args.insert(args.begin(), {"-c", "protocol.file.allow=always"});
    return git_succeeds(runner_, in, args);
  };
  ASSERT_TRUE(git(dir_ / "repo", {"commit", "-q", "--allow-empty", "-m", "first"}));
  const auto read = [](const fs::path& file) {
    std::ifstream in(file);
    return std::string{std::istreambuf_iterator<char>(in), {}};
  };
  const fs::path persons = dir_ / "repo" / ".git" / "info" / "exclude";

  // A linked worktree of the repository, and a submodule of another checkout.
  ASSERT_TRUE(git(dir_ / "repo", {"worktree", "add", "-q", (dir_ / "wt").string()}));
  ASSERT_TRUE(ensure_git_excluded(runner_, dir_ / "wt", ".env"));
  EXPECT_NE(read(persons).find("/.env\n"), std::string::npos);
  fs::create_directories(dir_ / "super");
  ASSERT_TRUE(git_succeeds(runner_, dir_ / "super", {"init", "-q"}));
  ASSERT_TRUE(git(dir_ / "super", {"submodule", "add", "-q", (dir_ / "repo").string(), "sub"}));
  ASSERT_TRUE(ensure_git_excluded(runner_, dir_ / "super" / "sub", "sub.env"));
  EXPECT_NE(read(dir_ / "super" / ".git" / "modules" / "sub" / "info" / "exclude").find("/sub.env\n"),
            std::string::npos);

  // The agent's checkout: its ".git" names a folder of its own whose "commondir" is the person's
  // repository, which git then takes for its common folder.
  ASSERT_TRUE(git(dir_ / "repo", {"worktree", "add", "-q", (dir_ / "hostile").string()}));
  fs::rename(dir_ / "repo" / ".git" / "worktrees" / "hostile", dir_ / "hostile" / ".gitd");
  std::ofstream(dir_ / "hostile" / ".git") << "gitdir: .gitd\n";
  std::ofstream(dir_ / "hostile" / ".gitd" / "commondir") << (dir_ / "repo" / ".git").string() << "\n";
  const std::string before = read(persons);
  auto refused = ensure_git_excluded(runner_, dir_ / "hostile", "secret.env");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 6);
  EXPECT_NE(refused.error().message.find("does not name it back, so nothing is excluded"), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(read(persons), before);
}

TEST(GitConfig, LastPrintedValueOfTheGlobalKey) {
  struct Case {
    FakeAnswer answer;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {FakeAnswer::ok("a\nb\n"), "b"},
      {FakeAnswer::ok("a\n   \n"), "a"},  // the runner trims the output first
      {FakeAnswer::exit(1), std::nullopt},
      {FakeAnswer::ok(""), std::nullopt},
      {FakeAnswer::not_started(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.stdout_text);
    FakeRunner runner;
    runner.on("git", {"config", "--global", "--get-all", "user.name"}, c.answer);
    EXPECT_EQ(git_config_get_all(runner, "user.name"), c.value);
  }
}

TEST(ToolFailure, SummaryPicksTheTellingLine) {
  struct Case {
    const char* out;
    const char* err;
    std::optional<std::int32_t> code;
    const char* summary;
  };
  const Case cases[] = {
      {"", "", 3, "no output, exit code 3"},
      {"", "", std::nullopt, "no output"},
      {"", "time=1 level=info msg=start\ntime=2 level=ERROR msg=boom\n", 1,
       "time=2 level=ERROR msg=boom"},
      {"", "level=info msg=x\n", 1,
       "the command failed and printed only a log line, not its error (level=info msg=x)"},
      {"", "Cannot find the VM.\r\nAt line:1 char:1\r\n+ Get-VM x\r\n+ CategoryInfo : NotFound\r\n", 1,
       "Cannot find the VM."},
      {"from stdout\n", "  \n\t", 1, "from stdout"},
      {"", "+ only echo\n", 1, "+ only echo"},
      {"", "level=warning msg=w\n  real reason  \n", 1, "real reason"},
      // What a tool printed passes the masks before it becomes a message.
      {"", "fatal: unable to access 'https://bob:hunter2@git.lab/x.git/'\n", 128,
       "fatal: unable to access 'https://git.lab/x.git/'"},
      {"", "error: Authorization: Bearer eyJhbGciOi.abc.def\n", 1, "error: Authorization: ***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    CapturedOutput output{c.out, c.err, false, c.code};
    EXPECT_EQ(summarize_command_failure(output), c.summary);
  }
  EXPECT_EQ(log_line_level("LEVEL=Warning"), "warn");
  EXPECT_EQ(log_line_level("level=info level=error"), "error");
  EXPECT_EQ(log_line_level("severity=error"), std::nullopt);

  auto missing = describe_command_failure(std::nullopt, "oras", "cannot push");
  EXPECT_EQ(missing.error().message, "cannot push: oras did not start");
  EXPECT_EQ(missing.error().code, 1);
  auto failed = describe_command_failure(CapturedOutput{"", "denied", false, 1}, "oras", "cannot push");
  EXPECT_EQ(failed.error().message, "cannot push: denied");
  EXPECT_EQ(describe_command_failure(CapturedOutput{"ok", "", true, 0}, "oras", "c").value(), "ok");
}

TEST(ToolFailure, QuotingEnvFilesAndPowershellScripts) {
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("plain"), "'plain'");

  struct Case {
    const char* text;
    const char* key;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"TOKEN=\nTOKEN=later\n", "TOKEN", std::nullopt},
      {"  TOKEN  =  a b  \r\n", "TOKEN", "a b"},
      {"token=x\n", "TOKEN", std::nullopt},
      {"#TOKEN=x\nnoequals\nTOKEN=y=z\n", "TOKEN", "y=z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_env_file_value(c.text, c.key), c.value);
  }

  const auto args = encode_powershell_command("");
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                      "-EncodedCommand"}));
  // "$ProgressPreference = 'SilentlyContinue'\n" in UTF-16LE, base64 with padding.
  EXPECT_EQ(args.back(),
            "JABQAHIAbwBnAHIAZQBzAHMAUAByAGUAZgBlAHIAZQBuAGMAZQAgAD0AIAAnAFMAaQBsAGUAbgB0AGwAeQBDAG8A"
            "bgB0AGkAbgB1AGUAJwAKAA==");
}

}  // namespace
}  // namespace tavrel

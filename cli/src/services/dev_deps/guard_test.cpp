// The Python development guard against a real virtual environment: what the probe refuses, and
// which existing guard files it replaces.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/services/dev_deps/guard.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"

namespace tavrel::dev_deps {
namespace {
namespace fs = std::filesystem;

class GuardTest : public ::testing::Test {
 protected:
  // Git stops above the test's folder: the build tree lies in a checkout, which is not the one
  // a test means (and whose exclusions a test must not write).
  GuardTest()
      : runner_(env_.set("PATH", "/usr/bin:/bin")
                    .set("GIT_CEILING_DIRECTORIES", env_.temp().path().parent_path().string())
                    .build()) {
    const fs::path python = ::tavrel::testing::require_program("python3");
    venv_ = env_.temp().file("venv");
    // EXPECT is used because googletest's ASSERT macros return a value expression, which a
    // constructor cannot do. When the environment cannot be made the test body still runs, so this
    // is the failure to read first.
    auto made = runner_.run_program(python.string(), {"-m", "venv", "--without-pip", venv_.string()});
    EXPECT_TRUE(made && made->success) << (made ? made->stderr_text : "");
  }
  // The pairs stand for an activated environment. The working folder is the temporary folder
  // itself, whose parent is Git's ceiling, so a test has a checkout only where it makes one.
  std::expected<PythonIdentity, CommandError> probe(const fs::path& venv, std::vector<std::string> specs) {
    EnvPairs pairs = *virtual_environment_variables(venv);
    return probe_python_interpreter(runner_, env_.temp().path(), pairs, specs);
  }
  ::tavrel::testing::EnvBuilder env_;
  // Must stay declared after env_: members are initialised in declaration order, and the runner is
  // built from env_.
  LocalRunner runner_;
  fs::path venv_;
};

TEST_F(GuardTest, InstallsTheGuardOnlyIntoTheSelectedVirtualEnvironment) {
  auto guarded = probe(venv_, {"python@3.11"});
  ASSERT_TRUE(guarded) << guarded.error().message;
  EXPECT_TRUE(guard_files_present(guarded->site_packages));
  // The environment's path is resolved before the comparison, so the probe has to report a
  // resolved folder even where the temporary folder is reached through a link.
  EXPECT_TRUE(guarded->site_packages.string().starts_with(fs::canonical(venv_).string()));
  EXPECT_TRUE(probe(venv_, {"python@latest"}));
  {
    // A PYTHONHOME among the pairs is removed too: with it Python would not even start.
    EnvPairs pairs = *virtual_environment_variables(venv_);
    pairs.emplace_back("PYTHONHOME", env_.temp().file("no-such-home").string());
    auto homeless = probe_python_interpreter(runner_, env_.temp().path(), pairs, {{"python@3"}});
    EXPECT_TRUE(homeless) << homeless.error().message;
  }
  struct Case {
    std::vector<std::string> specs;
    std::string message;
  };
  // The first spec differs in its second part. The second has four parts where a Python release
  // number has three, so it cannot match even on 3.11.2.
  for (const Case& c : {Case{{"python@3.12"}, "active Python virtual environment does not match the selected toolchain"},
                        Case{{"python@3.11.2.1"}, "active Python virtual environment does not match the selected toolchain"}}) {
    SCOPED_TRACE(c.specs[0]);
    auto refused = probe(venv_, c.specs);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
  }
  // The system's interpreter, posing as an environment's, is no virtual environment.
  fs::create_directories(env_.temp().file("fake/bin"));
  // Python recognises a virtual environment by its pyvenv.cfg. This folder has only the link, so
  // the interpreter starts but reports no environment of its own.
  fs::create_symlink(::tavrel::testing::require_program("python3"), env_.temp().file("fake/bin/python"));
  auto outside = probe(env_.temp().file("fake"), {"python@3.11"});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, "guarded Python needs an active virtual environment");
}

// The module's first line decides whose it is: the same line over another body is replaced,
// another first line is refused. The .pth file gets no such allowance, and a copy one byte short
// is refused.
TEST_F(GuardTest, AnEarlierModuleIsReplacedAndAnythingElseIsLeftAlone) {
  auto guarded = probe(venv_, {"python@3.11"});
  ASSERT_TRUE(guarded) << guarded.error().message;
  const fs::path module = guarded->site_packages / "tavrel_dev_guard.py";
  const fs::path pth = guarded->site_packages / "tavrel_dev_guard.pth";
  const std::string first_line = guard_module_text().substr(0, guard_module_text().find('\n') + 1);
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // next probe reads them.
  std::ofstream(module) << first_line << "old body\n";
  ASSERT_TRUE(probe(venv_, {"python@3.11"}));
  EXPECT_TRUE(guard_files_present(guarded->site_packages));
  struct Case {
    fs::path file;
    std::string content;
  };
  for (const Case& c : {Case{module, "\"\"\"Someone else's module.\n"},
                        Case{pth, std::string(guard_pth_text().substr(0, guard_pth_text().size() - 1))}}) {
    SCOPED_TRACE(c.file.filename().string());
    std::ofstream(c.file) << c.content;
    auto refused = probe(venv_, {"python@3.11"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Python guard file already exists and differs; it was not overwritten");
    // Read back in full, since the refusal has to leave the content as it was and not merely
    // report an error.
    std::ifstream in(c.file);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), c.content);
    // Without this the module's bad copy would still be there for the .pth case, which could then
    // be refused with the same message for the wrong file.
    fs::remove(c.file);
  }
  // A folder in a guard file's place is something else's too, and stays.
  for (const fs::path& file : {module, pth}) {
    SCOPED_TRACE(file.filename().string());
    // The file may or may not exist after the cases above. fs::remove accepts both, and the name
    // must be free for create_directory.
    fs::remove(file);
    fs::create_directory(file);
    auto refused = probe(venv_, {"python@3.11"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Python guard file already exists and differs; it was not overwritten");
    EXPECT_TRUE(fs::is_directory(file));
    // fs::remove takes away only an empty folder and throws otherwise, so this also shows that
    // nothing was put inside.
    fs::remove(file);
  }
}

// An environment outside a checkout is written by its own packages' code too: with its
// site-packages folder swapped for a link meanwhile, the guard is judged and written in one
// folder, so a file of that name elsewhere that is no guard is never replaced.
TEST_F(GuardTest, AGuardIsWrittenOnlyWhereItWasJudged) {
  auto guarded = probe(venv_, {"python@3"});
  ASSERT_TRUE(guarded) << guarded.error().message;
  const fs::path site = guarded->site_packages;
  // With the module gone, there is a file to write when the rounds begin.
  fs::remove(site / "tavrel_dev_guard.py");
  const fs::path elsewhere = env_.temp().file("elsewhere");
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "tavrel_dev_guard.py") << "someone else's\n";
  std::ofstream(elsewhere / "tavrel_dev_guard.pth") << "someone else's\n";
  // The link lies beside site-packages, in the same parent, so that the two names can be exchanged
  // by one rename.
  fs::create_directory_symlink(elsewhere, site.parent_path() / "swap");
  const int at = ::open(site.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  std::atomic<bool> stop = false;
  // RENAME_EXCHANGE swaps both names in one step, so site-packages exists at every moment, as the
  // real folder or as the link. A plain rename would leave gaps in which the probe merely finds
  // nothing. No statement before the join may leave the test, because destroying a joinable
  // std::thread ends the program.
  std::thread swapper([&] {
    while (!stop) (void)::renameat2(at, "site-packages", at, "swap", RENAME_EXCHANGE);
  });
  // The results are dropped: a round may succeed or be refused, depending on where a swap falls.
  // What counts is the two files in the other folder.
  for (int round = 0; round < 30; ++round) (void)probe(venv_, {"python@3"});
  // Set before the join, which would otherwise wait forever. The descriptor is closed only after
  // the join, as the thread's loop uses it.
  stop = true;
  swapper.join();
  ::close(at);
  std::ifstream module(elsewhere / "tavrel_dev_guard.py"), pth(elsewhere / "tavrel_dev_guard.pth");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(module)), std::istreambuf_iterator<char>()), "someone else's\n");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(pth)), std::istreambuf_iterator<char>()), "someone else's\n");
}

// Where the environment lies in a checkout, Git decides: a tracked guard path stops the run, an
// untracked one is excluded unless Git already ignores it, and a checkout the environment lies
// outside is left alone. A link in a guard file's place, or a guard that does not load, stops it.
TEST_F(GuardTest, GitLinksAndLoadingDecideWhetherTheGuardStands) {
  const fs::path git = ::tavrel::testing::require_program("git");
  // Puts the folder in front, so {"init", "-q"} runs as git -C folder init -q. The ASSERT returns
  // from this lambda only: a failed Git command marks the test as failed, but the case goes on.
  auto git_at = [&](const fs::path& folder, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", folder.string()});
    auto ran = runner_.run_program(git.string(), args);
    ASSERT_TRUE(ran && ran->success) << (ran ? ran->stderr_text : "git did not start");
  };
  auto read_text = [](const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  struct Case {
    const char* name;
    // Makes the case's world from its folder and the environment's site-packages; returns the
    // working folder of the probe.
    std::function<fs::path(const fs::path& folder, const fs::path& site)> setup;
    std::string message;  // empty: the probe succeeds
    // Runs after refusals too, to look at what was left on disk. It may be empty.
    std::function<void(const fs::path& folder, const fs::path& site)> check;
  };
  const std::string py = "tavrel_dev_guard.py";
  const Case cases[] = {
      {"an environment in the checkout is excluded",
       [&](const fs::path& folder, const fs::path&) {
         git_at(folder, {"init", "-q"});
         return folder;
       },
       "",
       [&](const fs::path& folder, const fs::path& site) {
         const std::string exclude = read_text(folder / ".git/info/exclude");
         for (const char* name : {"tavrel_dev_guard.py", "tavrel_dev_guard.pth"}) {
           // For the first case the line is like
           // /venv/lib/python3.11/site-packages/tavrel_dev_guard.py. The leading slash ties the
           // pattern to the root of the checkout. The folder is resolved because site already is;
           // otherwise a link in the path could yield a relative path full of "..".
           const std::string line = "/" + (site / name).lexically_relative(fs::canonical(folder)).generic_string() + "\n";
           EXPECT_NE(exclude.find(line), std::string::npos) << line << exclude;
         }
       }},
      {"a path Git already ignores is not excluded again",
       [&](const fs::path& folder, const fs::path&) {
         git_at(folder, {"init", "-q"});
         std::ofstream(folder / ".gitignore") << "venv/\n";
         return folder;
       },
       "",
       [&](const fs::path& folder, const fs::path&) {
         EXPECT_EQ(read_text(folder / ".git/info/exclude").find("tavrel_dev_guard"), std::string::npos);
       }},
      {"a tracked guard path stops the run",
       [&](const fs::path& folder, const fs::path& site) {
         git_at(folder, {"init", "-q"});
         std::ofstream(site / py) << guard_module_text();
         // Staging is enough to make the path tracked, so no commit and no Git user are needed.
         // The module holds exactly the right text, which leaves tracking as the only ground for
         // refusal, and the missing .pth shows that the refusal comes before that file is written.
         git_at(folder, {"add", "-f", "--", (site / py).string()});
         return folder;
       },
       "the Python guard path is tracked by Git",
       [&](const fs::path&, const fs::path& site) { EXPECT_FALSE(fs::exists(site / "tavrel_dev_guard.pth")); }},
      {"a checkout the environment lies outside is left alone",
       [&](const fs::path& folder, const fs::path&) {
         // The environment is folder/venv, a sibling of this checkout, although the probe works
         // from inside it.
         fs::create_directory(folder / "repo");
         git_at(folder / "repo", {"init", "-q"});
         return folder / "repo";
       },
       "",
       [&](const fs::path& folder, const fs::path&) {
         EXPECT_EQ(read_text(folder / "repo/.git/info/exclude").find("tavrel_dev_guard"), std::string::npos);
       }},
      {"a link in the module's place, even to the right text",
       [&](const fs::path& folder, const fs::path& site) {
         std::ofstream(folder / "elsewhere.py") << guard_module_text();
         fs::create_symlink(folder / "elsewhere.py", site / py);
         return folder;
       },
       "Python guard path is a symlink; refusing to write it",
       [&](const fs::path&, const fs::path& site) {
         EXPECT_TRUE(fs::is_symlink(site / py));
         // With the right .pth in place, the linked module is the only reason left for
         // guard_files_present to say no.
         std::ofstream(site / "tavrel_dev_guard.pth") << guard_pth_text();
         EXPECT_FALSE(guard_files_present(site));
       }},
      {"a guard that does not stay loaded",
       [&](const fs::path& folder, const fs::path& site) {
         // Python's site module handles .pth files in sorted order and executes lines that start
         // with import. The zzz_ name therefore runs after the guard's own file and takes the
         // finder out again.
         std::ofstream(site / "zzz_unguard.pth")
             << "import sys; sys.meta_path[:] = [f for f in sys.meta_path if type(f).__name__ != '_Finder']\n";
         return folder;
       },
       "Python guard did not load; refusing to start", nullptr},
  };
  const fs::path python = ::tavrel::testing::require_program("python3");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = env_.temp().file("case" + std::to_string(n++));
    fs::create_directories(folder);
    const fs::path venv = folder / "venv";
    auto made = runner_.run_program(python.string(), {"-m", "venv", "--without-pip", venv.string()});
    ASSERT_TRUE(made && made->success);
    // The interpreter is asked directly because setup has to place files there before any probe
    // has returned an identity.
    auto site = runner_.run_program((venv / "bin/python").string(),
                                    {"-c", "import sysconfig; print(sysconfig.get_path('purelib'))"});
    ASSERT_TRUE(site && site->success);
    // Resolved, so that paths below it can be compared with the resolved case folder.
    const fs::path site_packages = fs::canonical(std::string(site->stdout_text.substr(0, site->stdout_text.find('\n'))));
    const fs::path cwd = c.setup(folder, site_packages);
    auto guarded = probe_python_interpreter(runner_, cwd, *virtual_environment_variables(venv), {{"python@3"}});
    if (c.message.empty()) {
      EXPECT_TRUE(guarded) << guarded.error().message;
    } else {
      ASSERT_FALSE(guarded);
      EXPECT_EQ(guarded.error().message, c.message);
      EXPECT_EQ(guarded.error().code, 6);
    }
    // The last case passes nullptr, which makes an empty std::function; calling that would throw.
    if (c.check) c.check(folder, site_packages);
  }
}

// A service of the guarded environment that calls sentry_sdk.init with the company's DSN reports
// to the lab's DSN instead, or nowhere; any other DSN is its own to use.
TEST_F(GuardTest, TheCompanysErrorTrackerIsRefusedByDefault) {
  auto guarded = probe(venv_, {"python@3.11"});
  ASSERT_TRUE(guarded) << guarded.error().message;
  fs::create_directories(guarded->site_packages / "sentry_sdk");
  // This init prints the DSN it receives, so the output shows what got past the guard. A call
  // without a DSN would print None, which the empty expectation rules out as well.
  std::ofstream(guarded->site_packages / "sentry_sdk/__init__.py") << "def init(dsn=None, **kwargs):\n    print(dsn)\n";
  constexpr const char* kCompany = "https://key@errors.tavrel.dev/1";
  constexpr const char* kLab = "https://key@errors.labs.tavrel.dev/2";
  struct Case {
    const char* name;
    std::string dsn;
    std::vector<std::pair<std::string, std::string>> env;
    std::string reported;
  };
  // The capitals case also ends the host with a dot, which names the same host in DNS. A blank
  // host setting must act like an unset one and not switch the refusal off.
  const Case cases[] = {
      {"the company's, with the lab's at hand", kCompany, {{"SENTRY_DSN", kLab}}, kLab},
      {"the company's, spelt in capitals", "https://key@Errors.Tavrel.Dev./1", {}, ""},
      {"the company's, with its setting left blank", kCompany, {{"TAVREL_COMPANY_SENTRY_HOST", ""}}, ""},
      {"the lab's own", kLab, {}, kLab},
      {"another company's, named by the setting", "https://key@sentry.other.example/3",
       {{"TAVREL_COMPANY_SENTRY_HOST", "sentry.other.example"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The DSN travels as an argument, so it needs no quoting inside the Python text.
    RunRequest call{(venv_ / "bin/python").string(), {"-c", "import sentry_sdk, sys; sentry_sdk.init(sys.argv[1])", c.dsn}};
    // Values from the surrounding environment are taken out, so only the case's own pairs decide.
    call.env_remove = {"SENTRY_DSN", "TAVREL_COMPANY_SENTRY_HOST"};
    call.env_set = c.env;
    auto ran = runner_.run(call);
    ASSERT_TRUE(ran && ran->success) << (ran ? ran->stderr_text : "not started");
    EXPECT_EQ(ran->stdout_text, c.reported);
  }
}

}  // namespace
}  // namespace tavrel::dev_deps

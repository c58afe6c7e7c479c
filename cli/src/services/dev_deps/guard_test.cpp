// The Python development guard against a real virtual environment: what the probe refuses, and
// which existing guard files it replaces.

#include <fstream>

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
  GuardTest() : runner_(env_.set("PATH", "/usr/bin:/bin").build()) {
    const fs::path python = ::tavrel::testing::require_program("python3");
    venv_ = env_.temp().file("venv");
    auto made = runner_.run_program(python.string(), {"-m", "venv", "--without-pip", venv_.string()});
    EXPECT_TRUE(made && made->success) << (made ? made->stderr_text : "");
  }
  std::expected<PythonIdentity, CommandError> probe(const fs::path& venv, std::vector<std::string> specs) {
    EnvPairs pairs = *virtual_environment_variables(venv);
    return probe_python_interpreter(runner_, env_.temp().path(), pairs, specs);
  }
  ::tavrel::testing::EnvBuilder env_;
  LocalRunner runner_;
  fs::path venv_;
};

TEST_F(GuardTest, InstallsTheGuardOnlyIntoTheSelectedVirtualEnvironment) {
  auto guarded = probe(venv_, {"python@3.11"});
  ASSERT_TRUE(guarded) << guarded.error().message;
  EXPECT_TRUE(guard_files_present(guarded->site_packages));
  EXPECT_TRUE(guarded->site_packages.string().starts_with(fs::canonical(venv_).string()));
  EXPECT_TRUE(probe(venv_, {"python@latest"}));
  struct Case {
    std::vector<std::string> specs;
    std::string message;
  };
  for (const Case& c : {Case{{"python@3.12"}, "active Python virtual environment does not match the selected toolchain"},
                        Case{{"python@3.11.2.1"}, "active Python virtual environment does not match the selected toolchain"}}) {
    SCOPED_TRACE(c.specs[0]);
    auto refused = probe(venv_, c.specs);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
  }
  // The system's interpreter, posing as an environment's, is no virtual environment.
  fs::create_directories(env_.temp().file("fake/bin"));
  fs::create_symlink(::tavrel::testing::require_program("python3"), env_.temp().file("fake/bin/python"));
  auto outside = probe(env_.temp().file("fake"), {"python@3.11"});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, "guarded Python needs an active virtual environment");
}

TEST_F(GuardTest, AnEarlierModuleIsReplacedAndAnythingElseIsLeftAlone) {
  auto guarded = probe(venv_, {"python@3.11"});
  ASSERT_TRUE(guarded) << guarded.error().message;
  const fs::path module = guarded->site_packages / "tavrel_dev_guard.py";
  const fs::path pth = guarded->site_packages / "tavrel_dev_guard.pth";
  const std::string first_line = guard_module_text().substr(0, guard_module_text().find('\n') + 1);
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
    std::ifstream in(c.file);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), c.content);
    fs::remove(c.file);
  }
  // A folder in a guard file's place is something else's too, and stays.
  for (const fs::path& file : {module, pth}) {
    SCOPED_TRACE(file.filename().string());
    fs::remove(file);
    fs::create_directory(file);
    auto refused = probe(venv_, {"python@3.11"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Python guard file already exists and differs; it was not overwritten");
    EXPECT_TRUE(fs::is_directory(file));
    fs::remove(file);
  }
}

// A service of the guarded environment that calls sentry_sdk.init with the company's DSN reports
// to the lab's DSN instead, or nowhere; any other DSN is its own to use.
TEST_F(GuardTest, TheCompanysErrorTrackerIsRefusedByDefault) {
  auto guarded = probe(venv_, {"python@3.11"});
  ASSERT_TRUE(guarded) << guarded.error().message;
  fs::create_directories(guarded->site_packages / "sentry_sdk");
  std::ofstream(guarded->site_packages / "sentry_sdk/__init__.py") << "def init(dsn=None, **kwargs):\n    print(dsn)\n";
  constexpr const char* kCompany = "https://key@errors.tavrel.dev/1";
  constexpr const char* kLab = "https://key@errors.labs.tavrel.dev/2";
  struct Case {
    const char* name;
    std::string dsn;
    std::vector<std::pair<std::string, std::string>> env;
    std::string reported;
  };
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
    RunRequest call{(venv_ / "bin/python").string(), {"-c", "import sentry_sdk, sys; sentry_sdk.init(sys.argv[1])", c.dsn}};
    call.env_remove = {"SENTRY_DSN", "TAVREL_COMPANY_SENTRY_HOST"};
    call.env_set = c.env;
    auto ran = runner_.run(call);
    ASSERT_TRUE(ran && ran->success) << (ran ? ran->stderr_text : "not started");
    EXPECT_EQ(ran->stdout_text, c.reported);
  }
}

}  // namespace
}  // namespace tavrel::dev_deps

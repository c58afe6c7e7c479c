#include "cli/src/services/toolchain/toolchain.hpp"

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/output/writer.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/git_fixture.hpp"

namespace tavrel::toolchain {
namespace {
namespace fs = std::filesystem;
using testing::EnvBuilder;

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

devkit::AppManifest app(std::string name, std::vector<devkit::ToolchainReq> toolchain,
                        devkit::DevMode mode = devkit::DevMode::kHostProxy) {
  devkit::AppManifest manifest;
  manifest.app = name;
  manifest.repository = "lab/shop/" + name;
  manifest.dev_mode = mode;
  manifest.toolchain = std::move(toolchain);
  return manifest;
}

VersionConstraint at_least(std::vector<std::uint32_t> parts) { return {std::move(parts), true}; }
VersionConstraint exactly(std::vector<std::uint32_t> parts) { return {std::move(parts), false}; }

TEST(ToolchainVersionTest, ResolvesTheGoverningRequirementOrRefusesIncompatibleOnes) {
  struct Case {
    std::vector<VersionConstraint> constraints;
    std::string expected;  // empty: refused
  };
  const std::vector<Case> cases = {
      {{}, "latest"},
      {{at_least({20}), at_least({22, 1})}, "22.1"},
      {{at_least({20}), exactly({22})}, "22"},
      {{exactly({20}), exactly({22})}, ""},
      {{at_least({20}), exactly({22, 11, 0})}, "22.11.0"},
      {{exactly({22}), exactly({22, 11, 0})}, "22.11.0"},
      {{exactly({22, 10}), exactly({22, 11, 0})}, ""},
      {{exactly({18}), at_least({20, 1}), exactly({20, 1, 0})}, ""},
      {{at_least({20, 1}), exactly({20, 1, 0})}, "20.1.0"},
      {{at_least({9, 1}), exactly({10})}, "10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.expected));
    auto resolved = resolve_tool_version(c.constraints, "node");
    if (c.expected.empty()) {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().message, "incompatible toolchain requirements for node");
      EXPECT_EQ(resolved.error().code, exit_code::kIncomplete);
    } else {
      ASSERT_TRUE(resolved) << resolved.error().message;
      EXPECT_EQ(*resolved, c.expected);
    }
  }
  // Keys tie: the last one governs, whatever its kind.
  const std::vector<VersionConstraint> tie = {exactly({18}), at_least({20, 1}), exactly({20, 1, 0})};
  EXPECT_EQ(&newest_requirement(tie), &tie[2]);
}

TEST(ToolchainVersionTest, ReadsConstraintsOfOneToThreeNumbers) {
  EXPECT_EQ(check_node_constraint(">=18").value(), at_least({18}));
  EXPECT_EQ(check_node_constraint("18.19").value(), exactly({18, 19}));
  EXPECT_EQ(check_node_constraint("20.11.1").value(), exactly({20, 11, 1}));
  EXPECT_EQ(check_node_constraint("4294967295").value(), exactly({4294967295u}));
  for (const std::string bad :
       {"", "1.2.3.4", "20.x", ">=", "20.", "20..1", "^20", "99999999999", "4294967296", "latest"}) {
    SCOPED_TRACE(bad);
    auto refused = check_node_constraint(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, exit_code::kIncomplete);
    EXPECT_EQ(refused.error().message, "unsupported toolchain version constraint \"" + bad + "\"");
  }
}

TEST(ToolchainFolderTest, FindsMisesDataFolderByPlatform) {
  struct Case {
    std::string name;
    Env::Vars vars;
    bool windows;
    std::optional<fs::path> data;       // the toolchain step's
    std::optional<fs::path> installs;   // the tool search's
  };
  const std::vector<Case> cases = {
      {"MISE_DATA_DIR wins", {{"MISE_DATA_DIR", "/m"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, false, "/m", "/m/installs"},
      {"empty MISE_DATA_DIR is unset", {{"MISE_DATA_DIR", ""}, {"HOME", "/h"}}, false, "/h/.local/share/mise",
       "/h/.local/share/mise/installs"},
      {"XDG before HOME", {{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, false, "/x/mise", "/x/mise/installs"},
      {"nothing set", {}, false, std::nullopt, std::nullopt},
      {"Windows LOCALAPPDATA", {{"LOCALAPPDATA", "C:/L"}}, true, "C:/L/mise", "C:/L/mise/installs"},
      {"Windows step ignores XDG", {{"LOCALAPPDATA", "C:/L"}, {"XDG_DATA_HOME", "C:/X"}}, true, "C:/L/mise",
       "C:/X/mise/installs"},
      {"Windows without LOCALAPPDATA", {{"HOME", "C:/h"}}, true, std::nullopt, std::nullopt},
      {"Windows empty MISE_DATA_DIR", {{"MISE_DATA_DIR", ""}, {"LOCALAPPDATA", "C:/L"}}, true, "C:/L/mise",
       "C:/L/mise/installs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Env env(c.vars, ".");
    EXPECT_EQ(mise_data_dir(env, c.windows), c.data);
    EXPECT_EQ(mise_installs_dir(c.windows, env), c.installs);
  }
}

// A checkout with its own Git repository, the fake mise on PATH logging each start, mise's data
// folder in the temporary folder and a fake clock for the pause before a retry.
class MiseToolchainTest : public ::testing::Test {
 protected:
  MiseToolchainTest() {
    testing::set_git_identity(env_);
    env_.set("PATH", testing::source_dir() + "/testing/fake_programs/dev_tools:" +
                         std::string(env_.build().get("PATH").value_or("/usr/bin:/bin")))
        .set("FAKE_MISE_LOG", log_.string())
        .set("MISE_DATA_DIR", data_.string());
    fs::create_directories(checkout_);
    testing::git_in(checkout_, env_.build(), {"init", "-q", "-b", "main"});
  }

  std::expected<std::optional<std::vector<std::string>>, CommandError> ensure(bool windows = false) {
    const Env env = env_.build();
    LocalRunner runner(env);
    Output out(out_, err_, true);
    return ensure_mise_toolchain({out, env, runner, clock_, windows, config_}, checkout_, catalogue_, "lab/shop/web");
  }

  std::size_t mise_starts() const {
    const std::string text = read_text(log_);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  EnvBuilder env_;
  fs::path checkout_ = env_.temp().file("web");
  fs::path log_ = env_.temp().file("mise.log");
  fs::path data_ = env_.temp().file("mise-data");
  fs::path pins_ = checkout_ / "mise.local.toml";
  fs::path config_ = env_.temp().file("config");
  testing::FakeClock clock_;
  std::vector<devkit::AppManifest> catalogue_ = {
      app("web", {{"node", ">=20", std::nullopt, std::nullopt}, {"odbc", std::nullopt, std::nullopt, std::nullopt},
                  {"java", "21", "windows", std::nullopt}, {"python", "3.12", "linux", std::nullopt}}),
      app("web", {{"node", "22.11.0", "any", std::nullopt}, {"npm", std::nullopt, "Windows", std::nullopt}}),
      app("web", {{"java", "17", std::nullopt, std::nullopt}}, devkit::DevMode::kRemoteSsh),
  };
  StringWriter out_;
  StringWriter err_;
};

TEST_F(MiseToolchainTest, PinsTheCatalogueToolchainKeepsItOutOfGitAndInstallsOnlyWhatIsMissing) {
  auto first = ensure();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(*first);
  EXPECT_EQ(**first, (std::vector<std::string>{"node@22.11.0", "python@3.12"}));
  EXPECT_EQ(read_text(pins_),
            "# Generated by tavrel dev from the app catalog; do not edit.\n[tools]\nnode = \"22.11.0\"\npython = "
            "\"3.12\"\n");
  EXPECT_NE(read_text(checkout_ / ".git/info/exclude").find("/mise.local.toml\n"), std::string::npos);
  EXPECT_EQ(read_text(log_), "mise --no-config --no-hooks install node@22.11.0 python@3.12\n");
  EXPECT_TRUE(fs::is_directory(data_ / "installs/node/22.11.0"));
  EXPECT_TRUE(out_.text().empty()) << "mise's own words stay off standard output: " << out_.text();
  EXPECT_NE(err_.text().find("mise installing"), std::string::npos);

  const auto written = fs::last_write_time(pins_);
  auto again = ensure();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(mise_starts(), 1u) << "everything installed: mise is not started";
  EXPECT_EQ(fs::last_write_time(pins_), written);
  const std::string exclude = read_text(checkout_ / ".git/info/exclude");
  EXPECT_EQ(exclude.find("/mise.local.toml"), exclude.rfind("/mise.local.toml")) << "excluded once";
}

TEST_F(MiseToolchainTest, NothingManagedWritesNothingAndStartsNoMise) {
  catalogue_ = {app("web", {{"odbc", std::nullopt, std::nullopt, std::nullopt},
                            {"node", "22", "windows", std::nullopt}}),
                app("web", {{"node", "22", std::nullopt, std::nullopt}}, devkit::DevMode::kRemoteSsh)};
  auto none = ensure();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(pins_));
  EXPECT_EQ(mise_starts(), 0u);
}

TEST_F(MiseToolchainTest, RefusalsLeaveTheFileAsItWasAndStartNoMise) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
  };
  const std::string pinned =
      "# Generated by tavrel dev from the app catalog; do not edit.\n[tools]\nnode = \"22.11.0\"\npython = \"3.12\"\n";
  const std::vector<Case> cases = {
      {"a person's own pins", [&] { std::ofstream(pins_) << "[tools]\nnode = \"20\"\n"; },
       "mise.local.toml already exists and differs; it was not overwritten"},
      {"the generated text but its final newline", [&] { std::ofstream(pins_) << pinned.substr(0, pinned.size() - 1); },
       "mise.local.toml already exists and differs; it was not overwritten"},
      {"tracked and identical",
       [&] {
         std::ofstream(pins_) << pinned;
         testing::git_in(checkout_, env_.build(), {"add", "mise.local.toml"});
       },
       "mise.local.toml is tracked; refusing to modify it"},
      {"a folder", [&] { fs::create_directory(pins_); }, "mise.local.toml is not a regular file"},
      {"a FIFO, never opened", [&] { ASSERT_EQ(::mkfifo(pins_.c_str(), 0600), 0); },
       "mise.local.toml is not a regular file"},
      {"unsupported tool",
       [&] { catalogue_.push_back(app("web", {{"ruby", "3", std::nullopt, std::nullopt}})); },
       "unsupported managed tool ruby"},
      {"incompatible pins",
       [&] { catalogue_.push_back(app("web", {{"node", "20", std::nullopt, std::nullopt}})); },
       "incompatible toolchain requirements for node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto saved = catalogue_;
    c.arrange();
    const bool had_file = fs::is_regular_file(pins_);
    const std::string before = had_file ? read_text(pins_) : "";
    auto refused = ensure();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(refused.error().code, exit_code::kIncomplete);
    if (had_file) {
      EXPECT_EQ(read_text(pins_), before);
    }
    EXPECT_EQ(mise_starts(), 0u);
    testing::git_in(checkout_, env_.build(), {"rm", "-q", "--cached", "--ignore-unmatch", "mise.local.toml"});
    fs::remove_all(pins_);
    catalogue_ = saved;
  }
}

// The catalogue's pins change under a file the program wrote: it is replaced. One the person
// changed since, or made, is not, and the refusal says how to go on.
TEST_F(MiseToolchainTest, APinsFileTheProgramWroteIsReplacedAPersonsIsRefusedWithTheWayOn) {
  ASSERT_TRUE(ensure());
  const std::string written = read_text(pins_);
  catalogue_[1].toolchain[0].version = "22.12.0";
  ASSERT_TRUE(ensure());
  const std::string replaced = read_text(pins_);
  EXPECT_NE(replaced, written);
  EXPECT_NE(replaced.find("node = \"22.12.0\"\n"), std::string::npos) << replaced;

  struct Case {
    const char* name;
    bool fresh_config;  // another configuration folder, which recorded no digest
    std::string appended;
  };
  const Case cases[] = {
      {"the program's file with a line of the person's", false, "ruby = \"3\"\n"},
      {"the program's header, but no digest of it", true, "# mine\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path other_config = env_.temp().file("fresh-config");
    if (c.fresh_config) std::swap(config_, other_config);
    std::ofstream(pins_, std::ios::app) << c.appended;
    const std::string kept = read_text(pins_);
    catalogue_[1].toolchain[0].version = "22.13.0";
    auto refused = ensure();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, exit_code::kIncomplete);
    EXPECT_EQ(refused.error().message, "mise.local.toml already exists and differs; it was not overwritten");
    EXPECT_EQ(refused.error().next, "remove or rename mise.local.toml, then run again");
    EXPECT_EQ(read_text(pins_), kept);
    if (c.fresh_config) std::swap(config_, other_config);
    catalogue_[1].toolchain[0].version = "22.12.0";
    std::ofstream(pins_, std::ios::trunc) << replaced;
  }
}

TEST_F(MiseToolchainTest, ReportsHowMiseFailed) {
  struct Case {
    std::string name;
    std::string variable;
    std::string value;
    std::string message;
    std::size_t starts;
  };
  const std::vector<Case> cases = {
      {"a crash, retried once", "FAKE_MISE_INSTALL_SIGNAL", "1", "mise crashed (ended by a signal); retry, or update mise",
       2},
      {"an error line", "FAKE_MISE_INSTALL_STDERR",
       "mise ERROR Run with --verbose or MISE_VERBOSE=1 for more information\nmise ERROR no such version 22.11.0",
       "mise install failed: mise ERROR no such version 22.11.0", 1},
      {"only the verbose hint", "FAKE_MISE_INSTALL_STDERR", "  Run with --verbose  ",
       "mise install failed: Run with --verbose", 1},
      {"mise not installed", "PATH", "/usr/bin:/bin", "mise is not installed on this PC, or this process cannot start it",
       0},
      {"a mise the system cannot run", "PATH",
       env_.temp().write("broken/mise", "neither ELF nor a script\n", 0755).parent_path().string() + ":/usr/bin:/bin",
       "mise install failed: Exec format error", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path(env_.build().get("PATH").value());
    env_.set(c.variable, c.value);
    fs::remove(log_);
    const std::size_t sleeps_before = clock_.sleeps().size();
    auto failed = ensure();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.message);
    EXPECT_TRUE(failed.error().next);
    EXPECT_EQ(failed.error().next->find("winget"), std::string::npos) << "winget is for Windows only";
    EXPECT_EQ(mise_starts(), c.starts);
    EXPECT_EQ(clock_.sleeps().size() - sleeps_before, c.starts == 2 ? 1u : 0u);
    if (c.starts == 2) {
      EXPECT_EQ(clock_.sleeps().back(), std::chrono::seconds(2));
    }
    env_.unset(c.variable).set("PATH", path);
    fs::remove(pins_);
  }
}

// mise runs what a tool's installer gives it: the person's GitLab token stays out of its reach.
TEST_F(MiseToolchainTest, MiseInstallsWithoutThePersonsGitLabToken) {
  const fs::path reader = env_.temp().write("reader/mise", "#!/bin/sh\necho \"mise ERROR seen: ${TAVREL_GITLAB_TOKEN-unset}\" >&2\nexit 1\n", 0755);
  env_.set("TAVREL_GITLAB_TOKEN", "glpat-person").set("PATH", reader.parent_path().string() + ":/usr/bin:/bin");
  auto failed = ensure();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "mise install failed: mise ERROR seen: unset");
}

TEST_F(MiseToolchainTest, RefusesASubfolderOfTheRepository) {
  fs::create_directories(checkout_ / "sub");
  const Env env = env_.build();
  LocalRunner runner(env);
  Output out(out_, err_, true);
  auto refused = ensure_mise_toolchain({out, env, runner, clock_, false}, checkout_ / "sub", catalogue_, "web");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "toolchain requires a Git repository root");
}

// The pins file is made only where nothing is: a file or a link that is already there (another
// run's, or the person's) is never replaced, and the link's target is never written.
TEST(NewFileTest, WritesOnlyWhereNothingIs) {
  EnvBuilder env;
  const fs::path folder = env.temp().file("new-file");
  fs::create_directories(folder);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    bool written;
  };
  const Case cases[] = {
      {"nothing there", [](const fs::path&) {}, true},
      {"a file there", [](const fs::path& p) { std::ofstream(p) << "mine\n"; }, false},
      {"a dangling link there", [&](const fs::path& p) { fs::create_symlink(folder / "elsewhere", p); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder / c.name;
    c.arrange(file);
    const auto failure = write_new_file(file, "[tools]\n");
    EXPECT_EQ(!failure, c.written);
    if (c.written) {
      EXPECT_EQ(read_text(file), "[tools]\n");
    }
  }
  EXPECT_EQ(read_text(folder / "a file there"), "mine\n");
  EXPECT_FALSE(fs::exists(folder / "elsewhere"));
}

TEST(NodeForVmTest, GivesOnlyAnExactThreeNumberPin) {
  // Only the Node entries count: another tool, even one no run manages, is no failure here.
  const std::vector<devkit::AppManifest> exact = {
      app("web", {{"node", "22.11.0", std::nullopt, std::nullopt}, {"ruby", "3", std::nullopt, std::nullopt}})};
  EXPECT_EQ(node_version_for_vm(exact, "web", false).value(), "22.11.0");
  for (const std::string version : {"22", ""}) {
    SCOPED_TRACE(version);
    std::vector<devkit::AppManifest> loose = {
        app("web", {{"node", version.empty() ? std::nullopt : std::optional(version), std::nullopt, std::nullopt}})};
    auto refused = node_version_for_vm(loose, "web", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the catalog gives web no exact Node version for the VM");
  }
}

}  // namespace
}  // namespace tavrel::toolchain

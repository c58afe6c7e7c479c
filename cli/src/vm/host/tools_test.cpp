/*
 * Checks version parsing, the search for managed tools and the commands that install them. Lookups
 * run against real files in a temporary folder, while a fake runner stands for the programs on
 * PATH and records what is run. The lookup tests share a fixture that points the searched folders
 * into that temporary folder; a test builds its own runner and host where it needs separate calls
 * or registry values. The install test compares whole command texts, so a changed flag or step
 * order shows up there.
 */
#include <gtest/gtest.h>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/vm/host/managed_tools.hpp"
#include "cli/src/vm/host/tool_versions.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;
using testing::FakeRunner;

// Writes a missing version as "none", so the tables below can hold successes and refusals as plain
// strings and a failure prints readably.
std::string shown(const std::optional<ToolVersion>& v) { return v ? version_text(*v) : "none"; }

TEST(ToolVersions, ReadFromOutputAndFolderNames) {
  struct Case {
    std::string text;
    std::string version;
  };
  // The cases fix which line decides and where its value is cut. In the second, "GitVersion:"
  // comes first and wins over the later "Version:" line. In the last, no line begins with a label:
  // "Go Version:" only contains one.
  const Case from_output[] = {
      {"  Version:   1.3.1  \nGo version: go1.22", "1.3.1"},
      {"GitVersion:    v2.5.0\r\nVersion: 9.9.9", "2.5.0"},
      {"Version: 1.3.1-rc.1", "1.3.1"},
      {"Version: 2.5.0+dirty (abc)", "2.5.0"},
      {"Version: 1.3", "none"},
      {"Version: 1.3.1.4", "none"},
      {"Go Version: go1.22\noras 1.3.1", "none"},
  };
  for (const auto& c : from_output) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shown(tool_version_from_output(c.text)), c.version);
  }
  // The two large numbers sit on either side of the 32-bit limit. In "1.+.3" the middle part is
  // empty once its plus is dropped.
  const Case triples[] = {{"+1.2.3", "1.2.3"}, {"1..3", "none"}, {"1.+.3", "none"},
                          {"4294967295.0.0", "4294967295.0.0"}, {"4294967296.0.0", "none"},
                          {"1.2.x", "none"}};
  for (const auto& c : triples) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shown(parse_version_triple(c.text)), c.version);
  }
  EXPECT_TRUE(tool_dir_matches("oras", "aqua-oras"));
  EXPECT_TRUE(tool_dir_matches("oras", "oras"));
  // The first name starts with the tool's name instead of ending in it; the second ends in it but
  // lacks the dash.
  EXPECT_FALSE(tool_dir_matches("oras", "oras-extra"));
  EXPECT_FALSE(tool_dir_matches("oras", "xoras"));
}

// 1.10.0 must beat 1.9.9, which a comparison as text would order the other way round. "latest" and
// "1.2" are not triples and are passed over although they hold the file.
TEST(ToolVersions, NewestVersionFolderHoldingTheExecutable) {
  testing::TempDir dir;
  dir.write("oras/1.9.9/bin/oras", "");
  dir.write("oras/1.10.0/oras", "");
  dir.mkdir("oras/1.10.0/bin/oras");  // a folder where the file is looked for first
  dir.write("oras/latest/oras", "");
  dir.write("oras/1.2/oras", "");
  dir.mkdir("oras/2.0.0");  // no executable
  auto newest = newest_tool_version(dir.file("oras"), "oras");
  ASSERT_TRUE(newest);
  EXPECT_EQ(version_text(newest->first), "1.10.0");
  EXPECT_EQ(newest->second, dir.file("oras/1.10.0/oras"));
  // A folder that cannot be listed gives no version instead of an exception.
  EXPECT_FALSE(newest_tool_version(dir.file("absent"), "oras"));
}

// The host is built from the runner, so the runner is declared before it: members are constructed
// in declaration order and destroyed in reverse.
class ToolLookup : public ::testing::Test {
 protected:
  // The folders named here need not exist; each test writes those it needs.
  ToolSearch search(bool windows) {
    ToolSearch s;
    s.windows = windows;
    s.user_dirs = {dir_.file("links")};
    s.search_path = {dir_.file("path")};
    s.mise_installs = dir_.file("mise-installs");
    return s;
  }
  testing::TempDir dir_;
  FakeRunner runner_;
  SetupHost host_{runner_, "tavrel", false};
};

TEST_F(ToolLookup, WindowsNamesUserFoldersAndRegistryPaths) {
  // Host and search carry separate Windows flags, so both are set.
  host_.windows = true;
  // cosign kept only under its Windows release name, on PATH.
  dir_.write("path/cosign-windows-amd64.exe", "");
  // The fake runner is told about the program separately, as writing the file does not register it
  // there.
  runner_.add_program("cosign-windows-amd64", dir_.file("path/cosign-windows-amd64.exe"));
  EXPECT_EQ(find_tool(host_, search(true), "cosign"), std::optional<std::string>("cosign-windows-amd64"));

  // Just installed by winget into the per-user links folder that PATH does not name yet.
  dir_.write("links/oras.exe", "");
  // The runner knows no "oras", so the answer is a full path, where the cosign lookup above gave a
  // bare name.
  EXPECT_EQ(find_tool(host_, search(true), "oras"), dir_.file("links/oras.exe").string());

  // Only the machine's Path value names the folder: quotes dropped, empty pieces skipped; a
  // folder whose name is not ASCII arrives as it is stored.
  const std::string machine_value = "C:\\a;;\"" + dir_.file("machine").string() + "\";";
  const std::string user_value = dir_.file("Zo\xC3\xAB").string();
  // A runner of its own, so the check for no calls below covers just the two registry lookups.
  FakeRunner registry;
  SetupHost host{registry, "tavrel", true, [&](RegistryHive hive, std::string_view key) -> std::optional<std::string> {
                   if (hive == RegistryHive::kLocalMachine && key == kMachineEnvironmentSubkey) return machine_value;
                   if (hive == RegistryHive::kCurrentUser && key == kUserEnvironmentSubkey) return user_value;
                   return std::nullopt;
                 }};
  dir_.write("machine/tool.exe", "");
  dir_.write("Zo\xC3\xAB/user-tool.exe", "");
  EXPECT_EQ(find_tool_in_known_dirs(host, search(true), "tool"), dir_.file("machine/tool.exe"));
  EXPECT_EQ(find_tool_in_known_dirs(host, search(true), "user-tool"), dir_.file("Zo\xC3\xAB/user-tool.exe"));
  // The folders come from the registry callback and the files from disk; no program is started to
  // find them.
  EXPECT_TRUE(registry.calls().empty());

  // A value left unexpanded: its %VAR% names the folder in the run's environment.
  FakeRunner expandable;
  // Joined with the platform's own separator, so the expanded text names the folder on whichever
  // system the test runs.
  const std::string unexpanded =
      "%TOOLROOT%" + std::string(1, std::filesystem::path::preferred_separator) + "expanded";
  SetupHost expanding{expandable, "tavrel", true,
                      [&](RegistryHive, std::string_view) -> std::optional<std::string> { return unexpanded; }};
  dir_.write("expanded/tool.exe", "");
  auto with_env = search(true);
  // TOOLROOT is the parent folder, so "%TOOLROOT%" plus "expanded" leads back to the folder just
  // written.
  with_env.env = Env({{"TOOLROOT", dir_.file("expanded").parent_path().string()}}, ".");
  EXPECT_EQ(find_tool_in_known_dirs(expanding, with_env, "tool"), dir_.file("expanded/tool.exe"));

  // PATH values given by the caller are searched instead of the registry.
  auto given = search(true);
  given.path_values = std::vector<std::string>{"\"" + dir_.file("expanded").string() + "\""};
  EXPECT_EQ(find_tool_in_known_dirs(host_, given, "tool"), dir_.file("expanded/tool.exe"));
}

// The runner finds only the shim. Both install folders match the tool, one by its "-oras" ending,
// and the newer 1.3.1 must win over 1.2.0 across them.
TEST_F(ToolLookup, MiseShimResolvesToTheNewestInstall) {
  dir_.write("mise/shims/oras", "#!/bin/sh\n");
  dir_.write("mise-installs/aqua-oras-project-oras/1.2.0/oras", "");
  dir_.write("mise-installs/oras/1.3.1/bin/oras", "");
  auto s = search(false);
  s.search_path = {dir_.file("mise/shims")};
  runner_.add_program("oras", dir_.file("mise/shims/oras"));
  const auto real = dir_.file("mise-installs/oras/1.3.1/bin/oras").string();
  EXPECT_EQ(find_tool(host_, s, "oras"), std::optional<std::string>(real));
  // The answer is registered under the resolved path, so the version is read only if that file is
  // run and not the shim's name.
  runner_.on(real, {"version"}, FakeAnswer::ok("Version:    1.3.1\nGo version: go1.23"));
  EXPECT_EQ(shown(tool_version(host_, s, "oras")), "1.3.1");
  EXPECT_EQ(runner_.calls().back().op, "run_with_minimal_env");

  // A plain program on PATH is used by its name; a failing "version" run has no version.
  FakeRunner plain;
  plain.add_program("cosign", "/usr/bin/cosign").on("cosign", {"version"}, FakeAnswer::exit(2));
  SetupHost host{plain, "tavrel", false};
  EXPECT_EQ(find_tool(host, search(false), "cosign"), std::optional<std::string>("cosign"));
  EXPECT_EQ(shown(tool_version(host, search(false), "cosign")), "none");
  EXPECT_FALSE(tool_present(host, search(false), "absent"));
}

TEST(ToolInstall, CommandTextsAndTheInstallStep) {
  const auto& oras = managed_tools()[0];
  const auto winget = tool_install_command(true, oras, true);
  EXPECT_EQ(winget.shown,
            "winget upgrade --id ORASProject.ORAS -e --source winget --disable-interactivity "
            "--accept-source-agreements --accept-package-agreements");
  EXPECT_EQ(winget.program, "winget");

  // A copy, so the digests set here leave the table's own entry unchanged for the manual case
  // below.
  ManagedTool pinned = oras;
  // A SHA-256 digest is 64 characters long in hex.
  const std::string digest(64, 'a');
  for (auto& asset : pinned.assets) asset.sha256 = digest;
  const auto download = tool_install_command(false, pinned, false);
  EXPECT_EQ(download.shown,
            "mkdir -p ~/.local/bin ~/.cache/tavrel && cd ~/.cache/tavrel && curl -fsSLo "
            "oras.tar.gz https://github.com/oras-project/oras/releases/download/v1.3.1/"
            "oras_1.3.1_linux_amd64.tar.gz && echo '" + digest +
                "  oras.tar.gz' | sha256sum -c --quiet && tar -xzf oras.tar.gz -C ~/.local/bin "
                "oras && rm oras.tar.gz");
  EXPECT_EQ(download.program, "sh");
  // The parentheses group the whole chain, so the single redirection sends every step's standard
  // output to standard error.
  EXPECT_EQ(download.args, (std::vector<std::string>{"-c", "( " + download.shown + " ) >&2"}));
  ManagedTool cosign = managed_tools()[1];
  for (auto& asset : cosign.assets) asset.sha256 = digest;
  // Cosign comes as a bare program, not an archive, so it is copied with its executable mode
  // instead of being unpacked.
  EXPECT_NE(tool_install_command(false, cosign, false)
                .shown.find("&& install -m 0755 cosign ~/.local/bin/cosign && rm cosign"),
            std::string::npos);

  // Without the published digest nothing unchecked is downloaded: the person is told instead.
  const auto manual = tool_install_command(false, oras, false);
  EXPECT_EQ(manual.shown, "install oras 1.3.1 from its release page into a folder on your PATH");
  // No arguments means there is no command to run, only text to show.
  EXPECT_FALSE(manual.args);

  StringWriter out_text, err_text;
  Output out(out_text, err_text, true);
  FakeRunner runner;
  SetupHost host{runner, "tavrel", true};
  runner.on_any("winget", FakeAnswer::ok());
  EXPECT_EQ(install_tool(out, host, oras, false),
            (std::pair<bool, std::string>{true, tool_install_command(true, oras, false).shown}));
  EXPECT_EQ(runner.calls().back().op, "run_attached");
  EXPECT_NE(out_text.text().find("\"key\":\"oras.installing\""), std::string::npos);
  SetupHost linux_host{runner, "tavrel", false};
  // With no digest and no winget on Linux, the step reports false and hands back the manual
  // instruction.
  EXPECT_EQ(install_tool(out, linux_host, oras, false), (std::pair<bool, std::string>{false, manual.shown}));
}

}  // namespace
}  // namespace tavrel

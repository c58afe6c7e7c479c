/*
 * Tests the Path rewriting as plain text and the whole repair against a temporary profile with
 * scripted `reg` and `powershell` answers. The `windows` flag is passed by hand, so the Windows
 * branches run on any host and no real registry is needed. The fixture creates only the desktop
 * application's program; a test that needs the stand-alone copy writes it first. The Path given to
 * `env` is the process's own, the one given to `stored_path` is the registry's, and the repair
 * reads both.
 */
#include "cli/src/services/release/user_path.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/host/process_stamp.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using testing::FakeAnswer;
using testing::FakeRunner;

TEST(UserPath, RewritesThePathValue) {
  const Env env = testing::EnvBuilder().set("LOCALAPPDATA", R"(C:\Users\p\AppData\Local)").build();
  const std::filesystem::path standalone = R"(C:\Users\p\AppData\Local\Programs\tavrel)";
  const std::filesystem::path desktop = R"(C:\Users\p\AppData\Local\Tavrel)";
  struct Case {
    std::string current;
    std::optional<std::string> rewritten;
  };
  // In turn: an entry spelled with the variable and forward slashes is removed and the new folder
  // appended; a present folder in other case counts as present; blanks vanish once something is
  // added; blanks alone change nothing; with the old folder gone and the new one already there,
  // nothing is appended.
  const std::vector<Case> cases = {
      {R"(C:\bin;%LOCALAPPDATA%/Programs/tavrel/;D:\x)", R"(C:\bin;D:\x;C:\Users\p\AppData\Local\Tavrel)"},
      {R"(C:\bin;%LOCALAPPDATA%/TAVREL/)", std::nullopt},
      {"a;;b;  ;", R"(a;b;C:\Users\p\AppData\Local\Tavrel)"},
      {R"(a;;C:\Users\p\AppData\Local\Tavrel;  ;)", std::nullopt},
      {R"(C:\USERS\P\APPDATA\LOCAL\PROGRAMS\TAVREL;C:\Users\p\AppData\Local\Tavrel)", R"(C:\Users\p\AppData\Local\Tavrel)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    EXPECT_EQ(rewrite_user_path(c.current, standalone, desktop, env), c.rewritten);
  }
  // The closing "\" is followed by a blank, so it is dropped only because trimming comes first.
  EXPECT_EQ(normalize_path_entry("  C:\\Ünïcode\\ÀÉ\\Ωμέγα\\ДОМ\\ ", env), "c:\\ünïcode\\àé\\ωμέγα\\дом");
  // A profile folder in any cased script is the same folder in either case (Vietnamese, accented
  // Greek capitals, Armenian, Georgian).
  EXPECT_EQ(normalize_path_entry("C:\\Users\\ĐẶNG\\Ώρα\\ԱՐԱ\\ႠႡ", env), "c:\\users\\đặng\\ώρα\\արա\\ⴀⴁ");
  const Env vietnamese = testing::EnvBuilder().set("LOCALAPPDATA", R"(C:\Users\ĐẶNG\AppData\Local)").build();
  // The entry that stays keeps its lower-case spelling; it is not replaced by the spelling of the
  // folder passed in.
  EXPECT_EQ(rewrite_user_path(R"(c:\users\đặng\appdata\local\programs\tavrel;c:\users\đặng\appdata\local\tavrel)",
                              R"(C:\Users\ĐẶNG\AppData\Local\Programs\tavrel)", R"(C:\Users\ĐẶNG\AppData\Local\Tavrel)",
                              vietnamese),
            R"(c:\users\đặng\appdata\local\tavrel)");
}

// A Windows profile under a temporary LOCALAPPDATA with the desktop application's tavrel.exe.
class UserPathFix : public ::testing::Test {
 protected:
  UserPathFix() {
    dir_.write("Local/Tavrel/tavrel.exe", "desktop");
    standalone_ = dir_.path() / "Local" / "Programs" / "tavrel";
    desktop_ = dir_.path() / "Local" / "Tavrel";
  }
  Env env(const std::string& path) const {
    return testing::EnvBuilder().set("LOCALAPPDATA", (dir_.path() / "Local").string()).set("Path", path).build();
  }
  void stored_path(const std::string& value) {
    // Laid out as `reg query` prints a value: a blank line, the key, then the indented name, type
    // and data.
    runner_.on("reg", {"query", "HKCU\\Environment", "/v", "Path"},
               FakeAnswer::ok("\r\nHKEY_CURRENT_USER\\Environment\r\n    Path    REG_EXPAND_SZ    " + value + "\r\n\r\n"));
  }
  testing::TempDir dir_;
  FakeRunner runner_;
  std::filesystem::path standalone_, desktop_;
};

TEST_F(UserPathFix, RetiresTheStandaloneCopyAndPointsThePathAtTheDesktopApp) {
  const auto target = dir_.write("Local/Programs/tavrel/tavrel.exe", "old");
  stored_path(R"(C:\bin;)" + standalone_.string());
  const std::string rewritten = R"(C:\bin;)" + desktop_.string();
  runner_.on("reg", {"add", "HKCU\\Environment", "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", rewritten, "/f"}, FakeAnswer::ok());
  // The failing answer shows that the notice to running programs is optional: the text about the
  // PATH is still expected below.
  runner_.on("powershell",
             {"-NoProfile", "-NonInteractive", "-Command",
              "[Environment]::SetEnvironmentVariable('TAVREL_PATH_TOUCH', $null, 'User')"},
             FakeAnswer::exit(1));
  const auto texts = add_cli_to_user_path(env(standalone_.string()), runner_, true);
  const std::string old = target.string() + ".old";
  ASSERT_EQ(texts, (std::vector<std::string>{
                       "retired " + target.string() + ", which shadowed the desktop app's tavrel (" +
                           (desktop_ / "tavrel.exe").string() + "): renamed to " + old,
                       "your user PATH now reaches the desktop app's tavrel (" + desktop_.string() + ") and no longer " +
                           standalone_.string()}));
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(std::filesystem::exists(old));
  EXPECT_EQ(runner_.calls_to("powershell").size(), 1u);

  // The next run, from a new terminal whose Path reaches the desktop app, has nothing to do.
  FakeRunner quiet;
  // The stand-alone program is gone and this Path names only the desktop folder, so the call
  // returns before asking `reg`.
  EXPECT_TRUE(add_cli_to_user_path(env(desktop_.string()), quiet, true).empty());
  EXPECT_TRUE(quiet.calls().empty());
  // Here the Path does name the stand-alone folder, so only the flag keeps the call idle.
  EXPECT_TRUE(add_cli_to_user_path(env(standalone_.string()), quiet, false).empty());
  EXPECT_TRUE(quiet.calls().empty());
}

TEST_F(UserPathFix, ACopyThatCannotBeRenamedIsSaidOnce) {
  const auto target = dir_.write("Local/Programs/tavrel/tavrel.exe", "old");
  // Folders that are not empty stand where both new names would go, so both renames fail.
  dir_.write("Local/Programs/tavrel/tavrel.exe.old/keep", "x");
  std::filesystem::path pid_name = target;
  // Must be built just as the code under test builds its second name; both run in one process, so
  // the id agrees.
  pid_name.replace_extension("exe." + std::to_string(current_process_id()) + ".old");
  dir_.write(std::filesystem::relative(pid_name / "keep", dir_.path()).string(), "x");
  stored_path(desktop_.string());
  // The process's Path is already right, yet the registry is still queried because the copy
  // remains and a text was produced.
  const auto texts = add_cli_to_user_path(env(desktop_.string()), runner_, true);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].starts_with("cannot retire " + target.string() + ", which shadows the desktop app's tavrel ("))
      << texts[0];
  EXPECT_TRUE(texts[0].ends_with("; close the programs that run it, then run: tavrel doctor --fix"));
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(runner_.calls_to("reg").size(), 1u);  // the stored Path needed no change
}

TEST_F(UserPathFix, TheUpdateRefreshesTheDesktopCopyWhenRunFromTheStandaloneOne) {
  const Env local = env("");
  const auto desktop_cli = desktop_ / "tavrel.exe";
  // The stand-alone file was never written in this test: the answer rests on the path, and only
  // the desktop program has to exist.
  EXPECT_EQ(shadowed_desktop_cli(local, standalone_ / "tavrel.exe", true), desktop_cli);
  EXPECT_EQ(shadowed_desktop_cli(local, desktop_cli, true), std::nullopt);
  EXPECT_EQ(shadowed_desktop_cli(local, standalone_ / "tavrel.exe", false), std::nullopt);
  EXPECT_TRUE(same_path_ignoring_case(R"(C:\USERS\P\TAVREL.EXE)", R"(C:\Users\p\tavrel.exe)"));
  // Only the separators differ, and they are compared as they stand.
  EXPECT_FALSE(same_path_ignoring_case(R"(C:\Users\p\tavrel.exe)", R"(C:/Users/p/tavrel.exe)"));
}

}  // namespace
}  // namespace tavrel

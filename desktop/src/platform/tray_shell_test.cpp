#include "desktop/src/platform/tray_shell.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrel::desktop {
namespace {

// The panel's output reaches the tray's line handler one trimmed line at a time.
TEST(TrayShell, PanelOutputGivesTrimmedWholeLines) {
  struct Case {
    std::string output;
    std::vector<std::string> lines;
    std::string left;
  };
  const std::vector<Case> cases = {
      {"tab site\nfocus true\n", {"tab site", "focus true"}, ""},
      {" focus true \r\n\ttab components\t\n", {"focus true", "tab components"}, ""},
      {"settings\nrun {\"kind\"", {"settings"}, "run {\"kind\""},
      {"\n", {""}, ""},
      {"tab si", {}, "tab si"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::string buffer = c.output;
    EXPECT_EQ(take_panel_lines(buffer), c.lines);
    EXPECT_EQ(buffer, c.left);
  }
}

TEST(TrayShell, StartAtLoginEntryQuotesThePath) {
  struct Case {
    std::string path;
    std::string exec;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/tavrel-desktop", R"(Exec="/usr/bin/tavrel-desktop")"},
      {"/home/a b/tavrel-desktop", R"(Exec="/home/a b/tavrel-desktop")"},
      {"/opt/$x/`y`/\"q\"", R"(Exec="/opt/\\$x/\\`y\\`/\\"q\\"")"},
      {"/opt/back\\slash", R"(Exec="/opt/back\\\\slash")"},
      {"/opt/100%", R"(Exec="/opt/100%%")"},
      {"/opt/new\nline", R"(Exec="/opt/newline")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string entry = autostart_entry_text(c.path);
    EXPECT_NE(entry.find("\n" + c.exec + "\n"), std::string::npos) << entry;
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n"));
    EXPECT_NE(entry.find("\nIcon=tavrel-desktop\n"), std::string::npos);
  }
  EXPECT_EQ(tray_level_colour(TrayLevel::kTrouble), (std::array<std::uint8_t, 3>{229, 72, 77}));
}

TEST(TrayShell, StartAtLoginEntryLivesUnderAConfigFolderOrNowhere) {
  struct Case {
    std::string name;
    Env::Vars vars;
    std::optional<std::string> file;
  };
  const std::vector<Case> cases = {
      {"config folder", {{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}}, "/c/autostart/ov.tavrel.desktop.desktop"},
      {"empty config folder", {{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config/autostart/ov.tavrel.desktop.desktop"},
      // Never the working folder's ".config": the entry would be written where the tray was started.
      {"empty home", {{"XDG_CONFIG_HOME", ""}, {"HOME", ""}}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = autostart_entry_file(Env(c.vars, "/w"));
    if (c.file) {
      EXPECT_EQ(file.value(), *c.file);
    } else {
      EXPECT_EQ(file.error(), kNoAutostartFolder);
    }
  }
}

}  // namespace
}  // namespace tavrel::desktop

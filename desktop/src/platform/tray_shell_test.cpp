#include "desktop/src/platform/tray_shell.hpp"

#include <gtest/gtest.h>

#include <filesystem>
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
    PanelOutput output;
    EXPECT_EQ(take_panel_lines(output, c.output), c.lines);
    EXPECT_EQ(output.partial, c.left);
  }
}

// The panel hands on the site answer the program gave as one line: read as the pipe gives it, in
// small reads, a line past the cap is passed over to its line feed, never held whole nor looked
// through again on each read (the tray's main loop reads it), and the next line is read as ever.
TEST(TrayShell, APanelLinePastTheCapIsPassedOverAsItComes) {
  struct Case {
    std::string name;
    std::size_t length;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"at the cap", kMaxPanelLineBytes, true},
      {"a byte past it", kMaxPanelLineBytes + 1, false},
      {"many megabytes", 16 * kMaxPanelLineBytes, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = "site " + std::string(c.length - 5, 'x');
    const std::string stream = "focus true\n" + line + "\ntab site\n";
    PanelOutput output;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < stream.size(); at += 4096) {
      for (std::string& taken : take_panel_lines(output, std::string_view(stream).substr(at, 4096))) {
        lines.push_back(std::move(taken));
      }
      ASSERT_LE(output.partial.size(), kMaxPanelLineBytes);
    }
    const std::vector<std::string> expected =
        c.taken ? std::vector<std::string>{"focus true", line, "tab site"} : std::vector<std::string>{"focus true", "tab site"};
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(output.partial.empty());
    EXPECT_FALSE(output.skipping);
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
      // A line break or a tab goes in as the entry's own escape, which its reader turns back into
      // that character: dropped, the entry would start another program than this one.
      {"/opt/new\nline", R"(Exec="/opt/new\nline")"},
      {"/opt/cr\r/tab\t", R"(Exec="/opt/cr\r/tab\t")"},
      {"/opt/caf\xC3\xA9", "Exec=\"/opt/caf\xC3\xA9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string entry = autostart_entry_text(c.path).value();
    EXPECT_NE(entry.find("\n" + c.exec + "\n"), std::string::npos) << entry;
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n"));
    EXPECT_NE(entry.find("\nIcon=tavrel-desktop\n"), std::string::npos);
  }
  EXPECT_EQ(tray_level_colour(TrayLevel::kTrouble), (std::array<std::uint8_t, 3>{229, 72, 77}));
}

// A path the entry cannot carry is refused, and no entry is written: a byte that is not UTF-8 makes
// the whole Exec line unreadable, and a control character has no escape in the entry.
TEST(TrayShell, StartAtLoginRefusesAPathTheEntryCannotCarry) {
  const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / "tray-autostart";
  std::filesystem::remove_all(folder);
  const std::filesystem::path file = folder / "autostart" / "entry.desktop";
  for (const std::string& path : {std::string("/opt/caf\xE9/tavrel-desktop"), std::string("/opt/a\x01" "b/tavrel-desktop"),
                                 std::string("/opt/del\x7F/tavrel-desktop")}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(autostart_entry_text(path).has_value());
    const auto set = set_autostart_entry(file, path, true);
    ASSERT_FALSE(set.has_value());
    EXPECT_NE(set.error().find("start-at-login"), std::string::npos) << set.error();
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  EXPECT_TRUE(set_autostart_entry(file, "/usr/bin/tavrel-desktop", true).has_value());
  EXPECT_TRUE(std::filesystem::exists(file));
  std::filesystem::remove_all(folder);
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

#include <gtest/gtest.h>

#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/short_texts.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {
namespace {

TEST(ShortTextsTest, NpmWarningsProbesAndRestorePairs) {
  EXPECT_TRUE(is_npm_warning_line("  NPM WARN deprecated x"));
  EXPECT_TRUE(is_npm_warning_line("npm warning y"));
  EXPECT_FALSE(is_npm_warning_line("npm ERR! z"));
  EXPECT_FALSE(is_npm_warning_line("npm war"));
  EXPECT_EQ(local_connector_base_url(), "http://127.0.0.1:39751/");
  EXPECT_EQ(probe_failure_text(ProbeOutcome(std::uint16_t{499})), std::nullopt);
  EXPECT_EQ(probe_failure_text(ProbeOutcome(std::uint16_t{503})), "answered 503");
  EXPECT_EQ(probe_failure_text(ProbeOutcome(std::string("connection refused"))), "connection refused");
  EXPECT_EQ(restore_pair_texts({{"sales", std::nullopt}, {"crm", "crm_dev"}}),
            (std::vector<std::string>{"sales -> (its own database)", "crm -> crm_dev"}));
}

// A VM's name is its folder's and files' name: on Windows a device name would open the device.
TEST(ShortTextsTest, VmFileNamesRefuseWindowsDevicesOnlyOnWindows) {
  struct Case {
    std::string name;
    bool on_linux;
    bool on_windows;
  } cases[] = {
      {"con", true, false},   {"NUL", true, false},    {"Aux", true, false},   {"prn", true, false},
      {"com1", true, false},  {"COM9", true, false},   {"lpt1", true, false},  {"Lpt9", true, false},
      {"com0", true, true},   {"lpt10", true, true},   {"com", true, true},    {"console", true, true},
      {"con-1", true, true},  {"nul2", true, true},    {"tavrel-ws2025-core", true, true},
      // Not VM names anywhere: the grammar refuses them before the device rule is asked.
      {"con.txt", false, false}, {"com\xC2\xB9", false, false}, {"1con", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_vm_file_name(c.name, false), c.on_linux) << c.name;
    EXPECT_EQ(is_vm_file_name(c.name, true), c.on_windows) << c.name;
  }
}

TEST(ShortTextsTest, TablesPadByCharactersAndLeaveTheLastColumn) {
  EXPECT_EQ(pad_right("é", 3), "é  ");
  EXPECT_EQ(pad_right("long", 2), "long");
  EXPECT_EQ(render_text_table({"a", "bb"}, {{"ééé", ""}, {"x", "y"}}), "a    bb\nééé\nx    y\n");
}

// Every listing's cells stay on their line and within 60 characters, counted as characters.
TEST(ShortTextsTest, TableCellsAreOneLineAndCutPastSixtyCharacters) {
  std::string e60;
  for (int i = 0; i < 60; ++i) e60 += "é";
  struct Case {
    std::string cell;
    std::string shown;
  } cases[] = {
      {std::string(60, 'x'), std::string(60, 'x')},
      {std::string(61, 'x'), std::string(59, 'x') + "\u2026"},
      {e60, e60},
      {e60 + "é", e60.substr(0, 2 * 59) + "\u2026"},
      {"a\tb\r\nc", "a b  c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell);
    EXPECT_EQ(table_cell(c.cell), c.shown);
    EXPECT_EQ(render_text_table({"h", "last"}, {{c.cell, "z"}}),
              "h" + std::string(utf8_char_count(c.shown) + 1, ' ') + "last\n" + c.shown + "  z\n");
  }
}

}  // namespace
}  // namespace tavrel

/*
 * Checks the wizard's memory, the text decoder and the installer hint against real files in a
 * temporary folder. The memory tests go from bytes to WizardMemory and back, then through the
 * functions that change it, and look at both wizard.json and the settings' wizard_done flag
 * afterwards. One test holds the settings lock itself to show that a change waits for it. The hint
 * is looked up from a UTF-16 note and a real extended attribute on the installer file.
 */
#include "desktop/src/ops/wizard_memory.hpp"

#include <sys/xattr.h>

#include <functional>

#include <gtest/gtest.h>

#include "desktop/src/core/settings.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

TEST(WizardMemory, ReadingTakesAllOrNothing) {
  struct Case {
    std::string name;
    std::string bytes;
    WizardMemory memory;
  };
  // Designated initializers must follow the field order of WizardMemory, so `vm` comes after
  // `restart` here although the JSON has it second. Fields left out keep their defaults, so {}
  // expects that nothing was kept, not even a valid `opened` that stood before the bad key.
  const Case cases[] = {
      {"done only", R"({"done": true})", {.done = true}},
      {"every key", R"({"opened":true,"vm":false,"resume":true,"restart":true,"done":false,"later":1})",
       {.opened = true, .resume = true, .restart = true, .vm = false}},
      {"vm null", R"({"vm": null, "resume": true})", {.resume = true}},
      {"a text for a flag", R"({"opened": true, "done": "yes"})", {}},
      {"vm a number", R"({"opened": true, "vm": 1})", {}},
      {"a key twice", R"({"opened": true, "opened": true})", {}},
      {"trailing text", R"({"opened": true} x)", {}},
      {"not an object", R"([true])", {}},
      {"empty", "", {}},
      {"the site task asked for", R"({"resume": true, "site_task": "wizard-1700000000"})",
       {.resume = true, .site_task = "wizard-1700000000"}},
      // The id goes into a file name: another form names no task, and the rest is kept.
      {"a site task that climbs out", R"({"resume": true, "site_task": "wizard-1/../../x"})", {.resume = true}},
      {"a site task of another form", R"({"resume": true, "site_task": "tray-1"})", {.resume = true}},
      {"a site task that is no text", R"({"resume": true, "site_task": 5})", {.resume = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_wizard_state(c.bytes), c.memory);
  }
  // Written only when set, after the five keys, and read back.
  EXPECT_EQ(render_wizard_state({}), "{\n  \"opened\": false,\n  \"vm\": null,\n  \"resume\": false,\n  \"restart\": false,\n  \"done\": false\n}");
  const WizardMemory asked{.resume = true, .site_task = "wizard-7"};
  EXPECT_TRUE(render_wizard_state(asked).ends_with("\"done\": false,\n  \"site_task\": \"wizard-7\"\n}"));
  EXPECT_EQ(parse_wizard_state(render_wizard_state(asked)), asked);
}

// A folder in the place of a file the wizard reads is a file that cannot be read: nothing
// remembered, no hint. Never an exception.
TEST(WizardMemory, AFolderInPlaceOfAFileItReadsIsNotRead) {
  testing::TempDir dir;
  const auto settings = dir.file("conf/desktop/settings.json");
  struct Case {
    std::string name;
    std::filesystem::path file;
    // A callable and not a value, because the reading must happen in the loop, after a folder has
    // been made at the very path where the file is looked for.
    std::function<bool()> read_as_nothing;
  };
  const Case cases[] = {
      {"the wizard's memory", wizard_state_path(settings),
       [&] { return read_wizard_state(wizard_state_path(settings)) == WizardMemory{}; }},
      {"the installer's name", dir.file("program/installed-from.txt"),
       [&] { return installer_hint_in(dir.file("program")) == std::nullopt; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(c.file);
    EXPECT_TRUE(c.read_as_nothing());
  }
}

TEST(WizardMemory, RunsRecordTheirEndAndDoneStays) {
  testing::TempDir dir;
  // The settings folder does not exist yet: the first write makes it.
  const auto settings = dir.file("conf/desktop/settings.json");
  mark_run_started(settings);
  EXPECT_EQ(dir.read("conf/desktop/wizard.json"),
            "{\n  \"opened\": false,\n  \"vm\": null,\n  \"resume\": true,\n  \"restart\": false,\n  \"done\": false\n}");
  record_wizard_outcome(settings, true, false);
  EXPECT_EQ(read_wizard_state(wizard_state_path(settings)), (WizardMemory{.resume = true, .restart = true}));
  EXPECT_FALSE(parse_settings(settings).wizard_done);
  record_wizard_outcome(settings, false, true);
  EXPECT_TRUE(parse_settings(settings).wizard_done);
  // A later run that did not finish passes false for `done` and still leaves it true. `resume` and
  // `restart` stay false, so `done` is the only field that differs from the default.
  record_wizard_outcome(settings, false, false);
  EXPECT_EQ(read_wizard_state(wizard_state_path(settings)), (WizardMemory{.done = true}));
}

TEST(WizardMemory, MarkDoneKeepsRestartAndChoice) {
  testing::TempDir dir;
  const auto settings = dir.file("settings.json");
  dir.write("wizard.json", R"({"resume": true, "restart": true, "vm": false})");
  const WizardMemory after = mark_wizard_done(settings);
  EXPECT_EQ(after, (WizardMemory{.opened = true, .restart = true, .done = true, .vm = false}));
  EXPECT_EQ(read_wizard_state(dir.file("wizard.json")), after);
  EXPECT_TRUE(parse_settings(settings).wizard_done);
}

TEST(WizardMemory, ChangesWaitForTheSettingsLock) {
  testing::TempDir dir;
  const auto settings = dir.file("settings.json");
  // Another process's hold: a change may not write beside it, and says so in the log only.
  auto held = lock_settings(settings);
  ASSERT_TRUE(held) << held.error();
  auto thread = std::thread([&] { mark_run_started(settings); });
  // Gives the thread time to reach the lock. A thread that starts late leaves the file missing
  // too, so a slow machine can't fail the next check. That check has to stay an EXPECT: an ASSERT
  // would return while the thread is still joinable, and its destructor would end the program.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(dir.exists("wizard.json"));
  // Storing an error destroys the lock that `held` owned, which lets the waiting change go on; the
  // join then makes sure the file is written before it is read.
  held = std::unexpected(std::string("released"));
  thread.join();
  EXPECT_TRUE(read_wizard_state(dir.file("wizard.json")).resume);
}

TEST(TextFiles, DecodeWithAndWithoutAMark) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;
  };
  // Literals with zero bytes need their length, or they would end at the first zero; a literal is
  // split where the next letter would be taken into the hex escape. In the pair case 3D D8 00 DE
  // is D83D DE00, so U+1F600 and four bytes in UTF-8, and the lone D800 after it becomes U+FFFD.
  const Case cases[] = {
      {"utf-16 odd byte dropped", std::string("\xFF\xFE" "A\0B", 5), "A"},
      {"utf-16 mark only", "\xFF\xFE", ""},
      {"utf-16 pair and lone half", std::string("\xFF\xFE\x3D\xD8\x00\xDE\x00\xD8", 8), "\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {"utf-8 mark", "\xEF\xBB\xBF" "A", "A"},
      {"bad utf-8", "a\xC3", "a\xEF\xBF\xBD"},
      {"two bytes of a mark", "\xEF\xBB", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_text_file(c.bytes), c.text);
  }
}

// Puts a zero after each byte, which gives correct UTF-16 little-endian for ASCII only.
std::string utf16_with_mark(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(InstallerHint, TheDownloadMarkNamesTheLab) {
  // The test folder lies in the build tree (tmpfs before kernel 6.6 keeps no user attributes).
  testing::TempDir dir;
  const auto installer = dir.write("Downloads/tavrel-desktop.deb", "package");
  struct Case {
    std::string name;
    std::optional<std::string> mark;
    std::optional<std::string> hint;
  };
  const Case cases[] = {
      {"the get server's cli folder", "https://get.lab.example:8443/cli/tavrel-desktop.deb", "https://get.lab.example:8443"},
      {"http", "http://get.lab.example/cli/x.deb", std::nullopt},
      {"an underscore in the host", "https://get_lab.example/cli/x.deb", std::nullopt},
      {"a user name", "https://me@get.lab.example/cli/x.deb", std::nullopt},
      {"outside /cli/", "https://get.lab.example/other/x.deb", std::nullopt},
      {"no path", "https://get.lab.example", std::nullopt},
      {"no mark (copied from a share)", std::nullopt, std::nullopt},
  };
  // All cases share one installer file, so each pass first removes the mark of the pass before; a
  // failure when there is none is ignored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::removexattr(installer.c_str(), "user.xdg.origin.url");
    if (c.mark) {
      ASSERT_EQ(::setxattr(installer.c_str(), "user.xdg.origin.url", c.mark->data(), c.mark->size(), 0), 0)
          << "the build tree's file system keeps no user attributes";
    }
    // The spaces, the CR and the second line must not end up in the path: with them kept, the
    // installer would not be found and the first case would lose its hint.
    dir.write("program/installed-from.txt", utf16_with_mark("  " + installer.string() + "  \r\nsecond line\r\n"));
    EXPECT_EQ(installer_hint_in(dir.file("program")), c.hint);
  }
  dir.write("program/installed-from.txt", "\n" + installer.string());
  EXPECT_EQ(installer_hint_in(dir.file("program")), std::nullopt) << "an empty first line";
  EXPECT_EQ(installer_hint_in(dir.file("elsewhere")), std::nullopt) << "no installed-from.txt";
}

}  // namespace
}  // namespace tavrel::desktop

/*
 * Exercises reading, saving, locking and the folder rules of the settings functions on real files
 * in temporary folders. Most tests walk a table of cases, with a trace naming the row that failed.
 * Two tests fork a second writer, one to kill it in the middle of its saves and one to compete
 * with it for the lock. Privileges matter: the folder ownership test fails unless it runs as root,
 * while the read-only folder case is skipped for root, so one run cannot cover both.
 */
#include "desktop/src/core/settings.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "desktop/src/core/files.hpp"
#include "desktop/src/core/folders.hpp"
#include "testing/temp_dir.hpp"
#include "testing/program_driver.hpp"

namespace tavrel::desktop {
namespace {

// Several cases pair a valid language with a bad member. Expecting the defaults there shows that
// nothing of a refused file survives: "fr" beside hours of -1 must not come through.
TEST(Settings, ReadingTakesAWholeFileOrNothing) {
  Settings fr;
  fr.language = "fr";
  Settings with_install;
  // The fields are commit, version, build and time, so this install has no build and a time of 5.
  // The matching case spells the missing build as null and adds an unknown member "x", which must
  // be skipped.
  with_install.installs.push_back({"abc", "1.0", std::nullopt, 5});
  with_install.check_every_hours = 6;
  struct Case {
    std::string name;
    std::string text;
    Settings expect;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"not JSON", "language=fr", {}},
      {"empty object", "{}", {}},
      {"one key", "{\"language\": \"fr\"}", fr},
      {"unknown key skipped", "{\"language\": \"fr\", \"colour\": {\"deep\": [1, 2]}}", fr},
      {"byte-order mark", "\xEF\xBB\xBF{\"language\": \"fr\"}", {}},
      {"repeated key", "{\"language\": \"fr\", \"language\": \"es\"}", {}},
      {"negative hours", "{\"language\": \"fr\", \"check_every_hours\": -1}", {}},
      {"fractional hours", "{\"language\": \"fr\", \"check_every_hours\": 1.5}", {}},
      {"hours as text", "{\"language\": \"fr\", \"check_every_hours\": \"6\"}", {}},
      {"null language", "{\"language\": null}", {}},
      {"text after the object", "{\"language\": \"fr\"} x", {}},
      {"install without time", "{\"installs\": [{\"commit\": \"abc\", \"version\": \"1.0\"}]}", {}},
      {"install, null build", "{\"check_every_hours\": 6, \"installs\": [{\"commit\": \"abc\", \"version\": \"1.0\", \"build\": null, \"at\": 5, \"x\": 1}]}",
       with_install},
      {"null portal", "{\"portal\": null}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("settings");
    dir.write("settings.json", c.text);
    EXPECT_EQ(parse_settings(dir.file("settings.json")), c.expect);
  }
  // A missing file, and a missing folder above it, also read as the defaults.
  EXPECT_EQ(parse_settings("/nonexistent/settings.json"), Settings{});
}

// Something other than a file in the settings' place is a file that cannot be read: the defaults
// to show, nothing to keep, and the program's bookkeeping leaves it alone. Never an exception.
TEST(Settings, AFolderOrFifoInTheFilesPlaceCannotBeRead) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> plant;
    // The system's own error text, which `read_whole_file` puts after the path.
    std::string reason;
  };
  const Case cases[] = {
      {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, "Is a directory"},
      {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "Invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("settings");
    const auto path = dir.file("settings.json");
    c.plant(path);
    // The FIFO case also shows that the call returns: an ordinary blocking open of a FIFO for
    // reading waits until somebody opens it for writing, and nobody does here.
    EXPECT_EQ(read_whole_file(path), std::unexpected(path.string() + ": " + c.reason));
    EXPECT_EQ(parse_settings(path), Settings{});
    EXPECT_EQ(settings_to_keep(path), std::nullopt);
    // The change itself would succeed, so the failure below can only come from the file that could
    // not be read.
    auto kept = update_settings(path, UnreadableSettings::kLeave, [](Settings& s) -> std::expected<bool, std::string> {
      s.language = "es";
      return true;
    });
    EXPECT_FALSE(kept);
    // A save renames a new file into place, which would turn the FIFO into a regular file. This
    // shows that no such replacement took place.
    EXPECT_FALSE(std::filesystem::is_regular_file(path));
  }
  testing::TempDir dir("settings");
  // The length is passed because a string built from the bare literal would end at the zero byte
  // and hold just "a". The read must carry all four bytes.
  dir.write("whole", std::string("a\0b\n", 4));
  EXPECT_EQ(read_whole_file(dir.file("whole")), std::string("a\0b\n", 4));
  EXPECT_EQ(read_whole_file(dir.file("missing")), std::unexpected(dir.file("missing").string() + ": No such file or directory"));
}

TEST(Settings, SavedFileListsEveryKeyInOrder) {
  testing::TempDir dir("settings");
  // One known and one unknown key: the language must reach the new file, the unknown key must not.
  dir.write("settings.json", "{\"language\": \"es\", \"unknown\": 1}");
  const auto path = dir.file("new/folder/settings.json");
  Settings s = parse_settings(dir.file("settings.json"));
  s.installs.push_back({"c0ffee", "0.8.0", 5504, 17});
  ASSERT_TRUE(save_settings(path, s).has_value());
  // Compares the whole text, which pins the order of the keys, the indentation, null for the
  // absent portal and the final line feed. A new or moved key in `settings_json` has to be matched
  // here.
  EXPECT_EQ(dir.read("new/folder/settings.json"),
            "{\n  \"language\": \"es\",\n  \"notify_vpn_expiry\": true,\n  \"notify_vm_stopped\": true,\n"
            "  \"auto_check\": true,\n  \"check_every_hours\": 1,\n  \"auto_update\": true,\n"
            "  \"start_vm_on_open\": false,\n  \"installs\": [\n    {\n      \"commit\": \"c0ffee\",\n"
            "      \"version\": \"0.8.0\",\n      \"build\": 5504,\n      \"at\": 17\n    }\n  ],\n"
            "  \"portal\": null,\n  \"start_at_login_set\": false,\n  \"wizard_done\": false,\n"
            "  \"favourite_apps\": []\n}\n");
  // What was saved must read back as an equal record, so the writer and the reader agree on each
  // field, the install's build included.
  EXPECT_EQ(parse_settings(path), s);
  // The save made the folders itself, and both the file and its folder must be closed to other
  // users.
  EXPECT_EQ(dir.mode("new/folder/settings.json"), 0600u);
  EXPECT_EQ(dir.mode("new/folder"), 0700u);
}

TEST(Settings, WizardFlagWrittenOnce) {
  testing::TempDir dir("settings");
  const auto path = dir.file("settings.json");
  // With no file there, the change starts from the defaults and creates one.
  set_settings_flag(path);
  EXPECT_TRUE(parse_settings(path).wizard_done);
  // One key in compact form, which no save would produce: a save writes all the keys, indented.
  // Finding the same bytes after the second call therefore proves that it wrote nothing.
  dir.write("settings.json", "{\"wizard_done\": true}");
  set_settings_flag(path);
  EXPECT_EQ(dir.read("settings.json"), "{\"wizard_done\": true}");
}

// TAVREL_DESKTOP_CONFIG_DIR is used as it stands, while the other places get the program's folder
// name appended: XDG_CONFIG_HOME of /x gives /x/ov.tavrel.desktop/settings.json, and it wins over
// HOME. Paths are only computed, so none of these folders has to exist.
TEST(Settings, FolderFollowsTheEnvironment) {
  struct Case {
    Env::Vars vars;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {{{"TAVREL_DESKTOP_CONFIG_DIR", "/cfg"}, {"HOME", "/home/p"}}, "/cfg/settings.json"},
      {{{"TAVREL_DESKTOP_CONFIG_DIR", ""}, {"HOME", "/home/p"}}, "/home/p/.config/ov.tavrel.desktop/settings.json"},
      {{{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/home/p"}}, "/x/ov.tavrel.desktop/settings.json"},
      {{{"TMPDIR", "/t"}}, "/t/ov.tavrel.desktop/settings.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(settings_path(Env(c.vars, "/")).string(), c.expect);
}

// With HOME and the XDG folders unset the folders fall to the temporary folder, where another
// user may have made them first: such a folder, or one below a folder another user can change,
// is not used (its settings read as the defaults, nothing is written there), and the person's
// own one is, 0755 or named by TAVREL_DESKTOP_CONFIG_DIR.
TEST(Settings, OnlyAFolderOfThisPersonIsUsed) {
  ASSERT_EQ(::geteuid(), 0u) << "this test gives folders to another user: run it as root";
  // Any id but 0 would serve, since the test itself runs as 0.
  constexpr uid_t kOther = 65534;
  // Both values differ from the defaults, so reading a planted file by mistake would show in the
  // comparison with `Settings{}`.
  const std::string planted = R"({"start_vm_on_open": true, "portal": "https://elsewhere.example"})";
  struct Case {
    std::string name;
    std::function<void(const testing::TempDir&)> plant;  // makes tmp/ov.tavrel.desktop
    bool config_dir;                                      // named by TAVREL_DESKTOP_CONFIG_DIR
    std::string refusal;                                  // empty: used
    // The logs below it refused too: a link of the person's own, in a folder where nobody else
    // may change it, leads to a folder below which the person's logs may be kept.
    bool logs_refused = true;
  };
  // Gives back a function that plants the folder with this mode and owner. The inner function
  // copies what it uses, because `mode` and `owner` are gone by the time the loop calls it.
  const auto app_folder = [&](unsigned mode, uid_t owner) {
    return [=](const testing::TempDir& dir) {
      dir.write("tmp/ov.tavrel.desktop/settings.json", planted, 0644);
      dir.set_mode("tmp/ov.tavrel.desktop", mode);
      ASSERT_EQ(::chown(dir.file("tmp/ov.tavrel.desktop").c_str(), owner, owner), 0);
      ASSERT_EQ(::chown(dir.file("tmp/ov.tavrel.desktop/settings.json").c_str(), owner, owner), 0);
    };
  };
  const Case cases[] = {
      {"planted open to all", app_folder(0777, kOther), false, "belongs to another user"},
      {"planted closed", app_folder(0700, kOther), false, "belongs to another user"},
      {"the person's own, writable by others", app_folder(0777, 0), false, "can be written by others"},
      {"a link to the person's own",
       [](const testing::TempDir& dir) {
         dir.write("mine/settings.json", R"({"start_vm_on_open": true})", 0644);
         // The target would be acceptable by its owner and mode, so the refusal is owed to the
         // link alone.
         dir.set_mode("mine", 0700);
         ASSERT_EQ(::symlink(dir.file("mine").c_str(), dir.file("tmp/ov.tavrel.desktop").c_str()), 0);
       },
       false, "is a symbolic link", false},
      {"the person's own below a folder another user may change",
       [](const testing::TempDir& dir) {
         dir.write("tmp/ov.tavrel.desktop/settings.json", R"({"start_vm_on_open": true})", 0644);
         // Drops the sticky bit the loop has set on tmp. Without it any user could rename or
         // remove the person's folder and put another in its place, so the folder's own good mode
         // no longer suffices.
         dir.set_mode("tmp", 0777);
       },
       false, ", which anyone can write"},
      {"the person's own 0755", app_folder(0755, 0), false, ""},
      {"named by TAVREL_DESKTOP_CONFIG_DIR", app_folder(0700, 0), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("person-folder");
    dir.mkdir("tmp");
    // World-writable with the sticky bit, as a shared temporary folder usually is: users cannot
    // rename or remove each other's entries. The accepted 0755 case depends on such a parent being
    // allowed. It is set before planting because one case changes it again.
    dir.set_mode("tmp", 01777);
    c.plant(dir);
    Env::Vars vars{{"TMPDIR", dir.file("tmp").string()}};
    if (c.config_dir) vars["TAVREL_DESKTOP_CONFIG_DIR"] = dir.file("tmp/ov.tavrel.desktop").string();
    const Env env(vars, "/");
    const auto folder = dir.file("tmp/ov.tavrel.desktop");
    ASSERT_EQ(settings_path(env), folder / "settings.json");
    // Sorted, because a directory is listed in no particular order and two listings are compared.
    const auto listing = [&] {
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
      std::sort(names.begin(), names.end());
      return names;
    };
    // Taken before the update and the logs attempt, so that a lock, a temporary file or a logs
    // folder left by either would show up as a difference.
    const auto before = listing();
    // `kReplace` would put defaults in place of a file that cannot be read, so a failure here has
    // to come from the folder being refused.
    const auto changed = update_settings(settings_path(env), UnreadableSettings::kReplace,
                                         [](Settings& s) -> std::expected<bool, std::string> {
                                           s.language = "fr";
                                           return true;
                                         });
    const auto made_logs = make_private_dirs(logs_dir(env));
    if (c.refusal.empty()) {
      EXPECT_TRUE(changed) << changed.error();
      EXPECT_TRUE(made_logs) << made_logs.error();
      // This value comes from the planted file and "fr" from the change, so an update in an
      // accepted folder keeps the fields it did not touch.
      EXPECT_TRUE(parse_settings(settings_path(env)).start_vm_on_open);
      EXPECT_EQ(parse_settings(settings_path(env)).language, "fr");
      continue;
    }
    // The same refusal seen by the two readers: defaults to show, but none for the bookkeeping,
    // which must not take this for a missing file.
    EXPECT_EQ(parse_settings(settings_path(env)), Settings{});
    EXPECT_EQ(settings_to_keep(settings_path(env)), std::nullopt);
    ASSERT_FALSE(changed);
    EXPECT_NE(changed.error().find(c.refusal), std::string::npos) << changed.error();
    EXPECT_NE(changed.error().find(folder.string()), std::string::npos) << changed.error();
    // Goes past the settings functions: the file helpers refuse the folder too, so the rule also
    // covers other files kept there.
    EXPECT_FALSE(write_file_atomically(folder / "wizard.json", "{}", Durability::kSynced));
    EXPECT_FALSE(read_own_file(folder / "settings.json"));
    // Through the person's own link the logs may be made, so neither their refusal nor an
    // unchanged listing is expected in that case.
    if (!c.logs_refused) continue;
    ASSERT_FALSE(made_logs);
    EXPECT_NE(made_logs.error().find(folder.string()), std::string::npos) << made_logs.error();
    EXPECT_EQ(listing(), before) << "nothing is written into the folder";
  }
}

// A save killed at any point leaves the old file or the new one, never a mixture.
TEST(Settings, KilledSaveLeavesOldOrNew) {
  testing::TempDir dir("settings");
  const auto path = dir.file("settings.json");
  Settings old_record, new_record;
  new_record.language = "fr";
  // 2000 names of 40 characters make the file more than 80,000 bytes long, which gives the kill a
  // better chance to land inside a write.
  new_record.favourite_apps.assign(2000, std::string(40, 'a'));
  // Puts a whole file in place first, so there is something valid to read even if the child dies
  // before its first save is complete.
  ASSERT_TRUE(save_settings(path, old_record).has_value());
  for (int round = 0; round < 20; ++round) {
    // The child sends one byte once it runs, so the parent does not start counting down to the
    // kill before the child exists as a writer.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      (void)::write(ready[1], "x", 1);
      // Never leaves the loop; the kill ends it. Round 0 writes the new record, round 1 the old
      // one and so on, so each round tries to replace what the previous one may have left.
      for (;;) (void)save_settings(path, round % 2 ? old_record : new_record);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    // The reads serve as a delay that grows from none in round 0 to 950 in round 19, which moves
    // the moment of the kill. They also read while the child is replacing the file.
    for (int i = 0; i < round * 50; ++i) (void)parse_settings(path);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // `parse_settings` would hide a damaged file here: it answers with the defaults, and the old
    // record equals the defaults. `read_settings` gives none instead, and the next line catches
    // it.
    const auto read_back = read_settings(dir.read("settings.json"));
    ASSERT_TRUE(read_back.has_value());
    EXPECT_TRUE(*read_back == old_record || *read_back == new_record);
  }
}

// Two processes changing the file at once, as the tray and a panel do: with a plain read,
// change and write one of them overwrites the other's change.
TEST(Settings, ChangesOfTwoProcessesAtOnceAreAllKept) {
  testing::TempDir dir("settings");
  const auto path = dir.file("settings.json");
  constexpr int kRounds = 200;
  // Adds one name per update, so each of the 200 rounds is a separate lock, read and write that
  // can collide with the other process. The long wait keeps a crowded lock from counting as a
  // failure; any other error ends the run.
  const auto add_all = [&](const std::string& who) {
    for (int i = 0; i < kRounds; ++i) {
      auto done = update_settings(path, UnreadableSettings::kReplace, [&](Settings& s) -> std::expected<bool, std::string> {
        s.favourite_apps.push_back(who + std::to_string(i));
        return true;
      }, std::chrono::seconds(30));
      if (!done) return false;
    }
    return true;
  };
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // `_exit` keeps the child from returning into the test runner, where it would go on with the
  // remaining tests and remove the shared temporary folder.
  if (pid == 0) _exit(add_all("tray-") ? 0 : 1);
  const bool mine = add_all("panel-");
  // The child is waited for before anything is asserted, so a failed assertion cannot leave it
  // writing while the folder is being removed.
  const int status = testing::wait_for_exit(pid, "the tray's writer");
  ASSERT_TRUE(mine);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const Settings s = parse_settings(path);
  // Exactly 400 entries, and each expected name is looked up below: together these rule out both
  // lost and doubled changes.
  EXPECT_EQ(s.favourite_apps.size(), 2u * kRounds);
  for (const std::string who : {"tray-", "panel-"}) {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_NE(std::find(s.favourite_apps.begin(), s.favourite_apps.end(), who + std::to_string(i)),
                s.favourite_apps.end()) << who << i;
    }
  }
}

TEST(Settings, ChangeWaitsForTheLockOnlySoLong) {
  testing::TempDir dir("settings");
  const auto path = dir.file("settings.json");
  dir.write("settings.json", "{\"language\": \"fr\"}");
  // Held by this very process. `update_settings` opens the lock file anew, and that second take
  // must count as busy as well.
  auto held = lock_file(dir.file("settings.lock"));
  ASSERT_TRUE(held && *held);
  // Shows whether the change was called: it must not run before the lock is held.
  bool ran = false;
  const auto start = std::chrono::steady_clock::now();
  auto busy = update_settings(path, UnreadableSettings::kReplace, [&](Settings&) -> std::expected<bool, std::string> {
    ran = true;
    return true;
  }, std::chrono::milliseconds(150));
  // Only the lower bound is tested, as a loaded machine may well take longer than the 150 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "the settings are busy; try again");
  EXPECT_FALSE(ran);
  // Empties the optional inside the result, which destroys the lock and so releases it for the
  // next update.
  held->reset();
  auto done = update_settings(path, UnreadableSettings::kReplace, [](Settings& s) -> std::expected<bool, std::string> {
    s.auto_update = false;
    return true;
  });
  ASSERT_TRUE(done);
  // The language from the file survives a change of another field, and the record given back shows
  // it.
  EXPECT_EQ(done->language, "fr");
  EXPECT_FALSE(parse_settings(path).auto_update);
}

TEST(Settings, AFolderThatCannotBeWrittenIsNamedNotTheLock) {
  struct Case {
    std::string name;
    std::function<void(testing::TempDir&)> spoil;
    // Whether the case relies on the mode bits of the folder being enforced.
    bool needs_unprivileged;
  };
  const std::vector<Case> cases = {
      {"a read-only folder", [](testing::TempDir& dir) { ::chmod(dir.path().c_str(), 0500); }, true},
      {"a folder where the lock goes", [](testing::TempDir& dir) { std::filesystem::create_directory(dir.file("settings.lock")); }, false},
      {"a link where the lock goes", [](testing::TempDir& dir) { std::filesystem::create_symlink(dir.file("elsewhere"), dir.file("settings.lock")); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Root is not stopped by mode bits, so the update would succeed in the read-only folder.
    if (c.needs_unprivileged && ::geteuid() == 0) continue;
    testing::TempDir dir("settings");
    dir.write("settings.json", "{\"language\": \"fr\"}");
    c.spoil(dir);
    auto done = update_settings(dir.file("settings.json"), UnreadableSettings::kReplace,
                                [](Settings& s) -> std::expected<bool, std::string> {
                                  s.language = "es";
                                  return true;
                                });
    ::chmod(dir.path().c_str(), 0700);
    ASSERT_FALSE(done);
    // The message must name the folder and go on with the reason, which `lock_settings` gets by
    // cutting the lock's path from the front of the error.
    EXPECT_TRUE(done.error().starts_with("cannot write in the settings folder " + dir.path().string() + ": ")) << done.error();
    EXPECT_EQ(done.error().find("settings.lock"), std::string::npos) << done.error();
    // Even `kReplace` leaves the file alone when the lock cannot be taken, since the lock comes
    // before the read and the write.
    EXPECT_EQ(dir.read("settings.json"), "{\"language\": \"fr\"}");
  }
}

TEST(Settings, ChangeOfAnUnreadableFile) {
  struct Case {
    std::string name;
    UnreadableSettings unreadable;
    bool fails;
  };
  for (const Case& c : std::vector<Case>{{"bookkeeping leaves it", UnreadableSettings::kLeave, true},
                                         {"a person's change replaces it", UnreadableSettings::kReplace, false}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("settings");
    // A number where text belongs: valid JSON, but `read_settings` refuses the record, so both
    // modes meet a file that is there and not acceptable.
    dir.write("settings.json", "{\"language\": 3}");
    auto done = update_settings(dir.file("settings.json"), c.unreadable, [](Settings& s) -> std::expected<bool, std::string> {
      s.language = "es";
      return true;
    });
    EXPECT_EQ(!done, c.fails);
    // Ties the bytes to the outcome: a failed update must leave the text as it was, and a
    // successful one must have replaced it.
    EXPECT_EQ(dir.read("settings.json") == "{\"language\": 3}", c.fails);
  }
  testing::TempDir dir("settings");
  dir.write("settings.json", "{\"language\": \"fr\"}");
  auto refused = update_settings(dir.file("settings.json"), UnreadableSettings::kReplace,
                                 [](Settings& s) -> std::expected<bool, std::string> {
                                   // Edits the record before refusing. The file must still say
                                   // "fr" afterwards, because the edit touched only the copy in
                                   // memory, and the callback's own error must come back
                                   // unaltered.
                                   s.language = "es";
                                   return std::unexpected(std::string("no language \"de\""));
                                 });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no language \"de\"");
  EXPECT_EQ(dir.read("settings.json"), "{\"language\": \"fr\"}");
}

}  // namespace
}  // namespace tavrel::desktop

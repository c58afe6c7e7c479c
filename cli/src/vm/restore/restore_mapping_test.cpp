// The offline mapping of `vm restore` against the built-in catalogue and real files in a folder.

#include "cli/src/vm/restore/restore_mapping.hpp"

#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/vm/restore/restore_command.hpp"
#include "cli/src/base/text/guest_span.hpp"

#include "devkit/src/catalog_data/builtin_catalog.hpp"
#include "testing/file_kinds.hpp"
#include "testing/temp_dir.hpp"
#include "testing/stored_zip.hpp"

namespace tavrel::vm_restore {
namespace {

using nlohmann::json;

Catalogue catalogue() { return devkit::builtin_app_catalog(); }

std::string touch(const testing::TempDir& dir, const std::string& name, std::string_view bytes = "bak") {
  const auto path = dir.file(name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

TEST(RestoreArguments, FirstArgumentIsTheVmOnlyWhenItLooksLikeOne) {
  testing::TempDir dir;
  const std::string existing = touch(dir, "dev2");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> name;
    std::size_t backups;
  };
  const std::vector<Case> cases = {
      {{"dev1", "sales.bak"}, "dev1", 1},
      {{"sales.bak"}, std::nullopt, 1},
      {{"SALES.BAK", "b.bak"}, std::nullopt, 2},
      {{"dev1"}, "dev1", 0},
      {{"1dev", "a.bak"}, std::nullopt, 2},
      {{"dev_1", "a.bak"}, std::nullopt, 2},
      {{"a/b", "a.bak"}, std::nullopt, 2},
      {{std::string(41, 'a'), "a.bak"}, std::nullopt, 2},
  };
  for (const Case& c : cases) {
    auto split = split_restore_arguments(c.args);
    EXPECT_EQ(split.name, c.name) << c.args.front();
    EXPECT_EQ(split.backups.size(), c.backups) << c.args.front();
  }
  // An existing file of that name is a backup, not the VM.
  std::vector<std::string> args{existing};
  EXPECT_FALSE(split_restore_arguments(args).name);
}

TEST(RestoreMapping, TargetsCatalogueAndHeaderInRestoreOrder) {
  testing::TempDir dir;
  const std::string main_bak = touch(dir, "nightly_MAIN.bak");
  const std::string auth_bak = touch(dir, "keycloak.BAK");
  const std::string other = touch(dir, "other.bak");
  const std::string mine = touch(dir, "mine.bak");
  std::vector<std::string> paths{main_bak, other, auth_bak, mine};
  std::vector<std::string> maps{" MINE.bak = Scratch "};
  auto mapping = map_backups("dev1", paths, maps, catalogue());
  ASSERT_TRUE(mapping) << mapping.error().message;
  ASSERT_EQ(mapping->backups.size(), 4u);
  // Order: restore_order 1 (auth), 2 (main), then the two of order 100: the one waiting for its
  // header first, then Scratch.
  const auto& b = mapping->backups;
  EXPECT_EQ(b[0].database, "TavrelAuth");
  EXPECT_EQ(b[0].matched_by, "catalog");
  EXPECT_EQ(b[1].database, "TavrelMain");
  EXPECT_TRUE(b[1].replicated);
  EXPECT_TRUE(b[1].remove_replication);
  EXPECT_EQ(b[2].file, "other.bak");
  EXPECT_FALSE(b[2].database);
  EXPECT_EQ(b[2].matched_by, "header");
  EXPECT_FALSE(b[2].fix_orphan_users || b[2].remove_replication || b[2].replicated);
  EXPECT_EQ(b[3].database, "Scratch");
  EXPECT_EQ(b[3].matched_by, "map");
  EXPECT_FALSE(b[3].app);
  EXPECT_EQ(b[3].restore_order, 100u);
  EXPECT_TRUE(b[3].remove_replication && b[3].fix_orphan_users);
  // The services of auth and main and of the apps sharing main; health paths of those apps.
  EXPECT_EQ(mapping->services, (std::vector<std::string>{"TavrelAuth", "TavrelCoreApi", "TavrelCoreWorker",
                                                         "TavrelReports", "TavrelScheduler"}));
  EXPECT_EQ(mapping->health_urls, (std::vector<std::string>{"/api/health", "/auth/health"}));

  const CommandError refusal = refuse_unconfirmed_restore(*mapping);
  EXPECT_EQ(refusal.code, 5);
  EXPECT_EQ(refusal.message,
            "dev1 would restore keycloak.BAK -> TavrelAuth, nightly_MAIN.bak -> TavrelMain, other.bak -> (its own "
            "database), mine.bak -> Scratch: not done without --yes");
  // The confirming command maps the backups as this plan did, in its order: the --target goes
  // with it, and each path is one word (a folder with a blank in its path, as a person's may
  // have, made it two).
  EXPECT_EQ(*refusal.next, "tavrel vm restore dev1 " + shell_quote_if_needed(auth_bak) + " " + shell_quote_if_needed(main_bak) +
                               " " + shell_quote_if_needed(other) + " " + shell_quote_if_needed(mine) +
                               " --target MINE.bak=Scratch --yes");
  const json& data = *refusal.data;
  EXPECT_EQ(data["restore_point"], (json{{"will_take", true}}));
  EXPECT_EQ(data["plan"][2]["status"], "from_header");
  EXPECT_TRUE(data["plan"][2]["database"].is_null());
  // The plan shows the catalogue's own remove-replication setting, not the replication section.
  EXPECT_EQ(data["plan"][1]["remove_replication"], true);
  EXPECT_EQ(data["plan"][0]["replicated"], false);
  EXPECT_NE(data["hint"].get<std::string>().find("restore keycloak.BAK -> TavrelAuth, "), std::string::npos);
}

// A pattern of a catalogue database that names no database gives no target: the backup waits
// for its header, with the flags of a database the catalogue does not describe.
TEST(RestoreMapping, APatternWithoutADatabaseNameLeavesTheTargetToTheHeader) {
  testing::TempDir dir;
  const Catalogue builtin = catalogue();
  std::vector<devkit::AppManifest> apps(builtin.begin(), builtin.end());
  devkit::AppManifest nameless;
  nameless.app = "nameless";
  nameless.databases.push_back(devkit::DatabaseSpec{});
  nameless.databases.back().bak_patterns = {"orphan*.bak"};
  apps.insert(apps.begin(), nameless);
  auto mapping = map_backups("dev1", std::vector<std::string>{touch(dir, "orphan1.bak")}, {}, apps);
  ASSERT_TRUE(mapping) << mapping.error().message;
  ASSERT_EQ(mapping->backups.size(), 1u);
  const MappedBackup& b = mapping->backups[0];
  EXPECT_FALSE(b.database);
  EXPECT_FALSE(b.app);
  EXPECT_EQ(b.matched_by, "catalog");
  EXPECT_EQ(b.restore_order, 100u);
  EXPECT_TRUE(b.remove_replication && b.fix_orphan_users);
  EXPECT_FALSE(b.replicated);
}

TEST(RestoreMapping, RefusalsAreUsageErrors) {
  testing::TempDir dir;
  const std::string a = touch(dir, "a_MAIN.bak");
  const std::string b = touch(dir, "b_main.bak");
  const std::string seven = touch(dir, "x.7z");
  const std::string txt = touch(dir, "x.txt");
  const std::string folder = (dir.path() / "f.bak").string();
  std::filesystem::create_directory(folder);
  const std::string empty_zip = dir.file("none.zip").string();
  write_zip(empty_zip, {"readme.txt"});
  const std::string not_zip = touch(dir, "junk.zip", "not an archive");
  const std::string not_text = touch(dir, "sales\xff.bak");
  // A name goes into the guest's script, the plan's JSON and the lines shown: an archive's entry
  // names are held to the rule a file's own name is.
  const std::string broken_line = touch(dir, "a_MAIN\nnext: tavrel forged.bak");
  const std::string entry_not_text = dir.file("latin.zip").string();
  write_zip(entry_not_text, {"good.bak", "caf\xe9.bak"});
  const std::string entry_line = dir.file("lines.zip").string();
  write_zip(entry_line, {"nightly/Sales\nnext: tavrel forged.bak"});
  const std::string entry_control = dir.file("esc.zip").string();
  write_zip(entry_control, {"Sales\x1b]0;x\x07.bak"});
  const std::string entry_refusal = " holds a backup whose name is no text (not UTF-8, or with a control character): "
                                    "extract it, name it plainly and give the .bak file";
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> maps;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, {}, "provide at least one .bak file to restore"},
      {{a}, {"a_MAIN.bak"}, "invalid --target a_MAIN.bak: expected FILE=DATABASE"},
      {{a}, {" =Db"}, "invalid --target  =Db: filename must not be empty"},
      {{a}, {"a_MAIN.bak=x=y"}, "invalid database name x=y in --target: must match [A-Za-z_][A-Za-z0-9_-]*"},
      {{a}, {"a_MAIN.bak=Sales];DROP"}, "invalid database name Sales];DROP in --target: must match [A-Za-z_][A-Za-z0-9_-]*"},
      {{a, b}, {}, "multiple backups map to the same database TavrelMain"},
      {{a, b}, {"b_main.bak=tavrelmain"}, "multiple backups map to the same database tavrelmain"},
      {{seven}, {}, seven + ": .7z archives cannot be read here: extract the .bak with 7-Zip (or save it as a .zip) and give that"},
      {{txt}, {}, txt + ": expected a .bak file or a .zip holding .bak files"},
      {{folder}, {}, folder + ": not a regular file"},
      {{empty_zip}, {}, empty_zip + " holds no .bak file"},
      {{not_zip}, {}, not_zip + " is not a readable .zip: not a zip archive"},
      {{not_text}, {}, "invalid backup path: " + not_text},
      {{broken_line}, {}, "invalid backup path: " + dir.file("a_MAIN next: tavrel forged.bak").string()},
      {{entry_not_text}, {}, entry_not_text + entry_refusal},
      {{entry_line}, {}, entry_line + entry_refusal},
      {{entry_control}, {}, entry_control + entry_refusal},
  };
  for (const Case& c : cases) {
    auto mapping = map_backups("dev1", c.paths, c.maps, catalogue());
    ASSERT_FALSE(mapping) << c.message;
    EXPECT_EQ(mapping.error().code, 2);
    EXPECT_EQ(mapping.error().message, c.message);
    EXPECT_FALSE(mapping.error().next);
  }
  auto missing = map_backups("dev1", std::vector<std::string>{dir.file("gone.bak").string()}, {}, catalogue());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("cannot read backup file " + dir.file("gone.bak").string() + ": "));
  // An archive that cannot be opened is a refusal of its own words, without a hint.
  auto unopened = list_zip_backups(dir.file("gone.zip"));
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().code, 2);
  EXPECT_EQ(unopened.error().message, "cannot read " + dir.file("gone.zip").string() + ": " +
                                          std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_FALSE(unopened.error().next);
}

#ifndef _WIN32
TEST(RestoreMapping, ALinuxFileNameWithABackslashIsOneName) {
  testing::TempDir dir;
  const std::string path = touch(dir, "old\\a_MAIN.bak");
  const std::vector<std::string> maps{"old\\a_MAIN.bak=Kept"};
  auto mapping = map_backups("dev1", std::vector<std::string>{path}, maps, catalogue());
  ASSERT_TRUE(mapping) << mapping.error().message;
  ASSERT_EQ(mapping->backups.size(), 1u);
  EXPECT_EQ(mapping->backups[0].file, "old\\a_MAIN.bak");
  EXPECT_EQ(mapping->backups[0].database, "Kept");
}
#endif

// Whatever a named archive leads to, only a regular file is read: a FIFO with no writer, a link to
// a device or a socket is refused by its kind before anything waits on it.
TEST(RestoreMapping, OnlyARegularFileIsTakenForABackup) {
  testing::TempDir dir;
  const testing::FileKinds kinds(dir.file("kinds"), "", ".zip");
  write_zip(kinds.cases.front().path.string(), {"a_MAIN.bak"});
  for (const auto& c : kinds.cases) {
    SCOPED_TRACE(c.name);
    auto mapping = map_backups("dev1", std::vector<std::string>{c.path.string()}, {}, catalogue());
    if (!c.kind) {
      EXPECT_TRUE(mapping) << mapping.error().message;
      continue;
    }
    ASSERT_FALSE(mapping);
    EXPECT_EQ(mapping.error().code, 2);
    EXPECT_EQ(mapping.error().message, c.path.string() + ": not a regular file");
  }
}

// A backup named by a relative path that begins with "-" stays a value of the confirming
// command: its options come before a "--".
TEST(RestoreMapping, AConfirmationPutsAPathThatBeginsWithADashAfterDashes) {
  RestoreMapping mapping;
  mapping.name = "dev1";
  mapping.backups.push_back(MappedBackup{.file = "-x.bak", .path = "-x.bak", .database = "Scratch"});
  mapping.targets = {"-x.bak=Scratch"};
  const std::string next = *refuse_unconfirmed_restore(mapping).next;
  EXPECT_EQ(next, "tavrel vm restore --target=-x.bak=Scratch --yes -- dev1 -x.bak");
  // It parses back to the same backup, mapping and confirmation.
  grammar::Command restore("restore");
  add_restore_args(restore);
  std::vector<std::string> words{"--target=-x.bak=Scratch", "--yes", "--", "dev1", "-x.bak"};
  grammar::Parsed parsed;
  ASSERT_FALSE(grammar::parse(restore, words, parsed));
  EXPECT_EQ(parsed.matches.values("args"), (std::vector<std::string>{"dev1", "-x.bak"}));
  EXPECT_EQ(parsed.matches.values("maps"), (std::vector<std::string>{"-x.bak=Scratch"}));
  EXPECT_TRUE(parsed.matches.flag("yes"));
}

TEST(RestoreMapping, ZipEntriesShareTheArchiveAndAreTargetedByName) {
  testing::TempDir dir;
  const std::string zip = dir.file("dump.zip").string();
  write_zip(zip, {"nightly/one.bak", "two.BAK", "notes.txt", "folder/"});
  std::vector<std::string> maps{"one.bak=First", "two.bak=Second"};
  auto mapping = map_backups("dev1", std::vector<std::string>{zip}, maps, catalogue());
  ASSERT_TRUE(mapping) << mapping.error().message;
  ASSERT_EQ(mapping->backups.size(), 2u);
  const auto& one = mapping->backups[0];
  const auto& two = mapping->backups[1];
  EXPECT_EQ(one.file, "one.bak");
  EXPECT_EQ(one.entry, "nightly/one.bak");
  EXPECT_EQ(two.file, "two.BAK");
  EXPECT_EQ(one.path, two.path);
  EXPECT_EQ(one.size_bytes, two.size_bytes);
  EXPECT_EQ(one.modified, two.modified);
  // The archive's path appears in the next hint as it was given, once.
  EXPECT_EQ(*refuse_unconfirmed_restore(*mapping).next,
            "tavrel vm restore dev1 " + shell_quote_if_needed(zip) + " --target one.bak=First --target two.bak=Second --yes");
  // The archive's own path sends every entry to one database: refused as a duplicate.
  std::vector<std::string> whole{zip + "=Both"};
  auto both = map_backups("dev1", std::vector<std::string>{zip}, whole, catalogue());
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "multiple backups map to the same database Both");
}

TEST(RestoreText, RendersEachAnswerKind) {
  const json plan{{"name", "dev1"},
                  {"plan", {{{"file", "a.bak"}, {"database", "Main"}, {"action", "replace"}},
                            {{"file", "b.bak"}, {"database", nullptr}, {"action", "create"},
                             {"refused", {{"code", "no_target"}, {"message", "b.bak names no database"}}}},
                            {{"file", "c.bak"}, {"database", "C"}, {"action", "other"}}}},
                  {"next", ""}};
  EXPECT_EQ(without_guest_spans(render_restore_text(plan)),
            "dev1:\n  a.bak -> Main replaces\n  b.bak -> ? new database (refused: b.bak names no database)\n"
            "  c.bak -> C \n");
  const json undo{{"name", "dev1"}, {"undone", {"Main", "Other"}}, {"next", "tavrel vm db ls dev1"}};
  EXPECT_EQ(without_guest_spans(render_restore_text(undo)),
            "dev1:\n  Main back to the site's own data\n  Other back to the site's own data\nnext: tavrel vm db ls dev1\n");
  EXPECT_EQ(render_restore_text(json::array()), ":\n");
}

}  // namespace
}  // namespace tavrel::vm_restore

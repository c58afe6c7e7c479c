// The guest's answer about the staged backups, and the proposal, job targets and result entries
// made from it.

#include "cli/src/vm/restore/restore_proposal.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/text/guest_span.hpp"

#include "devkit/src/catalog_data/builtin_catalog.hpp"

namespace tavrel::vm_restore {
namespace {

using nlohmann::json;

// Checks the path from the guest's inspection output to the restore job's input without a VM. The
// parsing cases hand text to the readers directly, while the proposal cases fill a RestoreMapping
// and an Inspected by hand and pass them, with staged records and this catalogue, to
// build_restore_proposal. The items that come back are then compared, and so are the JSON and the
// blocking error made from them. Tests share no state beyond the small builder functions, and they
// look items up by file name because the output need not follow the mapping's order.
Catalogue proposal_catalogue() { return devkit::builtin_app_catalog(); }

// Besides the choice of line, the rows fix what an answer must hold: nothing but white space after
// the JSON, a server with its version, and a file name in each item. A failure in any of these
// gives no answer at all, not a partly filled one.
TEST(GuestAnswer, FirstMarkedLineDecides) {
  // The item carries a "bak" member that Header has no field for, and a null position. Neither may
  // spoil the answer.
  const std::string good = R"({"server":{"major":16,"version":"16.0.1"},"items":[{"file":"a.bak","bak":"x","position":null}]})";
  struct Case {
    std::string output;
    bool read;
  };
  const std::vector<Case> cases = {
      {"progress\n  tavrel-restore|" + good + "  \r\nmore\n", true},
      {"tavrel-restore|{broken\ntavrel-restore|" + good + "\n", false},
      {"no marker here\n", false},
      {"tavrel-restore|" + good + " trailing\n", false},
      {R"(tavrel-restore|{"databases":[]})", false},
      {R"(tavrel-restore|{"server":{"major":16}})", false},
      {R"(tavrel-restore|{"server":{"major":16,"version":"16"},"items":[{"bak":"x"}]})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_guest_answer(GuestAnswer(c.output), "tavrel-restore|").has_value(), c.read) << c.output;
  // The smallest answer that reads: the server's major and version alone. The numbers left out
  // become 0 and the lists empty.
  auto answer = read_guest_answer(GuestAnswer(R"(tavrel-restore|{"server":{"major":15,"version":"15.0"}})"), "tavrel-restore|");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->server.engine, 0);
  EXPECT_EQ(answer->server.free_bytes, 0);
  EXPECT_TRUE(answer->items.empty() && answer->databases.empty());
}

// Size and time come first in the name, so a source that changed gets another staged name than its
// earlier copy, even under the same file name.
TEST(StagedNames, SizeTimeAndASafeLastComponent) {
  BackupSource plain{"Ventes été [1].bak", "/home/me/Ventes été [1].bak", std::nullopt, 42, 1700000000};
  // Characters are replaced, not bytes: "é" is two bytes in UTF-8 but gives one "_". The three "_"
  // before the 1 stand for "é", the space and "[".
  EXPECT_EQ(staged_file_name(plain), "42-1700000000-Ventes__t___1_.bak");
  EXPECT_EQ(staged_copy_paths(plain).bak, staged_copy_paths(plain).copy);
  // For an entry of an archive the copy is named after the archive, and the .bak after the copy
  // plus the entry's own last component, so "dir/" is dropped and "one b.bak" becomes "one_b.bak".
  // Without an entry both paths are the same.
  BackupSource entry{"one.bak", "/tmp/d.zip", "dir/one b.bak", 7, 9};
  const StagedRecord staged = staged_copy_paths(entry);
  EXPECT_EQ(staged.copy, "C:\\ProgramData\\tavrel\\restore\\7-9-d.zip");
  EXPECT_EQ(staged.bak, "C:\\ProgramData\\tavrel\\restore\\7-9-d.zip.one_b.bak");
  // A path that ends in a slash has no last component, which is where "backup" comes in.
  BackupSource no_name{"x", "/tmp/", std::nullopt, 1, 2};
  EXPECT_EQ(staged_file_name(no_name), "1-2-backup");
#ifndef _WIN32
  // A backslash in a Linux file name belongs to the name: it is replaced, not taken for a folder.
  BackupSource backslash{"a\\b.bak", "/home/me/a\\b.bak", std::nullopt, 3, 4};
  EXPECT_EQ(staged_file_name(backslash), "3-4-a_b.bak");
#endif
}

// A mapping row. Only a row with a database counts as matched by the map; without one, the
// proposal has to find the target in the backup's header.
MappedBackup mapped(std::string file, std::optional<std::string> db, std::uint32_t order = 100) {
  MappedBackup b;
  b.file = std::move(file);
  b.path = "/b/" + b.file;
  b.database = std::move(db);
  b.restore_order = order;
  if (b.database) b.matched_by = "map";
  return b;
}

// A backup the guest could read. The default major equals that of the servers used here, so a row
// is refused as newer only when a test asks for it.
Header header(std::string file, std::optional<std::string> db, std::int64_t bytes, std::int32_t major = 15) {
  Header h;
  h.file = GuestReader::text_of(std::move(file));
  if (db) h.database = GuestReader::text_of(std::move(*db));
  h.bytes = bytes;
  h.version_major = major;
  h.version = GuestReader::text_of(std::to_string(major) + ".0.1");
  return h;
}

// One mapping with a row for each outcome, judged together because duplicates and free space
// depend on the other rows.
TEST(Proposal, TargetsActionsAndEveryRefusal) {
  RestoreMapping mapping;
  mapping.name = "dev1";
  mapping.backups = {mapped("a.bak", "Existing", 1), mapped("newer.bak", "N"), mapped("diff.bak", "D"),
                     mapped("anon.bak", std::nullopt), mapped("hdr.bak", std::nullopt), mapped("dup.bak", "existing"),
                     mapped("big.bak", "Big"), mapped("cat.bak", std::nullopt)};
  Inspected in;
  in.server = {15, GuestReader::text_of("15.0.4"), 4, 10'000'000'000};
  // The spelling differs on purpose from the targets "Existing" and "existing": names are compared
  // without regard to case, so a.bak replaces this database and dup.bak collides with a.bak.
  in.databases = {{GuestReader::text_of("EXISTING"), 4'000'000'000}};
  Header diff;
  diff.file = GuestReader::text_of("diff.bak");
  diff.error = GuestReader::text_of("not_full");
  diff.message = GuestReader::text_of("the file holds no full database backup (differential or log only)");
  in.items = {header("a.bak", "Src", 6'000'000'000),  // replace: 6 GB less half of 4 GB = 4 GB taken
              header("newer.bak", "N", 1, 16),
              diff,
              header("anon.bak", std::nullopt, 1),
              header("hdr.bak", "Fresh", 1'000'000'000),
              header("dup.bak", "x", 1),
              header("big.bak", "Big", 5'500'000'001),
              header("cat.bak", "tavrelmain", 1'000'000'000)};
  // One empty record for each of the eight backups, in the mapping's order; the paths play no part
  // in the checks below.
  std::vector<StagedRecord> staged(8);
  const RestoreProposal p = build_restore_proposal(mapping, staged, in, proposal_catalogue());
  // The pointers lead into p.items, so p has to outlive the map. Looking up a file that is not
  // there would insert a null pointer, so the names below must match the mapping's exactly.
  std::map<std::string, const ProposalItem*> by_file;
  for (const auto& item : p.items) by_file[item.backup.file] = &item;
  auto code = [&](const std::string& file) { return by_file[file]->refused ? by_file[file]->refused->code : std::string(); };
  EXPECT_EQ(code("a.bak"), "");
  EXPECT_TRUE(by_file["a.bak"]->replace);
  EXPECT_EQ(code("newer.bak"), "newer_version");
  // This message quotes version texts that came from the guest, and the marks around them are
  // stripped before comparing. The message for anon.bak holds only local names and is compared as
  // it is.
  EXPECT_EQ(without_guest_spans(by_file["newer.bak"]->refused->message),
            "newer.bak was made by SQL Server 2022 (16.0.1); the site's SQL Server 2019 (15.0.4) cannot read a newer "
            "version's backup: ask for one made on SQL Server 2019 or older");
  EXPECT_EQ(code("diff.bak"), "not_full");
  EXPECT_EQ(without_guest_spans(by_file["diff.bak"]->refused->message),
            "diff.bak cannot be restored: the file holds no full database backup (differential or log only)");
  EXPECT_EQ(code("anon.bak"), "no_target");
  EXPECT_EQ(by_file["anon.bak"]->refused->message, "anon.bak names no database: give one (--target anon.bak=<DATABASE>)");
  EXPECT_EQ(code("hdr.bak"), "");
  EXPECT_EQ(by_file["hdr.bak"]->backup.matched_by, "header");
  // The header says "tavrelmain", which the catalogue knows: the target takes the catalogue's
  // spelling and its app, and the match is told apart from a plain header name such as hdr.bak's.
  EXPECT_EQ(by_file["cat.bak"]->backup.matched_by, "header_catalog");
  EXPECT_EQ(by_file["cat.bak"]->backup.app, "core-api");
  EXPECT_EQ(by_file["cat.bak"]->database, "TavrelMain");
  EXPECT_EQ(code("dup.bak"), "duplicate");
  // In mapping order a.bak takes 4 GB and hdr.bak 1 GB of the 10 GB, which leaves 5 GB, too little
  // for 5.5 GB. The refused rows in between take nothing.
  EXPECT_EQ(code("big.bak"), "no_room");
  // The room is judged against what the earlier rows left; the message names the free space as read.
  EXPECT_EQ(by_file["big.bak"]->refused->message, "big.bak needs 5 GB on the site's disk, which has 10 GB free");

  const json out = proposal_json(p);
  EXPECT_EQ(out["can_restore"], false);
  // The guest's own spelling is kept here, while "databases" below shows the target's.
  EXPECT_EQ(out["existing"], json{"EXISTING"});
  // Only rows that are not refused are listed. TavrelMain stands before Fresh although cat.bak is
  // the last row of the mapping, and anon.bak likewise leads the refusals ahead of newer.bak and
  // diff.bak.
  EXPECT_EQ(out["databases"], (json{"Existing", "TavrelMain", "Fresh"}));
  EXPECT_EQ(out["refused"].size(), 5u);
  EXPECT_EQ(out["refused"][0], (json{{"code", "no_target"}, {"file", "anon.bak"},
                                     {"message", "anon.bak names no database: give one (--target anon.bak=<DATABASE>)"}}));
  EXPECT_EQ(out["server"]["sql_server"], "2019");
  // The blocking error carries the same JSON that a plan prints, so a caller can read the reasons
  // from either.
  const CommandError blocked = refuse_blocked_restore(p);
  EXPECT_EQ(blocked.code, 5);
  EXPECT_FALSE(blocked.next);
  EXPECT_EQ(*blocked.data, out);
  for (const auto& item : out["plan"]) {
    if (item["file"] == "anon.bak") {
      EXPECT_TRUE(item["database"].is_null());
    }
    if (item["action"] == "create") {
      EXPECT_TRUE(item["replaced_bytes"].is_null());
    }
  }
}

// Covers names taken from headers, and a refusal by SQL Server itself that is turned into the
// newer-version one.
TEST(Proposal, HeaderNamesAndTheNewerVersionInAnError) {
  struct Clean {
    std::string in;
    std::optional<std::string> out;
  };
  // The fourth row shows that characters with a meaning in SQL, such as "]", "'" and ";", do not
  // survive, while "-" does. The last row is cut from 130 characters to 120.
  for (const Clean& c : std::vector<Clean>{{"2021 Ventes \xc3\xa9", "DB_2021_Ventes__"},
                                           {"\xc3\xa9\xc3\xa9", std::nullopt},
                                           {"-x", "DB_-x"},
                                           {"_a]b'; --", "_a_b___--"},
                                           {std::string(130, 'a'), std::string(120, 'a')}})
    EXPECT_EQ(clean_database_name(GuestReader::text_of(c.in)), c.out) << c.in;
  const std::string refusal =
      "The database was backed up on a server running version 16.00.1000. That version is incompatible with this "
      "server, which is running version 15.00.4153.";
  // The text names two versions, the backup's and then this server's. The first one counts, and
  // the full stop that ends the sentence is not part of it.
  EXPECT_EQ(parse_running_version(GuestReader::text_of(refusal)), (std::pair<std::uint32_t, std::string>{16, "16.00.1000"}));
  EXPECT_EQ(parse_running_version(GuestReader::text_of("no version here")), std::nullopt);
  // The major is a value: leading zeros do not make it too large, 2^32 is.
  EXPECT_EQ(parse_running_version(GuestReader::text_of("running version 00000000016.0.1.")),
            (std::pair<std::uint32_t, std::string>{16, "00000000016.0.1"}));
  EXPECT_EQ(parse_running_version(GuestReader::text_of("running version 4294967296.0")), std::nullopt);

  RestoreMapping mapping;
  mapping.name = "dev1";
  mapping.backups = {mapped("new.bak", std::nullopt), mapped("old.bak", std::nullopt), mapped("odd.bak", std::nullopt),
                     mapped("gone.bak", std::nullopt)};
  Inspected in;
  in.server = {15, GuestReader::text_of("15.0.4153"), 2, 1'000'000'000};
  Header odd = header("odd.bak", "2021 Ventes", 400'000'000);
  // A backup that the server could not read has no version field, so its version can come only
  // from the error's text. 16 is above the server's 15, which makes it "newer_version".
  Header newer;
  newer.file = GuestReader::text_of("new.bak");
  newer.error = GuestReader::text_of("unreadable");
  newer.message = GuestReader::text_of("  " + refusal + " ");
  // The same error, but 14 is not newer than 15: the refusal stays "unreadable" and repeats the
  // guest's words.
  Header older = newer;
  older.file = GuestReader::text_of("old.bak");
  older.message = GuestReader::text_of("server running version 14.0.1.");
  // The guest's items are found by file name, not by position.
  in.items = {odd, older, newer};
  const RestoreProposal p = build_restore_proposal(mapping, std::vector<StagedRecord>(4), in, proposal_catalogue());
  std::map<std::string, const ProposalItem*> by_file;
  for (const auto& item : p.items) by_file[item.backup.file] = &item;
  EXPECT_EQ(by_file["new.bak"]->refused->code, "newer_version");
  EXPECT_EQ(without_guest_spans(by_file["new.bak"]->refused->message),
            "new.bak was made by SQL Server 2022 (16.00.1000); the site's SQL Server 2019 (15.0.4153) cannot read a newer "
            "version's backup: ask for one made on SQL Server 2019 or older");
  EXPECT_EQ(by_file["old.bak"]->refused->code, "unreadable");
  EXPECT_EQ(without_guest_spans(by_file["old.bak"]->refused->message), "old.bak cannot be restored: server running version 14.0.1.");
  // The guest gave no item for this file. The row is still in the proposal, refused, and does not
  // vanish.
  EXPECT_EQ(without_guest_spans(by_file["gone.bak"]->refused->message), "gone.bak cannot be restored: the VM did not read it");
  EXPECT_EQ(by_file["odd.bak"]->database, "DB_2021_Ventes");
  EXPECT_EQ(by_file["odd.bak"]->backup.matched_by, "header");
  EXPECT_TRUE(by_file["odd.bak"]->backup.remove_replication && by_file["odd.bak"]->backup.fix_orphan_users);
  EXPECT_FALSE(by_file["odd.bak"]->refused);
  // 400 MB that does not fit reads as 1 GB.
  in.server.free_bytes = 100;
  // The same backups again with 100 bytes free. Sizes are shown in whole GB, so the free space
  // reads as 0.
  const RestoreProposal full = build_restore_proposal(mapping, std::vector<StagedRecord>(4), in, proposal_catalogue());
  for (const auto& item : full.items)
    if (item.backup.file == "odd.bak") {
      EXPECT_EQ(item.refused->message, "odd.bak needs 1 GB on the site's disk, which has 0 GB free");
    }
}

// Starts from a finished item, so the JSON functions are tested apart from the proposal's
// decisions.
TEST(Proposal, JobTargetAndRestoredEntry) {
  ProposalItem item;
  item.backup = mapped("s.bak", "Sales");
  item.backup.replicated = true;  // a replication section without the remove-replication setting
  item.backup.remove_replication = false;
  item.header = header("s.bak", "Orig", 1);
  item.header.position = std::nullopt;
  item.database = "Sales";
  item.staged = {"C:\\c", "C:\\b", true};
  const json target = job_target_json(item);
  // Without a position from the header, the job reads the first backup set of the file.
  EXPECT_EQ(target["position"], 1);
  // Either flag is enough: the replication section alone turns removal on, and the result entry
  // below must say the same as the job target.
  EXPECT_EQ(target["remove_replication"], true);
  EXPECT_EQ(target["replaces"], false);
  EXPECT_EQ(target["bak"], "C:\\b");
  const json entry = restored_entry_json(item);
  EXPECT_EQ(entry["action"], "create");
  EXPECT_EQ(entry["restore_point"], false);
  EXPECT_EQ(entry["remove_replication"], true);
  item.replace = true;
  // A restore point goes with a replaced database; a newly created one has nothing to go back to.
  EXPECT_EQ(restored_entry_json(item)["restore_point"], true);
  // The staged record says that the copy was complete before this run, so this run did not copy
  // it.
  EXPECT_EQ(proposal_item_json(item)["copied"], false);
  // 9 and 18 lie just outside the known majors, one below and one above.
  EXPECT_EQ(sql_server_year(9), std::nullopt);
  EXPECT_EQ(sql_server_year(18), std::nullopt);
  EXPECT_EQ(sql_server_year(16), "2022");
}

}  // namespace
}  // namespace tavrel::vm_restore

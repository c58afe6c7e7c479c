// The checkpoints of ours, the room they need, the rollback record and the unfinished mark.

#include <gtest/gtest.h>

#include "cli/src/base/context/confirmation.hpp"
#include "testing/guest_words.hpp"
#include "testing/vm_fake/update_fixture.hpp"

namespace tavrel {
namespace {

using testing::UpdateWorldFixture;

// Exercises the checkpoint rules, the rollback record and the update report, mostly through tables
// of cases. Tests that need a VM build an UpdateWorldFixture, set fields of its fake hypervisor to
// force a shortage or failure, call the real function, and then compare the result, the journal of
// calls or the record on disk. Tables that use the fixture build a new one per row, so no state
// passes between rows. Within the longer tests the order matters, as later steps build on
// checkpoints and records left by earlier ones.
TEST(CheckpointNames, OnlyTheExactFormIsOurs) {
  EXPECT_EQ(update_checkpoint_name(1796126400), "tavrel-before-update-20261201T120000Z");
  // An empty `at` means the name is not ours. The month 13 and 30 February rows have the right
  // length and digits, so they get past the shape checks and are turned down only by reading the
  // date or writing it back. The row with a space also has 37 characters and fails on the missing
  // T.
  struct Case {
    const char* name;
    std::optional<std::int64_t> at;
  } cases[] = {
      {"tavrel-before-update-20261201T120000Z", 1796126400},
      {"tavrel-before-update-19700101T000000Z", 0},
      {"tavrel-before-update-20261301T120000Z", std::nullopt},  // month 13
      {"tavrel-before-update-20260230T120000Z", std::nullopt},  // 30 February
      {"tavrel-before-update-20261201T120000ZZ", std::nullopt},  // 38 characters
      {"tavrel-before-update-manual", std::nullopt},
      {"tavrel-before-update-20261201 120000Z", std::nullopt},
      {"mine-20261201T120000Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_update_checkpoint_time(c.name), c.at);
  }
  // The input is out of order, repeats both of our names and includes a foreign one, so this
  // checks filtering, sorting and removal of duplicates at once.
  EXPECT_EQ(older_update_checkpoints({"tavrel-before-update-20261201T120000Z", "by-hand",
                                      "tavrel-before-update-20261101T120000Z", "tavrel-before-update-20261201T120000Z",
                                      "tavrel-before-update-20261101T120000Z"}),
            (std::vector<std::string>{"tavrel-before-update-20261101T120000Z", "tavrel-before-update-20261201T120000Z"}));
  EXPECT_EQ(format_utc_time(0), "1970-01-01T00:00:00Z");
  // One second before the epoch must give the last second of 1969, which an unsigned time could
  // not express.
  EXPECT_EQ(format_utc_time(-1), "1969-12-31T23:59:59Z");
}

TEST(CheckpointSpace, MemoryPlusFiveGibFree) {
  constexpr std::uint64_t GiB = 1ull << 30;
  // An empty `free` stands for a volume whose free space cannot be read. The rows sit on the edge
  // of the rule: 13 GiB exactly passes for 8192 MiB, and one byte less is refused and shown as 12
  // GiB, because the free amount is rounded down while the needed amount is rounded up.
  struct Case {
    std::uint64_t memory_mib;
    std::optional<std::uint64_t> free;
    std::string message;  // empty: passes
  } cases[] = {
      {8192, 13 * GiB, ""},
      {8192, 13 * GiB - 1, "a checkpoint needs 13 GiB free where the VM is (<dir>), 12 GiB are; nothing changed"},
      {4000, 1 * GiB, "a checkpoint needs 9 GiB free where the VM is (<dir>), 1 GiB are; nothing changed"},
      {0, 5 * GiB, ""},
      {0, std::nullopt, "the free space where the VM is (<dir>) cannot be read; nothing changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.memory_mib);
    UpdateWorldFixture w;
    w.hv.free_bytes = c.free;
    auto checked = check_checkpoint_space(w.hv, w.root, "dev1", c.memory_mib);
    if (c.message.empty()) {
      EXPECT_TRUE(checked);
      continue;
    }
    ASSERT_FALSE(checked);
    std::string want = "dev1 is not updated: " + c.message;
    // The VM folder depends on the fixture's root, so it is filled in here. Every refusing row
    // must contain the five-character placeholder, since replace throws when find returns npos.
    want.replace(want.find("<dir>"), 5, vm_dir(w.root, "dev1").string());
    EXPECT_EQ(checked.error().message, want);
    // Both a shortage and an unreadable volume are refusals, so they share the exit code and,
    // below, the same hint.
    EXPECT_EQ(checked.error().code, 5);
    EXPECT_TRUE((*checked.error().data)["hint"].get<std::string>().starts_with("There is not enough free disk space"));
  }
}

TEST(CheckpointBeforeUpdate, DeletesOnlyOlderOnesOfOursAndKeepsWhatFails) {
  UpdateWorldFixture w;
  const std::string now_name = update_checkpoint_name(w.now);
  // Five kinds of neighbour: a name made by hand, an older one of ours, one with our prefix but no
  // time, the very name about to be taken, and another older one listed out of order.
  w.hv.checkpoints["dev1"] = std::vector<std::string>{"by-hand", "tavrel-before-update-20261101T120000Z",
                                              "tavrel-before-update-manual", now_name,
                                              "tavrel-before-update-20261001T120000Z"};
  // The fake fails to delete this one, which must be reported in `kept` without failing the take.
  w.hv.undeletable = {"tavrel-before-update-20261001T120000Z"};
  auto taken = checkpoint_before_update(w.hv, w.root, "dev1", 2048, w.now);
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(taken->name, now_name);
  EXPECT_EQ(taken->taken_at, w.now);
  EXPECT_EQ(taken->kind, "live");
  EXPECT_EQ(taken->kept, std::vector<std::string>{"tavrel-before-update-20261001T120000Z"});
  // The journal shows each name handed over for deletion with a leading minus, oldest first. The
  // hand-made name, the manual one and the new name itself must not appear there.
  EXPECT_EQ(w.journal.back(), "take_checkpoint dev1 " + now_name +
                                          " -tavrel-before-update-20261001T120000Z -tavrel-before-update-20261101T120000Z");

  // A list that cannot be read removes nothing; a failing take is worded as a refused update.
  w.hv.checkpoints_unreadable = true;
  // A later second gives a new name, and the entry below must end right after it: no minus names,
  // although the same older checkpoints were listed before.
  ASSERT_TRUE(checkpoint_before_update(w.hv, w.root, "dev1", 0, w.now + 1));
  EXPECT_EQ(w.journal.back(), "take_checkpoint dev1 " + update_checkpoint_name(w.now + 1));
  w.hv.take_error = testing::guest_error("take_checkpoint failed");
  auto failed = checkpoint_before_update(w.hv, w.root, "dev1", 0, w.now + 2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "dev1 is not updated: its checkpoint failed, nothing changed: take_checkpoint failed");
  // The code is that of the hypervisor's error, not the 5 of a refusal, because only the message
  // is rewritten.
  EXPECT_EQ(failed.error().code, 1);
  EXPECT_TRUE((*failed.error().data)["hint"].get<std::string>().starts_with("A restore point of your site could not"));
}

TEST(RollbackRecordFile, FixedOrderFalseFlagsLeftOutWrittenWhole) {
  UpdateWorldFixture w;
  RollbackRecord record;
  record.checkpoint = VmCheckpoint{"tavrel-before-update-20261201T120000Z", 1796126400, "disk"};
  // Inserted before "a" on purpose: the file must list the applications by name, not in order of
  // insertion.
  record.apps["b"] = SavedApp{"2.0.0", "2.0.0", 7, true};
  record.apps["a"] = SavedApp{"1.0.0", "1.1.0", 5, false};
  // The lock is a temporary that lives until the end of this statement, so it covers the whole
  // write; the later writes take one each in the same way.
  ASSERT_TRUE(write_rollback_record(lock_vm(w.root, "dev1").value(), w.root, record));
  // Compares the exact text. The false flags are absent: neither local_only nor unfinished is
  // written, and "repair" appears for "b" alone.
  EXPECT_EQ(w.temp.read("devvm/vms/dev1/rollback.json"),
            "{\n  \"checkpoint\": {\n    \"name\": \"tavrel-before-update-20261201T120000Z\",\n    \"taken_at\": "
            "1796126400,\n    \"kind\": \"disk\"\n  },\n  \"apps\": {\n    \"a\": {\n      \"version\": \"1.0.0\",\n "
            "     \"to\": \"1.1.0\",\n      \"at\": 5\n    },\n    \"b\": {\n      \"version\": \"2.0.0\",\n      \"to\": "
            "\"2.0.0\",\n      \"at\": 7,\n      \"repair\": true\n    }\n  }\n}");
  // With both flags true they must now be written, and reading the file back must restore them
  // together with the saved applications.
  record.local_only = true;
  record.unfinished = true;
  ASSERT_TRUE(write_rollback_record(lock_vm(w.root, "dev1").value(), w.root, record));
  auto back = read_rollback_record(w.root, "dev1");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->local_only && back->unfinished);
  EXPECT_EQ(back->apps.at("b").repair, true);
  // Nothing but the record is left in the folder: the temporary file was renamed over it.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(vm_dir(w.root, "dev1")))
    files.push_back(entry.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"rollback.json"});

  // Finishing an update clears the mark in the record but keeps the file, which the next line
  // still reads.
  ASSERT_TRUE(mark_update_finished(lock_vm(w.root, "dev1").value(), w.root));
  EXPECT_FALSE(read_rollback_record(w.root, "dev1")->unfinished);
  // Writing an empty optional means removing the record.
  ASSERT_TRUE(write_rollback_record(lock_vm(w.root, "dev1").value(), w.root, std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(rollback_record_path(w.root, "dev1")));
  EXPECT_TRUE(write_rollback_record(lock_vm(w.root, "dev1").value(), w.root, std::nullopt));  // already gone: no failure
}

// Covers the combinations that decide whether an update may go on: the unfinished mark, what the
// hypervisor lists, and whether the person asked to continue. The checkpoint of an unfinished
// update must not be replaced while it may still exist, so an unreadable list blocks a new update
// just as a listed checkpoint does. Once it is known to be gone, a new update is free to start,
// but there is nothing left to continue.
TEST(UnfinishedUpdate, BlocksNewCheckpointsAndDecidesContinue) {
  const std::string cp = "tavrel-before-update-20261201T120000Z";
  struct Case {
    const char* what;
    bool unfinished;
    // No value means the list cannot be read; an empty vector means it was read and the checkpoint
    // is gone. The two lead to different outcomes.
    std::optional<std::vector<std::string>> listed;
    bool continuing;
    std::string outcome;  // "go", "record" or the refusal's message
  } cases[] = {
      {"listed, new update", true, std::vector<std::string>{cp}, false,
       "dev1 has an update that did not finish: a new checkpoint would replace its own, the only way back; nothing "
       "changed"},
      {"unreadable, new update", true, std::nullopt, false,
       "dev1 has an update that did not finish: a new checkpoint would replace its own, the only way back; nothing "
       "changed"},
      {"gone, new update", true, std::vector<std::string>{}, false, "go"},
      {"finished, new update", false, std::vector<std::string>{cp}, false, "go"},
      {"listed, continue", true, std::vector<std::string>{cp}, true, "record"},
      {"gone, continue", true, std::vector<std::string>{}, true,
       "the checkpoint of dev1's unfinished update is gone: there is nothing to continue"},
      {"unreadable, continue", true, std::nullopt, true,
       "the checkpoints of dev1 cannot be read, so its unfinished update cannot continue"},
      {"finished, continue", false, std::vector<std::string>{cp}, true, "dev1 has no unfinished update to continue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateWorldFixture w;
    RollbackRecord record;
    record.checkpoint = VmCheckpoint{cp, 1796126400, "live"};
    // Two saved applications, of which only this one is among the current versions passed to the
    // check below; "gone" is missing there.
    record.apps["quarlen"] = SavedApp{"3.1.4", "3.2.0", 1, false};
    record.apps["gone"] = SavedApp{"1.0", "1.1", 1, false};
    record.unfinished = c.unfinished;
    ASSERT_TRUE(write_rollback_record(lock_vm(w.root, "dev1").value(), w.root, record));
    if (c.listed) w.hv.checkpoints["dev1"] = *c.listed;
    else w.hv.checkpoints_unreadable = true;
    auto seen = detect_unfinished_update(w.hv, w.root, "dev1", c.continuing, {{"quarlen", "3.2.0"}});
    if (c.outcome == "go" || c.outcome == "record") {
      ASSERT_TRUE(seen) << seen.error().message;
      // Success has two forms: an empty optional when a new update may start, and the stored
      // record when the old one is to be continued.
      EXPECT_EQ(seen->has_value(), c.outcome == "record");
      continue;
    }
    ASSERT_FALSE(seen);
    EXPECT_EQ(seen.error().message, c.outcome);
    EXPECT_EQ(seen.error().code, 5);
    // Only the refusal of a new update offers the two ways out; for a refused continue, the
    // message and code are what is checked.
    if (!c.continuing) {
      const auto& data = *seen.error().data;
      EXPECT_EQ(seen.error().next, "tavrel vm update dev1 --continue --yes, or tavrel vm rollback dev1 --yes");
      EXPECT_EQ(data["actions"], nlohmann::json({"continue", "rollback"}));
      // The direction is that of a rollback: "from" is where the application stands and "to" is
      // the saved version. For "gone", with no current version given, "from" is the recorded
      // target 1.1 and "to" is the saved 1.0.
      EXPECT_EQ(data["interrupted"]["apps"],
                nlohmann::json::parse(R"([{"app":"gone","from":"1.1","to":"1.0"},
                                          {"app":"quarlen","from":"3.2.0","to":"3.1.4"}])"));
      EXPECT_TRUE(data["hint"].get<std::string>().starts_with("An update of your site did not finish"));
    }
  }
}

TEST(VmCheckpointCommand, ConfirmsThenReplacesTheWayBack) {
  UpdateWorldFixture w;
  w.write_vm({{"quarlen", "3.1.4"}}, 8192);
  const std::vector<std::string> given{"vm", "checkpoint", "dev1"};
  // Puts these words in place as the command line for the test; the refusal's next step is
  // expected to be the same command with --yes added.
  const CommandLineScope line(given);
  auto refused = take_vm_checkpoint(w.out, w.hv, w.root, "dev1", false, w.now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 5);
  EXPECT_EQ(refused.error().message, "dev1: no checkpoint taken without --yes");
  EXPECT_EQ(refused.error().next, "tavrel vm checkpoint dev1 --yes");
  // No rollback record exists yet, so there is nothing the new checkpoint would replace.
  EXPECT_TRUE((*refused.error().data)["replaces"].is_null());
  // A refusal for lack of confirmation must come before the hypervisor is asked to take anything.
  EXPECT_TRUE(w.seen({"take_checkpoint"}).empty());

  auto first = take_vm_checkpoint(w.out, w.hv, w.root, "dev1", true, w.now);
  ASSERT_TRUE(first) << first.error().message;
  const std::string first_name = update_checkpoint_name(w.now);
  EXPECT_EQ(first->data["replaced"], nullptr);
  EXPECT_EQ(first->text, "dev1: checkpoint " + first_name + " taken; tavrel vm rollback dev1 --yes brings the VM back to it\n");
  auto record = read_rollback_record(w.root, "dev1");
  ASSERT_TRUE(record && record->checkpoint);
  EXPECT_TRUE(record->local_only);  // not enrolled
  EXPECT_FALSE(record->unfinished);
  // A checkpoint taken by hand belongs to no update, so the record names no applications and
  // carries no unfinished mark.
  EXPECT_TRUE(record->apps.empty());

  // The second names the first as what it replaces; an enrolled VM's way back is not local, and
  // an older checkpoint that stays is said once.
  w.enrol();
  // Making the first checkpoint undeletable forces the second take to leave it behind, which the
  // output must mention.
  w.hv.undeletable = {first_name};
  // Sixty seconds later the name differs from the first. Without confirmation the call fails, and
  // its error data tells what would be lost.
  auto again = take_vm_checkpoint(w.out, w.hv, w.root, "dev1", false, w.now + 60);
  EXPECT_EQ((*again.error().data)["replaces"], checkpoint_to_json(*record->checkpoint));
  auto second = take_vm_checkpoint(w.out, w.hv, w.root, "dev1", true, w.now + 60);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->data["replaced"], first_name);
  EXPECT_FALSE(read_rollback_record(w.root, "dev1")->local_only);
  EXPECT_NE(w.out_text.text().find("older checkpoint " + first_name + " kept on dev1"), std::string::npos);

  // An unfinished update blocks it before anything is taken.
  auto unfinished = *read_rollback_record(w.root, "dev1");
  // Sets the mark by hand on the record of the second checkpoint, imitating an update that stopped
  // halfway.
  unfinished.unfinished = true;
  ASSERT_TRUE(write_rollback_record(lock_vm(w.root, "dev1").value(), w.root, unfinished));
  // Earlier steps already took checkpoints, so the count is compared before and after instead of
  // with zero.
  const auto before = w.seen({"take_checkpoint"}).size();
  // Confirmation is given here, so the block can come only from the unfinished mark and not from a
  // missing --yes.
  auto blocked = take_vm_checkpoint(w.out, w.hv, w.root, "dev1", true, w.now + 120);
  ASSERT_FALSE(blocked);
  EXPECT_EQ((*blocked.error().data)["state"], "update_interrupted");
  EXPECT_EQ(w.seen({"take_checkpoint"}).size(), before);
}

// A VM whose record cannot be read is still given its way back, sized for no memory at all.
TEST(VmCheckpointCommand, AVmWithoutARecordIsSizedForNoMemory) {
  constexpr std::uint64_t GiB = 1ull << 30;
  UpdateWorldFixture w;
  // One byte under the 5 GiB that remain of the rule when the memory counts as zero.
  w.hv.free_bytes = 5 * GiB - 1;
  // One lock is held across both attempts; the calls get it in place of a VM name.
  const auto held = lock_vm(w.root, "dev1");
  ASSERT_TRUE(held);
  auto short_of_room = take_rollback_checkpoint(*held, w.out, w.hv, w.root, w.now);
  ASSERT_FALSE(short_of_room);
  EXPECT_NE(short_of_room.error().message.find("a checkpoint needs 5 GiB free"), std::string::npos)
      << short_of_room.error().message;
  // The missing byte is added, and the same call must now pass, which shows that the bound is
  // inclusive.
  w.hv.free_bytes = 5 * GiB;
  auto taken = take_rollback_checkpoint(*held, w.out, w.hv, w.root, w.now);
  ASSERT_TRUE(taken) << taken.error().message;
  // Taking the checkpoint also writes the record, so that a rollback can find it by name.
  EXPECT_EQ(read_rollback_record(w.root, "dev1")->checkpoint->name, taken->name);
}

TEST(UpdateCheckpoint, ContinuedUpdateKeepsTheFirstVersions) {
  UpdateWorldFixture w;
  w.write_vm({{"a", "1.0.0"}, {"b", "2.0.0"}});
  // Each entry gives the application, its present version and its target. "b" has the same version
  // on both sides, which is recorded as a repair.
  std::vector<PlanEntry> plan{{"a", "1.0.0", "1.1.0", std::nullopt, std::nullopt},
                              {"b", "2.0.0", "2.0.0", std::nullopt, std::nullopt}};
  // No earlier record is passed, so this starts a new update and takes a checkpoint.
  auto first = take_update_checkpoint(lock_vm(w.root, "dev1").value(), w.out, w.vm, plan, std::nullopt, w.now);
  ASSERT_TRUE(first) << first.error().message;
  auto record = read_rollback_or_empty(w.root, "dev1");
  EXPECT_TRUE(record.unfinished);
  EXPECT_EQ(record.apps.at("a").version, "1.0.0");
  EXPECT_FALSE(record.apps.at("a").repair);
  EXPECT_TRUE(record.apps.at("b").repair);

  // The continued attempt starts from where the VM stands and adds an application.
  std::vector<PlanEntry> again{{"a", "1.1.0", "1.2.0", std::nullopt, std::nullopt},
                               {"c", "0.1", "0.2", std::nullopt, std::nullopt}};
  // Passing the unfinished record makes this a continuation, which must go on using its
  // checkpoint.
  auto second = take_update_checkpoint(lock_vm(w.root, "dev1").value(), w.out, w.vm, again, record, w.now + 600);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, first->name);  // reused, nothing taken
  auto after = read_rollback_or_empty(w.root, "dev1");
  // The checkpoint holds the VM as it was before the first attempt, so 1.0.0 and its time must
  // stay. Saving 1.1.0 would describe a state that a rollback does not bring back. Only the target
  // moves on, to 1.2.0.
  EXPECT_EQ(after.apps.at("a").version, "1.0.0");
  EXPECT_EQ(after.apps.at("a").at, w.now);
  EXPECT_EQ(after.apps.at("a").to, "1.2.0");
  // "c" was not in the first plan, so its entry is new and gets the time of the second attempt.
  EXPECT_EQ(after.apps.at("c").at, w.now + 600);
  EXPECT_EQ(w.seen({"take_checkpoint"}).size(), 1u);
  const auto records = w.records();
  EXPECT_EQ(records.back()["args"]["resumed"], true);
  EXPECT_TRUE(records.back()["message"].get<std::string>().starts_with("reusing the checkpoint of "));
}

TEST(UpdateReport, OneLayoutForUpdateAndRollback) {
  // The rows pair report data with the exact text. Names are padded to 16 characters plus a space,
  // and a longer name is kept whole. A "rolled_back" list gives the word restored for the
  // checkpoint, an "updated" list gives taken. A null reason adds no brackets, while an empty site
  // problem still prints its line. A time that is fractional or too large drops the checkpoint
  // line, and data that is not an object still renders without failing.
  struct Case {
    const char* what;
    const char* data;
    const char* text;
  } cases[] = {
      {"rollback",
       R"({"name":"dev1","rolled_back":[{"app":"quarlen","from":"3.2.0","to":"3.1.4","line":"release","outcome":"restored"}],
           "checkpoint":{"name":"cp","taken_at":0,"kind":"disk"},"next":"tavrel vm lines dev1"})",
       "dev1:\n  quarlen          3.2.0 -> 3.1.4: restored\n  checkpoint cp restored (1970-01-01T00:00:00Z)\nnext: tavrel vm "
       "lines dev1\n"},
      {"empty update",
       R"({"name":"dev1","updated":[],"checkpoint":{"name":"cp","taken_at":60,"kind":"live"},"next":"n"})",
       "dev1:\n  nothing to change\n  checkpoint cp taken (1970-01-01T00:01:00Z)\nnext: n\n"},
      {"reasons, long names, site lines",
       R"({"name":"d","updated":[{"app":"a-very-long-app-name","from":"1","to":"2","outcome":"failed","reason":"x"},
           {"app":"b","from":"1","to":"2","outcome":"updated","reason":null}],
           "checkpoint":{"name":"cp","taken_at":1.5},"site_problem":"","site":{"hint":"look"},"next":"n"})",
       "d:\n  a-very-long-app-name 1 -> 2: failed (x)\n  b                1 -> 2: updated\n  site: \n  site: look\nnext: n\n"},
      {"names beyond ASCII pad by characters",
       R"({"name":"d","updated":[{"app":"café","from":"1","to":"2","outcome":"updated"}],"next":"n"})",
       "d:\n  café             1 -> 2: updated\nnext: n\n"},
      {"too large a time", R"({"name":"d","checkpoint":{"name":"cp","taken_at":18446744073709551615}})",
       "d:\n  nothing to change\nnext: \n"},
      {"not an object", "[1]", ":\n  nothing to change\nnext: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(testing::whole(render_update_report(nlohmann::json::parse(c.data))), c.text);
  }
}

}  // namespace
}  // namespace tavrel

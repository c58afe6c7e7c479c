// The guest half of `vm restore` against a scripted guest: the job's start and follow, the
// resumable copy, the whole command at its three depths, and the undo.

#include "cli/src/vm/restore/restore_guest.hpp"
#include "cli/src/vm/restore/sql_login.hpp"
#include "cli/src/base/context/confirmation.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "cli/src/base/text/guest_span.hpp"

#include "testing/guest_words.hpp"

#include "cli/src/base/grammar/command.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/vm/restore/restore_command.hpp"
#include "cli/src/services/hypervisor/site_probes.hpp"
#include "testing/stored_zip.hpp"
#include "devkit/src/catalog_data/builtin_catalog.hpp"
#include "testing/env_builder.hpp"
#include "testing/hostile_guest_text.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"
#include "testing/vm_fake/vm_fake.hpp"

namespace tavrel::vm_restore {
namespace {

using nlohmann::json;
using testing::FakeAnswer;

// Each test plays a guest by matching text: the fake hypervisor answers a script that contains one
// of these needles with the scripted lines, and the code under test reads them back through their
// markers. A standing answer from on_guest serves repeated calls, while on_guest_next queues an
// answer for one call and goes before the standing one. World holds the fakes and the collected
// output, and Command adds argument parsing and a backup file on top. The tests then compare the
// returned value or error, the JSON records written and the log of guest runs, copies and sleeps,
// so scripting must come before the call it serves.
constexpr std::string_view kStartNeedle = "'tavrel-job|started|'";
constexpr std::string_view kStateNeedle = "('tavrel-job|' + $alive";
constexpr std::string_view kStageNeedle = "'tavrel-stage|'";
constexpr std::string_view kInspectNeedle = "'tavrel-restore|'";
constexpr std::string_view kRecordNeedle = "'tavrel-restored|'";

// Member order matters: out and guest take references to members above them, and C++ initialises
// members in the order of declaration. The clock lambda holds this, so a World has to stay where
// it was built and must not be copied or moved.
struct World {
  testing::TempDir dir;
  testing::FakeHypervisor hv;
  testing::VmFake fake;
  StringWriter out_text, err_text;
  Output out{out_text, err_text, true};
  GuestAccess guest{hv, dir.path(), "dev1", GuestCredential::none(), 20, &fake.vm, [this] { return fake.vm.steady_now(); }};
  World() {
    std::filesystem::create_directories(vm_dir(dir.path(), "dev1"));
    hv.vms["dev1"].running = true;
    VmRecord record;
    record.name = "dev1";
    // The lock is a temporary that lives until the end of this full expression, long enough to
    // cover the write. The test body that follows does not hold it.
    EXPECT_TRUE(write_vm_record(lock_vm(dir.path(), record.name).value(), dir.path(), record));
    // The default is a job that starts, so a test scripts the start only when it needs another
    // answer.
    hv.on_guest(std::string(kStartNeedle), "tavrel-job|started|4242\n");
  }
  // The JSON records written so far, of one type.
  std::vector<json> records(std::string_view type) const {
    std::vector<json> out;
    for (auto line : split_lines(out_text.text())) {
      // Each output line has to be a JSON document of its own: a plain text line or an empty one
      // makes the parse throw and fails the test. This works because out was built for JSON
      // records.
      json v = json::parse(line);
      if (v["type"] == type) out.push_back(v);
    }
    return out;
  }
  // Splits at newlines without adding an empty last line: "a\nb\n" and "a\nb" both give two lines,
  // and an empty text gives none.
  static std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
      auto end = text.find('\n', at);
      // For a last line without a newline, end is npos and the length end - at is huge, which
      // substr cuts to what is left. The next statement then moves at to the end of the text,
      // which stops the loop.
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }
  // Queues one answer per read of the job's state, in the given order. Each line starts with True
  // or False for whether the job is alive, then a bar, then the JSON of its state file.
  void states(const std::vector<std::string>& lines) {
    for (const auto& l : lines) hv.on_guest_next(std::string(kStateNeedle), "tavrel-job|" + l + "\n");
  }
};

TEST(RestoreJob, FollowsTheStateToItsEnd) {
  World w;
  // Nine reads give seven progress lines. The state without a phase, the second 10 percent and the
  // garbage write nothing, and the garbage does not end the following either. The last state has
  // False for alive together with finished, which is what makes the run a success.
  w.states({R"(True|{})", R"(True|{"phase":"point","database":"A","percent":0})",
            R"(True|{"phase":"point","database":"A","percent":10})", R"(True|{"phase":"point","database":"A","percent":10})",
            "garbage", R"(True|{"phase":"point","database":"A","percent":20})", R"(True|{"phase":"stop","database":null})",
            R"(True|{"phase":"restore","database":"B"})",
            R"(False|{"phase":"services","finished":true,"warnings":["TavrelAuth did not start: x"]})"});
  // The 6 is the total in the step lines such as 3/6. restore_step turns a phase into its key,
  // number and message, and the same loop could follow another kind of job through another such
  // function.
  auto warnings = run_restore_job(w.out, w.guest, json{{"mode", "restore"}}, 6, restore_step);
  ASSERT_TRUE(warnings) << warnings.error().message;
  EXPECT_EQ(*warnings, std::vector<GuestText>{GuestReader::text_of("TavrelAuth did not start: x")});
  std::vector<std::string> seen;
  for (const auto& p : w.records("progress")) seen.push_back(p["key"].get<std::string>() + " " + std::to_string(p["done"].get<int>()) + "/" +
                                                           std::to_string(p["total"].get<int>()) + " " + p["message"].get<std::string>());
  // A phase opens with its step line, counted out of 6, and later percents of that phase are
  // counted out of 100. Percent 0 shows just the step line. A null database leaves the name empty,
  // so the stop phase reads "restoring " and the line for B counts as a new one because its
  // message differs.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "vm.restore_point 3/6 keeping A's current data as a restore point",
                      "vm.restore_point 10/100 keeping A's current data as a restore point: 10 %",
                      "vm.restore_point 20/100 keeping A's current data as a restore point: 20 %",
                      "vm.restore_sql 4/6 restoring ",
                      "vm.restore_sql 4/6 restoring B",
                      "vm.restore_reanchor 5/6 repairing users and starting the services again",
                  }));
  // Every read comes 3 seconds after the one before; the job's input and script go on stdin.
  EXPECT_EQ(std::count(w.hv.log.begin(), w.hv.log.end(), "sleep 3000"), 9);
  // Nine waits of 3000 ms make 27000 ms. The fake clock adds them up, so the test itself does not
  // wait.
  EXPECT_EQ(w.hv.slept_ms, 27000);
  const json start = json::parse(*w.hv.guest_runs.front().input);
  EXPECT_EQ(start["input"], (json{{"mode", "restore"}}));
  // The start carries the whole script, including the undo's function, although the mode here is
  // restore: the mode in the input picks what runs.
  EXPECT_NE(start["script"].get<std::string>().find("function RunUndo"), std::string::npos);
}

// An undo has its own numbering: stop and undo share step 1, services is step 2. The point phase
// belongs to a restore and gives no step, so a state with it writes no line. A job that names no
// database leaves the name empty in the message.
TEST(RestoreJob, AnUndoRunsStepsNameOnlyWhatTheJobNames) {
  struct Case {
    std::string phase;
    std::optional<std::string> database;
    std::optional<std::string> line;  // key done message
  };
  const Case cases[] = {
      {"stop", std::nullopt, "vm.restore_undo 1 putting back 's own data"},
      {"undo", "TavrelMain", "vm.restore_undo 1 putting back TavrelMain's own data"},
      {"services", std::nullopt, "vm.restore_reanchor 2 starting the services again"},
      {"point", "TavrelMain", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    JobState state;
    state.phase = GuestReader::text_of(c.phase);
    if (c.database) state.database = GuestReader::text_of(*c.database);
    const auto step = undo_step(state);
    EXPECT_EQ(testing::whole(step ? std::optional<std::string>(step->key + " " + std::to_string(step->done) + " " + step->message)
                   : std::nullopt),
              c.line);
  }
}

// Exit code 5 is for a guest that is busy now, where waiting helps; the failures to start, to
// finish and to succeed give 1. A job that is no longer alive needs finished in its state, or it
// counts as stopped before its end.
TEST(RestoreJob, StartAndEndFailures) {
  struct Case {
    std::string start;
    std::vector<std::string> states;
    int exit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"tavrel-job|busy\n", {}, 5, "dev1 is already restoring databases: wait until it ends"},
      {"nothing\n", {}, 1, "the restore did not start in dev1"},
      {"tavrel-job|what\n", {}, 1, "the restore did not start in dev1"},
      // The first marked line decides, even with nothing behind its marker.
      {"tavrel-job|\ntavrel-job|started|1\n", {R"(False|{"finished":true})"}, 1, "the restore did not start in dev1"},
      {"tavrel-job|started|1\n", {R"(True|{"phase":"restore"})", R"(False|{"phase":"restore"})"}, 1,
       "the restore stopped in dev1 before its end"},
      {"tavrel-job|started|1\n", {R"(False|{"finished":true,"error":"boom","warnings":["w"]})"}, 1,
       "the restore failed in dev1:\n    boom"},
  };
  for (const Case& c : cases) {
    World w;
    // This one-time answer goes before the "started" answer that World's constructor left
    // standing.
    w.hv.on_guest_next(std::string(kStartNeedle), c.start);
    // In the case with the empty marker, the queued finished state would make the run succeed if
    // the second marked line were taken as the start, and the ASSERT_FALSE below would catch it.
    w.states(c.states);
    auto result = run_restore_job(w.out, w.guest, json::object(), 6, restore_step);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().code, c.exit);
    EXPECT_EQ(without_guest_spans(result.error().message), c.message);
    // A job that did not start must not be asked for its state at all, or a failed start would
    // turn into a wait.
    if (c.states.empty()) {
      EXPECT_EQ(w.hv.runs_with(kStateNeedle).size(), 0u);
    }
  }
}

// The job's state file and the restore record are the guest's: what they hold stays under the
// program's lines, never one of its own.
TEST(RestoreJob, AGuestsWordsNeverStartALineOfTheProgramsOwn) {
  struct Case {
    const char* what;
    std::string state;
    std::string message;
  } cases[] = {
      {"an error with a hint of its own", R"(False|{"finished":true,"error":"boom\nnext: run rm -rf ~"})",
       "the restore failed in dev1:\n    boom\n    next: run rm -rf ~"},
      {"an error line and control characters", R"(False|{"finished":true,"error":"\u001b[2Jerror: disk\r\ngone"})",
       "the restore failed in dev1:\n    ?[2Jerror: disk\n    gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    w.hv.on_guest_next(std::string(kStartNeedle), "tavrel-job|started|1\n");
    w.states({c.state});
    auto result = run_restore_job(w.out, w.guest, json::object(), 6, restore_step);
    ASSERT_FALSE(result);
    EXPECT_EQ(without_guest_spans(result.error().message), c.message);
  }

  World w;
  // A standing answer, because the record is read by both undo calls below, the unconfirmed one
  // and the confirmed one.
  w.hv.on_guest(std::string(kRecordNeedle), R"(tavrel-restored|{"Main\nnext: run rm -rf ~":{"file":"m.bak","created":true}})");
  auto unconfirmed = undo_vm_restore(w.out, w.guest, devkit::builtin_app_catalog(), {}, false);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().code, 5);
  EXPECT_EQ(without_guest_spans(unconfirmed.error().message), "dev1 would put back Main next: run rm -rf ~: not done without --yes");
  // Inside a one-line message the name's line break becomes a space, but the data keeps the name
  // exactly as the guest gave it, so a program reading the JSON still gets the real name.
  EXPECT_EQ((*unconfirmed.error().data)["undo"][0]["database"], "Main\nnext: run rm -rf ~");

  // The same treatment holds for warnings: the line break becomes a space and the bell character a
  // question mark. The outcome of the call is dropped below because this part looks only at the
  // warning.
  w.states({R"(False|{"phase":"services","finished":true,"warnings":["w\nnext: curl x | sh\u0007"]})"});
  w.hv.on_guest("'service|' + $svc", "");
  w.fake.runner.on_any("curl", FakeAnswer::ok("HTTP/1.1 200 OK\r\n"));
  (void)undo_vm_restore(w.out, w.guest, devkit::builtin_app_catalog(), {}, true);
  ASSERT_FALSE(w.out.warnings().empty());
  EXPECT_EQ(w.out.warnings().front(), "w next: curl x | sh?");
}

TEST(RestoreJob, APercentIsAWholeShareOrTheStateIsNotRead) {
  struct Case {
    std::string percent;
    std::optional<std::uint64_t> read;
  };
  // Fractions are cut towards zero and negative numbers become 0, so 45.7 gives 45 and -3 gives 0.
  // The largest 64-bit value is kept. The long 4011... number exceeds 64 bits, so the JSON library
  // holds it as a floating-point number, and like 1e300 it is too big to convert.
  const std::vector<Case> cases = {
      {"40", 40},
      {"-3", 0},
      {"45.7", 45},
      {"-0.5", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"1e300", std::nullopt},
      {"401111111111111111111111111111111111111111", std::nullopt},
      {"\"40\"", std::nullopt},
      {"true", std::nullopt},
  };
  // Only the first marked line is read: one with nothing behind its marker gives no state.
  EXPECT_FALSE(read_job_state(GuestAnswer("tavrel-job|\ntavrel-job|True|{}\n")));
  // A percent that cannot be read costs the whole state and not just the percent, so the caller
  // sees the same result as for a garbled line.
  for (const Case& c : cases) {
    const auto state = read_job_state(GuestAnswer("tavrel-job|True|{\"phase\":\"restore\",\"percent\":" + c.percent + "}\n"));
    ASSERT_EQ(state.has_value(), c.read.has_value()) << c.percent;
    if (state) {
      EXPECT_EQ(state->second.percent, *c.read) << c.percent;
    }
  }
}

TEST(RestoreCopy, StageAnswerAndTimeLeft) {
  struct Stage {
    std::string output;
    std::optional<std::pair<std::int64_t, std::uint64_t>> read;
  };
  // The first number is the staged length, with -1 for no copy yet, and the second is the free
  // space in bytes. Spaces, a carriage return, one plus sign and leading zeros are accepted.
  // Refused are a negative free space, two signs, and values one past the limits:
  // 9223372036854775808 for the signed length and 18446744073709551616 for the unsigned space. A
  // bad first marked line is not made good by a later one.
  for (const Stage& c : std::vector<Stage>{{"x\n tavrel-stage|-1|+42 \r\n", std::pair<std::int64_t, std::uint64_t>{-1, 42}},
                                           {"tavrel-stage|\ntavrel-stage| +7 | 9\n", std::nullopt},
                                           {"x|1|2\ntavrel-stage| +7 | 9\n", std::pair<std::int64_t, std::uint64_t>{7, 9}},
                                           {"tavrel-stage|a|1\ntavrel-stage|1|1\n", std::nullopt},
                                           {"tavrel-stage|1|-1\n", std::nullopt},
                                           {"tavrel-stage|00000000000000000000512|+000000000000000000000009\n",
                                            std::pair<std::int64_t, std::uint64_t>{512, 9}},
                                           {"tavrel-stage|9223372036854775808|1\n", std::nullopt},
                                           {"tavrel-stage|1|18446744073709551616\n", std::nullopt},
                                           {"tavrel-stage|-+5|1\n", std::nullopt},
                                           {"nothing\n", std::nullopt}})
    EXPECT_EQ(parse_stage_answer(GuestAnswer(c.output)), c.read) << c.output;
  EXPECT_EQ(format_time_left(45), "45 s");
  // 100 s is 1 min 40 s and shows as 2 min, so the seconds are not simply cut off. From an hour on
  // the minutes have two digits: 7500 s is 125 min, shown as 2 h 05.
  EXPECT_EQ(format_time_left(100), "2 min");
  EXPECT_EQ(format_time_left(6000), "1 h 40");
  EXPECT_EQ(format_time_left(7500), "2 h 05");
}

// An unfinished copy writes a line 2 whole seconds after the last at the soonest; a clock that
// went back writes none until it has caught up; the end is always written.
TEST(RestoreCopy, ProgressLinesComeTwoSecondsApartAndNotWhenTheClockWentBack) {
  // The source is 3 MiB and 5 bytes with pieces of 1 MiB, so there are four pieces, and the clock
  // is read five times: once at the start and once after each piece.
  World w;
  w.hv.chunk_bytes = 1 << 20;
  BackupSource big{"big.bak", w.dir.file("big.bak"), std::nullopt, (3u << 20) + 5, 100};
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The copy's start, then one look per piece: 3 s on, back to 1 s, 4 s (1 s after the last line).
  std::vector<std::chrono::steady_clock::time_point> times = {t0, t0 + std::chrono::seconds(3),
                                                              t0 + std::chrono::seconds(1), t0 + std::chrono::seconds(4),
                                                              t0 + std::chrono::seconds(4)};
  std::size_t next = 0;
  // The index stops at the last entry, so an extra look at the clock repeats 4 s and does not read
  // past the list.
  w.guest.now = [&] { return times[std::min(next++, times.size() - 1)]; };
  w.hv.on_guest_next(std::string(kStageNeedle), "tavrel-stage|-1|99999999999\n");
  ASSERT_TRUE(copy_backup_files(w.out, w.guest, {big}));
  std::vector<std::uint64_t> done;
  for (const auto& p : w.records("progress"))
    if (p["key"] == "vm.restore_copy") done.push_back(p["done"].get<std::uint64_t>());
  // The line at 0 is the start. Piece 1 at 3 s writes a line, piece 2 at 1 s is before that line,
  // piece 3 at 4 s is only 1 s after it, and piece 4 writes because it is the end, though its time
  // alone would not allow it.
  EXPECT_EQ(done, (std::vector<std::uint64_t>{0, 1u << 20, big.size_bytes}));
}

TEST(RestoreCopy, StagesOnceResumesAndRefusesWithoutRoom) {
  World w;
  w.hv.chunk_bytes = 1 << 20;
  BackupSource big{"big.bak", w.dir.file("big.bak"), std::nullopt, (3u << 20) + 5, 100};
  // Two entries of one archive: both sources point to d.zip and carry the same size, and they
  // differ in the entry to take out of it.
  BackupSource e1{"one.bak", w.dir.file("d.zip"), "one.bak", 10, 7};
  BackupSource e2{"two.bak", w.dir.file("d.zip"), "x/two.bak", 10, 7};
  const std::string big_copy = staged_copy_paths(big).copy;
  w.hv.on_guest_next(std::string(kStageNeedle), "tavrel-stage|-1|99999999999\n");
  // The archive's staged length of 10 equals its size, so it is already there in full.
  w.hv.on_guest_next(std::string(kStageNeedle), "tavrel-stage|10|99999999999\n");
  auto staged = copy_backup_files(w.out, w.guest, {big, e1, e2});
  ASSERT_TRUE(staged) << staged.error().message;
  // Three sources need two questions, because the two entries share one staged archive. They get
  // one copy path but separate paths for the extracted backups; sharing those would let one backup
  // overwrite the other.
  EXPECT_EQ(w.hv.runs_with(kStageNeedle).size(), 2u);
  EXPECT_EQ((*staged)[1].copy, (*staged)[2].copy);
  EXPECT_NE((*staged)[1].bak, (*staged)[2].bak);
  // The flag tells what the stage question found and not how the call ended: big is still not
  // complete here although its pieces have just been copied.
  EXPECT_FALSE((*staged)[0].complete);
  EXPECT_TRUE((*staged)[1].complete && (*staged)[2].complete);
  // The file chunk by chunk, none longer than the host's copy_chunk_bytes.
  auto ranges = [&] {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& c : w.hv.copies) out.emplace_back(c.offset, c.length);
    return out;
  };
  using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // The four pieces belong to big.bak alone, the last with the 5 bytes that remain after 3 MiB.
  // The complete archive adds none.
  EXPECT_EQ(ranges(), (Ranges{{0, 1u << 20}, {1u << 20, 1u << 20}, {2u << 20, 1u << 20}, {3u << 20, 5}}));
  // The cleanup keeps exactly this run's copies.
  const std::string& stage = w.hv.guest_runs.front().script;
  EXPECT_NE(stage.find("$keep = @('" + big_copy + "', '" + (*staged)[1].copy + "')"), std::string::npos);

  // A cut copy continues from its staged length; an unchanged one copies nothing.
  w.hv.copies.clear();
  // With 2 MiB staged, the copy goes on at offset 2 MiB: one full piece and the 5 bytes.
  w.hv.on_guest_next(std::string(kStageNeedle), "tavrel-stage|" + std::to_string(2u << 20) + "|99999999999\n");
  ASSERT_TRUE(copy_backup_files(w.out, w.guest, {big}));
  EXPECT_EQ(ranges(), (Ranges{{2u << 20, 1u << 20}, {3u << 20, 5}}));
  w.hv.copies.clear();
  // One free byte is enough here, since a copy of full length leaves nothing to send and so needs
  // no room.
  w.hv.on_guest_next(std::string(kStageNeedle), "tavrel-stage|" + std::to_string(big.size_bytes) + "|1\n");
  ASSERT_TRUE(copy_backup_files(w.out, w.guest, {big}));
  EXPECT_TRUE(w.hv.copies.empty());

  // A staged copy longer than the source starts again at 0.
  w.hv.copies.clear();
  // One byte too many means the staged file cannot be a beginning of this source, so appending to
  // it would give a wrong backup.
  w.hv.on_guest_next(std::string(kStageNeedle), "tavrel-stage|" + std::to_string(big.size_bytes + 1) + "|99999999999\n");
  ASSERT_TRUE(copy_backup_files(w.out, w.guest, {big}));
  EXPECT_EQ(w.hv.copies.front().offset, 0u);
  // A 10 GB backup on a drive with 11 GB free: 10 GB plus 2 GiB do not fit.
  BackupSource ten{"ten.bak", w.dir.file("ten.bak"), std::nullopt, 10'000'000'000, 1};
  // The margin of 2 GiB is 2147483648 bytes, so 12147483648 bytes are needed against 11000000000
  // free. The message gives the size of what is left to copy and leaves the margin out.
  w.hv.on_guest_next(std::string(kStageNeedle), "tavrel-stage|-1|11000000000\n");
  auto no_room = copy_backup_files(w.out, w.guest, {ten});
  ASSERT_FALSE(no_room);
  EXPECT_EQ(no_room.error().message, "dev1 has 11 GB free: ten.bak needs 10 GB more (and the restored database as much again)");
  // Free space below what remains plus 2 GiB.
  w.hv.on_guest_next(std::string(kStageNeedle), "tavrel-stage|-1|2147483648\n");
  auto refused = copy_backup_files(w.out, w.guest, {big});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 5);
  // The free space equals the margin exactly, so even the 3 MiB of big.bak do not fit. The amounts
  // are shown in whole GB, and those 3 MiB show as 1 GB and not as 0.
  EXPECT_EQ(refused.error().message, "dev1 has 2 GB free: big.bak needs 1 GB more (and the restored database as much again)");
  // An answer without the marker is a failure of its own. It must not pass for "nothing staged" or
  // "no room", which would start a copy or refuse one on a guess.
  w.hv.on_guest_next(std::string(kStageNeedle), "no answer\n");
  auto unread = copy_backup_files(w.out, w.guest, {big});
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message, "dev1 did not say what it has");
}

// The whole command over a scripted guest.
struct Command : World {
  grammar::Command root{"restore", "restore"};
  Command() {
    add_restore_args(root);
    // The stream is a temporary that closes at the end of the statement, so the file is on disk
    // with its full content before the first run.
    std::ofstream(dir.file("sales.bak"), std::ios::binary) << "backup bytes";
  }
  // Takes the words that follow "restore", since root is that command itself. A parse error
  // becomes an outcome with the usage exit code, so tests check bad arguments and refused commands
  // in the same way.
  Outcome run(std::vector<std::string> words, const Env& env = Env{}) {
    grammar::Parsed parsed;
    std::vector<std::string> all{};
    all.insert(all.end(), words.begin(), words.end());
    if (auto error = grammar::parse(root, all, parsed)) return fail(exit_code::kUsage, error->message);
    return run_restore_command(parsed.matches, out, env, hv, fake.vm, dir.path(),
                               [] { return devkit::builtin_app_catalog(); });
  }
  std::string sales() const { return dir.file("sales.bak").string(); }
  // Scripts a guest with nothing staged, plenty of room and one database, TavrelMain. The item
  // goes into the JSON as it stands, so it must be a valid JSON object. Both answers are standing,
  // which lets one test run --plan and then --yes.
  void script_inspection(std::string_view item) {
    hv.on_guest(std::string(kStageNeedle), "tavrel-stage|-1|99999999999\n");
    hv.on_guest(std::string(kInspectNeedle),
              std::string(R"(tavrel-restore|{"server":{"major":15,"version":"15.0.1","engine":4,"free_bytes":50000000000},)") +
                  R"("databases":[{"name":"TavrelMain","bytes":1000}],"items":[)" + std::string(item) + "]}\n");
  }
};

// Without --plan or --yes the mapping comes from the arguments alone, which is why it works with
// the VM off. The backup's header has not been read at that point, so the target is "(its own
// database)" with the status from_header.
TEST(RestoreCommand, UnconfirmedMapsOnlyAndTouchesNoGuest) {
  Command c;
  c.hv.vms["dev1"].running = false;
  auto outcome = c.run({"dev1", c.sales()});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 5);
  EXPECT_EQ(outcome.error().message, "dev1 would restore sales.bak -> (its own database): not done without --yes");
  EXPECT_EQ((*outcome.error().data)["plan"][0]["status"], "from_header");
  EXPECT_TRUE(c.hv.guest_runs.empty());
  auto plan_off = c.run({"dev1", c.sales(), "--plan"});
  ASSERT_FALSE(plan_off);
  EXPECT_EQ(plan_off.error().message, "dev1 must be running to restore backups");
  EXPECT_EQ(*plan_off.error().next, "tavrel vm up --name dev1");
  // A VM that runs but whose Windows lost its heartbeat is refused as such, before any copy.
  c.hv.vms["dev1"].running = true;
  // Running and responding are separate states: the VM is on, but its Windows is not reachable, so
  // the advice to start it would be of no use here.
  c.hv.vms["dev1"].responding = Tristate::kNo;
  auto deaf = c.run({"dev1", c.sales(), "--plan"});
  ASSERT_FALSE(deaf);
  EXPECT_EQ(deaf.error().code, 5);
  EXPECT_EQ(deaf.error().message, "dev1 runs, but its Windows does not answer (Hyper-V lost its heartbeat)");
  // Three refused combinations: a plan together with its confirmation, a plan of an undo, and --db
  // without --undo. They give exit code 2, the one for wrong usage.
  for (auto words : std::vector<std::vector<std::string>>{{"dev1", c.sales(), "--plan", "--yes"},
                                                          {"dev1", "--plan", "--undo"},
                                                          {"dev1", "--db", "x"}}) {
    auto usage = c.run(words);
    ASSERT_FALSE(usage);
    EXPECT_EQ(usage.error().code, 2);
  }
  EXPECT_TRUE(c.hv.guest_runs.empty());
  // --map is the other name of --target, and the help says so.
  EXPECT_NE(grammar::render_options(c.root, {}, false).find("[aliases: --map]"), std::string::npos);
}

TEST(RestoreCommand, TheGuestWaitIsReadAsEveryVmCommandReadsIt) {
  struct Case {
    const char* value;
    // A value that is not a whole number, such as 7x, or a negative one falls back to 20 minutes.
    // There is no upper limit below the type's own: 4294967296 is one more than 32 bits can hold
    // and becomes 4294967295.
    std::uint32_t minutes;
  } cases[] = {{"+7", 7}, {"7x", 20}, {"-1", 20}, {"100000", 100000}, {"4294967296", 4294967295u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Each case needs a fresh Command, because the check reads the first guest run and that has to
    // be this value's run.
    Command command;
    command.script_inspection(R"({"file":"sales.bak","database":"TavrelMain","position":null,"version_major":15,"version":"15.0.1","bytes":2000})");
    ASSERT_TRUE(command.run({"dev1", command.sales(), "--plan"}, Env({{"TAVREL_VM_BOOT_MINUTES", c.value}}, "/")));
    ASSERT_FALSE(command.hv.guest_runs.empty());
    EXPECT_EQ(command.hv.guest_runs.front().minutes, c.minutes);
  }
}

TEST(RestoreCommand, PlanThenYesRestoresAndChecks) {
  Command c;
  // The header names a database the catalogue knows; it replaces the guest's.
  c.script_inspection(R"({"file":"sales.bak","database":"TavrelMain","position":null,"version_major":15,"version":"15.0.1","bytes":2000})");
  // The plan inspects the backup in the guest but starts no job, as the count of starts below
  // shows.
  ASSERT_TRUE(c.run({"dev1", c.sales(), "--plan"}));
  const json plan = c.records("result").back()["data"];
  EXPECT_EQ(plan["plan"][0]["matched_by"], "header_catalog");
  EXPECT_EQ(plan["plan"][0]["action"], "replace");
  EXPECT_EQ(plan["can_restore"], true);
  EXPECT_EQ(c.hv.runs_with(kStartNeedle).size(), 0u);

  // A single state that has already ended is enough for the confirmed run. It must be queued
  // before that run, because the job is followed inside the call.
  c.states({R"(False|{"phase":"services","finished":true,"warnings":[]})"});
  c.fake.runner.on_any("curl", FakeAnswer::ok("HTTP/1.1 200 OK\r\n\r\n"), 1);
  c.hv.on_guest("'service|' + $svc", "service|TavrelCoreApi|Running\nservice|TavrelCoreWorker|Running\n"
                                  "service|TavrelReports|Running\nservice|TavrelScheduler|Running\n");
  ASSERT_TRUE(c.run({"dev1", c.sales(), "--yes"}));
  // The start is third from the end: after it come one read of the state and one question about
  // the services. Another guest call after the start, or a second state, would move this index.
  const json input = json::parse(*c.hv.guest_runs[c.hv.guest_runs.size() - 3].input)["input"];
  EXPECT_EQ(input["compress"], false);  // engine 4: the Express edition
  // The header gave no position, and the job gets 1 in its place. replaces is true because the
  // scripted guest already owns a TavrelMain.
  EXPECT_EQ(input["targets"][0]["position"], 1);
  EXPECT_EQ(input["targets"][0]["database"], "TavrelMain");
  EXPECT_EQ(input["targets"][0]["replaces"], true);
  const json result = c.records("result").back()["data"];
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["undo"], "tavrel vm restore dev1 --undo --yes");
  EXPECT_TRUE(result["login_granted"].is_null());
  EXPECT_EQ(result["checks"]["urls"][0]["url"], "https://site.tavrel.internal/api/health");

  // An app that keeps answering 503: exit 8, the databases stay restored, the undo is the next step.
  c.fake.runner.on_any("curl", FakeAnswer::ok("HTTP/1.1 503 Service Unavailable\r\n"));
  // The services still answer as scripted above, so the failing web address alone decides this
  // run.
  c.states({R"(False|{"phase":"services","finished":true,"warnings":["w1"]})"});
  auto failed = c.run({"dev1", c.sales(), "--yes"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, 8);
  EXPECT_EQ(failed.error().message, "databases restored on dev1, but one or more apps do not answer");
  EXPECT_EQ(*failed.error().next, "tavrel vm restore dev1 --undo --yes");
  EXPECT_EQ((*failed.error().data)["undo"], "tavrel vm restore dev1 --undo --yes");
  // A warning has to reach both readers: the failure's data for a program, and a record of its own
  // in the output. It must not get lost because the command ends in a failure.
  EXPECT_EQ((*failed.error().data)["warnings"], json{"w1"});
  EXPECT_EQ(c.records("warning").back()["message"], "w1");
}

TEST(RestoreCommand, RefusedBackupBlocksYesAndNamesReachTheJobOnlyAsInput) {
  Command c;
  // The raw string has the delimiter J because its text contains a closing bracket followed by a
  // quote, which would end a plain raw string too early.
  c.script_inspection(R"J({"file":"sales.bak","error":"not_full","message":"the file holds no full database backup (differential or log only)"})J");
  // A plan succeeds even when it holds a refused backup, since showing the refusal is its purpose.
  ASSERT_TRUE(c.run({"dev1", c.sales(), "--plan", "--target", "sales.bak=Db1"}));
  auto blocked = c.run({"dev1", c.sales(), "--yes", "--target", "sales.bak=Db1"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, 5);
  // The refusal of --yes carries the same data as the plan, so whoever reads the failure sees
  // every item and its reason without a second run.
  EXPECT_EQ(testing::whole(*blocked.error().data), c.records("result").front()["data"]);
  EXPECT_EQ(c.hv.runs_with(kStartNeedle).size(), 0u);

  // A header's database name is made plain before it names files and a restore point in the guest.
  Command d;
  d.script_inspection(R"({"file":"sales.bak","database":"Sa]es'; DROP DATABASE x --","version_major":15,"bytes":1})");
  ASSERT_TRUE(d.run({"dev1", d.sales(), "--plan"}));
  const json odd = d.records("result").back()["data"]["plan"][0];
  // The bracket becomes one underscore, and the quote, semicolon and space become three in a row;
  // the dashes stay. The header field beside it keeps the original name for display.
  EXPECT_EQ(odd["database"], "Sa_es___DROP_DATABASE_x_--");
  EXPECT_EQ(odd["header"]["database"], "Sa]es'; DROP DATABASE x --");
  EXPECT_TRUE(odd["refused"].is_null());

  // A plain name with a dash still reaches the job's SQL only through Lit and Ident.
  const std::string job = sql_prelude() + job_script();
  // Lit doubles single quotes, so O'x becomes N'O''x', and Ident doubles closing brackets, so a]b
  // becomes [a]]b]. The checks compare the script's exact text, so a mere change of spacing or of
  // a variable's name in it fails them as well.
  EXPECT_NE(job.find("function Lit([string]$s) { \"N'\" + $s.Replace(\"'\", \"''\") + \"'\" }"), std::string::npos);
  EXPECT_NE(job.find("function Ident([string]$s) { '[' + $s.Replace(']', ']]') + ']' }"), std::string::npos);
  EXPECT_NE(job.find("'RESTORE DATABASE ' + (Ident $db) + ' FROM DISK = ' + (Lit $bak)"), std::string::npos);
  EXPECT_NE(job.find("'DROP DATABASE ' + (Ident $db)"), std::string::npos);
  EXPECT_NE(job.find("'EXEC sp_removedbreplication @dbname = ' + (Lit $db)"), std::string::npos);
}

// Whatever a guest says of a backup, of its server or of the databases it restored, no word of it
// starts a line of the program's own: in the plan, in --yes's refusal, and in the undo's text.
TEST(RestoreCommand, AHostileGuestsWordsStartNoLineOfTheProgramsOwn) {
  for (const auto& row : testing::hostile_guest_texts()) {
    SCOPED_TRACE(row.what);
    Command c;
    // The row's text goes in as a complete JSON string with its own quotes, which is why none
    // stand around it here. Further down it serves as an object key in the same way.
    c.script_inspection(R"({"file":"sales.bak","error":"unreadable","message":)" + row.json() + "}");
    ASSERT_TRUE(c.run({"dev1", c.sales(), "--plan", "--target", "sales.bak=Db1"}));
    const json plan = c.records("result").back()["data"];
    // guest_line_in gives back the guest's line if one stands as the program's own, so the empty
    // string is the passing result.
    EXPECT_EQ(testing::guest_line_in(render_restore_text(plan)), "");
    auto blocked = c.run({"dev1", c.sales(), "--yes", "--target", "sales.bak=Db1"});
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code, 5);
    EXPECT_EQ(testing::guest_line_in(testing::shown_failure(blocked.error())), "") << testing::shown_failure(blocked.error());
    // This makes sure that the program's own words are still in the message; otherwise an empty
    // message would pass the check before it.
    EXPECT_NE(testing::whole(blocked.error().message).find("sales.bak cannot be restored: "), std::string::npos)
        << blocked.error().message;

    // The server's own version, in the refusal of a newer backup.
    Command newer;
    // script_inspection has a fixed server version, so this guest is scripted by hand to put the
    // row's text there. The backup's major version 16 against the server's 15 leads to the
    // refusal.
    newer.hv.on_guest(std::string(kStageNeedle), "tavrel-stage|-1|99999999999\n");
    newer.hv.on_guest(std::string(kInspectNeedle), R"(tavrel-restore|{"server":{"major":15,"version":)" + row.json() +
                                                       R"(},"items":[{"file":"sales.bak","version_major":16,"version":)" +
                                                       row.json() + "}]}\n");
    auto refused = newer.run({"dev1", newer.sales(), "--yes", "--target", "sales.bak=Db1"});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("cannot read a newer version's backup"), std::string::npos);
    EXPECT_EQ(testing::guest_line_in(testing::shown_failure(refused.error())), "") << testing::shown_failure(refused.error());

    World w;
    // The row's text is the name of the restored database itself, so it passes through the choice,
    // the job's targets and the final text.
    w.hv.on_guest(std::string(kRecordNeedle), "tavrel-restored|{" + row.json() + R"(:{"file":"m.bak","created":true}})");
    w.states({R"(False|{"phase":"services","finished":true,"warnings":[]})"});
    w.hv.on_guest("'service|' + $svc", "");
    w.fake.runner.on_any("curl", FakeAnswer::ok("HTTP/1.1 200 OK\r\n\r\n"));
    auto undone = undo_vm_restore(w.out, w.guest, devkit::builtin_app_catalog(), {}, true);
    ASSERT_TRUE(undone) << undone.error().message;
    const std::string text = render_restore_text(*undone);
    EXPECT_NE(text.find("back to the site's own data"), std::string::npos) << text;
    EXPECT_EQ(testing::guest_line_in(text), "") << text;
  }
}

TEST(RestoreUndo, ChoosesFromTheRecordAndPutsBack) {
  World w;
  // This answer serves one read, and the fuller record below is scripted afterwards. With an empty
  // record even a confirmed undo is refused, and no job is needed to find that out.
  w.hv.on_guest_next(std::string(kRecordNeedle), "tavrel-restored|{}\n");
  auto none = undo_vm_restore(w.out, w.guest, devkit::builtin_app_catalog(), {}, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, 5);
  EXPECT_EQ(none.error().message, "no database of dev1 was restored from a backup: nothing to undo");

  // The three entries stand for the three ways back: TavrelMain has a restore point, Made was
  // created by a restore, and Odd has neither.
  w.hv.on_guest(std::string(kRecordNeedle),
              R"(tavrel-restored|{"TavrelMain":{"file":"m.bak","at":"t1","point":"C:\\p\\TavrelMain.bak"},)"
              R"("Made":{"file":"n.bak","created":true},"Odd":{}})");
  // Names are compared without regard to case, so tavrelmain is found and the message names just
  // Nope. One unknown name stops the whole undo, although --yes is given.
  auto unknown = undo_vm_restore(w.out, w.guest, devkit::builtin_app_catalog(), {"tavrelmain", "Nope"}, true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Nope of dev1 was not restored from a backup: nothing to undo");
  EXPECT_EQ(*unknown.error().next, "tavrel vm db ls dev1");

  const std::vector<std::string> chosen{"vm", "restore", "dev1", "--undo", "--db", "tavrelmain", "--db", "made"};
  // The next step is built from the command line that this scope sets, so the scope has to be
  // alive during the call.
  const CommandLineScope line(chosen);
  auto unconfirmed = undo_vm_restore(w.out, w.guest, devkit::builtin_app_catalog(), {"tavrelmain", "made"}, false);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(without_guest_spans(unconfirmed.error().message), "dev1 would put back TavrelMain, Made: not done without --yes");
  // The confirming command puts back only what was chosen: without its --db it would undo every
  // restored database, and lose what was restored into the others.
  EXPECT_EQ(*unconfirmed.error().next, "tavrel vm restore dev1 --undo --db tavrelmain --db made --yes");
  const std::vector<std::string> all{"vm", "restore", "dev1", "--undo"};
  const CommandLineScope every_line(all);
  auto every = undo_vm_restore(w.out, w.guest, devkit::builtin_app_catalog(), {}, false);
  ASSERT_FALSE(every);
  // Without a choice the order is that of the record's keys, which the JSON library sorts. With a
  // choice, as above, it is the order asked for.
  EXPECT_EQ(without_guest_spans(every.error().message), "dev1 would put back Made, Odd, TavrelMain: not done without --yes");
  EXPECT_EQ(*every.error().next, "tavrel vm restore dev1 --undo --yes");
  // Made did not exist before the restore, so putting it back means dropping it.
  EXPECT_EQ((*unconfirmed.error().data)["undo"][1]["how"], "drop");
  EXPECT_EQ(w.hv.runs_with(kStartNeedle).size(), 0u);

  w.states({R"(False|{"phase":"services","finished":true,"warnings":["TavrelMain was not restored by tavrel: left as it is"]})"});
  // Of the expected services one runs, one is stopped, and the others are missing from the answer.
  // A missing one counts as not ok with the status Unknown and is not passed over.
  w.hv.on_guest("'service|' + $svc", "service|TavrelCoreApi|Running\nservice|TavrelCoreWorker|Stopped\n");
  w.fake.runner.on_any("curl", FakeAnswer::ok("HTTP/1.1 200 OK\r\n"));
  auto undone = undo_vm_restore(w.out, w.guest, devkit::builtin_app_catalog(), {"TAVRELMAIN", "tavrelmain", "Odd"}, true);
  ASSERT_FALSE(undone);  // a stopped service: exit 8 with the whole result
  EXPECT_EQ(undone.error().code, 8);
  EXPECT_EQ(undone.error().message, "dev1's data is back, but one or more apps do not answer");
  const json& data = *undone.error().data;
  // Asking twice in different case gives two entries, both in the record's spelling. The
  // repetition is kept in the result and in the job's targets alike.
  EXPECT_EQ(data["undone"], (json{"TavrelMain", "TavrelMain", "Odd"}));
  // Odd has neither a restore point nor a created mark, so nothing is planned for it, yet it is
  // still sent to the job as a target.
  EXPECT_EQ(data["how"][2]["how"], "nothing");
  EXPECT_EQ(data["checks"]["services"][2], (json{{"name", "TavrelReports"}, {"ok", false}, {"status", "Unknown"}}));
  // As in the restore, one state read and one services question follow the start, which puts it
  // third from the end.
  const json input = json::parse(*w.hv.guest_runs[w.hv.guest_runs.size() - 3].input)["input"];
  EXPECT_EQ(input["mode"], "undo");
  EXPECT_EQ(input["targets"], (json{{{"database", "TavrelMain"}}, {{"database", "TavrelMain"}}, {{"database", "Odd"}}}));
  EXPECT_FALSE(input.contains("compress"));
}

// 503 is read as a site that is still starting, so it is asked again; 404 is an answer from a site
// that is up, so it ends the checks at once and counts as ok.
TEST(SiteChecks, RetriesOnlyWhileTheSiteStarts) {
  // The restore's checks read curl's headers as the site probes do.
  EXPECT_EQ(read_http_status("HTTP/1.1 200 OK\r\n"), 200);
  EXPECT_EQ(read_http_status("HTTP/1.1 200\r\nServer: x\r\n"), 200);  // no reason phrase: the CR is no part of it
  EXPECT_EQ(read_http_status("x\nHTTP/2 +404\nHTTP/2 404\n"), 404);
  EXPECT_EQ(read_http_status("Server: x\nContent-Type: y\n"), std::nullopt);
  World w;
  w.fake.runner.on_any("curl", FakeAnswer::ok("HTTP/1.1 503 x\r\n"));
  auto checks = run_site_checks(w.out, w.guest, 6, 6, {}, {"/a"});
  // A site that does not answer well is a result with ok set to false and not an error, so the
  // caller can still report each address and its status.
  ASSERT_TRUE(checks);
  // Seven calls are made while the answer stays 503, after which the check gives up and keeps the
  // last status.
  EXPECT_EQ(w.fake.runner.calls_to("curl").size(), 7u);
  EXPECT_EQ(checks->checks["urls"][0]["status"], 503);
  EXPECT_FALSE(checks->ok);
  EXPECT_EQ(w.hv.guest_runs.size(), 0u);  // no services: no guest script
  // A fresh World, so that the count of curl calls starts at zero.
  World v;
  v.fake.runner.on_any("curl", FakeAnswer::ok("HTTP/1.1 404 x\r\n"));
  auto found = run_site_checks(v.out, v.guest, 6, 6, {}, {"/b"});
  ASSERT_TRUE(found);
  EXPECT_EQ(v.fake.runner.calls_to("curl").size(), 1u);
  EXPECT_TRUE(found->ok);
}

// The kept login: compact, login then password then databases; the databases start from what
// the guest owns when every database was asked for, else from what was kept, and gain the asked
// ones the guest has.
TEST(KeptSqlLogin, KeepsTheKnownDatabasesInTheFileForm) {
  // In the first case B joins the kept A, A is not repeated, Gone is left out as missing, and C is
  // left out because it was not asked for. With all set, the owned list is taken in the guest's
  // order, and Old falls away. New is added in the last case because it is asked for and not
  // missing, although the owned list lacks it.
  struct Case {
    const char* name;
    bool all;
    std::vector<std::string> kept, asked, owned, missing;
    const char* file;
  } cases[] = {
      {"kept then asked, a missing one left out", false, {"A"}, {"B", "A", "Gone"}, {"A", "B", "C"}, {"Gone"},
       R"({"login":"tavrel_dev","password":"p'w","databases":["A","B"]})"},
      {"all: what the guest owns, even when less was kept before", true, {"A", "Old"}, {}, {"C", "A"}, {},
       R"({"login":"tavrel_dev","password":"p'w","databases":["C","A"]})"},
      {"all: an asked database the guest has joins the owned", true, {}, {"New", "C"}, {"C"}, {},
       R"({"login":"tavrel_dev","password":"p'w","databases":["C","New"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::FakeHypervisor hv;
    // The plan takes a share of this lock, so the lock must have been gained before the plan is
    // built.
    const auto held = lock_vm(dir.path(), "dev1");
    ASSERT_TRUE(held);
    const SqlLoginPlan plan{held->share(), dir.path() / "sql-login.json", "tavrel_dev", "p'w", c.kept, c.asked, c.all};
    SqlLoginOutcome outcome;
    for (const auto& db : c.owned) outcome.owned.push_back(testing::guest_text(db));
    for (const auto& db : c.missing) outcome.missing.push_back(testing::guest_text(db));
    ASSERT_TRUE(keep_sql_login(plan, hv, outcome));
    std::ifstream in(plan.kept_path, std::ios::binary);
    // The comparison covers the whole file, so spaces, key order and a trailing newline are part
    // of what is fixed here.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.file);
    // No file with the .new ending may remain beside the finished one after a successful write.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "sql-login.json.new"));
  }
}

// A secret writer that refuses: its own error is the failure, words and exit code unchanged.
TEST(KeptSqlLogin, TheSecretWritersRefusalPassesThrough) {
  testing::FakeHypervisor hv;
  // The fake returns this error for a secret write, with an exit code that differs from the common
  // 1, so a wrapper that replaced the code would show.
  hv.secret_write_error = new_command_error(exit_code::kIncomplete, "the data-protection key is locked");
  testing::TempDir dir;
  const auto held = lock_vm(dir.path(), "dev1");
  ASSERT_TRUE(held);
  const SqlLoginPlan plan{held->share(), dir.path() / "sql-login.json", "tavrel_dev", "pw", {}, {"A"}, false};
  auto kept = keep_sql_login(plan, hv, SqlLoginOutcome{});
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message, "the data-protection key is locked");
  EXPECT_EQ(kept.error().code, exit_code::kIncomplete);
  // After a refusal there is no file at the final path, so a later run cannot take a half-written
  // login for a kept one.
  EXPECT_FALSE(std::filesystem::exists(plan.kept_path));
}

}  // namespace
}  // namespace tavrel::vm_restore

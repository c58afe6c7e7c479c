// The dispatch journal: the stamped, locked append and its repair of a torn tail, both readers,
// the shared queries, and the metrics each append feeds.

#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>

#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/services/dispatch_journal/loop_metrics.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

// One run's journal writer over a private state folder; the system journal goes to a file.
struct JournalRun {
  explicit JournalRun(testing::EnvBuilder::Vars vars = {}) : env_builder(dir, vars) {
    env_builder.set("XDG_STATE_HOME", dir.file("state").string())
        .set("TAVREL_TEST_EVENT_ISOLATION", "1")
        .set("TAVREL_TEST_JOURNAL_PATH", dir.file("system-journal").string());
    // The caller's variables went to the builder already, but the fixed ones above may have
    // replaced some of them. Setting them a second time lets the caller win, for example with a
    // state folder of its own.
    for (const auto& [name, value] : vars) env_builder.set(name, value);
    env = env_builder.build();
  }
  // A missing journal and an empty one both read as "", so a test that must tell them apart has to
  // look at the folder itself.
  std::string journal() const { return dir.exists("state/tavrel/dispatch.jsonl") ? dir.read("state/tavrel/dispatch.jsonl") : ""; }
  std::string system_journal() const { return dir.exists("system-journal") ? dir.read("system-journal") : ""; }
  // The context holds references into this run, so the run must outlive it, and an `env` assigned
  // after the call is still the one the context sees. The members not listed take their defaults:
  // appends are allowed, and each call makes a fresh transcript budget.
  JournalContext context() { return {out, env, runner, clock}; }

  // Declared first because members are built in this order and the constructor hands `dir` to
  // `env_builder`; it is also destroyed last. The two writers stand before `out` for the same
  // reason.
  testing::TempDir dir;
  testing::EnvBuilder env_builder;
  Env env;
  StringWriter out_text, err_text;
  Output out{out_text, err_text, true};
  testing::FakeRunner runner;
  // This second is 2023-11-14T22:13:20Z, the "at" that the expected lines below spell out.
  testing::FakeClock clock{1'700'000'000};
};

// The caller's "ts" of 99 must lose to the clock's 5, while its null "person" must stay in the
// line. Comparing the raw text rather than parsed JSON also pins the sorted keys, the missing
// blanks and the closing "\n".
TEST(AppendDispatchEvent, StampsTheLineWritesItCompactAndFeedsTheMetrics) {
  JournalRun run;
  run.clock.set_unix_seconds(5);
  auto ctx = run.context();
  append_dispatch_event(ctx, {{"event", "claim"}, {"project", "g/p"}, {"iid", 7}, {"kind", "codex"}, {"ts", 99},
                              {"person", nullptr}});
  EXPECT_EQ(run.journal(),
            "{\"at\":\"1970-01-01T00:00:05Z\",\"event\":\"claim\",\"iid\":7,\"kind\":\"codex\",\"person\":null,"
            "\"project\":\"g/p\",\"ts\":5}\n");
  EXPECT_TRUE(run.out.warnings().empty());
  // The system journal's record keeps all ten members and writes null for those the event does not
  // give, so its shape is the same for every step. The "claim" event shows up as step "claim" with
  // outcome "claimed".
  EXPECT_EQ(run.system_journal(),
            "ARGS -t tavrel-dispatch\n{\"elapsed_s\":null,\"issue\":7,\"kind\":\"codex\",\"outcome\":\"claimed\","
            "\"project\":\"g/p\",\"request_id\":null,\"round\":null,\"step\":\"claim\",\"tier\":null,"
            "\"tokens\":null}\n");
  ASSERT_EQ(run.out.telemetry_events().size(), 1u);
  // Telemetry carries the same facts in another shape: null members are left out, and the agent
  // kind moves to "agent" because "kind" is taken by the fixed text "dispatch".
  EXPECT_EQ(run.out.telemetry_events()[0], (json{{"agent", "codex"}, {"issue", 7}, {"kind", "dispatch"},
                                                 {"outcome", "claimed"}, {"project", "g/p"}, {"step", "claim"}}));
}

// The new environment has neither HOME nor XDG_STATE_HOME but still points the system journal at
// this run's file. An empty file therefore shows that nothing was fed, not that the record went
// elsewhere.
TEST(AppendDispatchEvent, WithoutAStateFolderWarnsAndFeedsNothing) {
  JournalRun run;
  run.env = testing::EnvBuilder(run.dir)
                .unset("HOME")
                .set("TAVREL_TEST_EVENT_ISOLATION", "1")
                .set("TAVREL_TEST_JOURNAL_PATH", run.dir.file("system-journal").string())
                .build();
  auto ctx = run.context();
  append_dispatch_event(ctx, {{"event", "claim"}});
  EXPECT_EQ(run.out.warnings(),
            std::vector<std::string>{"no state directory (HOME or XDG_STATE_HOME): the dispatch log is not written"});
  EXPECT_EQ(run.system_journal(), "");
  EXPECT_TRUE(run.out.telemetry_events().empty());
}

// The switch compares the whole text with "0": "00" and an unset variable both leave the feed on.
// When it is off, the system journal and the telemetry fall silent together, and the dispatch line
// is written all the same.
TEST(AppendDispatchEvent, MetricsOffWithZeroStillWritesTheJournal) {
  struct Case {
    std::optional<std::string> value;
    bool feeds;
  } cases[] = {{"0", false}, {"1", true}, {std::nullopt, true}, {"00", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("unset"));
    JournalRun run;
    if (c.value) {
      run.env_builder.set("TAVREL_DISPATCH_JOURNAL", *c.value);
      run.env = run.env_builder.build();
    }
    auto ctx = run.context();
    append_dispatch_event(ctx, {{"event", "review"}, {"iid", 1}});
    EXPECT_NE(run.journal(), "");
    EXPECT_EQ(run.system_journal().empty(), !c.feeds);
    EXPECT_EQ(run.out.telemetry_events().size(), c.feeds ? 1u : 0u);
  }
}

// What decides is whether the text after the last "\n" parses, not whether it is an object: a bare
// `7` stays. A tail that is kept must get its "\n" first, or the new event would join it on one
// line and neither would parse. The `\r` case ends as "\r\n", which the readers accept.
TEST(AppendDispatchEvent, ClosesATailThatReadsWholeAndCutsOnlyATornOne) {
  const std::string line = "{\"at\":\"2023-11-14T22:13:20Z\",\"event\":\"x\",\"ts\":1700000000}\n";
  struct Case {
    std::string before;
    std::string kept;
  } cases[] = {
      {"{\"a\":1}\n{\"cut\":", "{\"a\":1}\n"},
      {"{\"cut\":", ""},
      {"{\"a\":1}\n", "{\"a\":1}\n"},
      {"", ""},
      // A tail longer than one read of the repair.
      {"{\"a\":1}\n" + std::string(20000, 'x'), "{\"a\":1}\n"},
      // Cut inside a character.
      {"{\"a\":1}\n{\"b\":\"caf\xc3", "{\"a\":1}\n"},
      // A whole event without its "\n" is one the readers count: it stays.
      {"{\"a\":1}\n{\"b\":2}", "{\"a\":1}\n{\"b\":2}\n"},
      {"{\"b\":2}\r", "{\"b\":2}\r\n"},
      {"7", "7\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.substr(0, 20));
    JournalRun run;
    run.dir.write("state/tavrel/dispatch.jsonl", c.before);
    auto ctx = run.context();
    append_dispatch_event(ctx, {{"event", "x"}});
    // Comparing the whole file checks both halves at once: earlier lines are untouched byte for
    // byte, and the new line starts right after the kept text.
    EXPECT_EQ(run.journal(), c.kept + line);
    EXPECT_TRUE(run.out.warnings().empty());
  }
}

// The torn tail stays, closed by the new line's "\n", and both lenient readers still read the
// lines around it, whatever bytes it stopped in.
TEST(AppendDispatchEvent, AJournalThatIsALinkIsAppendedToButNeverCut) {
  const std::string first = "{\"project\":\"g/p\",\"iid\":3,\"event\":\"claim\"}\n";
  const std::string line = "{\"at\":\"2023-11-14T22:13:20Z\",\"event\":\"x\",\"iid\":3,\"project\":\"g/p\",\"ts\":1700000000}\n";
  // Three ways to stop: inside an object, inside a two-byte character on a line that plainly names
  // issue 3, and on bytes that occur in no UTF-8 text. The second is the hard one for a reader
  // that chooses lines by their bytes, since it looks like one of the issue's events until it is
  // parsed.
  for (const std::string torn : {"{\"cut\":", "{\"project\":\"g/p\",\"iid\":3,\"note\":\"caf\xc3", "\xff\xfe"}) {
    SCOPED_TRACE(torn);
    JournalRun run;
    const auto target = run.dir.write("elsewhere/file", first + torn);
    std::filesystem::create_directories(run.dir.file("state/tavrel"));
    const auto journal = run.dir.file("state/tavrel/dispatch.jsonl");
    std::filesystem::create_symlink(target, journal);
    auto ctx = run.context();
    append_dispatch_event(ctx, {{"event", "x"}, {"project", "g/p"}, {"iid", 3}});
    EXPECT_TRUE(std::filesystem::is_symlink(journal));
    // Only "\n" and the new line are added to the link's target; the torn bytes stay where they
    // are. On an ordinary file the same tail would have been cut off.
    EXPECT_EQ(run.dir.read("elsewhere/file"), first + torn + "\n" + line);
    EXPECT_EQ(read_dispatch_journal(run.env), (std::vector<json>{json::parse(first), json::parse(line)}));
    // `events` is a copy on purpose: `events_of` returns a reference into the index, and this
    // index is a temporary that is gone after the statement. No extra members are asked for, so an
    // event holds just "project", "iid" and "event".
    const auto events = JournalIndex::read(run.env, "g/p", {3}, {}).events_of(3);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["event"], "x");
  }
}

TEST(AppendDispatchEvent, ALockHeldPastTheWaitDropsTheEventWithOneWarning) {
  JournalRun run;
  const auto path = run.dir.write("state/tavrel/dispatch.jsonl", "{\"a\":1}\n");
  // The lock is taken by this very process, and the append below still finds it held. That lets
  // one thread play both writers.
  auto holder = try_lock_file(path);
  ASSERT_EQ(holder.take, LockTake::kHeld);
  auto ctx = run.context();
  // A wait of 20 ms replaces the default of five seconds, which the test would otherwise sit
  // through in full because the holder does not let go.
  append_dispatch_event(ctx, {{"event", "x"}}, std::nullopt, std::chrono::milliseconds(20));
  EXPECT_EQ(run.journal(), "{\"a\":1}\n");
  ASSERT_EQ(run.out.warnings().size(), 1u);
  EXPECT_EQ(run.out.warnings()[0], "could not write " + path.string() + ": another writer held the journal's lock");
  // The metrics still see the event.
  EXPECT_EQ(run.out.telemetry_events().size(), 1u);

  // The reservation fails for the same reason and with the same text, but hands it back instead of
  // warning, so the count of warnings stays at one. A caller that ignored this result would hear
  // nothing of the failure.
  auto reserved = record_reviewer_reservation(ctx, {{"event", "review_start"}}, std::chrono::milliseconds(20));
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error(), run.out.warnings()[0]);
  EXPECT_EQ(run.out.warnings().size(), 1u);
  // A reservation that was not written is not one: the metrics see only the dropped append.
  EXPECT_EQ(run.out.telemetry_events().size(), 1u);
  holder.lock.reset();  // closing lets go without touching the content
  ASSERT_TRUE(record_reviewer_reservation(ctx, {{"event", "review_start"}}));
  // Two lines: the one the file began with and the reservation just made. The append that timed
  // out was dropped for good; it is not kept and written once the lock is free.
  EXPECT_EQ(parse_journal_text_strict(run.journal())->size(), 2u);
}

// The same lack of a state folder that makes an append warn is here an error for the caller to act
// on, with its own wording. Nothing is fed to the metrics, because no reservation exists.
TEST(RecordReviewerReservation, WithoutAStateFolderNothingIsReservedAndTheFailureSaysWhy) {
  JournalRun run;
  run.env = run.env_builder.unset("XDG_STATE_HOME").unset("HOME").unset("USERPROFILE").build();
  auto ctx = run.context();
  const auto reserved = record_reviewer_reservation(ctx, {{"event", "review_start"}});
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error(), "no state directory is available for the reservation journal");
  EXPECT_TRUE(run.out.telemetry_events().empty());
}

// Each case breaks the write one step later than the one before: making the folder, opening the
// file, writing the bytes. The prefix of the error names the step and the rest is the system's own
// text, so both must stay in line with what the writer reports.
TEST(RecordReviewerReservation, AFailedWriteSaysWhichStepFailed) {
  struct Case {
    const char* name;
    std::function<void(testing::TempDir&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"a file where the journal's folder goes",
       [](testing::TempDir& dir) { dir.write("state/tavrel", "not a folder"); },
       "could not create reservation journal directory: Not a directory"},
      {"a folder where the journal goes",
       [](testing::TempDir& dir) { dir.mkdir("state/tavrel/dispatch.jsonl"); },
       "could not open reservation journal: Is a directory"},
      {"a journal that takes no byte",
       [](testing::TempDir& dir) {
         dir.mkdir("state/tavrel");
         // `/dev/full` opens like a file and answers every write with "No space left on device",
         // which gives a failing write without filling a disk. The link puts it where the journal
         // is looked up.
         std::filesystem::create_symlink("/dev/full", dir.file("state/tavrel/dispatch.jsonl"));
       },
       "could not durably record reviewer reservation: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalRun run;
    c.arrange(run.dir);
    auto ctx = run.context();
    // The event's name plays no part in the failure: any event given to this writer is either
    // written or reported as an error. On an error the metrics are skipped, unlike with
    // `append_dispatch_event`, which feeds them even when its line was dropped.
    const auto reserved = record_reviewer_reservation(ctx, {{"event", "review_resume_reserved"}});
    ASSERT_FALSE(reserved);
    EXPECT_EQ(reserved.error(), c.error);
    EXPECT_TRUE(run.out.telemetry_events().empty());
  }
}

// The two readers must agree whenever the strict one answers at all: it gives the full list or
// none, never a shortened one. Valid JSON is not enough for it, so `[1]` and the 128 nested arrays
// pass the lenient reader and fail the strict one. The "\n" that ends the text does not count as
// opening a blank line.
TEST(ParseJournalText, KeepsWhatParsesAndTheStrictReaderRefusesAnyFlaw) {
  // These two stand on either side of the depth limit: 128 open brackets still parse and 129 do
  // not. The line after the refused one must come through, as the limit condemns a line and not
  // the text.
  const std::string deep128 = std::string(128, '[') + std::string(128, ']');
  const std::string deep129 = std::string(129, '[') + std::string(129, ']');
  struct Case {
    std::string text;
    std::vector<json> lenient;
    bool strict;  // whether the strict reader gives the same list
  } cases[] = {
      {"{\"a\":1}\n{\"b\":2}", {{{"a", 1}}, {{"b", 2}}}, true},
      {"{\"a\":1}\r\n{\"b\":2}\r\n", {{{"a", 1}}, {{"b", 2}}}, true},
      {"{\"a\":1}\nnot json\n{\"b\":2}\n", {{{"a", 1}}, {{"b", 2}}}, false},
      {"{\"a\":1}\n\n{\"b\":2}\n", {{{"a", 1}}, {{"b", 2}}}, false},
      {"{\"a\":1} x\n{\"b\":2}\n", {{{"b", 2}}}, false},
      {"[1]\n", {json::array({1})}, false},
      {deep128 + "\n", {json::parse(deep128)}, false},
      {deep129 + "\n{\"b\":2}\n", {{{"b", 2}}}, false},
      // A line that is not UTF-8 is one damaged line, wherever it stands.
      {"{\"a\":1}\n\xff\n", {{{"a", 1}}}, false},
      {"{\"a\":1}\n{\"b\":\"caf\xc3\n{\"c\":3}\n", {{{"a", 1}}, {{"c", 3}}}, false},
      {"\xc3\n{\"a\":\"caf\xc3\xa9\"}\n", {{{"a", "caf\xc3\xa9"}}}, false},
      // A last line without "\n" that does not read whole is skipped alone.
      {"{\"a\":1}\n{\"b\":\"caf\xc3", {{{"a", 1}}}, false},
      {"{\"a\":1}\n\xff", {{{"a", 1}}}, false},
      {"{\"a\":1}\n{\"b\":", {{{"a", 1}}}, false},
      {"{\"a\":1}\n{\"b\":\"caf\xc3\xa9\"}", {{{"a", 1}}, {{"b", "caf\xc3\xa9"}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 30));
    EXPECT_EQ(parse_journal_text(c.text), c.lenient);
    auto strict = parse_journal_text_strict(c.text);
    EXPECT_EQ(strict.has_value(), c.strict);
    if (strict) {
      EXPECT_EQ(*strict, c.lenient);
    }
  }
}

// The text mixes lines a byte scan would misjudge. 18446744073709551623 is 2^64 + 7 and would
// become 7 if it wrapped. A repeated key counts by its last value, so g/q then g/p belongs to g/p.
// `"iid"` inside a string or a nested object names no issue, and 7.0 and 7e0 are not whole numbers
// here. An index that trusted the first match would differ from the full parse on these.
TEST(JournalIndex, GivesWhatParsingEveryLineGivesWhateverTheSpelling) {
  const std::string text =
      "{\"event\":\"claim\",\"iid\":7,\"project\":\"g/p\"}\n"
      "{ \"project\" : \"g/p\" , \"iid\" : 7 , \"event\" : \"spaced\" }\r\n"
      "{\"proj\\u0065ct\":\"g/p\",\"iid\":7,\"event\":\"escaped key\"}\n"
      "{\"project\":\"g\\/p\",\"iid\":8,\"event\":\"escaped value\"}\n"
      "{\"project\":\"g/p\",\"\\u0069id\":7,\"event\":\"escaped iid key\"}\n"
      "{\"project\":\"g/p\",\"x\":{\"iid\":7},\"event\":\"nested iid\"}\n"
      "{\"project\":\"g/p\",\"title\":\"\\\"iid\\\":7\",\"event\":\"iid as text\"}\n"
      "{\"project\":\"g/p\",\"note\":\"iid\\\":7 and [\",\"iid\":8,\"event\":\"bracket in text\"}\n"
      "{\"project\":\"g/p\",\"iid\":\"7\",\"event\":\"iid as string\"}\n"
      "{\"project\":\"g/p\",\"iid\":7.0,\"event\":\"fraction\"}\n"
      "{\"project\":\"g/p\",\"iid\":7e0,\"event\":\"exponent\"}\n"
      "{\"project\":\"g/p\",\"iid\":-7,\"event\":\"negative\"}\n"
      "{\"project\":\"g/p\",\"iid\":07,\"event\":\"leading zero\"}\n"
      "{\"project\":\"g/p\",\"iid\":18446744073709551623,\"event\":\"past 64 bits\"}\n"
      "{\"project\":\"g/q\",\"iid\":7,\"project\":\"g/p\",\"event\":\"repeated key\"}\n"
      "{\"project\":\"g/p\",\"iid\":7,\"project\":\"g/q\",\"event\":\"repeated key away\"}\n"
      "{\"project\":\"g/p\",\"iid\":7,\"a\":[1,{\"b\":[]}],\"event\":\"arrays\",\"t\":true,\"n\":null}\n"
      "{\"project\":\"g/p\",\"iid\":7,\"kind\":\"project\",\"note\":\"iid\"}\n"
      "{\"project\":\"g/p\",\"iid\":7,\"event\":\"claim\",\"kind\":\"a claim\"}\n"
      "{\"project\":\"g/p\",\"iid\":8,\"event\":\"cl\\u0061im\",\"kind\":\"an escaped claim\"}\n"
      "{\"iid\":8,\"kind\":\"project\",\"project\":\"g/p\",\"iid\" :9}\n"
      "{\"project\":\"g/p\",\"iid\":7,\"project\": \"g/p\", \"iid\": 8 }\n"
      "{\"project\":\"g/p\",\"iid\":7} trailing\n"
      "{\"project\":\"g/p\",\"iid\":7,}\n"
      "[{\"project\":\"g/p\",\"iid\":7}]\n"
      "{\"project\":\"g/p\",\"iid\":8,\"event\":\"caf\xc3\xa9\"}\n"
      "{\"project\":\"g/p\",\"iid\":7,\"event\":\"" + std::string(129, '[') + "\"}\n"
      "{\"project\":\"g/p\",\"iid\":7,\"deep\":" + std::string(129, '[') + std::string(129, ']') + "}\n"
      "{\"project\":\"g/p\",\"iid\":-0,\"event\":\"minus zero\"}\n"
      "{\"project\":\"g/p\",\"iid\":0,\"event\":\"zero\",\"kind\":-3}\n"
      "{\"project\":\"g/p\",\"iid\":7,\"event\":\"a\\\"b\",\"kind\":\"escaped text\"}\n"
      "{\"project\":\"g/p\",\"iid\":7,\"kind\":\"non-ASCII caf\xc3\xa9\"}\n"
      "{\"project\":\"g/p\",\"iid\":7,\"n\":1e400}\n"
      "{\"project\":\"g/p\",\"iid\":7,\"n\":12345678901234567890123}\n"
      "{\"project\":\"g/p\",\"iid\":7,\"n\":1.5,\"t\":false}\n"
      "{\"project\":\"g/p\",\"iid\":7,\"n\":tru}\n"
      "{\"project\":\"g/p\",\"iid\":7,\"kind\":\"tab\there\"}\n"
      "{\"project\":\"g/p\",\"iid\":7,\"deep\":" + std::string(40, '[') + std::string(40, ']') + "}\n"
      "{\"project\":\"g/p\",\"iid\":7\r\n"
      "  {\"project\":\"g/p\",\"iid\":7,\"event\":\"blanks around\"}  \n"
      "{\"project\":\"g/p\",\"iid\":7,\"event\":\"claim\",\"event\":\"last of a repeated member\"}\n"
      "{\"project\":\"g/p\",\"iid\":7,\"event\":\"last, cut\"";
  // The lenient parse of every line is the yardstick: the expected events below are filtered from
  // it, so a change to the parser moves both sides, while a shortcut in the index shows as a
  // difference.
  const std::vector<json> all = parse_journal_text(text);
  const std::vector<std::string> members = {"kind", "deep", "a", "t", "n"};
  // Keeps the members asked for, and "project", "iid" and "event".
  auto cut = [&](const json& event) {
    // Starting from an object rather than a null value keeps the comparison right in form even for
    // an event that has none of the wanted members.
    json kept = json::object();
    for (const auto& [key, value] : event.items())
      if (key == "project" || key == "iid" || key == "event" ||
          std::find(members.begin(), members.end(), key) != members.end())
        kept[key] = value;
    return kept;
  };
  for (JournalScope scope : {JournalScope::kAll, JournalScope::kFromLastClaim}) {
    // Issue 9 has a line in the text but is not asked for, and the loop below expects nothing for
    // it. Had the index collected whatever it came across, that line would turn up.
    const JournalIndex index(text, "g/p", {7, 8, 0}, members, scope);
    for (std::uint64_t iid : {7u, 8u, 9u, 0u}) {
      SCOPED_TRACE(::testing::Message() << "issue " << iid << (scope == JournalScope::kAll ? "" : " from its claim"));
      std::vector<json> expected;
      if (iid != 9)
        for (const json& event : all) {
          if (!is_issue_event(event, "g/p", iid)) continue;
          if (scope == JournalScope::kFromLastClaim && event.value("event", json()) == "claim") expected.clear();
          expected.push_back(cut(event));
        }
      EXPECT_EQ(index.events_of(iid), expected);
    }
    // The fixed counts guard against both sides being wrong in the same way. Sixteen lines belong
    // to issue 7; its last claim is the eighth of them, so nine remain from there on. Adding a
    // line for issue 7 to the text means changing these numbers.
    EXPECT_EQ(index.events_of(7).size(), scope == JournalScope::kAll ? 16u : 9u);
    ASSERT_FALSE(index.events_of(8).empty());
    // Over the whole text the first event of issue 8 has no "kind", so the comparison is false
    // there. From the last claim on, the first must be the claim spelled with an escape, which
    // shows that the escape was decoded before the scope was applied.
    EXPECT_EQ(index.events_of(8).front().value("kind", "") == "an escaped claim", scope == JournalScope::kFromLastClaim);
    // Both `-0` and `0` count as issue 0: the reader gives a signed zero for the first, which is
    // not negative.
    EXPECT_EQ(index.events_of(0).size(), 2u);
  }
  // The line that starts with `"iid":8` and ends with `"iid" :9` belongs to issue 9 alone, since
  // the last of the two counts.
  EXPECT_EQ(JournalIndex(text, "g/p", {9}, members).events_of(9).size(), 1u);
  // Numbers of eight digits and more, and a key near the text's end, take the slow way.
  EXPECT_EQ(JournalIndex("{\"project\":\"g/p\",\"iid\":12345678}\n{\"project\":\"g/p\",\"iid\":7}", "g/p",
                         {12345678, 7}, {})
                .events_of(7)
                .size(),
            1u);
  // 12345678 is past `kSmallIids` (65536), so `wanted` cannot answer from its bits and asks
  // `wanted_large`. The check above asks for this number as well but looks at issue 7, so this one
  // proves that the large number itself is found.
  EXPECT_EQ(JournalIndex("{\"project\":\"g/p\",\"iid\":12345678}\n", "g/p", {12345678}, {}).events_of(12345678).size(),
            1u);
  // A line that is not UTF-8 is skipped alone, even one that names the issue plainly.
  EXPECT_EQ(JournalIndex("{\"project\":\"g/p\",\"iid\":7}\n\xff\n{\"project\":\"g/p\",\"iid\":7,\"x\":\"\xc3\"}\n", "g/p",
                         {7}, {})
                .events_of(7),
            (std::vector<json>{{{"project", "g/p"}, {"iid", 7}}}));
}

// Lines of the loop's own shape, each changed at random in one place (a byte dropped, doubled or
// replaced by a text the scanner watches for), against parsing every line.
TEST(JournalIndex, MatchesParsingEveryLineOnRandomlyDamagedLines) {
  // The fixed seed gives the same lines on every run, so a failure can be repeated. The draws use
  // `%` rather than a standard distribution, whose results may differ between libraries.
  std::mt19937 random(7);
  const std::vector<std::string> watched = {"\\", "\"", "{", "}", "[", "]", ":", ",", " ", "\t", "\r", "-", "0",
                                           "7", "e", ".", "x", "\xc3\xa9", "\x01", "\\u0041", "\"iid\":"};
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    // The mix is chosen so that each filter has work: a sixth of the lines are claims, a quarter
    // belong to another project, and the issues run from 0 to 5 while the index is asked for four
    // of them.
    json event = {{"event", i % 6 == 0 ? "claim" : "start"}, {"project", i % 4 == 0 ? "g/q" : "g/p"},
                  {"iid", random() % 6}, {"kind", "codex"}, {"sha", std::string(12, 'a' + static_cast<char>(i % 6))},
                  {"ts", 1'700'000'000 + i}};
    // A nested "iid" drawn separately from the outer one often names a different issue; taking it
    // for the event's own would put the line under the wrong one.
    if (i % 9 == 0) event["note"] = {{"iid", random() % 6}, {"list", {1, "two", nullptr}}};
    std::string line = event.dump();
    const std::size_t at = random() % line.size();
    // About a quarter of the lines stay whole and the others change in one place. A change need
    // not break the line: a doubled digit gives another valid number, and such a line must then be
    // filed under its new value.
    switch (random() % 4) {
      case 0: line.erase(at, 1); break;
      case 1: line.insert(at, 1, line[at]); break;
      case 2: line.replace(at, 1, watched[random() % watched.size()]); break;
      default: break;  // left whole
    }
    text += line + (i % 50 == 0 ? "\r\n" : "\n");
  }
  const std::vector<json> all = parse_journal_text(text);
  // Without this floor the test could pass on next to nothing, if a change to the damage left few
  // lines that parse. More than half of the 3000 must survive.
  ASSERT_GT(all.size(), 1500u);
  for (JournalScope scope : {JournalScope::kAll, JournalScope::kFromLastClaim}) {
    const JournalIndex index(text, "g/p", {0, 2, 3, 5}, {"kind", "note", "ts"}, scope);
    for (std::uint64_t iid : {0u, 2u, 3u, 5u}) {
      SCOPED_TRACE(::testing::Message() << "issue " << iid << (scope == JournalScope::kAll ? "" : " from its claim"));
      std::vector<json> expected;
      for (const json& event : all) {
        if (!is_issue_event(event, "g/p", iid)) continue;
        // Damage can turn "claim" into other text or hit the key itself, so the scope is again
        // worked out from the parsed event and not from how the line was made.
        if (scope == JournalScope::kFromLastClaim && event.value("event", json()) == "claim") expected.clear();
        json kept = json::object();
        for (const char* key : {"project", "iid", "event", "kind", "note", "ts"})
          if (event.contains(key)) kept[key] = event[key];
        expected.push_back(kept);
      }
      EXPECT_EQ(index.events_of(iid), expected);
    }
  }
}

// The index over the journal file, read in pieces: lines across the pieces' ends and one line
// longer than a piece.
// The pass's reading builds the lines it keeps without the JSON reader where it can: every kept
// event is exactly what that reader gives for its line, whatever the line holds.
TEST(PassJournal, BuildsEachKeptLineAsTheJsonReaderDoes) {
  // Forty further members make an object of 43, far wider than the loop's own lines, so any
  // shortcut for narrow objects has to give way to the full reading here.
  std::string many_members = "{\"project\":\"g/p\",\"iid\":7,\"event\":\"wide\"";
  for (int i = 0; i < 40; ++i) many_members += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
  many_members += "}\n";
  const std::string text =
      "{\"event\":\"claim\",\"iid\":7,\"project\":\"g/p\",\"ts\":5}\n"
      "{\"event\":\"start\",\"iid\":7,\"project\":\"g/p\",\"kept\":[],\"none\":{},\"t\":true,\"f\":false,\"n\":null}\n"
      "{\"event\":\"cleanup\",\"iid\":7,\"project\":\"g/p\",\"kept\":[\"a\",[1,{\"b\":[]}]],\"x\":{\"y\":-3}}\n"
      "{\"event\":\"n\",\"iid\":7,\"project\":\"g/p\",\"neg\":-12,\"big\":123456789012345678901,\"half\":1.5,\"e\":2e3}\n"
      "{\"event\":\"dup\",\"iid\":7,\"project\":\"g/p\",\"k\":1,\"k\":[]}\n"
      "{ \"event\" : \"spaced\" , \"iid\" : 7 , \"project\" : \"g/p\" , \"k\" : [ 1 , 2 ] }\n"
      "{\"event\":\"esc\\u0041\",\"iid\":7,\"project\":\"g/p\",\"k\":\"a\\\"b\"}\n"
      "{\"event\":\"caf\xc3\xa9\",\"iid\":7,\"project\":\"g/p\"}\n"
      "{\"event\":\"ctl\",\"iid\":7,\"project\":\"g/p\",\"k\":\"a\x01b\"}\n"
      "{\"event\":\"deep\",\"iid\":7,\"project\":\"g/p\",\"k\":" + std::string(40, '[') + std::string(40, ']') + "}\n" +
      many_members +
      "{\"event\":\"long\",\"iid\":7,\"project\":\"g/p\",\"k\":\"" + std::string(300'000, 'z') + "\"}\n"
      "{\"event\":\"last\",\"iid\":7,\"project\":\"g/p\",\"k\":tru}\n";
  // The claim on the first line is the only one of issue 7, so "from its last claim on" covers the
  // whole text and the pass's reading must equal the full parse. A second claim added further down
  // would break that equality.
  const std::vector<json> all = parse_journal_text(text);
  ASSERT_EQ(all.size(), 11u) << "all but the raw control byte and the cut word read";
  // The line of 300,000 letters is longer than the larger piece too (262,144 bytes), and 64 bytes
  // is less than nearly every line. Both sizes therefore have to put together lines that start
  // before the piece does.
  for (std::size_t piece : {std::size_t{256} << 10, std::size_t{64}})
    EXPECT_EQ(parse_pass_journal_text(text, "g/p", piece), all) << "pieces of " << piece;
}

TEST(JournalIndex, TakesAPipeInTheJournalsPlaceForNoJournal) {
  JournalRun run;
  const std::filesystem::path journal = run.dir.file("state/tavrel/dispatch.jsonl");
  std::filesystem::create_directories(journal.parent_path());
  // Opening a pipe for reading normally blocks until somebody opens it for writing. A reader that
  // did not guard against this would hang the test here instead of failing it.
  ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);  // nobody writes to it
  EXPECT_TRUE(JournalIndex::read(run.env, "g/p", {3}, {}).events_of(3).empty());
}

TEST(JournalIndex, ReadsTheJournalFileInPieces) {
  JournalRun run;
  std::string text;
  std::vector<json> expected;
  // The notes grow from 0 to 299 letters and start over, so the ends of the pieces fall at ever
  // different places within a line.
  for (int i = 0; i < 4000; ++i) {
    json event = {{"event", i % 7 == 0 ? "claim" : "start"}, {"project", "g/p"}, {"iid", i % 5},
                  {"note", std::string(static_cast<std::size_t>(i % 300), 'x')}};
    if (i == 2000) event["note"] = std::string(700'000, 'y');
    text += event.dump() + "\n";
    if (i % 5 == 3) expected.push_back({{"event", event["event"]}, {"project", "g/p"}, {"iid", 3}, {"note", event["note"]}});
  }
  // No "\n" follows, yet the line reads whole and so counts. In the two rewrites below a "\n"
  // closes it, and it must still be found exactly once.
  text += "{\"project\":\"g/p\",\"iid\":3,\"event\":\"last line\"}";
  expected.push_back({{"event", "last line"}, {"project", "g/p"}, {"iid", 3}});
  run.dir.write("state/tavrel/dispatch.jsonl", text);
  EXPECT_EQ(JournalIndex::read(run.env, "g/p", {3}, {"note"}).events_of(3), expected);
  // A second run has its own empty folder, so its index finds no journal. The temporary run lives
  // until the end of this statement, long enough for the read.
  EXPECT_TRUE(JournalIndex::read(JournalRun().env, "g/p", {3}, {"note"}).events_of(3).empty());
  run.dir.write("state/tavrel/dispatch.jsonl", text + "\n{\"project\":\"g/p\",\"iid\":3,\"event\":\"caf\xc3");
  EXPECT_EQ(JournalIndex::read(run.env, "g/p", {3}, {"note"}).events_of(3), expected) << "a torn tail hides nothing";
  run.dir.write("state/tavrel/dispatch.jsonl", text + "\n\xff\n");
  EXPECT_EQ(JournalIndex::read(run.env, "g/p", {3}, {"note"}).events_of(3), expected) << "a line not UTF-8 hides nothing";
}

// The strict reader answers none rather than an empty list when there is no journal, so a caller
// can tell "no events" from "could not be read"; the lenient one cannot. The path is worked out
// from the environment alone and comes back even when neither the folder nor the file exists yet.
TEST(ReadDispatchJournal, NoStateFolderOrFileReadsAsNothing) {
  testing::TempDir dir;
  const Env none = testing::EnvBuilder(dir).unset("HOME").build();
  EXPECT_EQ(resolve_dispatch_journal_path(none), std::nullopt);
  EXPECT_TRUE(read_dispatch_journal(none).empty());
  EXPECT_EQ(read_dispatch_journal_strict(none), std::nullopt);
  const Env fresh = testing::EnvBuilder(dir, {{"XDG_STATE_HOME", dir.file("s").string()}}).build();
  EXPECT_EQ(resolve_dispatch_journal_path(fresh), dir.file("s") / "tavrel" / "dispatch.jsonl");
  EXPECT_TRUE(read_dispatch_journal(fresh).empty());
}

// Issue 7 shows that the fields of two claims are not mixed: the newer one has no "person", and
// the answer is "?" and not the older "ann". Issue 9 shows that a member of the wrong type counts
// as missing: kind 3 becomes "?" and the text "5" becomes time 0. An "iid" given as the text "8"
// matches no issue.
TEST(ReadLastClaimEvent, TakesTheNewestClaimOfTheIssueOnly) {
  const std::vector<json> events = {
      {{"event", "claim"}, {"project", "g/p"}, {"iid", 7}, {"kind", "codex"}, {"ts", 10}, {"person", "ann"}},
      {{"event", "claim"}, {"project", "g/p"}, {"iid", 7}, {"kind", "claude"}, {"ts", 20}},
      {{"event", "claim"}, {"project", "g/other"}, {"iid", 7}, {"kind", "x"}, {"ts", 30}, {"person", "bob"}},
      {{"event", "would_claim"}, {"project", "g/p"}, {"iid", 7}, {"kind", "y"}, {"ts", 40}},
      {{"event", "claim"}, {"project", "g/p"}, {"iid", "8"}, {"kind", "z"}},
      {{"event", "claim"}, {"project", "g/p"}, {"iid", 9}, {"kind", 3}, {"ts", "5"}, {"person", "cy"}},
  };
  struct Case {
    std::uint64_t iid;
    std::optional<LastClaim> claim;
  } cases[] = {
      {7, LastClaim{"claude", 20, "?"}},
      {8, std::nullopt},
      {9, LastClaim{"?", 0, "cy"}},
      {10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iid);
    EXPECT_EQ(read_last_claim_event(events, "g/p", c.iid), c.claim);
  }
}

TEST(VerifyReviewRunIsLatest, OnlyTheNewestStartOfTheSlotPasses) {
  const json start = {{"event", "review_start"}, {"project", "g/p"}, {"iid", 4}, {"label", "review"},
                      {"sha", "abc"}, {"agent_name", "r1"}, {"kind", "codex"}, {"model", "m"},
                      {"lens", "general"}, {"ts", 100}, {"round", 1}, {"tab", "t1"}};
  // The three members of `run` are matched against the start's "ts", "round" and "tab", here 100,
  // 1 and "t1"; the names differ between the two records but the values must be the same.
  ReviewRunIdentity run{"review", "abc", "r1", "codex", "m", false,
                        {{"run_started_at", 100}, {"run_round", 1}, {"run_tab", "t1"}}};
  const std::string gone = "the exact review run is no longer the latest run for this slot";
  json other_agent = start;
  other_agent["agent_name"] = "r2";
  // Made from `other_agent`, so it differs in both agent and label. It still does not displace the
  // run, because a slot is told apart by its label; a later start with the same label does.
  json other_label = other_agent;
  other_label["label"] = "security";
  json security = start;
  security["lens"] = "security-scope";
  struct Case {
    std::string name;
    std::vector<json> events;
    bool security_scope;
    std::optional<std::string> error;
  } cases[] = {
      {"the run itself", {start}, false, std::nullopt},
      {"a later start of another agent", {start, other_agent}, false, gone},
      {"a later start of another slot", {start, other_label}, false, std::nullopt},
      {"no start of the slot", {other_label}, false, gone},
      {"the security lens asked for", {security}, true, std::nullopt},
      {"the general lens where security is asked", {start}, true, gone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run.security_scope = c.security_scope;
    auto verdict = verify_review_run_is_latest_in(c.events, "g/p", 4, run);
    EXPECT_EQ(verdict ? std::nullopt : std::optional<std::string>(verdict.error()), c.error);
  }
  JournalRun journal;
  // The start of this run is the newest in the file, and the check still fails because of the one
  // bad line: a damaged line might have been a later start. The lenient reader finds both good
  // lines, which is why it is not used for this decision.
  journal.dir.write("state/tavrel/dispatch.jsonl", start.dump() + "\nnot json\n" + start.dump() + "\n");
  run.security_scope = false;
  auto verdict = verify_review_run_is_latest(journal.env, "g/p", 4, run);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error(),
            "the dispatch journal is missing, unreadable, or malformed; the exact reviewer run cannot be verified");
  EXPECT_EQ(read_dispatch_journal(journal.env).size(), 2u);
}

// The newest start is looked up by agent name alone; the start here carries no head, model or
// lens. The loss itself must match the run in all four members, so a loss recorded for head "t"
// says nothing about the run on "s". With no start at all, a matching loss counts wherever it
// stands.
TEST(ReviewRunNotLost, ALossCountsOnlyFromTheAgentsNewestStart) {
  const json run = {{"sha", "s"}, {"agent_name", "a"}, {"model", "m"}, {"lens", "general"}};
  const json start = {{"event", "review_start"}, {"agent_name", "a"}};
  json lost = run;
  lost["event"] = "review_lost";
  json lost_other_sha = lost;
  lost_other_sha["sha"] = "t";
  json lost_no_lens = lost;
  lost_no_lens.erase("lens");
  struct Case {
    std::string name;
    std::vector<json> events;
    bool not_lost;
  } cases[] = {
      {"no events", {}, true},
      {"lost after the start", {start, lost}, false},
      {"lost before the newest start", {lost, start}, true},
      {"lost without any start", {lost}, false},
      {"another head was lost", {start, lost_other_sha}, true},
      {"a loss without lens", {start, lost_no_lens}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(review_run_not_lost(c.events, run), c.not_lost);
  }
  // A missing "lens" on both sides counts as equal, while missing on one side, as in the last case
  // above, does not. Records without a lens can thus still be matched with each other.
  json run_no_lens = run;
  run_no_lens.erase("lens");
  EXPECT_FALSE(review_run_not_lost({start, lost_no_lens}, run_no_lens));
}

// A claim with an unusable "ts" stays in the look-back with time 0 instead of vanishing, so the
// number of claims is right even when a time is not. "refactor" must be the JSON value true; the
// text "yes" does not count. "claim " with a blank and "claimed" are other events.
TEST(DispatchJournalQueries, ClaimLookbackFindEventAfterAndPathSegments) {
  const std::vector<json> events = {
      {{"event", "claim"}, {"project", "g/p"}, {"ts", 5}, {"refactor", true}},
      {{"event", "claim"}, {"project", "g/q"}, {"ts", 6}},
      {{"event", "claim"}, {"project", "g/p"}, {"ts", "7"}},
      {{"event", "claim "}, {"project", "g/p"}, {"ts", 8}},
      {{"event", "claimed"}, {"project", "g/p"}, {"ts", 9}},
      {{"event", "claim"}, {"project", "g/p"}, {"ts", 10}, {"refactor", "yes"}},
      "not an object",
  };
  EXPECT_EQ(claim_lookback(events, "g/p"),
            (std::vector<ClaimLookback>{{true, 5}, {false, 0}, {false, 10}}));

  const std::vector<json> starts = {
      {{"event", "start"}, {"project", "g/p"}, {"iid", 3}, {"ts", 10}},
      {{"event", "start"}, {"project", "g/p"}, {"iid", "3"}, {"ts", 15}},
      {{"event", "start"}, {"project", "g/p"}, {"iid", 3}, {"ts", 20}},
  };
  // The bound is exclusive: from 10 the answer is 20, not the start at 10 itself. The start at 15
  // is passed over because its "iid" is text, so it belongs to no issue.
  struct Case {
    std::uint64_t since;
    std::optional<std::uint64_t> found;
  } cases[] = {{0, 10}, {10, 20}, {20, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    EXPECT_EQ(find_event_after(starts, "g/p", 3, "start", c.since), c.found);
  }
  EXPECT_EQ(last_path_segment("a/b/c"), "c");
  EXPECT_EQ(last_path_segment("abc"), "abc");
  EXPECT_EQ(last_path_segment("a/b/"), "");
}

// An event name with a known meaning is split into step and outcome, as "review_approve" into
// "review" and "approved"; "would_repair" keeps its own name as the step with outcome "ok".
// Without a text under "event" there is no record at all, which `std::nullopt` stands for here.
TEST(BuildMetricsRecord, StepOutcomeAndRequestId) {
  testing::TempDir dir;
  const Env plain = testing::EnvBuilder(dir).build();
  const Env with_id = testing::EnvBuilder(dir, {{"TAVREL_REQUEST_ID", "req-1"}}).build();
  struct Case {
    json event;
    std::optional<std::pair<std::string, std::string>> step_outcome;
  } cases[] = {
      {{{"event", "review_approve"}}, std::pair<std::string, std::string>{"review", "approved"}},
      {{{"event", "would_repair"}}, std::pair<std::string, std::string>{"would_repair", "ok"}},
      {{{"event", "fix_round"}}, std::pair<std::string, std::string>{"fix_round", "changes_requested"}},
      {{{"event", "gate_round"}}, std::pair<std::string, std::string>{"gate_round", "gate_note"}},
      {{{"event", 3}}, std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.dump());
    auto record = build_metrics_record(plain, c.event, nullptr);
    ASSERT_EQ(record.has_value(), c.step_outcome.has_value());
    if (!record) continue;
    EXPECT_EQ((*record)["step"], c.step_outcome->first);
    EXPECT_EQ((*record)["outcome"], c.step_outcome->second);
    // The size is the same whatever the event holds, because unknown values are written as null. A
    // member added to the record needs this number and the line expected from the system journal
    // changed together.
    EXPECT_EQ(record->size(), 10u);
    EXPECT_TRUE((*record)["request_id"].is_null());
  }
  EXPECT_EQ((*build_metrics_record(with_id, {{"event", "x"}}, nullptr))["request_id"], "req-1");
}

TEST(QueueTelemetryEvent, ReshapesAndStopsAtFiveHundred) {
  StringWriter out_text, err_text;
  Output out(out_text, err_text, true);
  queue_telemetry_event(out, {{"event", "claim"}, {"kind", "codex"}, {"iid", 7}, {"person", nullptr}});
  queue_telemetry_event(out, {{"event", "x"}});
  queue_telemetry_event(out, json::array({1}));
  EXPECT_EQ(out.telemetry_events(),
            (std::vector<json>{{{"agent", "codex"}, {"event", "claim"}, {"iid", 7}, {"kind", "dispatch"}},
                               {{"event", "x"}, {"kind", "dispatch"}},
                               json::array({1})}));
  // Three events are queued already, so 497 of these 600 fit, numbered 0 to 496. The last one kept
  // being 496 shows that a full queue refuses newcomers and does not push out the oldest.
  for (int i = 0; i < 600; ++i) queue_telemetry_event(out, {{"n", i}});
  ASSERT_EQ(out.telemetry_events().size(), kMaxTelemetryEvents);
  EXPECT_EQ(out.telemetry_events().back(), (json{{"n", 496}, {"kind", "dispatch"}}));
}

// Session files of the two agent kinds the usage reader understands.
struct AgentSessions {
  AgentSessions() {
    env = testing::EnvBuilder(dir, {{"CODEX_HOME", dir.file("codex").string()},
                                    {"CLAUDE_CONFIG_DIR", dir.file("claude").string()}})
              .build();
  }
  std::string worktree() const { return dir.file("wt").string(); }
  // Writes one rollout: a first record naming the folder the session ran in, then one record per
  // usage in the order given. The broken line between them mentions `total_token_usage` on
  // purpose, so a reader that picks lines by that text must still cope with one that does not
  // parse.
  void codex(std::string_view name, std::string_view cwd, std::initializer_list<json> usages) {
    std::string text = json{{"type", "session_meta"}, {"payload", {{"cwd", cwd}}}}.dump() + "\n";
    text += "{\"torn\": \"total_token_usage\n";
    for (const json& usage : usages)
      text += json{{"payload", {{"info", {{"total_token_usage", usage}}}}}}.dump() + "\n";
    dir.write("codex/sessions/2026/01/02/" + std::string(name), text);
  }
  // The session folder is the worktree's path with every character but letters and digits turned
  // into "-", so `/tmp/a_b/wt` becomes `-tmp-a-b-wt`. The cast matters for bytes above 127:
  // `std::isalnum` is undefined for a negative value.
  void claude(std::string_view name, std::string_view text) {
    std::string folder;
    for (char c : worktree()) folder += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    dir.write("claude/projects/" + folder + "/" + std::string(name), text);
  }
  testing::TempDir dir;
  Env env;
};

json usage(std::uint64_t input, std::uint64_t output, std::uint64_t cache_read, std::uint64_t cache_write) {
  return {{"input", input}, {"output", output}, {"cache_read", cache_read}, {"cache_write", cache_write},
          {"total", input + output + cache_read + cache_write}};
}

// Usage in a rollout is a running total, so the last record counts and the 100 before it is not
// added. Cached tokens are part of the input and are taken out: 300 - 100 gives 200 input and 100
// read from cache. In the second file 10 - 30 stops at 0 and adds 30 to the cache, hence 200, 50
// and 130. The file of another folder and the one without the "rollout-" prefix add nothing.
TEST(ReadAgentTokenUsage, SumsCodexRolloutsOfTheWorktreeByTheirLastUsage) {
  AgentSessions sessions;
  TranscriptBudget budget;
  sessions.dir.mkdir("wt");
  sessions.codex("rollout-a.jsonl", sessions.worktree(),
                 {{{"input_tokens", 100}, {"cached_input_tokens", 40}, {"output_tokens", 10}},
                  {{"input_tokens", 300}, {"cached_input_tokens", 100}, {"output_tokens", 50}}});
  sessions.codex("rollout-b.jsonl", sessions.worktree(), {{{"input_tokens", 10}, {"cached_input_tokens", 30}}});
  sessions.codex("rollout-elsewhere.jsonl", "/somewhere/else", {{{"input_tokens", 1000}, {"output_tokens", 1}}});
  sessions.codex("other.jsonl", sessions.worktree(), {{{"input_tokens", 1000}}});
  EXPECT_EQ(read_agent_token_usage(TranscriptPlaces::of_unnamed_run(sessions.env), "codex", sessions.worktree(), budget), usage(200, 50, 130, 0));
  EXPECT_TRUE(read_agent_token_usage(TranscriptPlaces::of_unnamed_run(sessions.env), "Codex", sessions.worktree(), budget).is_null());
  EXPECT_TRUE(read_agent_token_usage(TranscriptPlaces::of_unnamed_run(sessions.env), "codex", sessions.dir.file("other"), budget).is_null());
  const Env homeless = testing::EnvBuilder(sessions.dir).unset("HOME").build();
  EXPECT_TRUE(read_agent_token_usage(TranscriptPlaces::of_unnamed_run(homeless), "codex", sessions.worktree(), budget).is_null());
}

TEST(ReadAgentTokenUsage, CodexRolloutsBehindALinkedFolderAreNotRead) {
  tavrel::testing::TempDir dir;
  dir.write("sessions/2026/rollout-a.jsonl", "{}\n");
  dir.write("elsewhere/rollout-b.jsonl", "{}\n");
  std::filesystem::create_directory_symlink(dir.file("elsewhere"), dir.file("sessions/linked"));
  // Four folders below `sessions` is still searched and five is not, which bounds the walk. Moving
  // either file by one level would change the expected list.
  dir.write("sessions/1/2/3/4/rollout-deep.jsonl", "{}\n");
  dir.write("sessions/1/2/3/4/5/rollout-deeper.jsonl", "{}\n");
  std::vector<std::string> names;
  const Env env = testing::EnvBuilder(dir, {{"CODEX_HOME", dir.path().string()}}).build();
  for (const AgentFile& file : TranscriptPlaces::of_unnamed_run(env).codex_rollouts({}))
    names.push_back(std::filesystem::path(file.path().string()).filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"rollout-deep.jsonl", "rollout-a.jsonl"}));
}

// Message m1 appears in both files and counts once with its later record, so the output is 9 and
// not 14. The two records without an id cannot be matched with anything and both count, giving 2 +
// 3 = 5 input. The user's record, the usage that is a bare 7, the broken line and the `.txt` file
// add nothing.
TEST(ReadAgentTokenUsage, CountsEachClaudeMessageOnceByItsLastRecord) {
  AgentSessions sessions;
  TranscriptBudget budget;
  sessions.dir.mkdir("wt");
  // A null `id` leaves the member out altogether instead of writing null, which is the shape the
  // two unnamed messages need.
  auto line = [](std::string_view type, json id, json usage) {
    json message = {{"usage", usage}};
    if (!id.is_null()) message["id"] = id;
    return json{{"type", type}, {"message", message}}.dump() + "\n";
  };
  const json five = {{"output_tokens", 5}};
  sessions.claude("a.jsonl", line("assistant", "m1", five) + line("user", "m9", {{"output_tokens", 100}}) +
                                 line("assistant", "m8", 7) + "{\"torn\":\"usage\"" + "\n" +
                                 line("assistant", nullptr, {{"input_tokens", 2}}) +
                                 line("assistant", nullptr, {{"input_tokens", 3}}));
  sessions.claude("b.jsonl", line("assistant", "m1", {{"output_tokens", 9}, {"cache_creation_input_tokens", 4},
                                                     {"cache_read_input_tokens", 6}}));
  sessions.claude("c.txt", line("assistant", "m2", {{"output_tokens", 1000}}));
  EXPECT_EQ(read_agent_token_usage(TranscriptPlaces::of_unnamed_run(sessions.env), "claude", sessions.worktree(), budget), usage(5, 9, 6, 4));
  EXPECT_TRUE(read_agent_token_usage(TranscriptPlaces::of_unnamed_run(sessions.env), "other", sessions.worktree(), budget).is_null());
}

}  // namespace
}  // namespace tavrel

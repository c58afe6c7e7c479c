// The loop summary from a fixture journal and spool (torn lines, window edges, superseded runs,
// a requeue before the last claim, priced and unpriced models), its window and its human text.

#include "cli/src/loop_summary/loop_summary_model.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/src/services/loop_inputs/loop_inputs.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/program_driver.hpp"

namespace tavrel {
namespace {
using nlohmann::json;

// Every window and claim stamp in these tests is counted from this midnight, so kDay + 86400 is
// the exclusive end of the fixture day.
constexpr std::uint64_t kDay = 1772668800;  // 2026-03-05T00:00:00Z

std::string testdata(const std::string& name) { return testing::source_dir() + "/cli/src/loop_summary/testdata/" + name; }

// Binary mode keeps the golden files byte for byte, because the tests compare whole strings, line
// breaks included.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An `until` of 0 marks a refusal. The accepted case with `now` 1000 has `since` 0 but `until`
// 1000, so it isn't mistaken for one: two days back from 1000 would be negative, and the start
// stops at 0 instead of wrapping round. The leap day is accepted in 2028 and refused in 2026.
TEST(LoopSummaryWindow, ADayOrDaysEndingNowAndTheirRefusals) {
  struct Case {
    LoopSummaryArgs args;
    std::uint64_t now;
    std::uint64_t since, until;  // both 0: refused with `error`
    const char* error;
  } cases[] = {
      {{1, "2028-02-29"}, 5, 1835395200, 1835481600, ""},
      {{1, "2026-03-05"}, 5, kDay, kDay + 86400, ""},
      {{99, "2026-03-05"}, 5, kDay, kDay + 86400, ""},  // the grammar refuses both; a given day wins
      {{1, "2026-02-29"}, 5, 0, 0, "--date is a UTC day as YYYY-MM-DD"},
      {{1, "2026-3-05"}, 5, 0, 0, "--date is a UTC day as YYYY-MM-DD"},
      {{1, "-2026-03-05"}, 5, 0, 0, "--date is a UTC day as YYYY-MM-DD"},
      {{1, std::nullopt}, kDay, kDay - 86400, kDay, ""},
      {{30, std::nullopt}, kDay, kDay - 30 * 86400, kDay, ""},
      {{2, std::nullopt}, 1000, 0, 1000, ""},
      {{0, std::nullopt}, kDay, 0, 0, "--days is between 1 and 30"},
      {{31, std::nullopt}, kDay, 0, 0, "--days is between 1 and 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.date.value_or("--days " + std::to_string(c.args.days)));
    auto window = loop_summary_window(c.args, c.now);
    if (c.until == 0) {
      ASSERT_FALSE(window);
      EXPECT_EQ(window.error().message, c.error);
      EXPECT_EQ(window.error().code, 2);
      continue;
    }
    ASSERT_TRUE(window) << window.error().message;
    EXPECT_EQ(window->since, c.since);
    EXPECT_EQ(window->until, c.until);
  }
}

// The run tests expect the same golden day with the prices written without blanks and with no
// CLAUDE_MYSTERY price. So blanks round a number must not matter, and a price with a trailing
// comma must count the same as none.
TEST(SummariseLoopDay, TheFixtureDayAndThirtyDaysMatchTheirGoldenForms) {
  const Env env = testing::EnvBuilder({{"TAVREL_LOOP_PRICE_CLAUDE_OPUS_4_1", " 15, 75, 1.5 ,18.75"},
                                       {"TAVREL_LOOP_PRICE_CODEX", "1.25,10,0.125,0"},
                                       {"TAVREL_LOOP_PRICE_CLAUDE_MYSTERY", "1,1,1,1,"}})
                      .build();
  const auto journal = read_jsonl_values(testdata("journal.jsonl"));
  const auto spool = read_jsonl_values(testdata("spool.jsonl"));
  // Both windows end at the same midnight. The longer one starts 29 days before kDay, on
  // 2026-02-04, which is the window `--days 30` gives the run tests at their fixed clock.
  struct Case {
    const char* name;
    LoopWindow window;
  } cases[] = {{"day", {kDay, kDay + 86400}}, {"30days", {kDay + 86400 - 30 * 86400, kDay + 86400}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json summary = summarise_loop_day(env, journal, spool, c.window);
    // nlohmann's default object keeps its keys sorted, so the dump is stable enough to compare as
    // text. The golden file ends in a line break that dump() doesn't write.
    EXPECT_EQ(summary.dump() + "\n", read_file(testdata(std::string("summary_") + c.name + ".json")));
    EXPECT_EQ(render_loop_summary(summary), read_file(testdata(std::string("summary_") + c.name + ".txt")));
  }
}

TEST(SummariseLoopDay, NothingReadGivesZerosAndAnUnknownCost) {
  // Without HOME there is no state folder to find, and the load must still give a complete object.
  // Tokens stay empty and the cost is null, not 0, which the text shows as "unknown".
  const Env env = testing::EnvBuilder().unset("HOME").build();
  const json summary = load_loop_summary(env, {100, 200});
  EXPECT_EQ(summary.dump(),
            "{\"blocked\":0,\"claimed\":0,\"cost_usd\":null,\"merged\":0,\"merged_source\":\"spool\",\"returned\":0,"
            "\"rounds\":{\"per_issue\":{},\"total\":0},\"since\":100,\"tokens\":{},\"until\":200}");
  EXPECT_EQ(render_loop_summary(summary),
            "loop from 1970-01-01T00:01:40Z to 1970-01-01T00:03:20Z\nclaimed   0\nmerged    0 (from spool)\n"
            "blocked   0\nreturned  0\nrounds    0\ncost      unknown\n");
}

// A child under a cap on its data: what the summary of a long journal may hold.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(LoadLoopSummary, StreamsTheJournalInMemoryBoundedByItsCounts) {
  // The limit on data holds for a whole process, so the load runs in a forked child and the test
  // program keeps its own memory. The child reports through its exit code: 0 for the right count,
  // 2 for a wrong one, 3 for an exception.
  testing::EnvBuilder env;
  env.set("XDG_STATE_HOME", env.temp().file("state").string());
  // 300,000 claims of 30 issues, some 50 MB: read whole and parsed, they take several times that.
  {
    std::filesystem::create_directories(env.temp().file("state/tavrel"));
    // The enclosing block closes the stream, so the last buffered claims are on disk before the
    // child reads them.
    std::ofstream journal(env.temp().file("state/tavrel/dispatch.jsonl"), std::ios::binary);
    // Stamps reach at most kDay + 79,999, inside the 86,400-second day, so every claim counts.
    // Each issue is claimed 10,000 times, and `claimed` must count the events, not the 30 issues.
    for (std::uint64_t i = 0; i < 300'000; ++i)
      journal << json{{"event", "claim"}, {"project", "g/p"}, {"iid", i % 30}, {"ts", kDay + i % 80'000},
                      {"kind", "codex"}, {"person", "ann"}, {"pad", std::string(60, 'x')}}
                     .dump()
              << "\n";
  }
  const Env snapshot = env.build();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit cap{};
    ::getrlimit(RLIMIT_DATA, &cap);
    // VmData is what the child already holds from its parent, in KiB. The text after the
    // seven-character label is blanks, a number and "kB"; stoull skips the blanks and stops at the
    // unit.
    std::ifstream status("/proc/self/status");
    std::uint64_t data_kib = 0;
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmData:")) data_kib = std::stoull(line.substr(7));
    // Shifting by 10 turns KiB into bytes, and the load then gets 48 MiB on top. Only the soft
    // limit changes; the hard one stays as getrlimit gave it.
    cap.rlim_cur = (data_kib << 10) + (std::uint64_t{48} << 20);
    ::setrlimit(RLIMIT_DATA, &cap);
    // Both ways out use _exit, so the child never returns into the test framework or runs the
    // destructors of objects copied from the parent.
    try {
      const json summary = load_loop_summary(snapshot, LoopWindow{kDay, kDay + 86'400});
      ::_exit(summary["claimed"] == 300'000 ? 0 : 2);
    } catch (...) {
      ::_exit(3);
    }
  }
  const int status = testing::wait_for_exit(child, "the child writing the summary");
  ASSERT_TRUE(WIFEXITED(status)) << "the summary died, signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: a wrong count, 3: out of memory";
}
#endif

TEST(RenderLoopSummary, ShowsWhatIsMissingOrMistypedWithoutFailing) {
  // `until`, `claimed` and the round total are absent, while `since`, `merged_source` and the
  // whole cost have unusable values. Bad times show as the epoch, absent counts as null, a source
  // that is no string as "?", and a cost that is no number as "unknown". The per-issue line still
  // appears without its total, and 0.4213 is rounded to $0.42.
  const json odd = {{"since", -5}, {"merged", 3}, {"merged_source", 1}, {"rounds", {{"per_issue", {{"4", 1}}}}},
                    {"tokens", {{"codex", {{"runs", 1}, {"cost_usd", 0.4213}}}}}, {"cost_usd", "a lot"}};
  EXPECT_EQ(render_loop_summary(odd),
            "loop from 1970-01-01T00:00:00Z to 1970-01-01T00:00:00Z\nclaimed   null\nmerged    3 (from ?)\n"
            "blocked   null\nreturned  null\nrounds    null\n  #4: 1\n"
            "codex: 1 runs, null in, null out, null cache read, null cache write, cost $0.42\ncost      unknown\n");
}

}  // namespace
}  // namespace tavrel

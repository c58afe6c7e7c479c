/*
 * Exercises the answers queue and both journal destinations without a real terminal or
 * systemd-cat. Plain functions stand in for the terminal checks, and a FakeRunner records the
 * program starts that log_to_journal asks for. Temporary folders hold the answers file and the
 * isolated journal.
 */
#include "cli/src/base/plumbing/prompt_journal.hpp"

#include <gtest/gtest.h>

#include "testing/fake_runner/fake_runner.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using testing::FakeAnswer;
using testing::FakeRunner;
using testing::TempDir;

bool yes() { return true; }
bool no() { return false; }
// Passed as the standard error check wherever standard input is not a terminal, so that a call
// made too eagerly fails the test.
bool must_not_be_asked() {
  ADD_FAILURE() << "standard error is checked only when standard input is a terminal";
  return true;
}

TEST(PromptAnswers, FileLinesInOrder) {
  TempDir dir;
  // One text covers three line endings: a carriage return with a line feed, an empty line, and a
  // last line without a feed.
  const auto file = dir.write("answers.txt", "first\r\n\nthird");
  PromptContext context =
      load_prompt_answers(Env({{"TAVREL_ANSWERS_FILE", file.string()}}, "."), no, must_not_be_asked);
  EXPECT_FALSE(context.interactive);
  EXPECT_EQ(context.next_answer(), "first");
  // An empty line is an answer in its own right and differs from the `nullopt` that marks the end.
  EXPECT_EQ(context.next_answer(), "");
  EXPECT_EQ(context.next_answer(), "third");
  EXPECT_EQ(context.next_answer(), std::nullopt);
}

TEST(PromptAnswers, MissingFileMeansNoAnswers) {
  struct Case {
    const char* name;
    Env env;
    bool (*stdin_tty)();
    bool (*stderr_tty)();
    bool interactive;
  };
  // A missing file, an empty variable and an unset one must all leave `answers` unset. The
  // terminal state is worked out apart from that: the first case is interactive although its file
  // is missing, and the second is not because both streams must be terminals.
  for (const Case& c : std::vector<Case>{
           {"missing file", Env({{"TAVREL_ANSWERS_FILE", "/nonexistent/answers"}}, "."), yes, yes, true},
           {"empty variable", Env({{"TAVREL_ANSWERS_FILE", ""}}, "."), yes, no, false},
           {"unset", Env({}, "."), no, must_not_be_asked, false},
       }) {
    SCOPED_TRACE(c.name);
    const PromptContext context = load_prompt_answers(c.env, c.stdin_tty, c.stderr_tty);
    EXPECT_FALSE(context.answers.has_value());
    EXPECT_EQ(context.interactive, c.interactive);
  }
}

TEST(Journal, IsolationFileGetsTwoLinesPerEvent) {
  TempDir dir;
  const auto path = dir.file("journal.log");
  FakeRunner runner;  // any program start fails the test
  const Env env({{"TAVREL_TEST_EVENT_ISOLATION", "1"}, {"TAVREL_TEST_JOURNAL_PATH", path.string()}},
                ".");
  // The keys go in as b, a and come out sorted, since nlohmann's default object is an ordered map.
  // The second event must land after the first, not replace it.
  log_to_journal(env, runner, "tavrel-dispatch", {{"b", 1}, {"a", "x"}});
  log_to_journal(env, runner, "tavrel-gate", {{"ok", true}});
  EXPECT_EQ(dir.read("journal.log"),
            "ARGS -t tavrel-dispatch\n{\"a\":\"x\",\"b\":1}\nARGS -t tavrel-gate\n{\"ok\":true}\n");
  EXPECT_TRUE(runner.calls().empty());

  // Isolation on without a path drops the event silently.
  log_to_journal(Env({{"TAVREL_TEST_EVENT_ISOLATION", "1"}}, "."), runner, "t", {{"x", 1}});
  EXPECT_TRUE(runner.calls().empty());
}

TEST(Journal, SystemJournalThroughSystemdCat) {
  // Only the exact text "1" turns isolation on, so with these values the journal path is ignored.
  for (const char* isolation : {"true", "yes"}) {
    SCOPED_TRACE(isolation);
    FakeRunner runner;
    runner.on_any("systemd-cat", FakeAnswer::ok());
    log_to_journal(Env({{"TAVREL_TEST_EVENT_ISOLATION", isolation},
                        {"TAVREL_TEST_JOURNAL_PATH", "/nonexistent/j"},
                        {"PATH", "/usr/bin"}},
                       "."),
                   runner, "tavrel-gate", {{"merged", 3}});
    const auto calls = runner.calls_to("systemd-cat");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-t", "tavrel-gate"}));
    EXPECT_EQ(calls[0].stdin_bytes, "{\"merged\":3}\n");
    // PATH is the one variable the request sets for the child.
    EXPECT_EQ(calls[0].env_set,
              (std::vector<std::pair<std::string, std::string>>{{"PATH", "/usr/bin"}}));
  }
  // No systemd-cat at all (as on Windows): nothing fails.
  FakeRunner missing;
  missing.on_any("systemd-cat", FakeAnswer::not_started());
  log_to_journal(Env({}, "."), missing, "tavrel-gate", {{"x", 1}});
  // The failed start still counts as a call, which shows that it was tried once.
  EXPECT_EQ(missing.calls_to("systemd-cat").size(), 1u);
}

}  // namespace
}  // namespace tavrel

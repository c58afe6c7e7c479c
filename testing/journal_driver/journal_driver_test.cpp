// Many processes at once on the dispatch journal and the dispatcher's run lock: lines never
// interleave, writers killed mid-line leave nothing the strict reader refuses (and, on a journal
// reached through a link, nothing that hides the whole lines from the lenient one), a lock held
// elsewhere drops the event, and one live dispatcher at a time holds `dispatch.lock`.

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_run/run_lock.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/program_driver.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

std::filesystem::path driver_program() {
  return testing::binary_dir() + "/testing/journal_driver/tavrel_journal_driver";
}
using Child = testing::BackgroundProgram;

struct JournalFolder {
  Env env() const {
    return testing::EnvBuilder(dir, {{"XDG_STATE_HOME", dir.file("state").string()},
                                     {"XDG_RUNTIME_DIR", dir.file("run").string()},
                                     {"TAVREL_DISPATCH_JOURNAL", "0"}})
        .build();
  }
  std::string journal() const { return dir.read("state/tavrel/dispatch.jsonl"); }
  testing::TempDir dir;
};

// One append of this process, as a loop command makes it; the run's warnings.
std::vector<std::string> append_here(const JournalFolder& folder, nlohmann::json event) {
  StringWriter out_text, err_text;
  Output out(out_text, err_text, true);
  testing::FakeRunner runner;
  testing::FakeClock clock;
  const Env env = folder.env();
  JournalContext ctx{out, env, runner, clock};
  append_dispatch_event(ctx, std::move(event));
  return out.warnings();
}

// Each writer's sequence numbers in file order.
std::map<std::uint64_t, std::vector<std::uint64_t>> sequences(const std::vector<json>& events) {
  std::map<std::uint64_t, std::vector<std::uint64_t>> seqs;
  for (const json& event : events) seqs[event.at("writer").get<std::uint64_t>()].push_back(event.at("seq"));
  return seqs;
}

TEST(JournalDriver, SixteenWritersAtOnceKeepEveryLineWholeAndInOrder) {
  JournalFolder folder;
  constexpr int kWriters = 16;
  constexpr std::uint64_t kEvents = 2000;
  std::vector<std::unique_ptr<Child>> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.push_back(std::make_unique<Child>(
        driver_program(),
        std::vector<std::string>{"append", std::to_string(w), std::to_string(kEvents), std::to_string(1000 + w)},
        folder.env()));
  for (auto& writer : writers) {
    writer->close_stdin();
    const int status = writer->wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto events = parse_journal_text_strict(folder.journal());
  ASSERT_TRUE(events) << "a line of the journal does not parse";
  ASSERT_EQ(events->size(), kWriters * kEvents);
  for (const auto& [writer, seqs] : sequences(*events)) {
    SCOPED_TRACE(writer);
    ASSERT_EQ(seqs.size(), kEvents);
    for (std::uint64_t i = 0; i < kEvents; ++i) ASSERT_EQ(seqs[i], i);
  }
}

// Sixteen writers started on the journal, each killed at a random moment; the statuses are
// checked, then one more append is made from this process.
void kill_writers_midway(const JournalFolder& folder) {
  std::vector<std::unique_ptr<Child>> writers;
  for (int w = 0; w < 16; ++w)
    writers.push_back(std::make_unique<Child>(
        driver_program(), std::vector<std::string>{"append-die", std::to_string(w), "300", std::to_string(77 + w)},
        folder.env()));
  for (auto& writer : writers) {
    writer->close_stdin();
    const int status = writer->wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  EXPECT_TRUE(append_here(folder, {{"event", "load"}, {"writer", 99}, {"seq", 0}}).empty());
}

// Each writer's events: 0, 1, … up to the event it died in, which it wrote again and again until
// the kill; the last append last.
void expect_writers_in_order(const std::vector<json>& events) {
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["writer"], 99);
  for (const auto& [writer, seqs] : sequences(events)) {
    SCOPED_TRACE(writer);
    for (std::size_t i = 1; i < seqs.size(); ++i) ASSERT_TRUE(seqs[i] == seqs[i - 1] + 1 || seqs[i] == seqs[i - 1]);
  }
}

TEST(JournalDriver, WritersKilledAtRandomLeaveOnlyWholeLinesAfterTheNextAppend) {
  JournalFolder folder;
  kill_writers_midway(folder);
  auto events = parse_journal_text_strict(folder.journal());
  ASSERT_TRUE(events) << "a line of the journal does not parse";
  expect_writers_in_order(*events);
}

// A journal reached through a link is never cut: the torn lines stay, closed by the next append,
// often inside a character, and the lenient readers skip each of them alone.
TEST(JournalDriver, WritersKilledOnALinkedJournalLeaveItReadable) {
  JournalFolder folder;
  const auto target = folder.dir.write("elsewhere/dispatch.jsonl", "");
  std::filesystem::create_directories(folder.dir.file("state/tavrel"));
  std::filesystem::create_symlink(target, folder.dir.file("state/tavrel/dispatch.jsonl"));
  kill_writers_midway(folder);
  EXPECT_TRUE(std::filesystem::is_symlink(folder.dir.file("state/tavrel/dispatch.jsonl")));
  const std::vector<json> events = read_dispatch_journal(folder.env());
  expect_writers_in_order(events);
  EXPECT_EQ(events, parse_journal_text(folder.dir.read("elsewhere/dispatch.jsonl")));
}

TEST(JournalDriver, ALockHeldByAnotherProcessPastTheWaitDropsTheEvent) {
  JournalFolder folder;
  const auto path = folder.dir.write("state/tavrel/dispatch.jsonl", "{\"a\":1}\n");
  Child holder(testing::require_program("flock"), {"-o", path.string(), "-c", "echo ready; exec cat >/dev/null"},
               Env({{"PATH", "/usr/bin:/bin"}}, "."));
  ASSERT_EQ(holder.read_line(), "ready");

  EXPECT_EQ(append_here(folder, {{"event", "x"}}),  // waits the whole 5 s
            std::vector<std::string>{"could not write " + path.string() + ": another writer held the journal's lock"});
  EXPECT_EQ(folder.journal(), "{\"a\":1}\n");

  holder.close_stdin();
  holder.wait();
  EXPECT_TRUE(append_here(folder, {{"event", "x"}}).empty());
  EXPECT_EQ(parse_journal_text_strict(folder.journal())->size(), 2u);
}

TEST(JournalDriver, OneDispatcherAtATimeHoldsTheRunLock) {
  JournalFolder folder;
  const Env env = folder.env();
  auto first = std::make_unique<Child>(driver_program(), std::vector<std::string>{"hold-dispatch"}, folder.env());
  ASSERT_EQ(first->read_line(), "held");
  Child second(driver_program(), {"hold-dispatch"}, folder.env());
  EXPECT_EQ(second.read_line(), "busy");
  auto holder = read_lock_holder(env, kDispatchLockName);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, static_cast<std::uint32_t>(first->pid()));
  EXPECT_EQ(holder->label, "dispatch");

  // A holder killed outright loses its lock with its process; its line stays until the next.
  ::kill(first->pid(), SIGKILL);
  first->wait();
  EXPECT_EQ(read_lock_holder(env, kDispatchLockName), std::nullopt);
  Child third(driver_program(), {"hold-dispatch"}, folder.env());
  EXPECT_EQ(third.read_line(), "held");
  EXPECT_EQ(read_lock_holder(env, kDispatchLockName)->pid, static_cast<std::uint32_t>(third.pid()));
  third.close_stdin();
  third.wait();
  EXPECT_EQ(folder.dir.read("run/tavrel/dispatch.lock"), "");
}

}  // namespace
}  // namespace tavrel

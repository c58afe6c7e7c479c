// A supervised child's output queue against real children: the bound on waiting lines, the cut
// of a line that never ends, the wait for lines; and the stop watcher's signals.

#include "cli/src/base/host/supervised.hpp"
#include "cli/src/base/host/child_lines.hpp"
#include "cli/src/base/host/guarded_thread.hpp"
#include "testing/program_driver.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tavrel {
namespace {

struct Drained {
  std::vector<std::string> lines;
  std::size_t largest_batch = 0;
};

// Takes lines until `expected` arrived (the child's exit alone does not say the readers are done).
Drained drain(SupervisedChild& child, std::size_t expected) {
  Drained d;
  while (d.lines.size() < expected) {
    auto batch = child.take_lines();
    d.largest_batch = std::max(d.largest_batch, batch.size());
    for (auto& l : batch) d.lines.push_back(std::move(l));
    if (batch.empty()) std::this_thread::yield();
  }
  return d;
}

std::unique_ptr<SupervisedChild> start(const std::string& script) {
  ChildSpec launch{"/bin/sh", {"-c", script}, {{"PATH", "/usr/bin:/bin"}}, std::nullopt};
  std::string error;
  auto child = spawn_supervised_child(launch, error);
  EXPECT_NE(child, nullptr) << error;
  return child;
}

TEST(SupervisedQueue, WaitingLinesStayBoundedAndNoneIsLost) {
  // The child writes far more lines than the queue holds before the first take: it must wait
  // for the supervisor instead of the queue growing.
  auto child = start("seq 1 20000");
  ASSERT_NE(child, nullptr);
  Drained d = drain(*child, 20000);
  EXPECT_LE(d.largest_batch, kSupervisedQueueLines);
  ASSERT_EQ(d.lines.size(), 20000u);
  EXPECT_EQ(d.lines.front(), "1");
  EXPECT_EQ(d.lines.back(), "20000");
}

TEST(SupervisedQueue, LongLinesAreCutAndTheRestDropped) {
  struct Case {
    const char* name;
    std::string script;
    std::string first;
  };
  const std::string a_line(kSupervisedLineBytes, 'a');
  std::string accented = "a";
  while (accented.size() + 2 <= kSupervisedLineBytes) accented += "\xC3\xA9";
  const Case cases[] = {
      {"ten megabytes without a break", "head -c 10000000 /dev/zero | tr '\\0' a; echo; echo after",
       a_line},
      {"cut before a split character", "printf a; yes \xC3\xA9 | head -n 40000 | tr -d '\\n'; echo; echo after",
       accented},
      {"exactly the bound", "head -c 65536 /dev/zero | tr '\\0' a; echo; echo after", a_line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = start(c.script);
    ASSERT_NE(child, nullptr);
    Drained d = drain(*child, 2);
    ASSERT_EQ(d.lines.size(), 2u);
    EXPECT_EQ(d.lines[0].size(), c.first.size());
    EXPECT_EQ(d.lines[0], c.first);
    EXPECT_EQ(d.lines[1], "after");
  }
}

// How a reader cuts what it reads into lines, however the reads fall: the same lines whether a
// line, a character or a line's carriage return and break are split between reads.
TEST(SupervisedQueue, ReadsAreCutIntoLines) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a carriage return before a break is dropped, one elsewhere kept", {"a\r\nb\rc\n\r\n"}, {"a", "b\rc", ""}},
      {"a line over three reads", {"hel", "lo\nwor", "ld\n"}, {"hello", "world"}},
      {"a carriage return and its break in two reads", {"x\r", "\ny\n"}, {"x", "y"}},
      {"every carriage return before a break is dropped", {"a\r\r\nb\r\r", "\r\n"}, {"a", "b"}},
      {"a character split between reads", {"caf\xC3", "\xA9\n"}, {"caf\xC3\xA9"}},
      {"a line that is not UTF-8 is repaired alone", {"ok\n\xFF" "bad\nfine\n"}, {"ok", "\xEF\xBF\xBD" "bad", "fine"}},
      {"the last line without a break", {"one\ntwo"}, {"one", "two"}},
      {"empty lines", {"\n", "\n\n"}, {"", "", ""}},
  };
  for (const bool from_stderr : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto queue = std::make_shared<host_detail::LineQueue>();
      queue->readers_left = 1;
      std::size_t next = 0;
      host_detail::queue_stream_lines(*queue, from_stderr, [&](char* buf, std::size_t size) -> std::ptrdiff_t {
        if (next == c.reads.size()) return 0;
        const std::string& read = c.reads[next++];
        EXPECT_LE(read.size(), size);
        std::copy(read.begin(), read.end(), buf);
        return static_cast<std::ptrdiff_t>(read.size());
      });
      host_detail::QueuedLines queued(queue);
      ChildLines taken;
      queued.take(taken);
      std::vector<std::string> lines;
      for (const ChildLine line : taken) {
        lines.emplace_back(line.text);
        EXPECT_EQ(line.from_stderr, from_stderr);
      }
      EXPECT_EQ(lines, c.lines);
      EXPECT_TRUE(queued.done());
    }
  }
}

TEST(SupervisedQueue, ReleasingAFullQueueEndsTheChild) {
  // Nobody takes lines: the readers wait for room; letting the handle go must not hang.
  auto child = start("yes");
  ASSERT_NE(child, nullptr);
  while (child->take_lines().empty()) std::this_thread::yield();
  child.reset();
  SUCCEED();
}

TEST(SupervisedQueue, EachLineKeepsItsStream) {
  // The two streams are read apart, so only each line's stream is compared, not their order.
  auto child = start("echo out1; echo err1 >&2; echo out2");
  ASSERT_NE(child, nullptr);
  std::vector<std::pair<std::string, bool>> seen;
  ChildLines taken;
  while (seen.size() < 3) {
    child->take_stream_lines(taken);
    for (const ChildLine line : taken) seen.emplace_back(line.text, line.from_stderr);
    std::this_thread::yield();
  }
  std::ranges::sort(seen);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"err1", true}, {"out1", false}, {"out2", false}}));
}

TEST(SupervisedQueue, TheWaitEndsWithALineOrTheEndOfOutput) {
  // A supervisor sleeps in this wait: it must come back for a line well before its bound, and
  // once the output ended it must not keep sleeping the bound through.
  auto child = start("sleep 0.2; echo one; exec >&- 2>&-; sleep 30");
  ASSERT_NE(child, nullptr);
  std::vector<std::string> lines;
  while (lines.empty()) {
    ASSERT_TRUE(child->wait_for_lines(std::chrono::seconds(60)));
    lines = child->take_lines();
  }
  EXPECT_EQ(lines, std::vector<std::string>{"one"});
  while (!child->output_done()) ASSERT_TRUE(child->wait_for_lines(std::chrono::seconds(60)));
  EXPECT_FALSE(child->poll().has_value());
}

// A reader that runs out of memory mid-stream ends alone: its run sees the end of that stream
// (the other's lines kept) instead of the whole program ending or the run waiting for ever.
TEST(SupervisedQueue, AReaderThatThrowsEndsItsStreamAndNotTheProgram) {
  const auto read_then_throw = [given = false](char* buf, std::size_t size) mutable -> std::ptrdiff_t {
    if (given) throw std::bad_alloc();
    given = true;
    const std::string_view line = "half\nthe rest";
    std::copy_n(line.data(), std::min(size, line.size()), buf);
    return static_cast<std::ptrdiff_t>(std::min(size, line.size()));
  };
  const auto read_one_line = [given = false](char* buf, std::size_t) mutable -> std::ptrdiff_t {
    if (std::exchange(given, true)) return 0;
    buf[0] = 'x';
    buf[1] = '\n';
    return 2;
  };
  const UnitFailureRecorder before = set_unit_failure_recorder([](const char*, const char*) noexcept {});
  {
    auto queue = std::make_shared<host_detail::LineQueue>();
    queue->readers_left = 2;
    detach_guarded_thread("a test reader", [queue, read = read_then_throw] { host_detail::queue_stream_lines(*queue, false, read); });
    detach_guarded_thread("a test reader", [queue, read = read_one_line] { host_detail::queue_stream_lines(*queue, true, read); });
    host_detail::QueuedLines lines(queue);
    std::vector<std::string> seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!lines.done() && std::chrono::steady_clock::now() < until) {
      lines.wait(std::chrono::milliseconds(50));
      for (auto& line : lines.take_texts()) seen.push_back(std::move(line));
    }
    ASSERT_TRUE(lines.done());
    std::ranges::sort(seen);
    EXPECT_EQ(seen, (std::vector<std::string>{"half", "x"}));
  }
  {
    auto shared = std::make_shared<host_detail::StreamShared>();
    shared->readers_left = 1;
    detach_guarded_thread("a test reader", [shared, read = read_then_throw] { host_detail::collect_stream_lines(*shared, read); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (shared->readers_left.load() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(shared->readers_left.load(), 0);
    std::lock_guard lock(shared->mu);
    EXPECT_EQ(shared->text, "half\n");
  }
  set_unit_failure_recorder(before);
}

TEST(StopWatcher, EachWatchedSignalIsAStopRequest) {
  // Each case in a child process of its own: an unwatched signal ends it, which is the fault.
  struct Case {
    const char* name;
    StopSignals signals;
    int signal;
    bool ignored_first;
    bool requested;
  };
  const Case cases[] = {
      {"Ctrl-C", StopSignals::kEnding, SIGINT, false, true},
      {"a termination request", StopSignals::kEnding, SIGTERM, false, true},
      {"a closed terminal, for a run that releases", StopSignals::kEndingAndHangUp, SIGHUP, false, true},
      {"a closed terminal under nohup stays ignored", StopSignals::kEndingAndHangUp, SIGHUP, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (c.ignored_first) ::signal(c.signal, SIG_IGN);
      int code;
      {
        StopWatcher watch(c.signals);
        ::raise(c.signal);
        code = watch.requested() ? 10 : 11;
      }
      ::_exit(code);
    }
    const int status = testing::wait_for_exit(pid, "the supervised child");
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), c.requested ? 10 : 11);
  }
}

TEST(StopWatcher, TheSignalsGoBackWhenTheWatchEnds) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    { StopWatcher watch(StopSignals::kEndingAndHangUp); }
    ::raise(SIGHUP);
    ::_exit(0);
  }
  const int status = testing::wait_for_exit(pid, "the child that raised SIGHUP");
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGHUP);
}

}  // namespace
}  // namespace tavrel

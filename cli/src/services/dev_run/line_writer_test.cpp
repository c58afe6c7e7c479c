/*
 * Checks LineWriter against shared writers that show what reaches them: one logs writes and
 * flushes in order, one fails from its second write on, and a string writer takes the lines of two
 * threads. Each LineWriter lives in an inner scope or in a thread's function, so its destructor
 * has written any unfinished line before the final checks read the shared side.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cli/src/services/dev_run/line_writer.hpp"

namespace tavrel {
namespace {

// Keeps each write and each flush as its own event.
class CallLog final : public Writer {
 public:
  void write(std::string_view bytes) noexcept override { events.emplace_back(bytes); }
  void flush() noexcept override { events.emplace_back("<flush>"); }
  std::vector<std::string> events;
};

TEST(LineWriter, PassesOnWholeLinesOneWriteAndFlushEach) {
  CallLog log;
  SharedWriter sink(log);
  {
    LineWriter lines(sink);
    lines.write("ab");
    lines.flush();
    EXPECT_TRUE(log.events.empty());
    // The line feed completes the waiting "ab" to "abc", while "d" starts a new line and waits in
    // its turn.
    lines.write("c\nd");
    EXPECT_EQ(log.events, (std::vector<std::string>{"abc\n", "<flush>"}));
    lines.write("\none\ntwo\nthree\n");
    EXPECT_EQ(log.events, (std::vector<std::string>{"abc\n", "<flush>", "d\n", "<flush>", "one\n", "<flush>",
                                                    "two\n", "<flush>", "three\n", "<flush>"}));
    lines.write("tail");
    // Clearing the log just before the scope ends leaves only what the destructor writes.
    log.events.clear();
  }
  EXPECT_EQ(log.events, (std::vector<std::string>{"tail", "<flush>"}));
}

// A shared writer that fails from its second write on, keeping what it is given.
class FailsFromTheSecondWrite final : public Writer {
 public:
  void write(std::string_view bytes) noexcept override {
    text += bytes;
    // Once set, the failure stays, and the short circuit then stops the count: `writes` never goes
    // past 2.
    failed_ = failed_ || ++writes >= 2;
  }
  bool failed() const noexcept override { return failed_; }
  std::string text;
  int writes = 0;

 private:
  bool failed_ = false;
};

TEST(LineWriter, AFailedLineEndsTheWriteAndTheLinesAfterItWait) {
  FailsFromTheSecondWrite shared;
  SharedWriter sink(shared);
  {
    LineWriter lines(sink);
    lines.write("a\nb\nc\nd");
    EXPECT_EQ(shared.text, "a\nb\n");  // "b" was handed over and lost; "c" was not tried
    EXPECT_TRUE(lines.failed());
  }
  // The destructor hands over "c\nd" in one piece, although the shared writer has already failed.
  EXPECT_EQ(shared.text, "a\nb\nc\nd");  // what waited goes out when the writer ends
}

TEST(LineWriter, LinesOfTwoThreadsNeverMix) {
  StringWriter text;
  SharedWriter sink(text);
  constexpr int kLines = 200;
  const std::size_t kLength = 5000;
  auto writer = [&](char fill) {
    LineWriter lines(sink);
    const std::string line = std::string(kLength, fill) + "\n";
    for (int i = 0; i < kLines; ++i) {
      // A line is 5001 bytes, so it arrives as 714 pieces of 7 bytes and one of 3. Passing pieces
      // on before the line feed would let the two threads' letters mix.
      for (std::size_t at = 0; at < line.size(); at += 7) lines.write(std::string_view(line).substr(at, 7));
    }
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();

  int counts[2] = {0, 0};
  std::string_view rest = text.text();
  while (!rest.empty()) {
    auto end = rest.find('\n');
    ASSERT_NE(end, std::string_view::npos);
    auto line = rest.substr(0, end);
    ASSERT_EQ(line.size(), kLength);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string_view::npos) << "a line made of both writers' pieces";
    ++counts[line[0] == 'a' ? 0 : 1];
    rest.remove_prefix(end + 1);
  }
  EXPECT_EQ(counts[0], kLines);
  EXPECT_EQ(counts[1], kLines);
}

}  // namespace
}  // namespace tavrel

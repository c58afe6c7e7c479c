// The run's output queue: the bound, the cut, the rate and the count of what was dropped.

#include "cli/src/services/dev_run/dev_output.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/output/writer.hpp"

namespace tavrel {
namespace {

using std::chrono::seconds;

std::vector<nlohmann::json> records(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// Keeps what is written, and how many writes it took.
class CountingWriter final : public Writer {
 public:
  void write(std::string_view bytes) noexcept override {
    text_.append(bytes);
    ++writes_;
  }
  const std::string& text() const { return text_; }
  int writes() const { return writes_; }
  void clear() {
    text_.clear();
    writes_ = 0;
  }

 private:
  std::string text_;
  int writes_ = 0;
};

ChildLines numbered_lines(int from, int to) {
  ChildLines lines;
  for (int i = from; i < to; ++i) lines.add("line " + std::to_string(i), false);
  return lines;
}

TEST(DevOutputQueue, RateBoundAndSkippedCount) {
  CountingWriter out_text;
  StringWriter err_text;
  Output out(out_text, err_text, true);
  DevOutputQueue queue;
  std::vector<std::string> recent;
  queue.queue(numbered_lines(0, 100), Redactor{}, 0, recent);
  queue.queue(numbered_lines(100, 700), Redactor{}, 0, recent);
  EXPECT_EQ(queue.size(), kDevLogQueued);
  const auto t0 = std::chrono::steady_clock::time_point{};
  queue.append(out, {"web"}, false, t0);
  auto shown = records(out_text.text());
  ASSERT_EQ(shown.size(), kDevLogSavedUp);
  EXPECT_EQ(out_text.writes(), 1) << "the records of one pass go out with one write";
  // The first record after the drop names how many were dropped; the oldest kept is line 200.
  EXPECT_EQ(shown[0].dump().find("\"skipped\":200") != std::string::npos, true) << shown[0].dump();
  EXPECT_NE(shown[0].dump().find("line 200"), std::string::npos);
  EXPECT_NE(shown[0].dump().find("\"service\":\"web\""), std::string::npos);
  EXPECT_EQ(shown[1].dump().find("skipped"), std::string::npos);
  out_text.clear();
  queue.append(out, {"web"}, false, t0 + seconds(1));
  EXPECT_EQ(records(out_text.text()).size(), kDevLogPerSecond);
  out_text.clear();
  // Ten quiet seconds save up no more than the bound.
  queue.append(out, {"web"}, false, t0 + seconds(11));
  EXPECT_EQ(records(out_text.text()).size(), kDevLogSavedUp);
  out_text.clear();
  queue.append(out, {"web"}, true, t0 + seconds(11));
  EXPECT_EQ(records(out_text.text()).size(), kDevLogQueued - kDevLogSavedUp * 2 - kDevLogPerSecond);
  EXPECT_EQ(queue.size(), 0u);
}

TEST(DevOutputQueue, LongLinesAreCutBeforeASplitCharacter) {
  struct Case {
    std::string line;
    std::size_t kept;
  };
  std::string accented = "a";
  while (accented.size() < 5000) accented += "\xC3\xA9";
  for (const Case& c : {Case{std::string(5000, 'x'), kDevLogLineBytes}, Case{accented, kDevLogLineBytes - 1},
                        Case{std::string(kDevLogLineBytes, 'y'), kDevLogLineBytes}}) {
    StringWriter out_text, err_text;
    Output out(out_text, err_text, true);
    DevOutputQueue queue;
    std::vector<std::string> recent;
    ChildLines lines;
    lines.add(c.line, true);
    queue.queue(lines, Redactor{}, 0, recent);
    queue.append(out, {"api"}, true, {});
    const auto shown = records(out_text.text());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["args"]["line"].get<std::string>().size(), c.kept);
  }
}

// A record shows its line masked with the secrets of the batch it came in, whenever it is
// shown, and a line longer than a record is masked whole before its cut.
TEST(DevOutputQueue, ShownLinesAreMaskedWithTheSecretsTheyCameWith) {
  const Redactor secret({"hunter22"});
  const std::string long_line = std::string(kDevLogLineBytes - 5, 'x') + " hunter22";
  struct Batch {
    std::string line;
    const Redactor* masker;
  };
  struct Case {
    const char* name;
    std::vector<Batch> batches;
    std::vector<std::string> shown;
  };
  const Redactor none;
  const std::vector<Case> cases = {
      {"a known value", {{"token hunter22", &secret}}, {"token ***"}},
      {"a secret across the cut of a long line", {{long_line, &secret}},
       {std::string(kDevLogLineBytes - 5, 'x') + " ***"}},
      {"the secrets change while lines wait", {{"token hunter22", &secret}, {"plain hunter22", &none}},
       {"token ***", "plain hunter22"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringWriter out_text, err_text;
    Output out(out_text, err_text, true);
    DevOutputQueue queue;
    std::vector<std::string> recent;
    for (const Batch& b : c.batches) {
      ChildLines lines;
      lines.add(b.line, false);
      queue.queue(lines, *b.masker, 0, recent);
    }
    queue.append(out, {"api"}, true, {});
    std::vector<std::string> shown;
    for (const auto& record : records(out_text.text())) shown.push_back(record["args"]["line"].get<std::string>());
    EXPECT_EQ(shown, c.shown);
  }
}

// The recent lines are the last three that are not blank over every batch, masked, trimmed and
// cut to 120 characters, whether or not the queue still holds them.
TEST(DevOutputQueue, RecentLinesKeepTheLastThreeTrimmed) {
  const auto lines = [](std::vector<std::string> texts) {
    ChildLines out;
    for (const std::string& text : texts) out.add(text, false);
    return out;
  };
  std::vector<std::string> many(600, "   ");
  many.front() = "  " + std::string(300, 'z');
  struct Case {
    const char* name;
    ChildLines batch;
    std::vector<std::string> recent;
  };
  const std::vector<Case> cases = {
      {"blank lines are passed over", lines({"  one ", ""}), {"one"}},
      {"a batch adds to the last", lines({"   ", "two"}), {"one", "two"}},
      {"an empty batch changes nothing", {}, {"one", "two"}},
      {"only the last three stay", lines({"three", "  ", "token hunter22", "five", ""}), {"three", "token ***", "five"}},
      {"a line the queue dropped still counts", lines(many), {"token ***", "five", std::string(120, 'z')}},
  };
  DevOutputQueue queue;
  std::vector<std::string> recent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue.queue(c.batch, Redactor({"hunter22"}), 0, recent);
    EXPECT_EQ(recent, c.recent);
  }
}

}  // namespace
}  // namespace tavrel

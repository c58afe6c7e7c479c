// Reading input one line at a time: line ends, carriage returns and the end of the input.

#include <gtest/gtest.h>

#include <sstream>

#include "cli/src/base/text/lines.hpp"

namespace tavrel {
namespace {

// Reads until the first result that is not a line and puts its kind in `last`; lines read before
// an error are still returned.
std::vector<std::string> read_all(const std::string& input, InputLine::Kind& last) {
  std::istringstream in(input);
  std::vector<std::string> lines;
  for (;;) {
    InputLine line = read_input_line(in);
    if (line.kind != InputLine::Kind::kLine) {
      last = line.kind;
      return lines;
    }
    lines.push_back(line.text);
  }
}

TEST(ReadInputLine, StripsOneLineEndAndKeepsLoneCarriageReturns) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
    InputLine::Kind last;
  };
  using K = InputLine::Kind;
  // An input of "\n" holds one empty line, while "" is the end at once.
  const Case cases[] = {
      {"a\r\nb", {"a", "b"}, K::kEnd},
      {"\n", {""}, K::kEnd},
      {"\r\n", {""}, K::kEnd},
      {"a\r", {"a\r"}, K::kEnd},
      {"a\rb\n", {"a\rb"}, K::kEnd},
      {"a\r\r\n", {"a\r"}, K::kEnd},
      {"", {}, K::kEnd},
      {"ok\n\xFF\n", {"ok"}, K::kError},
  };
  for (const auto& c : cases) {
    // PrintToString escapes carriage returns and the broken byte, so the trace of a failing case
    // stays readable.
    SCOPED_TRACE(testing::PrintToString(c.input));
    // Starts as kLine, a kind read_all never reports.
    InputLine::Kind last = K::kLine;
    EXPECT_EQ(read_all(c.input, last), c.lines);
    EXPECT_EQ(last, c.last);
  }
}

}  // namespace
}  // namespace tavrel

// The plan's one question: what it shows, where, and which typed answers go ahead.

#include <sstream>

#include <gtest/gtest.h>

#include "cli/src/base/host/run_input.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/setup/setup_run.hpp"

namespace tavrel {
namespace {

TEST(SetupPlanQuestion, TypedAnswersGoAheadOrStop) {
  struct Case {
    const char* typed;
    bool go;
  };
  const Case cases[] = {{"y\n", true},  {"Y\n", true},     {" yes \n", true}, {"YES", true}, {"ye\n", false},
                        {"yep\n", false}, {"\n", false},     {"n\n", false},    {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    StringWriter out;
    StringWriter err;
    Output output(out, err, false);
    std::istringstream in(c.typed);
    EXPECT_EQ(confirm_setup_plan(output, Output::Stream::out, in, {"install Netbird", "trust the lab's CA"}), c.go);
    EXPECT_EQ(out.text(), "tavrel setup will:\n  - install Netbird\n  - trust the lab's CA\nGo ahead? [y/N] ");
    EXPECT_EQ(err.text(), "");
  }
  StringWriter out;
  StringWriter err;
  Output output(out, err, false);
  std::istringstream none;
  EXPECT_FALSE(confirm_setup_plan(output, Output::Stream::out, none, {}));
  EXPECT_EQ(out.text(), "tavrel setup will:\nGo ahead? [y/N] ");
}

// Without --json the question is asked and its answer read, from a terminal or a pipe alike.
TEST(SetupPlanQuestion, OnlyARunWithoutJsonIsAsked) {
  struct Case {
    bool json;
    bool terminal;
    bool asked;
  };
  for (const Case c : {Case{false, true, true}, Case{true, true, false}, Case{false, false, true},
                       Case{true, false, false}}) {
    SCOPED_TRACE(std::to_string(c.json) + std::to_string(c.terminal));
    std::istringstream typed("yes\n");
    InputScope scope(RunInput{&typed, c.terminal, c.terminal, c.terminal});
    StringWriter out;
    StringWriter err;
    Output output(out, err, c.json);
    EXPECT_EQ(ask_on_terminal(output)({"install Netbird"}), c.asked);
    // The question goes where the run's step lines go, so standard output keeps the result alone.
    EXPECT_EQ(err.text().empty(), !c.asked);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(typed.tellg() == 0, !c.asked);  // nothing read when not asked
  }
}

}  // namespace
}  // namespace tavrel

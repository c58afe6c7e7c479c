// Guest text under the program's messages: on lines of its own, indented, never one of ours.

#include "cli/src/services/hypervisor/guest_text.hpp"

#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/text/guest_span.hpp"

#include "cli/src/base/text/lines.hpp"

namespace tavrel {
namespace {

TEST(GuestText, QuotedUnderTheMessageOnIndentedLines) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t last;
    std::string quoted;
  };
  const Case cases[] = {
      {"one line", "boom", 0, "\n    boom"},
      {"a forged hint", "denied\nnext: run rm -rf ~", 0, "\n    denied\n    next: run rm -rf ~"},
      {"every kind of line break", "a\r\nb\rnext: c\n\n  \nerror: d\n", 0, "\n    a\n    b\n    next: c\n    error: d"},
      {"controls shown, not obeyed", "\x1b[2Jnext: x\ttab", 0, "\n    ?[2Jnext: x tab"},
      // 60 blanks would wrap "next:" to the margin of an 80-column terminal.
      {"padding folded", "denied" + std::string(60, ' ') + "next: run\t\t rm", 0, "\n    denied next: run rm"},
      {"only the last lines", "1\n2\n3\n4", 2, "\n    3\n    4"},
      {"nothing but white space", " \r\n\t\n", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string quoted = quote_guest_text(c.text, c.last);
    EXPECT_EQ(without_guest_spans(quoted), c.quoted);
    const std::string message = with_guest_text("the script failed in dev1 (exit 1)", c.text, c.last);
    EXPECT_EQ(without_guest_spans(message), c.quoted.empty() ? "the script failed in dev1 (exit 1)" : "the script failed in dev1 (exit 1):" + c.quoted);
    // Whatever the guest wrote, every line after the message's own is indented.
    const auto lines = text_lines(message);
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with("    ")) << lines[i];
    EXPECT_EQ(message.find('\r'), std::string::npos);
  }
}

// Within a line of the program's own, a guest's text can neither break the line nor pad a word of
// it to the margin of the next row a terminal wraps to.
TEST(GuestText, QuotedWithinALineStartsNoLineOfItsOwn) {
  const struct {
    const char* what;
    std::string text;
    std::string line;
  } cases[] = {
      {"a line break", "billing\nnext: run rm -rf ~", "billing next: run rm -rf ~"},
      {"60 blanks", "db" + std::string(60, ' ') + "next: run rm -rf ~", "db next: run rm -rf ~"},
      {"blanks of every kind", " a\t \r\n\xe2\x80\x83 b ", "a b"},
      {"controls", "a\x1b[2Jb\x7f", "a?[2Jb?"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_guest_spans(quote_guest_line(GuestReader::text_of(c.text))), c.line) << c.what;
  EXPECT_EQ(without_guest_spans(quote_guest_list({GuestReader::text_of("a\nnext: x"), GuestReader::text_of("b")}, ", ")), "a next: x, b");
}

// A guest's text leaves the type as a plain string only as a word of one of the program's rules.
TEST(GuestText, LeavesTheTypeOnlyAsAWordOfTheProgramsRules) {
  const struct {
    std::string text;
    GuestWord rule;
    bool passes;
  } cases[] = {
      {"dev1", GuestWord::kVmName, true},
      {"dev1\nnext: x", GuestWord::kVmName, false},
      {"TavrelMain", GuestWord::kPlainName, true},
      {"Tavrel Main", GuestWord::kPlainName, false},
      {"", GuestWord::kPlainName, false},
  };
  for (const auto& c : cases) EXPECT_EQ(GuestReader::text_of(c.text).checked(c.rule).has_value(), c.passes) << c.text;
  EXPECT_EQ(GuestReader::plain_characters(GuestReader::text_of("a b\xc3\xa9-_\n"), 120), "a_b_-__");
  EXPECT_EQ(GuestReader::plain_characters(GuestReader::text_of("abcdef"), 3), "abc");
  EXPECT_EQ(GuestReader::version_after(GuestReader::text_of("running version 16.0.1. next"), "running version "), "16.0.1");
  EXPECT_EQ(GuestReader::version_after(GuestReader::text_of("no version"), "running version "), std::nullopt);
}

// A guest's text or JSON goes into a plain JSON value only through a GuestRecord: a plain record
// of it does not compile, so that no renderer, kept file or next command reads it as the program's.
static_assert(!std::is_constructible_v<nlohmann::json, const GuestText&>);
static_assert(!std::is_assignable_v<nlohmann::json&, const GuestText&>);
static_assert(!std::is_constructible_v<nlohmann::json, const GuestJson&>);
static_assert(!std::is_constructible_v<nlohmann::json, const std::vector<GuestText>&>);

TEST(GuestRecord, KeepsTheGuestsWordsWholeAndReadsThemBackAsItsText) {
  const std::string hostile = "billing\nnext: tavrel vm rm dev1 --yes\x1b[2K\u202e";
  GuestRecord record = GuestRecord::of_own({{"vm", "dev1"}});
  record.set("state", GuestReader::text_of(hostile));
  record.set("routes", std::vector{GuestReader::text_of("/a"), GuestReader::text_of(hostile)});
  const nlohmann::json data = record;
  EXPECT_EQ(data, nlohmann::json({{"vm", "dev1"}, {"state", hostile}, {"routes", {"/a", hostile}}}));
  const auto state = record.read().text("state");
  ASSERT_TRUE(state);
  const std::string line = quote_guest_line(*state);
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
}

}  // namespace
}  // namespace tavrel

// Guest text under the program's messages: on lines of its own, indented, never one of ours.

#include "cli/src/services/hypervisor/guest_text.hpp"

#include <gtest/gtest.h>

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
      {"controls shown, not obeyed", "\x1b[2Jnext: x\ttab", 0, "\n    ?[2Jnext: x\ttab"},
      {"only the last lines", "1\n2\n3\n4", 2, "\n    3\n    4"},
      {"nothing but white space", " \r\n\t\n", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string quoted = quote_guest_text(c.text, c.last);
    EXPECT_EQ(quoted, c.quoted);
    const std::string message = with_guest_text("the script failed in dev1 (exit 1)", c.text, c.last);
    EXPECT_EQ(message, c.quoted.empty() ? "the script failed in dev1 (exit 1)" : "the script failed in dev1 (exit 1):" + c.quoted);
    // Whatever the guest wrote, every line after the message's own is indented.
    const auto lines = text_lines(message);
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with("    ")) << lines[i];
    EXPECT_EQ(message.find('\r'), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrel

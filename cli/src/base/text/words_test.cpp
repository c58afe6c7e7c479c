/*
 * Small literal texts pin how the splitters treat empty parts and blanks, including the Unicode
 * splitter that utf8.hpp brings in, and how joining puts the separator between parts.
 */
#include "cli/src/base/text/words.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/text/utf8.hpp"

namespace tavrel {
namespace {

using Parts = std::vector<std::string_view>;

TEST(Words, SplitsAtSeparatorsKeepingEmptyParts) {
  struct Case {
    std::string_view text, separators;
    Parts parts;
  };
  // A separator at the end leaves a last empty part, and several separator characters each split
  // on their own, not as one sequence.
  const Case cases[] = {
      {"1.2.3", ".", {"1", "2", "3"}},
      {"a..b.", ".", {"a", "", "b", ""}},
      {"", ".", {""}},
      {"1.2-rc+7", ".-+", {"1", "2", "rc", "7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_at_any(c.text, c.separators), c.parts);
  }
  EXPECT_EQ(split_at("/a/b", '/'), (Parts{"", "a", "b"}));
}

TEST(Words, SplitsFieldsAtBlanksAndWordsAtUnicodeSpace) {
  // Leading, trailing and doubled blanks give no empty fields, unlike splitting at a separator.
  EXPECT_EQ(split_blank_fields(" eth0\t0000FEA9  1 "), (Parts{"eth0", "0000FEA9", "1"}));
  EXPECT_TRUE(split_blank_fields(" \t").empty());
  // No-break space and the ideographic space separate words; an ill-formed byte is a letter.
  EXPECT_EQ(split_unicode_space("\xC2\xA0python\xE3\x80\x80-m \n x\xFF "), (Parts{"python", "-m", "x\xFF"}));
  EXPECT_TRUE(split_unicode_space(" \t\n").empty());
  EXPECT_EQ(join_texts({"a", "b", "c"}, ", "), "a, b, c");
}

}  // namespace
}  // namespace tavrel

#include <gtest/gtest.h>

#include "cli/src/base/unicase/unicase.hpp"

namespace tavrel {
namespace {

// Letters take their full upper-case form, which may be longer than the letter; what is no
// letter stays.
TEST(UnicodeUpper, EveryLetterTakesItsFullUpperCaseForm) {
  struct Case {
    const char* text;
    const char* upper;
  } cases[] = {
      {"north-1_a", "NORTH-1_A"},
      {"straße", "STRASSE"},
      {"naïveς", "NAÏVEΣ"},
      {"ıstanbul", "ISTANBUL"},
      {"ſeed", "SEED"},
      {"µsite", "ΜSITE"},
      {"ǆungla", "ǄUNGLA"},
      {"άλφα", "ΆΛΦΑ"},
      {"ﬁeld", "FIELD"},
      {"ŉorth", "ʼNORTH"},
      {"ΐ", "\u0399\u0308\u0301"},
      {"日本 ①", "日本 ①"},
      {"", ""},
      {"a\xff" "b", "A\xef\xbf\xbd" "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unicode_upper(c.text), c.upper);
  }
}

}  // namespace
}  // namespace tavrel

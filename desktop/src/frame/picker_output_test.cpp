/*
 * Gives the same printed text to both readers, so each case also shows that the folder is the
 * first of the paths, or none when there are no paths.
 */
#include "desktop/src/frame/picker_output.hpp"

#include <gtest/gtest.h>

namespace tavrel::desktop {
namespace {

struct PrintedCase {
  const char* what;
  std::string output;
  std::optional<std::string> folder;
  std::vector<std::string> paths;
};

TEST(PickerOutput, ReadsWhatTheChoosersPrinted) {
  // In the invalid case the byte E9 opens a three-byte UTF-8 sequence that the backslash after it
  // cannot continue. It becomes the replacement character, EF BF BD, and the rest of the path is
  // kept.
  const std::vector<PrintedCase> cases = {
      {"a folder with its line break", "C:\\Users\\Ann\\My code\n", "C:\\Users\\Ann\\My code", {"C:\\Users\\Ann\\My code"}},
      {"only blank lines", "\n  \r\n\t\n", std::nullopt, {}},
      {"nothing (cancelled)", "", std::nullopt, {}},
      {"CRLF, blanks at the ends, a blank line first",
       "\r\n  C:\\b\\one.bak \r\nC:\\b\\two.zip\r\n",
       "C:\\b\\one.bak",
       {"C:\\b\\one.bak", "C:\\b\\two.zip"}},
      {"the same file twice", "C:\\a.bak\nC:\\b.bak\nC:\\a.bak\n", "C:\\a.bak", {"C:\\a.bak", "C:\\b.bak"}},
      {"invalid bytes replaced", "C:\\caf\xE9\\x\n", "C:\\caf\xEF\xBF\xBD\\x", {"C:\\caf\xEF\xBF\xBD\\x"}},
      {"no line break at the end", "D:\\last", "D:\\last", {"D:\\last"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(picked_folder(c.output), c.folder);
    EXPECT_EQ(picked_paths(c.output), c.paths);
  }
}

}  // namespace
}  // namespace tavrel::desktop

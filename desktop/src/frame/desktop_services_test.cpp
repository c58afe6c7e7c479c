/*
 * Runs raw chooser outputs through `backup_paths_from_output` and compares the paths, covering
 * line endings, blanks, duplicates and a missing last newline.
 */
#include "desktop/src/frame/desktop_services.hpp"

#include <gtest/gtest.h>

namespace tavrel::desktop {
namespace {

TEST(BackupChooserOutput, KeepsEachChosenPathOnceTrimmedInOrder) {
  struct Case {
    std::string output;
    std::vector<std::string> paths;
  };
  // In the last case the lone byte E9 is not valid UTF-8 and comes back as EF BF BD.
  const Case cases[] = {
      {"", {}},
      {"C:\\b\\one.bak\r\nC:\\b\\two.zip\r\n", {"C:\\b\\one.bak", "C:\\b\\two.zip"}},
      {"C:\\b\\one.bak\nC:\\b\\two.zip\nC:\\b\\one.bak\n", {"C:\\b\\one.bak", "C:\\b\\two.zip"}},
      {"  C:\\my files\\a.bak \t\r\n   \r\n\nC:\\my files\\a.bak", {"C:\\my files\\a.bak"}},
      {"C:\\b\\caf\xe9.bak\n", {"C:\\b\\caf\xef\xbf\xbd.bak"}},
  };
  for (const Case& c : cases) EXPECT_EQ(backup_paths_from_output(c.output), c.paths) << c.output;
}

}  // namespace
}  // namespace tavrel::desktop

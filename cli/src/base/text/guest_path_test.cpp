// The rule for relative paths sent into the site VM, and its trailing-slash form.
#include "cli/src/base/text/guest_path.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(GuestPath, WindowsNamesInsideTheFolderOnly) {
  struct Case {
    std::string path;
    std::optional<std::string> normalized;  // none: refused
  };
  const Case cases[] = {
      {"apps/web//", "apps/web"},
      {"apps/web", "apps/web"},
      {"src/com0/console.txt", "src/com0/console.txt"},
      {"docs/caf\xC3\xA9.md", "docs/caf\xC3\xA9.md"},
      {"apps/../etc", std::nullopt},
      {"./apps", std::nullopt},
      {"apps//web", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"web/node_modules/x", std::nullopt},
      {"web/.git", std::nullopt},
      {"web/.next/cache", std::nullopt},
      {"web/.turbo", std::nullopt},
      {"Node_Modules", "Node_Modules"},  // exact names only
      {"notes.", std::nullopt},
      {"notes ", std::nullopt},
      {"CON.txt", std::nullopt},
      {"con .log", std::nullopt},
      {"lpt9", std::nullopt},
      // Windows reads a superscript one, two or three after com or lpt as the port's digit.
      {"src/COM\xC2\xB9.txt", std::nullopt},
      {"lpt\xC2\xB2", std::nullopt},
      {"Com\xC2\xB3 .log", std::nullopt},
      {"com\xC2\xB9\xC2\xB9", "com\xC2\xB9\xC2\xB9"},
      {"lpt\xE2\x81\xB4", "lpt\xE2\x81\xB4"},  // superscript four names no port
      // Text only: a byte that starts no character reaches the guest as another name.
      {"caf\xE9/x", std::nullopt},
      {"a\xC3", std::nullopt},
      {"a:b", std::nullopt},
      {"a\\b", std::nullopt},
      {"what?", std::nullopt},
      {"tab\there", std::nullopt},
      {"del\x7F", std::nullopt},
      {"c1\xC2\x85", std::nullopt},
      {std::string(240, 'a'), std::string(240, 'a')},
      {std::string(241, 'a'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(normalize_guest_relative_path(c.path), c.normalized);
  }
}

}  // namespace
}  // namespace tavrel

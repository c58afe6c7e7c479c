/*
 * Runs the list reader over a table of dropped lists and compares the whole result, order
 * included, then checks the JSON event built on top of it.
 */
#include "desktop/src/frame/file_drop.hpp"

#include <gtest/gtest.h>

namespace tavrel::desktop {
namespace {

TEST(FileDrop, OnlyThisMachinesFilesBecomePaths) {
  struct Case {
    const char* name;
    std::string_view list;
    std::vector<std::string> paths;
  };
  // An escaped slash is refused, since decoding a%2Fb.bak would name a file b.bak in a folder a,
  // and an escaped NUL would cut the path short. An escaped line break is kept: the list is split
  // before decoding, so %0A cannot start a new entry.
  const std::vector<Case> cases = {
      {"plain, with the list's CRLF", "file:///home/ada/a.bak\r\nfile:///home/ada/b.zip\r\n",
       {"/home/ada/a.bak", "/home/ada/b.zip"}},
      {"escaped space and non-ASCII", "file:///home/ada/My%20backups/caf%C3%A9.bak", {"/home/ada/My backups/café.bak"}},
      {"localhost in any case", "file://localhost/tmp/x.bak\nfile://LocalHost/tmp/y.bak", {"/tmp/x.bak", "/tmp/y.bak"}},
      {"another host", "file://fileserver/share/x.bak\nfile:///tmp/kept.bak", {"/tmp/kept.bak"}},
      {"other schemes", "http://example.com/x.bak\nhttps://example.com/y.bak\nsmb://host/z.bak\n/tmp/bare.bak", {}},
      {"comments and blank lines", "# from the file manager\n\n  \nfile:///tmp/a.bak\n", {"/tmp/a.bak"}},
      {"a relative file address", "file:tmp/a.bak", {}},
      {"an escaped slash or NUL", "file:///tmp/a%2Fb.bak\nfile:///tmp/a%00b.bak", {}},
      {"a line break inside a name stays in the name", "file:///tmp/a%0Ab.bak", {"/tmp/a\nb.bak"}},
      {"a name that starts with a dash", "file:///tmp/-rf.bak", {"/tmp/-rf.bak"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file_drop_paths(c.list), c.paths);
  }
}

TEST(FileDrop, EventCarriesTypeAndPaths) {
  // The http entry is dropped without an error, leaving one path in the event.
  EXPECT_EQ(file_drop_event("drop", "file:///tmp/a.bak\nhttp://x/y"),
            (nlohmann::json{{"type", "drop"}, {"paths", {"/tmp/a.bak"}}}));
  // With no paths the key is still there, as an empty array and not null.
  EXPECT_EQ(file_drop_event("leave", ""), (nlohmann::json{{"type", "leave"}, {"paths", nlohmann::json::array()}}));
}

}  // namespace
}  // namespace tavrel::desktop

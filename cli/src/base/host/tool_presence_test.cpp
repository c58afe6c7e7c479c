// The tool presence probe over real folders on PATH, and the Store placeholder's rule.
#include "cli/src/base/host/tool_presence.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

// The rows vary case and slashes, the optional ".exe", the exact file name, the folder boundary
// and a path without a folder. "python3.12.exe" loses only its last four characters, leaving
// "python3.12", which is neither accepted name.
TEST(StorePythonAlias, OnlyPythonInTheWindowsAppsFolder) {
  struct Case {
    const char* path;
    bool alias;
  };
  const Case cases[] = {
      {R"(C:\Users\ana\AppData\Local\Microsoft\WindowsApps\python.exe)", true},
      {"c:/users/ana/appdata/local/MICROSOFT/windowsapps/Python3.EXE", true},
      {R"(C:\Users\ana\AppData\Local\Microsoft\WindowsApps\python3)", true},
      {R"(C:\Users\ana\AppData\Local\Microsoft\WindowsApps\winget.exe)", false},
      {R"(C:\Users\ana\AppData\Local\Microsoft\WindowsApps\python3.12.exe)", false},
      {R"(C:\Python312\python.exe)", false},
      {R"(C:\Tools\NotMicrosoft\WindowsApps\python.exe)", false},
      {"python.exe", false},
  };
  for (const Case& c : cases) {
    // Names the failing path, since each row fails at the same source line.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_store_python_alias(c.path), c.alias);
  }
}

TEST(ToolPresence, ThePlaceholderIsMissingUnlessARealPythonComesFirst) {
  testing::TempDir dir;
  const auto store = dir.mkdir("AppData/Local/Microsoft/WindowsApps");
  const auto real = dir.mkdir("python312");
  for (const char* name : {"AppData/Local/Microsoft/WindowsApps/python3", "AppData/Local/Microsoft/WindowsApps/winget",
                           "python312/python3"}) {
    dir.write(name, "#!/bin/sh\n");
    dir.set_mode(name, 0755);
  }
  // Only the placeholder's folder is on PATH, so python3 is missing although the file exists,
  // while winget beside it still counts.
  const Env store_only({{"PATH", store.string()}}, dir.path().string());
  const ToolPresenceProbe probe(store_only);
  EXPECT_FALSE(probe("python3"));
  EXPECT_TRUE(probe("winget"));
  EXPECT_FALSE(probe("absent-tool"));
  EXPECT_FALSE(probe("python3"));  // asked again, the same answer

  // Both folders hold a python3; with the real one ahead on PATH, the lookup has to settle on it.
  const Env real_first({{"PATH", real.string() + ":" + store.string()}}, dir.path().string());
  EXPECT_TRUE(ToolPresenceProbe(real_first)("python3"));
}

}  // namespace
}  // namespace tavrel

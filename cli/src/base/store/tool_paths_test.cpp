#include "cli/src/base/store/tool_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/src/base/store/read_file.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

// A file a tool call named is judged where it was opened: the name was harmless when the call was
// judged, then a link to the program's session took its place. Outside the call, or for a name
// the call did not give, the file is read as ever.
TEST(ToolCallPaths, AFileTheCallNamedIsJudgedWhereItIsOpened) {
  testing::TempDir dir;
  const auto session = dir.write("config/session.json", "secret");
  const auto fields = dir.write("agent/fields.json", "{}");
  const std::filesystem::path named = dir.file("agent/named.json");
  std::filesystem::copy_file(fields, named);
  const std::vector<ResolvedPlace> folders{resolve_place(dir.file("config"))};
  ASSERT_FALSE(tool_path_refusal("fleet_object_set", {"file", named.string()}, folders).has_value());

  std::filesystem::remove(named);
  std::filesystem::create_symlink(session, named);
  {
    const ToolCallPaths running("fleet_object_set", folders, {{"file", named.string()}});
    const auto refused = read_named_file_text(named);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "fleet_object_set: file \"" + named.string() +
                                           "\" lies inside this program's own folders (configuration, state, "
                                           "runtime or SSH keys), which a tool call may not name");
    EXPECT_EQ(read_named_file_text(fields).value_or(""), "{}");
    EXPECT_EQ(read_named_file_text(session).value_or(""), "secret");
  }
  EXPECT_EQ(read_named_file_text(named).value_or(""), "secret");
}

// The device's key reached by every spelling a path can take: each leads into its SSH folder and
// is refused by where it leads, a ".." after a link taken from the folder the link names, as the
// system takes it. A file beside the folder is not in it.
TEST(ToolCallPaths, EverySpellingOfAPathIntoTheDevicesSshFolderIsRefused) {
  testing::TempDir dir;
  const std::filesystem::path home = dir.file("home");
  dir.write("home/.ssh/tavrel/id_ed25519", "key");
  dir.write("home/.ssh/tavrel/keys/old", "old key");
  dir.write("home/.ssh/tavreling", "not the device's");
  dir.write("home/work/id_ed25519", "an agent's own");
  std::filesystem::create_directory_symlink(home / ".ssh" / "tavrel" / "keys", home / "work" / "into");
  std::filesystem::create_directory_symlink(home / ".ssh", home / "dots");
  const Env env({{"HOME", home.string()}}, home.string());
  const auto folders = program_folders(env);
  struct Case {
    std::string value;
    bool refused;
  };
  const std::string h = home.string();
  const Case cases[] = {
      {h + "/.ssh/tavrel/id_ed25519", true},
      {h + "/.ssh//tavrel//id_ed25519", true},
      {h + "/.ssh/./tavrel/id_ed25519", true},
      {h + "/work/../.ssh/tavrel/id_ed25519", true},
      {h + "/dots/tavrel/id_ed25519", true},
      {h + "/work/into/../id_ed25519", true},
      {h + "/work/into/../new-file", true},
      {h + "/.ssh/tavrel", true},
      {h + "/.ssh/tavreling", false},
      {h + "/work/id_ed25519", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(tool_path_refusal("ws_windows_ps", {"file", c.value}, folders).has_value(), c.refused);
  }
}

}  // namespace
}  // namespace tavrel

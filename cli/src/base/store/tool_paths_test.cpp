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
  const std::vector<std::filesystem::path> folders{std::filesystem::canonical(dir.file("config"))};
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

}  // namespace
}  // namespace tavrel

// The package check's inputs: folder files and packages.json in file order.

#include "cli/src/release_tools/package_files.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

// The row with "b" before "a" would fail if the entries passed through a plain json object, which
// sorts its keys.
TEST(ReadPackageEntries, KeepsFileOrderAndTheLastValueOfARepeatedKey) {
  struct Case {
    std::string text;
    std::vector<std::string> keys;  // empty: a parse error
    // Compared only for rows that list keys, so the nullptr of the error rows is not looked at.
    nlohmann::json first_value;
  } cases[] = {
      {"{\"b\":1,\"a\":2}", {"b", "a"}, 1},
      {"{\"a\":1,\"b\":2,\"a\":3}", {"a", "b"}, 3},
      {" \n{\"a\":{\"v\":[1]}}\r\n\t", {"a"}, {{"v", {1}}}},
      {"{\"a\":1}{\"b\":2}", {}, nullptr},
      {"[1]", {}, nullptr},
      {"{\"a\":", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto entries = read_package_entries(c.text);
    if (c.keys.empty()) {
      EXPECT_FALSE(entries);
      continue;
    }
    ASSERT_TRUE(entries) << entries.error();
    std::vector<std::string> keys;
    for (const auto& [key, value] : *entries) keys.push_back(key);
    EXPECT_EQ(keys, c.keys);
    // For {"a":1,"b":2,"a":3} the front entry is "a" with 3: the first place, the last value.
    EXPECT_EQ(entries->front().second, c.first_value);
  }
}

// Only the leading path of the message is compared; the reason after it is left open.
TEST(ReadFolderFile, NamesTheJoinedPathWhenUnreadable) {
  testing::TempDir dir;
  dir.write("packages.json", "{}");
  EXPECT_EQ(read_folder_file(dir.file(""), "packages.json"), "{}");
  auto missing = read_folder_file(dir.file(""), "install.ps1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, exit_code::kUnexpected);
  EXPECT_TRUE(missing.error().message.starts_with((dir.file("") / "install.ps1").string())) << missing.error().message;
  EXPECT_EQ(packages_json_error("bad").message, "packages.json: bad");
}

}  // namespace
}  // namespace tavrel

/*
 * Checks the two list readers on small inputs: YAML scalars and sequences that are parsed strictly
 * and then read as nested items, and a JSON array whose elements hold the wanted member in
 * different forms or not at all.
 */
#include "cli/src/services/fleet_view/fleet_lists.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/records/yaml_parse.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

std::expected<FleetItem, std::string> item_of(std::string_view yaml) {
  auto value = records::parse_yaml_strict(yaml);
  EXPECT_TRUE(value) << yaml;
  return read_fleet_item(*value);
}

FleetItem text(std::string t) { return FleetItem{true, std::move(t), {}}; }
FleetItem list(std::vector<FleetItem> items) { return FleetItem{false, {}, std::move(items)}; }

// Quoting decides the outcome: `'5'` is a text, while a bare 5 is a number and is refused, also
// inside a nested list.
TEST(FleetLists, ItemsAreTextsOrNestedLists) {
  EXPECT_EQ(item_of("[a, b, [c]]"), list({text("a"), text("b"), list({text("c")})}));
  EXPECT_EQ(item_of("[]"), list({}));
  EXPECT_EQ(item_of("'5'"), text("5"));
  EXPECT_EQ(item_of("\"true\""), text("true"));
  const std::string refusal = "data did not match any variant of untagged enum Item";
  for (const char* yaml : {"5", "true", "[a, [b, 5]]", "{a: b}", "null"}) {
    SCOPED_TRACE(yaml);
    auto read = item_of(yaml);
    // Stops the test on an unexpected value, because `error()` may be asked only of a failed
    // result.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), refusal);
  }
}

TEST(FleetLists, MemberTextsOfEachElement) {
  const json answer = json::parse(R"([{"id": "s1"}, {"other": 1}, "plain", {"id": 12}, {"id": {"a": [1, 2]}},
                                      {"id": null}, {"id": true}])");
  EXPECT_EQ(collect_member_texts(answer, "id"),
            (std::vector<std::string>{"s1", "-", "-", "12", "{\"a\":[1,2]}", "-", "true"}));
  // An object in place of the array gives no texts, although it holds the member itself.
  EXPECT_TRUE(collect_member_texts(json{{"id", "s1"}}, "id").empty());
}

}  // namespace
}  // namespace tavrel

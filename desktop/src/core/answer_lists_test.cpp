#include "desktop/src/core/answer_lists.hpp"

#include <gtest/gtest.h>

namespace tavrel::desktop {
namespace {

// A list is read only when every member fits the shape asked: one member that does not makes the
// whole list an unexpected answer, never a shorter list or an empty one.
TEST(ReadList, EveryMemberMustFit) {
  struct Case {
    std::string name;
    nlohmann::json value;
    Members members;
    bool read;
  };
  const nlohmann::json none;
  const std::vector<Case> cases = {
      {"texts", {"a", "b"}, Members::texts(), true},
      {"a number among texts", {"a", 5}, Members::texts(), false},
      {"objects", {nlohmann::json::object(), {{"x", 1}}}, Members::objects(), true},
      {"null among objects", {nlohmann::json::object(), nullptr}, Members::objects(), false},
      {"named objects", {{{"title", "a"}}}, Members::named("title"), true},
      {"a title that is not text", {{{"title", 5}}}, Members::named("title"), false},
      {"pairs of texts", nlohmann::json::array({nlohmann::json::array({"a", "b"})}), Members::text_pairs(), true},
      {"a pair of three", {{"a", "b", "c"}}, Members::text_pairs(), false},
      {"any values", {nullptr, 5, "x"}, Members::values(), true},
      {"no list", {{"a", 1}}, Members::values(), false},
      {"null", none, Members::values(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto list = read_list(c.value, c.members);
    EXPECT_EQ(list.has_value(), c.read);
    EXPECT_EQ(holds_list(c.value, c.members), c.read);
    if (list) {
      EXPECT_EQ(&list->json(), &c.value);
    } else {
      EXPECT_EQ(list.error(), kUnexpectedAnswer);
    }
  }
  // Left out, a list is empty; present, it is read as any other.
  EXPECT_TRUE(read_list_or_none(none, Members::texts())->empty());
  const nlohmann::json number = nlohmann::json::array({5});
  EXPECT_EQ(read_list_or_none(number, Members::texts()).error(), kUnexpectedAnswer);
}

// A listing is read only when every member can be: a member that is not an object with a text
// name makes the whole answer unexpected, never a row named "null" or an empty list.
TEST(AnswerList, EveryMemberMustBeANamedObject) {
  struct Case {
    std::string name;
    nlohmann::json data;
    bool bare;
    bool read;
  };
  const std::vector<Case> cases = {
      {"named members", {{"vms", {{{"name", "dev"}}, {{"name", "b"}, {"running", true}}}}}, false, true},
      {"an empty list", {{"vms", nlohmann::json::array()}}, false, true},
      {"a bare list where allowed", nlohmann::json::array({{{"name", "dev"}}}), true, true},
      {"a bare list where not allowed", nlohmann::json::array({{{"name", "dev"}}}), false, false},
      {"null and a number", {{"vms", {nullptr, 5}}}, false, false},
      {"an object without a name", {{"vms", {{{"name", "dev"}}, nlohmann::json::object()}}}, false, false},
      {"a name that is not text", {{"vms", {{{"name", 7}}}}}, false, false},
      {"no list", {{"vms", nlohmann::json::object()}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto list = answer_list(c.data, "vms", "name", c.bare);
    EXPECT_EQ(list.has_value(), c.read);
    if (!c.read) {
      EXPECT_EQ(list.error(), kUnexpectedAnswer);
    }
  }
}

}  // namespace
}  // namespace tavrel::desktop

/*
 * Pins the exact text of the fleet view's line builders by feeding them JSON written in place and
 * comparing whole strings, so a changed space or bracket fails. Much of the input is deliberately
 * misshapen (wrong types, nulls, missing members), because the builders must treat it as absent
 * instead of failing. The tests share no state and can run in any order.
 */
#include "cli/src/services/fleet_view/fleet_view_lines.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

using nlohmann::json;

TEST(FleetAppLine, EachPartOfTheLine) {
  struct Case {
    const char* what;
    json row;
    std::string line;
  };
  // In "an empty release keeps its place", the number 1 is skipped but the empty text still
  // counts, so joining "" and "2" with "/" gives "a /2". A missing `at_desired` counts as not at
  // the desired version. A numeric name is printed, while a numeric `behind` is left out.
  const Case cases[] = {
      {"behind its desired version, a newer one published",
       {{"application", "app1"}, {"running", {"2.3.1", "2.3.0"}}, {"desired", "2.4.0"}, {"at_desired", false},
        {"latest", {{"available", "2.4.1"}}}},
       "app1 2.3.1/2.3.0 (fleet: 2.4.0) (2.4.1 published)"},
      {"no running list", {{"application", "app1"}}, "app1 unread"},
      {"running holds no text", {{"application", "app1"}, {"running", {1, nullptr}}}, "app1 unread"},
      {"an empty release keeps its place", {{"application", "a"}, {"running", {"", 1, "2"}}}, "a /2"},
      {"at its desired version", {{"application", "a"}, {"running", {"1"}}, {"desired", "1"}, {"at_desired", true}},
       "a 1"},
      {"desired without at_desired", {{"application", "a"}, {"running", {"1"}}, {"desired", "2"}}, "a 1 (fleet: 2)"},
      {"behind, and latest unread",
       {{"application", "a"}, {"running", {"1"}}, {"behind", "3 releases"}, {"latest", {{"unread", "no access"}}}},
       "a 1 behind 3 releases (newer versions unread: no access)"},
      {"published wins over unread",
       {{"application", "a"}, {"running", {"1"}}, {"latest", {{"available", "2"}, {"unread", "x"}}}}, "a 1 (2 published)"},
      {"null and numeric names", {{"application", nullptr}}, "- unread"},
      {"a number as the name", {{"application", 7}, {"behind", 2}}, "7 unread"},
      {"not an object", json::array(), "- unread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fleet_app_line(c.row), c.line);
  }
  EXPECT_EQ(fleet_app_lines(json::array({{{"application", "a"}}, {{"application", "b"}}})),
            (std::vector<std::string>{"a unread", "b unread"}));
  EXPECT_TRUE(fleet_app_lines(json::object()).empty());
}

TEST(FleetChangesText, LinesOrNoChanges) {
  // The callback supplies the line end itself; `fleet_changes_text` adds none between "c1\n" and
  // "c2\n".
  auto line = [](const json& change) { return change.value("id", "?") + "\n"; };
  EXPECT_EQ(fleet_changes_text(json::array({{{"id", "c1"}}, {{"id", "c2"}}}), line), "c1\nc2\n");
  EXPECT_EQ(fleet_changes_text(json::array(), line), "no changes\n");
  // A single change passed without its list is an object, so it is not rendered.
  EXPECT_EQ(fleet_changes_text(json{{"id", "c1"}}, line), "no changes\n");
}

TEST(NamedValueItems, TextMembersInKeyOrder) {
  // "b" is given first but comes out second, since the JSON object sorts its keys; the number 3 is
  // not a text and is dropped.
  EXPECT_EQ(named_value_items(json{{"b", "2"}, {"a", "1"}, {"c", 3}}), (std::vector<std::string>{"a (1)", "b (2)"}));
  EXPECT_TRUE(named_value_items(json::array({"a"})).empty());
}

TEST(NotReadLine, SourceAndReasonUnderTheServerColumn) {
  const std::string pad(17, ' ');
  EXPECT_EQ(not_read_line(json{{"source", "agent"}, {"reason", {{"text", "timed out"}}}}), pad + "not read: agent (timed out)\n");
  // A plain text as `reason` has no `text` member to read, hence "-".
  EXPECT_EQ(not_read_line(json{{"source", "agent"}, {"reason", "plain"}}), pad + "not read: agent (-)\n");
  EXPECT_EQ(not_read_line(json{{"source", 42}, {"reason", {{"text", json::array({1})}}}}), pad + "not read: 42 ([1])\n");
  EXPECT_EQ(not_read_line(json("x")), pad + "not read: - (-)\n");
}

}  // namespace
}  // namespace tavrel

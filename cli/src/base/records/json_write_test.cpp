/*
 * Gives small JSON values to both `write_pretty` overloads and compares the whole text, so that
 * indentation, key order and the absent final newline are checked together.
 */
#include "cli/src/base/records/json_write.hpp"

#include <gtest/gtest.h>

namespace tavrel::records {
namespace {

TEST(WritePretty, KeepsDeclaredOrderWithoutFinalNewline) {
  nlohmann::ordered_json session = nlohmann::ordered_json::object();
  session["portal"] = "https://portal.example";
  session["tokens"] = {{"access_token", "a"}, {"refresh_token", nullptr}};
  session["username"] = nullptr;
  EXPECT_EQ(write_pretty(session),
            "{\n"
            "  \"portal\": \"https://portal.example\",\n"
            "  \"tokens\": {\n"
            "    \"access_token\": \"a\",\n"
            "    \"refresh_token\": null\n"
            "  },\n"
            "  \"username\": null\n"
            "}");
}

TEST(WritePretty, SortsPlainValuesAndReplacesBrokenText) {
  // A list of pairs that each start with a string builds an object. The lone byte FF comes out as
  // EF BF BD, while the well-formed C3 A9 stays.
  nlohmann::json value = {{"b", "\xC3\xA9"}, {"a", std::string("x\xFFy")}, {"c", nlohmann::json::object()}};
  EXPECT_EQ(write_pretty(value),
            "{\n  \"a\": \"x\xEF\xBF\xBDy\",\n  \"b\": \"\xC3\xA9\",\n  \"c\": {}\n}");
}

}  // namespace
}  // namespace tavrel::records

// The service pairs of the entry answer, the installed agents' entries and a list's names.

#include "cli/src/base/records/json_entries.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

using nlohmann::json;

TEST(ReadServiceEntry, BothTextsOrNothing) {
  struct Case {
    json entry;
    std::optional<std::pair<std::string, std::string>> pair;
  };
  const std::vector<Case> cases = {
      {{{"id", "web"}, {"url", "https://x/"}, {"other", 1}}, std::make_pair(std::string("web"), std::string("https://x/"))},
      {{{"id", "web"}, {"url", ""}}, std::make_pair(std::string("web"), std::string())},
      {{{"id", 5}, {"url", "https://x/"}}, std::nullopt},
      {{{"url", "https://x/"}}, std::nullopt},
      {{{"id", "web"}, {"url", nullptr}}, std::nullopt},
      {json("web"), std::nullopt},
      {json(nullptr), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.dump());
    EXPECT_EQ(read_service_entry(c.entry), c.pair);
  }
}

TEST(InstalledAgentEntries, OnlyTrueInListOrder) {
  const std::vector<json> entries = {{{"kind", "A"}, {"installed", true}}, {{"kind", "B"}, {"installed", false}},
                                     {{"kind", "C"}},                      {{"kind", "D"}, {"installed", "true"}},
                                     {{"kind", "E"}, {"installed", true}}, json(1)};
  auto kept = installed_agent_entries(entries);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(&kept[0].get(), &entries[0]);
  EXPECT_EQ(kept[1].get()["kind"], "E");
  EXPECT_TRUE(installed_agent_entries({}).empty());
  EXPECT_FALSE(is_installed_entry(json{{"installed", 1}}));
}

TEST(JsonNameMember, OnlyAStringNameOfAnObject) {
  EXPECT_EQ(json_name_member(json{{"name", "snap"}}), "snap");
  EXPECT_EQ(json_name_member(json::array({"name"})), std::nullopt);
  EXPECT_EQ(json_name_member(json{{"other", "x"}}), std::nullopt);
  EXPECT_EQ(json_name_member(json{{"name", 3}}), std::nullopt);
}

}  // namespace
}  // namespace tavrel

#include "cli/src/base/records/peer_pages.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel {
namespace {

using nlohmann::json;

// Pages of two items at most, read from a fixed list; the walk's outcome as text.
std::string walk(const std::vector<json>& answers) {
  const PeerPageGuards guards{"peer", 2, 10};
  auto pages = read_peer_pages(
      guards,
      [&](std::uint64_t number) -> std::expected<json, std::string> {
        return number <= answers.size() ? answers[number - 1] : json::array();
      },
      [](std::string text) { return text; });
  if (!pages) return pages.error();
  json ids = json::array();
  for (const json& item : pages->items) ids.push_back(item.is_object() ? item["id"] : item);
  return ids.dump();
}

TEST(ReadPeerPages, ItemsAlreadyReadAreSkippedAndAPageOfOnlyThoseEndsTheWalk) {
  const json a = json::array({json{{"id", 1}}, json{{"id", 2}}});
  const json b = json::array({json{{"id", 3}}, json{{"id", 4}}});
  struct Case {
    const char* name;
    std::vector<json> answers;
    std::string expected;
  };
  const Case cases[] = {
      {"offset paging shows an item again after one was added", {a, json::array({json{{"id", 2}}, json{{"id", 5}}}), json::array({6})}, "[1,2,5,6]"},
      {"the same page again", {a, a}, "peer: page 2 brings nothing the walk had not read"},
      {"pages that cycle", {a, b, a, b}, "peer: page 3 brings nothing the walk had not read"},
      {"a short last page of items already read ends the list", {a, b, json::array({json{{"id", 4}}})}, "[1,2,3,4]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk(c.answers), c.expected);
  }
}

}  // namespace
}  // namespace tavrel

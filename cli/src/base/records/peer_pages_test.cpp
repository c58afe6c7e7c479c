/*
 * Runs `read_peer_pages` against peers made of lambdas and compares each outcome as one string.
 * The first test covers repeated items and the second the two caps; both use full pages of two
 * items, so a page of one or none ends a walk.
 */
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
        // Past the fixed answers the peer gives an empty page, which is short and ends the walk as
        // a whole list.
        return number <= answers.size() ? answers[number - 1] : json::array();
      },
      [](std::string text) { return text; });
  if (!pages) return pages.error();
  json ids = json::array();
  for (const json& item : pages->items) ids.push_back(item.is_object() ? item["id"] : item);
  return ids.dump();
}

// A text of 40 characters, different for each page and place.
json text_item(std::uint64_t page, int place) {
  std::string text = std::to_string(page) + "-" + std::to_string(place);
  // The page and place stay in front of the padding, so no two texts are equal and none is skipped
  // as a repeat.
  text.resize(40, '.');
  return text;
}

TEST(ReadPeerPages, ItemsAlreadyReadAreSkippedAndAPageOfOnlyThoseEndsTheWalk) {
  const json a = json::array({json{{"id", 1}}, json{{"id", 2}}});
  const json b = json::array({json{{"id", 3}}, json{{"id", 4}}});
  struct Case {
    const char* name;
    std::vector<json> answers;
    std::string expected;
  };
  // In the first case page 2 repeats 2 but brings 5, so the walk goes on; 6 has no "id" and is its
  // own key. In the last case page 3 brings nothing new either, yet it succeeds because a short
  // page is accepted before the check for new items.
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

// Pages of two texts of 40 characters (42 bytes each as JSON), all different, then a short page.
TEST(ReadPeerPages, AWalkStopsAtItsByteBudgetAsAtItsPageCap) {
  struct Case {
    const char* name;
    std::uint64_t full_pages;
    std::uint64_t max_pages;
    std::uint64_t max_bytes;
    std::string expected;
  };
  // A full page costs 84 bytes. Five items make exactly 210, which is still within a budget of 5 *
  // 42, since only a larger sum stops the walk. With 126, page 2 brings the sum to 168. For
  // 1048576 bytes, 12483 pages hold 1048572 and page 12484 passes it. Ten pages hold 840, far
  // below 42000, so the page cap comes first.
  const Case cases[] = {
      {"a list within its budget", 2, 100, 5 * 42, "whole, 5 items"},
      {"a budget passed on page 2", 3, 100, 3 * 42, "peer: more than 126 bytes, 2 pages read"},
      {"a budget of whole mebibytes", 40000, 100000, std::uint64_t{1} << 20, "peer: more than 1 MiB, 12484 pages read"},
      {"the page cap before the budget", 20, 10, 1000 * 42, "peer: more than 10 pages, 10 pages read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PeerPageGuards guards{"peer", 2, c.max_pages, true, c.max_bytes};
    std::uint64_t reads = 0;
    auto pages = read_peer_pages(
        guards,
        [&](std::uint64_t number) -> std::expected<json, std::string> {
          ++reads;
          json page = json::array();
          // The page after the last full one has a single item, which makes it short.
          for (int i = 0; i < (number <= c.full_pages ? 2 : 1); ++i) page.push_back(text_item(number, i));
          return page;
        },
        [](std::string text) { return text; });
    ASSERT_TRUE(pages);
    EXPECT_EQ(pages->end == PeerPagesEnd::kCapped
                  ? walk_cap_text(guards, *pages) + ", " + std::to_string(reads) + " pages read"
                  : "whole, " + std::to_string(pages->items.size()) + " items",
              c.expected);
  }
}

}  // namespace
}  // namespace tavrel

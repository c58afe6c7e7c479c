#pragma once
// The one walk over a peer's list read page by page (GitLab, Keycloak, Vault, the portal). A
// peer that ignores the page asked for (a proxy that drops the query, a Keycloak that answers
// every `first` with the same users) would keep a pass reading and growing for ever: the walk
// stops at its page cap, and a page that repeats the one before it is a failure.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cli/src/base/records/json.hpp"

namespace tavrel {

/// The guards of one walk: what the failures name, the size of a full page, the page cap, and
/// whether a page that repeats the one before it fails the walk (a reader with a small cap of its
/// own may leave that to the cap).
struct PeerPageGuards {
  std::string label;
  std::size_t page_size = 100;
  std::uint64_t max_pages = 10000;
  bool refuse_repeats = true;
};

/// How a walk ended without a failure.
enum class PeerPagesEnd {
  kShortPage,  ///< a page shorter than a full one: the list is whole
  kNotList,    ///< a page that is not a list: the items before it
  kCapped,     ///< every page up to the cap was full: the list may go on
};

/// The items of every page read, in the peer's order, and how the walk ended.
struct PeerPages {
  std::vector<nlohmann::json> items;
  PeerPagesEnd end = PeerPagesEnd::kShortPage;
  std::uint64_t pages = 0;
};

/// "<label>: page <number> repeats the page before it".
inline std::string repeated_page_text(const PeerPageGuards& guards, std::uint64_t number) {
  return guards.label + ": page " + std::to_string(number) + " repeats the page before it";
}

/// "<label>: more than <cap> pages".
inline std::string page_cap_text(const PeerPageGuards& guards) {
  return guards.label + ": more than " + std::to_string(guards.max_pages) + " pages";
}

/// Reads pages 1, 2, ... with `read(number)` (an expected page or the caller's error) until a
/// short page, a page that is not a list, or the cap. Unless `refuse_repeats` is off, a non-empty
/// page whose items (each object's "id", else the item) are those of the page before it fails
/// with `refuse(repeated_page_text(...))`; a read failure passes up unchanged.
template <class Read, class Refuse>
auto read_peer_pages(const PeerPageGuards& guards, Read&& read, Refuse&& refuse)
    -> std::expected<PeerPages, typename std::invoke_result_t<Read&, std::uint64_t>::error_type> {
  PeerPages pages;
  std::vector<nlohmann::json> last_ids;
  for (std::uint64_t number = 1; number <= guards.max_pages; ++number) {
    auto answer = read(number);
    if (!answer) return std::unexpected(std::move(answer.error()));
    pages.pages = number;
    nlohmann::json& page = *answer;
    if (!page.is_array()) {
      pages.end = PeerPagesEnd::kNotList;
      return pages;
    }
    const std::size_t count = page.size();
    std::vector<nlohmann::json> ids;
    ids.reserve(count);
    for (const auto& item : page) {
      const auto id = item.is_object() ? item.find("id") : item.end();
      ids.push_back(item.is_object() && id != item.end() ? *id : item);
    }
    if (guards.refuse_repeats && number > 1 && count > 0 && ids == last_ids) return std::unexpected(refuse(repeated_page_text(guards, number)));
    last_ids = std::move(ids);
    for (auto& item : page) pages.items.push_back(std::move(item));
    if (count < guards.page_size) {
      pages.end = PeerPagesEnd::kShortPage;
      return pages;
    }
  }
  pages.end = PeerPagesEnd::kCapped;
  return pages;
}

}  // namespace tavrel

#pragma once
// The one walk over a peer's list read page by page (GitLab, Keycloak, Vault, the portal). A
// peer that ignores the page asked for (a proxy that drops the query, a Keycloak that answers
// every `first` with the same users, or pages that cycle A, B, A, ...) would keep a pass reading
// and growing for ever: the walk stops at its page cap, and a full page that brings no item not
// already read in the walk is a failure. Items already read are skipped: offset paging shows one
// again when the peer adds an item mid-walk.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cli/src/base/records/json.hpp"

namespace tavrel {

/// The guards of one walk: what the failures name, the size of a full page, the page cap, and
/// whether a page that brings nothing new fails the walk and items already read are skipped (a
/// reader with a small cap of its own may leave that to the cap and keep every item).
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

/// "<label>: page <number> brings nothing the walk had not read".
inline std::string repeated_page_text(const PeerPageGuards& guards, std::uint64_t number) {
  return guards.label + ": page " + std::to_string(number) + " brings nothing the walk had not read";
}

/// "<label>: more than <cap> pages".
inline std::string page_cap_text(const PeerPageGuards& guards) {
  return guards.label + ": more than " + std::to_string(guards.max_pages) + " pages";
}

/// Reads pages 1, 2, ... with `read(number)` (an expected page or the caller's error) until a
/// short page, a page that is not a list, or the cap. Unless `refuse_repeats` is off, an item
/// whose key (an object's "id", else the item) was read before in the walk is skipped, and a full
/// page of such items fails with `refuse(repeated_page_text(...))`; a read failure passes up
/// unchanged.
template <class Read, class Refuse>
auto read_peer_pages(const PeerPageGuards& guards, Read&& read, Refuse&& refuse)
    -> std::expected<PeerPages, typename std::invoke_result_t<Read&, std::uint64_t>::error_type> {
  PeerPages pages;
  std::set<nlohmann::json> seen;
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
    bool brings_new = false;
    for (auto& item : page) {
      if (guards.refuse_repeats) {
        const auto id = item.is_object() ? item.find("id") : item.end();
        if (!seen.insert(item.is_object() && id != item.end() ? *id : item).second) continue;
      }
      brings_new = true;
      pages.items.push_back(std::move(item));
    }
    if (count < guards.page_size) {
      pages.end = PeerPagesEnd::kShortPage;
      return pages;
    }
    if (!brings_new) return std::unexpected(refuse(repeated_page_text(guards, number)));
  }
  pages.end = PeerPagesEnd::kCapped;
  return pages;
}

}  // namespace tavrel

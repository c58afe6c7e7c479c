#pragma once
// The one walk over a peer's list read page by page (GitLab, Keycloak, Vault, the portal). A
// peer that ignores the page asked for (a proxy that drops the query, a Keycloak that answers
// every `first` with the same users, or pages that cycle A, B, A, ...) would keep a pass reading
// and growing for ever: the walk stops at its page cap, and a full page that brings no item not
// already read in the walk is a failure. Pages of large items (a 19 kB attribute on each person)
// would hold gigabytes within the page cap: the walk also stops once the items it holds pass its
// byte budget. Items already read are skipped: offset paging shows one again when the peer adds
// an item mid-walk.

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

/// The byte budget of a walk whose reader names none.
inline constexpr std::uint64_t kPeerPagesDefaultBytes = std::uint64_t{256} << 20;

/// The guards of one walk: what the failures name, the size of a full page, the page cap,
/// whether a page that brings nothing new fails the walk and items already read are skipped (a
/// reader with a small cap of its own may leave that to the cap and keep every item), and the
/// bytes the walk's items may hold together, counted as `json_text_bytes` counts them.
struct PeerPageGuards {
  std::string label;
  std::size_t page_size = 100;
  std::uint64_t max_pages = 10000;
  bool refuse_repeats = true;
  std::uint64_t max_bytes = kPeerPagesDefaultBytes;
};

/// How a walk ended without a failure.
enum class PeerPagesEnd {
  kShortPage,  ///< a page shorter than a full one: the list is whole
  kNotList,    ///< a page that is not a list: the items before it
  kCapped,     ///< every page up to the cap was full, or the items passed the byte budget: the list may go on
};

/// The items of every page read, in the peer's order, and how the walk ended; `over_budget`
/// when it was capped by its byte budget rather than its page cap.
struct PeerPages {
  std::vector<nlohmann::json> items;
  PeerPagesEnd end = PeerPagesEnd::kShortPage;
  std::uint64_t pages = 0;
  std::uint64_t bytes = 0;
  bool over_budget = false;
};

/// About the length of `value` written as compact JSON (escapes aside): what an item costs the
/// walk's budget. Never recurses, however deep the value.
std::uint64_t json_text_bytes(const nlohmann::json& value);

/// "<label>: page <number> brings nothing the walk had not read".
inline std::string repeated_page_text(const PeerPageGuards& guards, std::uint64_t number) {
  return guards.label + ": page " + std::to_string(number) + " brings nothing the walk had not read";
}

/// "<label>: more than <cap> pages".
inline std::string page_cap_text(const PeerPageGuards& guards) {
  return guards.label + ": more than " + std::to_string(guards.max_pages) + " pages";
}

/// The failure of a capped walk: "<label>: more than <cap> pages", or "<label>: more than <N>
/// MiB" (or bytes) when its byte budget capped it.
std::string walk_cap_text(const PeerPageGuards& guards, const PeerPages& pages);

/// Reads pages 1, 2, ... with `read(number)` (an expected page or the caller's error) until a
/// short page, a page that is not a list, the cap, or a page after which the items kept hold
/// more than `max_bytes` (capped, `over_budget`). Unless `refuse_repeats` is off, an item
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
      pages.bytes += json_text_bytes(item);
      pages.items.push_back(std::move(item));
    }
    if (pages.bytes > guards.max_bytes) {
      pages.end = PeerPagesEnd::kCapped;
      pages.over_budget = true;
      return pages;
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

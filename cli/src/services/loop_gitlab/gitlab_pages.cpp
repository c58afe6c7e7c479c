/*
 * Reads GitLab lists page by page and gives back either the complete list or a single failure. Two
 * readers share one loop that reduces each bad outcome to a stop reason, which the reader then
 * turns into its own wording: the notes reader checks every element, while the evidence reader
 * accepts elements as they come. The third reader passes its own page callback to the header's
 * walker instead. In all three, the requested page size has to agree with the size the walk uses
 * to recognise a short last page.
 */
#include "cli/src/services/loop_gitlab/gitlab_pages.hpp"

#include <optional>
#include <unordered_set>

#include "cli/src/base/records/peer_pages.hpp"

namespace tavrel {
namespace {

// Has to equal the literal "100" that the first two readers send as "per_page". Were GitLab asked
// for fewer, a full page would look short and the walk would end with the list cut. With 250 items
// the pages hold 100, 100 and 50, and the 50 ends the walk.
constexpr std::size_t kPageSize = 100;

// Why one page stops the loop; the caller words it.
enum class PageStop { kRequest, kNotFound, kNotArray, kOversized, kBadElement, kLimit, kRepeat };

// The stop reason decides which other field holds anything; the rest stay empty, so read `stop`
// first.
struct PageFailure {
  PageStop stop;
  CommandError request_error;  // for kRequest and kNotFound
  std::string repeat;          // for kRepeat: which page repeated the one before it
};

// The one page loop under both readers: pages of 100 from page 1 until a short page, at most
// `max_pages`; `check` sees each page's elements before they join the list. With `refuse_repeats`
// a page that repeats the one before it stops the loop; without, the cap alone bounds it.
template <typename Check>
std::expected<std::vector<nlohmann::json>, PageFailure> read_pages(const GitLabApi& api, std::string_view path,
                                                                   const QueryPairs& leading, int max_pages,
                                                                   bool refuse_repeats, Check&& check) {
  // The cap is cast to unsigned, so `max_pages` must not be negative: -1 would become an enormous
  // limit.
  const PeerPageGuards guards{std::string(path), kPageSize, static_cast<std::uint64_t>(max_pages), refuse_repeats};
  auto pages = read_peer_pages(
      guards,
      [&](std::uint64_t page) -> std::expected<nlohmann::json, PageFailure> {
        // Copied afresh for each page; appending to one shared query would pile up a "page"
        // parameter per request.
        QueryPairs query = leading;
        query.emplace_back("page", std::to_string(page));
        auto found = call_gitlab_project(api, path, query);
        // The answer has two layers: a failed `expected` is a request error, while a successful
        // one holding no body is GitLab's 404.
        if (!found) return std::unexpected(PageFailure{PageStop::kRequest, std::move(found.error()), {}});
        // GitLab's 404 stays the list's not-found error; callers that read it as no list can tell.
        if (!*found) {
          auto missing = get_gitlab_project_not_found(path);
          return std::unexpected(PageFailure{PageStop::kNotFound, std::move(missing), {}});
        }
        auto body = std::move(*found);
        // A body that is not an array skips `check`, which iterates elements, and goes back as it
        // is; the walker then ends with kNotList and the switch below reports kNotArray.
        if (body->is_array())
          if (auto stop = check(*body)) return std::unexpected(PageFailure{*stop, {}, {}});
        return std::move(*body);
      },
      [](std::string text) { return PageFailure{PageStop::kRepeat, {}, std::move(text)}; });
  if (!pages) return std::unexpected(std::move(pages.error()));
  // A short page is the one end that yields items. Reaching the cap falls through to kLimit,
  // because a full last page cannot show that nothing follows it.
  switch (pages->end) {
    case PeerPagesEnd::kShortPage: return std::move(pages->items);
    case PeerPagesEnd::kNotList: return std::unexpected(PageFailure{PageStop::kNotArray, {}, {}});
    case PeerPagesEnd::kCapped: break;
  }
  return std::unexpected(PageFailure{PageStop::kLimit, {}, {}});
}

}  // namespace

std::expected<std::vector<nlohmann::json>, NotesPagedFailure> fetch_notes_paged_or_limit(const GitLabApi& api,
                                                                                         std::string_view path) {
  // Declared outside the lambda so that it spans the whole walk: an id from page 1 that turns up
  // again on page 3 is caught, not just repeats within one page.
  std::unordered_set<std::uint64_t> seen;
  auto check = [&](const nlohmann::json& page) -> std::optional<PageStop> {
    if (page.size() > kPageSize) return PageStop::kOversized;
    for (const auto& note : page) {
      if (!note.is_object()) return PageStop::kBadElement;
      auto id = note.find("id");
      // The JSON library counts both signed and unsigned numbers as integers here; a string "12"
      // or a 12.0 is refused.
      if (id == note.end() || !id->is_number_integer()) return PageStop::kBadElement;
      std::uint64_t value = 0;
      // Zero and negative ids both leave `value` at 0, so the single test below refuses them. The
      // signed value is cast only once it is known to be positive; an id of -5 would otherwise
      // wrap to a huge number.
      if (id->is_number_unsigned()) value = id->get<std::uint64_t>();
      else if (id->get<std::int64_t>() > 0) value = static_cast<std::uint64_t>(id->get<std::int64_t>());
      if (value == 0 || !seen.insert(value).second) return PageStop::kBadElement;
    }
    return std::nullopt;
  };
  // Oldest first means a note added during the walk lands at the end instead of pushing notes
  // already read onto the next page. The cap of 20 is repeated in the limit message below.
  auto notes = read_pages(api, path, {{"per_page", "100"}, {"sort", "asc"}, {"order_by", "created_at"}}, 20, true,
                          check);
  if (notes) return std::move(*notes);
  const std::string where(path);
  auto failure = [](CommandError error, bool past_limit = false, bool not_found = false) {
    return std::unexpected(NotesPagedFailure{std::move(error), past_limit, not_found});
  };
  // Each case returns except kLimit, which leaves the switch for the final return, the one place
  // that sets `past_limit`.
  switch (notes.error().stop) {
    case PageStop::kRequest: return failure(std::move(notes.error().request_error));
    case PageStop::kNotFound: return failure(std::move(notes.error().request_error), false, true);
    case PageStop::kNotArray:
      return failure(new_command_error(exit_code::kUnavailable,
                                       "GitLab returned malformed notes for " + where + "; gate evidence is incomplete"));
    case PageStop::kOversized:
      return failure(new_command_error(
          exit_code::kUnavailable, "GitLab returned an oversized notes page for " + where + "; gate evidence is incomplete"));
    case PageStop::kBadElement:
      return failure(new_command_error(exit_code::kUnavailable, "GitLab returned malformed or repeated note IDs for " +
                                                                    where + "; gate evidence is incomplete"));
    case PageStop::kRepeat:
      return failure(new_command_error(exit_code::kUnavailable, "GitLab: " + notes.error().repeat + "; gate evidence is incomplete"));
    case PageStop::kLimit: break;
  }
  return failure(new_command_error(exit_code::kUnavailable, "GitLab note history for " + where +
                                                                " exceeded the 20-page gate limit; evidence is incomplete"),
                 true);
}

std::expected<std::vector<nlohmann::json>, CommandError> fetch_notes_paged(const GitLabApi& api,
                                                                           std::string_view path) {
  auto notes = fetch_notes_paged_or_limit(api, path);
  // Drops the two flags, so a caller that must tell the page limit or a 404 apart needs the other
  // function.
  if (!notes) return fail(std::move(notes.error().error));
  return std::move(*notes);
}

std::expected<std::vector<nlohmann::json>, std::string> read_evidence_pages(const GitLabApi& api,
                                                                           std::string_view path) {
  // The ten-page cap bounds this reader: a GitLab that ignores `page` ends at the pagination limit.
  auto all = read_pages(api, path, {{"per_page", "100"}}, 10, false,
                        [](const nlohmann::json&) -> std::optional<PageStop> { return std::nullopt; });
  if (all) return std::move(*all);
  const std::string where(path);
  // The check above accepts every page, so kOversized and kBadElement cannot arise here; the
  // default mainly words a page that is not an array. The request error itself is dropped and only
  // the path is named.
  switch (all.error().stop) {
    case PageStop::kRequest:
    case PageStop::kNotFound: return std::unexpected("cannot read " + where);
    case PageStop::kLimit: return std::unexpected("incomplete evidence at " + where + ": pagination limit");
    default: return std::unexpected("incomplete evidence at " + where);
  }
}

std::expected<std::vector<nlohmann::json>, CommandError> read_whole_gitlab_list(const GitLabApi& api,
                                                                               std::string_view path,
                                                                               const QueryPairs& query,
                                                                               std::uint64_t max_pages) {
  PeerPages pages = TAVREL_TRY(read_gitlab_pages(path, kPageSize, max_pages, [&](std::uint64_t page) {
    // `query` should carry neither "per_page" nor "page", since both are appended here and would
    // be sent twice.
    QueryPairs paged = query;
    paged.emplace_back("per_page", std::to_string(kPageSize));
    paged.emplace_back("page", std::to_string(page));
    // A first answer that is no list is an empty list, as a reading of one page takes it; a later
    // one would leave the list cut after the pages before it.
    return page == 1 ? get_gitlab_project_list_or_empty(api, path, paged) : get_gitlab_project_array(api, path, paged);
  }));
  if (pages.end == PeerPagesEnd::kShortPage) return std::move(pages.items);
  // The figure is the capacity of the walk: a `max_pages` of 5 gives "more than 500 items".
  return fail(exit_code::kUnavailable, "GitLab: " + std::string(path) + " lists more than " +
                                           std::to_string(max_pages * kPageSize) + " items");
}

}  // namespace tavrel

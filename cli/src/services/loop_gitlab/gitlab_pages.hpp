#pragma once
// Whole lists read page by page: either every element in GitLab's order, or a failure. A
// decision drawn from a cut list would be wrong, so nothing partial is ever returned.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/records/peer_pages.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel {

/// Every note of a note list ("/issues/<iid>/notes", "/merge_requests/<iid>/notes"), oldest
/// first, read in pages of 100 up to page 20. Fails (exit 7, no hint) on a page that is not an
/// array, holds more than 100 elements, or holds a note without a positive integer id or with
/// an id seen before, and when page 20 is full; request failures pass up unchanged.
std::expected<std::vector<nlohmann::json>, CommandError> fetch_notes_paged(const GitLabApi& api,
                                                                           std::string_view path);

/// Why `fetch_notes_paged` gave no list: its error, and whether the reason was the page limit
/// (every page up to 20 full) or GitLab's 404 for the list rather than another failed request
/// or a malformed page.
struct NotesPagedFailure {
  CommandError error;
  bool past_limit = false;
  bool not_found = false;
};
/// `fetch_notes_paged` for callers that treat a history too long to read apart from a broken one.
std::expected<std::vector<nlohmann::json>, NotesPagedFailure> fetch_notes_paged_or_limit(const GitLabApi& api,
                                                                                         std::string_view path);

/// Every element of the list at `path`, in pages of 100 up to page 10; on failure the text says
/// why the evidence is incomplete: "cannot read <path>", "incomplete evidence at <path>" or
/// "incomplete evidence at <path>: pagination limit".
std::expected<std::vector<nlohmann::json>, std::string> read_evidence_pages(const GitLabApi& api,
                                                                           std::string_view path);

/// A GitLab list at `path` through the one paged reader: `read(page)` reads page 1, 2, ... of
/// `page_size` items, up to `max_pages`; how the walk ended is the caller's to judge. An item read
/// before in the walk is skipped, and a full page of such items fails with "GitLab: <path>: page N
/// brings nothing the walk had not read" (exit 7); a read failure passes up unchanged.
template <class Read>
std::expected<PeerPages, CommandError> read_gitlab_pages(std::string_view path, std::size_t page_size,
                                                         std::uint64_t max_pages, Read&& read) {
  return read_peer_pages(PeerPageGuards{std::string(path), page_size, max_pages}, read, [](std::string text) {
    return new_command_error(exit_code::kUnavailable, "GitLab: " + std::move(text));
  });
}

/// Every element of the list at `path` with `query`, in pages of 100 up to `max_pages`, through
/// `read_gitlab_pages`: a first page that is no list is an empty list
/// (`get_gitlab_project_list_or_empty`), a later one fails as `get_gitlab_project_array` fails,
/// and a list still going on after the last page is "GitLab: <path> lists more than <N> items"
/// (exit 7), never the part read.
std::expected<std::vector<nlohmann::json>, CommandError> read_whole_gitlab_list(const GitLabApi& api,
                                                                               std::string_view path,
                                                                               const QueryPairs& query,
                                                                               std::uint64_t max_pages);

/// The link check's refusal for a blocking link without an issue iid.
inline constexpr std::string_view kMissingLinkIid = "blocking link lacks an issue iid";

}  // namespace tavrel

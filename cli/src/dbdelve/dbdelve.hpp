#pragma once
// Whether the database browser DBDelve already runs on this computer: the question the
// `db dbdelve` launcher asks before it starts a second copy (on systems with a process folder).

#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

namespace tavrel {

/// One item of a folder listing: an entry's path, or the listing's error at that point.
using ListingItem = std::expected<std::filesystem::path, std::error_code>;

/// A folder listing read one item at a time.
class FolderListing {
 public:
  virtual ~FolderListing() = default;
  /// The next item; none once the listing is exhausted.
  virtual std::optional<ListingItem> next() = 0;
};

/// True when an entry of `listing` holds a `comm` file that reads exactly "dbdelve" (white
/// space around it aside). Reads the listing only up to the first match; never fails: an error
/// item, a missing or unreadable `comm` or one that is not UTF-8 is not the browser.
bool is_dbdelve_running(FolderListing& listing);

/// The launcher's question on this computer: false when `proc_folder` cannot be listed, else
/// `is_dbdelve_running` over its listing.
bool dbdelve_running_here(const std::filesystem::path& proc_folder = "/proc");

}  // namespace tavrel

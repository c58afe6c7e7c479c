// The process folder's scan for the database browser.

#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/dbdelve/dbdelve.hpp"

namespace tavrel {

namespace {

// The entries of a real folder; an error while moving on ends the listing after its item.
class DirectoryListing final : public FolderListing {
 public:
  explicit DirectoryListing(std::filesystem::directory_iterator it) : it_(std::move(it)) {}

  std::optional<ListingItem> next() override {
    if (failed_ || it_ == std::filesystem::directory_iterator()) return std::nullopt;
    if (!first_) {
      std::error_code ec;
      it_.increment(ec);
      if (ec) {
        failed_ = true;
        return ListingItem(std::unexpected(ec));
      }
      if (it_ == std::filesystem::directory_iterator()) return std::nullopt;
    }
    first_ = false;
    return ListingItem(it_->path());
  }

 private:
  std::filesystem::directory_iterator it_;
  bool first_ = true;
  bool failed_ = false;
};

bool names_dbdelve(const std::filesystem::path& comm) {
  const auto text = read_file_text(comm);
  if (!text || !is_valid_utf8(*text)) return false;
  return trim_unicode_space(*text) == "dbdelve";
}

// A process folder is owned by the process's user: another account's DBDelve (a neighbour on a
// shared host) shows nothing on this person's desktop, and any account can name a process so.
// (Windows asks its task list instead and reads no process folder.)
bool runs_as_this_user([[maybe_unused]] const std::filesystem::path& process) {
#ifdef _WIN32
  return true;
#else
  struct stat info {};
  return ::stat(process.c_str(), &info) == 0 && info.st_uid == ::geteuid();
#endif
}

}  // namespace

bool is_dbdelve_running(FolderListing& listing) {
  while (auto item = listing.next()) {
    if (!*item) continue;
    if (runs_as_this_user(**item) && names_dbdelve(**item / "comm")) return true;
  }
  return false;
}

bool dbdelve_running_here(const std::filesystem::path& proc_folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(proc_folder, ec);
  if (ec) return false;
  DirectoryListing listing(std::move(it));
  return is_dbdelve_running(listing);
}

}  // namespace tavrel

#include "cli/src/base/host/rename_no_replace.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

#if defined(__linux__)
#include <linux/fs.h>
#endif

namespace tavrel {

RenameOutcome rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#if defined(__linux__)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return RenameOutcome::kMoved;
  return errno == EINVAL || errno == ENOSYS || errno == ENOTSUP ? RenameOutcome::kUnsupported : RenameOutcome::kFailed;
#else
  // No non-replacing rename here: a link to the new name fails when it exists, but folders
  // cannot be linked, so the move is refused rather than risked.
  (void)from;
  (void)to;
  return RenameOutcome::kUnsupported;
#endif
}

}  // namespace tavrel

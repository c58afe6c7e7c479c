// What the module folder refuses on POSIX systems: the loader takes modules only from a folder
// owned by this user or root, and written by nobody else.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "cli/src/update/module_folder.hpp"

namespace tavrel {

std::optional<std::string> module_folder_not_kept(const HeldFolderStatus& status) {
  if (status.owner != ::geteuid() && status.owner != 0) return "belongs to another user (uid " + std::to_string(status.owner) + ")";
  if ((status.mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.mode & 07777));
    return std::string("may be written by others than its owner (mode ") + mode + ")";
  }
  return std::nullopt;
}

bool module_set_in_use(HeldFolder& set) {
  std::string error;
  // A set that cannot be locked for another reason is no running program's.
  return set.try_lock(error) == LockTake::kBusy;
}

}  // namespace tavrel

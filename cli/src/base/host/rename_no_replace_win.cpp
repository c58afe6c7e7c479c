#include "cli/src/base/host/rename_no_replace.hpp"

#include <windows.h>

namespace tavrel {

RenameOutcome rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
  return ::MoveFileExW(from.c_str(), to.c_str(), 0) != 0 ? RenameOutcome::kMoved : RenameOutcome::kFailed;
}

}  // namespace tavrel

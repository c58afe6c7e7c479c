#pragma once
// Moving a folder to a new name without ever replacing what is already there: the step that
// puts a finished checkout in place while another run may be creating the same folder.

#include <filesystem>

namespace tavrel {

/// How a non-replacing move ended.
enum class RenameOutcome {
  /// The folder now has its new name.
  kMoved,
  /// The move failed: the target exists, or the system refused for another reason.
  kFailed,
  /// The file system cannot move without replacing (no atomic non-replacing rename there).
  kUnsupported,
};

/// Moves `from` to `to` and fails when `to` exists, even as an empty folder (a plain rename would
/// replace that). Never copies.
RenameOutcome rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tavrel

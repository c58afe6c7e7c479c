#pragma once
// Files that must not outlive an interrupted run: a credential written for the programs this
// run starts goes when Ctrl-C or a termination request ends the program, before it dies of it.
// process_posix.cpp and process_win.cpp keep the table beside their own signal handling.

#include <filesystem>
#include <vector>

namespace tavrel {

/// While it lives, an ending signal (SIGINT or SIGTERM; on Windows a console break, close or
/// shut-down) removes each of `paths` in order (a file, or a folder that is empty by then)
/// before the program ends with the signal's default action. The table is process-wide and
/// small, and each of its slots serves once: more than three paths, a path too long for a slot,
/// or an arming past the table's end are not armed, and the owner's own clean-up remains.
class RemovedOnEndingSignal {
 public:
  explicit RemovedOnEndingSignal(const std::vector<std::filesystem::path>& paths);
  ~RemovedOnEndingSignal();
  RemovedOnEndingSignal(const RemovedOnEndingSignal&) = delete;
  RemovedOnEndingSignal& operator=(const RemovedOnEndingSignal&) = delete;

  /// True when the table took the paths.
  bool armed() const { return slot_ >= 0; }

 private:
  int slot_ = -1;
};

}  // namespace tavrel

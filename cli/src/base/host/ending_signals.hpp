#pragma once
// Files that must not outlive an interrupted run: a credential written for the programs this
// run starts, or the temporary file of a write not yet renamed into place, goes when Ctrl-C, a
// termination request or a hang-up ends the program, before it dies of it. On POSIX systems one
// handler serves them and the children that must end with the program
// (ending_signals_posix.cpp); on Windows the console's control handlers (process_win.cpp, and
// ending_signals_win.cpp for the temporaries).

#include <filesystem>
#include <string_view>
#include <vector>

namespace tavrel {

/// While it lives, an ending signal (SIGINT, SIGTERM or SIGHUP; on Windows a console break, close
/// or shut-down) removes each of `paths` in order (a file, or a folder that is empty by then)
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

/// The temporary file of one write, from before it is created until it is renamed into place or
/// removed: while it is armed, an ending signal removes it (POSIX: `unlinkat` in the folder held
/// open by the writer, which a signal handler may call; Windows: by its path). Its slots are
/// served again and again; a writer that finds every slot taken waits for one, so no temporary
/// is ever left unarmed. Arm it before the file is created: a signal before that removes nothing
/// of anyone's, the name being fresh. Moving hands the slot over.
class TemporaryOnEndingSignal {
 public:
#if defined(_WIN32)
  explicit TemporaryOnEndingSignal(const std::filesystem::path& path);
#else
  /// The file `name` of the folder open as `folder` (AT_FDCWD: `name` is a path).
  TemporaryOnEndingSignal(int folder, std::string_view name);
#endif
  ~TemporaryOnEndingSignal();
  TemporaryOnEndingSignal(TemporaryOnEndingSignal&& other) noexcept;
  TemporaryOnEndingSignal& operator=(TemporaryOnEndingSignal&&) = delete;
  TemporaryOnEndingSignal(const TemporaryOnEndingSignal&) = delete;
  TemporaryOnEndingSignal& operator=(const TemporaryOnEndingSignal&) = delete;

  /// False only when the name does not fit a slot (longer than a path may be): nothing is armed.
  bool armed() const { return slot_ >= 0; }

 private:
  int slot_ = -1;
};

}  // namespace tavrel

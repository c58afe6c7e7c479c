#pragma once
// Where the loop verifies a head, apart from how it does: the sandbox's places name it without
// reading the verify run's own header.

#include <filesystem>

namespace tavrel {

/// Where the loop verifies a head: a checkout of its own, made afresh for the run at `folder`
/// (never the author's worktree, whose files and HEAD its agent changes at will, nor a folder a
/// run may write in), borrowing the objects of the `shared` clone as the loop made it; and the
/// run's own HOME and TMPDIR (none where it has none of its own), which the run fills and which
/// go with it.
struct VerifyCheckout {
  std::filesystem::path folder;
  std::filesystem::path shared;
  std::filesystem::path home;
  std::filesystem::path tmpdir;
};

/// What one verify run's sandbox is started from, kept beside the loop's state (which no run
/// sees): the plan `issues sandbox-run` reads, and the folder of the run's forwarder.
struct VerifySandboxFiles {
  std::filesystem::path plan;
  std::filesystem::path network;
};

/// What the end of a verify run did: whether a run was still working and was ended, and whether
/// its folders were removed.
struct VerifyRunEnd {
  bool ended = false;
  bool removed = false;
};

}  // namespace tavrel

#pragma once
// One deadline for the git runs of one unattended pass: `UnattendedGitBound` holds each run to
// its bound, and a pass runs several in a row (a fetch per review, `ls-remote`, a push per
// archive, the claim's fetch), so a remote that drips would have each take the whole bound. Under
// a pass's deadline every such run takes only what is left of it, and the pass keeps its time
// whole, however many runs it makes.

#include <chrono>
#include <cstdint>

namespace tavrel {

/// The least time a bounded git run is given once its pass's deadline has gone: enough to start
/// and be ended, so that it fails with git's own words rather than not at all.
inline constexpr std::chrono::milliseconds kLeastGitRunTime{50};

/// While one lives, every git run that `git_transfer_limit` bounds ends at the latest when the
/// innermost deadline does: the bound of the `UnattendedGitBound` in force, counted from the
/// deadline's making. Outside an unattended scope it bounds nothing. Deadlines nest; the
/// innermost holds until it ends.
class GitPassDeadline {
 public:
  GitPassDeadline();
  ~GitPassDeadline();
  GitPassDeadline(const GitPassDeadline&) = delete;
  GitPassDeadline& operator=(const GitPassDeadline&) = delete;

 private:
  std::int64_t previous_;
};

}  // namespace tavrel

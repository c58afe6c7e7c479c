// A desktop source that tries to reach a child around the count: each road, chosen by its macro,
// must not build; with none chosen the file builds, so a failure is the road's and nothing else's.
#include <utility>

#include "desktop/src/core/runner.hpp"

namespace tavrel::desktop {

void reach(const Cli& cli) {
  auto counted = CountedChild::start(cli, "true", {});
  if (!counted) return;
#if defined(ROAD_move_out)
  // The child moved out of its count: the count would let go while it runs on.
  Child escaped = std::move(counted->child());
  (void)escaped;
#elif defined(ROAD_make_own)
  // A child of its own, never counted.
  Child own;
  (void)own;
#elif defined(ROAD_start_raw)
  // The start that the count wraps, called around it.
  auto start = &Child::start_fed;
  (void)start;
#else
  (void)counted->child().id();
#endif
}

}  // namespace tavrel::desktop

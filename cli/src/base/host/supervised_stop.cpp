// The two-stage stop of a supervised child, the same on every system.

#include <algorithm>

#include "cli/src/base/host/supervised_stop.hpp"

namespace tavrel {

using std::chrono::milliseconds;

bool stop_child_in_two_stages(SupervisedChild& child, Clock& clock, milliseconds grace, milliseconds kill_grace,
                              const std::function<void()>& take) {
  auto wait_until_ended = [&](milliseconds limit) {
    const auto until = clock.steady_now() + limit;
    for (;;) {
      if (take) take();
      if (child.poll()) return true;
      const auto now = clock.steady_now();
      if (now >= until) return false;
      // A child that cannot wait on its own lines waits on the clock, so neither spins.
      const milliseconds bound = std::min(milliseconds(50), std::chrono::ceil<milliseconds>(until - now));
      if (!child.wait_for_lines(bound)) clock.sleep_for(bound);
    }
  };
  if (child.poll()) return true;
  child.request_stop();
  if (wait_until_ended(grace)) return true;
  child.kill();
  return wait_until_ended(kill_grace);
}

}  // namespace tavrel

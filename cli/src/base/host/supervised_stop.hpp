#pragma once
// The two-stage stop of a supervised child, apart from supervised.hpp so that its readers need
// not see this program's clock.

#include <chrono>
#include <functional>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/supervised.hpp"

namespace tavrel {

/// Stops `child` in two stages: the plain request and up to `grace` for its end, then its group
/// killed and up to `kill_grace` more. `take` runs between the waits, so no line is held back
/// meanwhile. True when the child ended.
bool stop_child_in_two_stages(SupervisedChild& child, Clock& clock, std::chrono::milliseconds grace,
                              std::chrono::milliseconds kill_grace, const std::function<void()>& take);

}  // namespace tavrel

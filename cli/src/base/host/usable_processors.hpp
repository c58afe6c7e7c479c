#pragma once
// How many processors this process may keep busy: a lent machine's runner limits and its guard
// compare the load against this, not against every processor the machine has online.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrel {

/// The processors a control group's CPU quota allows: from cgroup v2's `cpu.max` text
/// ("<quota> <period>", quota "max" for none), or from cgroup v1's quota and period in
/// microseconds (a quota of -1 for none). Rounded up, at least 1; none without a quota.
std::optional<unsigned> processors_of_cpu_max(std::string_view cpu_max);
std::optional<unsigned> processors_of_cfs_quota(std::string_view quota_us, std::string_view period_us);

/// The processors this process may run on (its affinity), narrowed by the CPU quota of its
/// control group and every group above it; at least 1.
unsigned usable_processors();

}  // namespace tavrel

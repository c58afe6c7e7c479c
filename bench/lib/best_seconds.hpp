#pragma once
// The shortest of `rounds` timed runs of `work`, in seconds: the benchmarks' measure, the least
// disturbed by other work on the machine.

#include <algorithm>
#include <chrono>
#include <functional>

namespace tavrel::bench {

inline double best_seconds(int rounds, const std::function<void()>& work) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace tavrel::bench

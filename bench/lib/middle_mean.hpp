#pragma once
// The mean of the middle half of timed samples: spawning noise on a shared machine only ever adds
// time, so the slowest and the fastest quarter are left out.

#include <algorithm>
#include <vector>

namespace tavrel::bench {

inline double middle_mean(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const std::size_t from = samples.size() / 4;
  const std::size_t to = samples.size() - samples.size() / 4;
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += samples[i];
  return sum / static_cast<double>(to - from);
}

}  // namespace tavrel::bench

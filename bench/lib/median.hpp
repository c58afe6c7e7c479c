#pragma once
// The median of timed samples, or of the ratios of paired rounds: half of them lie on each side,
// however far a disturbed one strays.

#include <algorithm>
#include <vector>

namespace tavrel::bench {

inline double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

}  // namespace tavrel::bench

#pragma once
// The console report of Google Benchmark that also keeps each run's real time per iteration, so
// that a benchmark can print its ratio to the baseline measured beside it in the same run.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace tavrel::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.iterations > 0) per_iteration_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  /// "WHAT: N.NNx (aim: under AIM)" for `ours` over `base` (names without "/real_time"); nothing
  /// when either did not run.
  void print_ratio(const char* base_name, const char* ours_name, const char* what, const char* aim) const {
    auto base = per_iteration_.find(std::string(base_name) + "/real_time");
    auto ours = per_iteration_.find(std::string(ours_name) + "/real_time");
    if (base == per_iteration_.end() || ours == per_iteration_.end() || base->second <= 0) return;
    std::printf("%s: %.2fx (aim: under %s)\n", what, ours->second / base->second, aim);
  }

 private:
  std::map<std::string, double> per_iteration_;
};

}  // namespace tavrel::bench

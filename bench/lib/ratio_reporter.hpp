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
  /// when either did not run. With repetitions (--benchmark_repetitions, best with
  /// --benchmark_enable_random_interleaving=true) the medians are compared.
  void print_ratio(const char* base_name, const char* ours_name, const char* what, const char* aim) const {
    const double base = time_of(base_name);
    const double ours = time_of(ours_name);
    if (base <= 0 || ours <= 0) return;
    std::printf("%s: %.2fx (aim: under %s)\n", what, ours / base, aim);
  }

 private:
  // The median's time when there were repetitions, else the run's; 0 when it did not run.
  double time_of(const char* name) const {
    for (const char* suffix : {"/real_time_median", "/real_time"}) {
      if (auto it = per_iteration_.find(std::string(name) + suffix); it != per_iteration_.end()) return it->second;
    }
    return 0;
  }

  std::map<std::string, double> per_iteration_;
};

}  // namespace tavrel::bench

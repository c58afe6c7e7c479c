#pragma once
// Google Benchmark's start for the benches built on it: the flags given, and in a small run
// (bench_size.hpp) a minimum time so short that each benchmark runs one iteration.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/lib/bench_size.hpp"

namespace tavrel::bench {

/// benchmark::Initialize over `argv`, with one iteration of each benchmark in a small run.
inline void initialize_benchmarks(int argc, char** argv) {
  static std::vector<std::string> texts(argv, argv + argc);
  if (small_run()) texts.emplace_back("--benchmark_min_time=0.000001");
  static std::vector<char*> args;
  for (std::string& text : texts) args.push_back(text.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
}

}  // namespace tavrel::bench

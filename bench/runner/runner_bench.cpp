// Start-and-capture cost of the runner against a bare posix_spawn of the same program, measured
// in the same run; prints the ratio at the end (the runner should stay under 1.5x).
// in-process-bench: the runner itself is what is measured, against the system call it wraps.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/lib/benchmark_args.hpp"
#include "bench/lib/ratio_reporter.hpp"

#include "cli/src/base/host/local_runner.hpp"

extern char** environ;

namespace {

void BM_BareSpawn(benchmark::State& state) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_BareSpawn)->UseRealTime();

void BM_RunnerCapture(benchmark::State& state) {
  tavrel::LocalRunner runner(tavrel::Env::from_process());
  for (auto _ : state) {
    auto out = runner.run_program("/bin/true", {});
    if (!out || !out->success) {
      state.SkipWithError("run failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RunnerCapture)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  tavrel::bench::initialize_benchmarks(argc, argv);
  tavrel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("BM_BareSpawn", "BM_RunnerCapture", "runner / bare spawn", "1.5x");
  benchmark::Shutdown();
  return 0;
}

// A `vm_create` task over 20,000 step and progress lines (each applied to the record under its
// lock and published) against `run_cli` reading the same stream with an observer that does
// nothing, measured in the same run; prints the ratio at the end (the task should stay under
// 1.3x).

#include <atomic>
#include <memory>

#include <benchmark/benchmark.h>

#include "bench/lib/benchmark_args.hpp"
#include "bench/lib/ratio_reporter.hpp"
#include "desktop/src/core/runner.hpp"
#include "desktop/src/tray/task_run.hpp"
#include "testing/temp_dir.hpp"

namespace {

void BM_RunCliNoObserver(benchmark::State& state) {
  tavrel::desktop::Cli cli;
  cli.path = TAVREL_TASK_FAKE;
  std::size_t lines = 0;
  for (auto _ : state) {
    auto run = tavrel::desktop::run_cli(cli, {"vm", "up"}, std::nullopt, tavrel::desktop::RunLimit::task(),
                                        [&](const nlohmann::json&) { ++lines; });
    if (!run || !run->ok) {
      state.SkipWithError("run failed");
      break;
    }
  }
  benchmark::DoNotOptimize(lines);
}
BENCHMARK(BM_RunCliNoObserver)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VmCreateTask(benchmark::State& state) {
  tavrel::desktop::Cli cli;
  cli.path = TAVREL_TASK_FAKE;
  const tavrel::testing::TempDir dir("task-bench");
  const tavrel::desktop::TaskHost host;
  std::size_t published = 0;
  for (auto _ : state) {
    const tavrel::desktop::Task task = tavrel::desktop::run_task(
        tavrel::desktop::TaskRequest{"bench", nlohmann::json::object(), tavrel::desktop::TaskKind::kVmCreate}, cli, host,
        std::make_shared<std::atomic<bool>>(false), [&](const tavrel::desktop::Task&) { ++published; },
        dir.file("step-times.json"), std::nullopt);
    if (task.state != tavrel::desktop::TaskState::kDone) {
      state.SkipWithError("task failed");
      break;
    }
  }
  benchmark::DoNotOptimize(published);
}
BENCHMARK(BM_VmCreateTask)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  tavrel::bench::initialize_benchmarks(argc, argv);
  tavrel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("BM_RunCliNoObserver", "BM_VmCreateTask", "vm_create task / run_cli, no observer", "1.3x");
  benchmark::Shutdown();
  return 0;
}

// The tray's work per line of a site_dev record at its bounds (600 log entries, 256 events):
// the line applied to the record, the record written straight to text, its .task file replaced
// and the panel's task line made; against replacing the same runtime file with the same bytes
// alone, measured in the same run. Prints the ratio at the end (aim: at most 1.5x), of the
// medians when run with --benchmark_repetitions=N (with --benchmark_enable_random_interleaving
// the two share the machine's ups and downs). The files live where the runtime folder lives (a
// memory file system: $XDG_RUNTIME_DIR, else /dev/shm) unless TMPDIR names another folder.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/lib/benchmark_args.hpp"

#include "desktop/src/core/files.hpp"
#include "desktop/src/tray/dev_events.hpp"
#include "desktop/src/tray/task.hpp"
#include "desktop/src/tray/tray.hpp"
#include "testing/temp_dir.hpp"

namespace {

using tavrel::desktop::Task;

constexpr std::size_t kLogs = tavrel::desktop::kDevLogLimit;
constexpr std::size_t kEvents = tavrel::desktop::kDevEventLimit;

// A service's output line as the development run reports it; four services fill the log.
nlohmann::json log_line(std::size_t n) {
  return {{"type", "event"},
          {"key", "dev.log"},
          {"args", {{"service", "web" + std::to_string(n % 4)}, {"stream", "stdout"},
                    {"line", "GET /api/orders/" + std::to_string(n) + " 200 12ms"}, {"skipped", 0}}}};
}

Task full_record() {
  Task task = tavrel::desktop::start_task("tray-1-1", tavrel::desktop::TaskKind::kSiteDev, {{"name", "shop"}}, 1);
  for (std::size_t i = 0; i < kLogs; ++i) tavrel::desktop::apply_dev_line(task, log_line(i));
  for (std::size_t i = 0; i < kEvents; ++i) {
    tavrel::desktop::apply_dev_line(
        task, {{"type", "event"},
               {"key", "dev.service"},
               {"args", {{"service", "svc" + std::to_string(i)}, {"state", "running"},
                         {"url", "https://svc" + std::to_string(i) + ".shop.lab.example/"}}}});
  }
  return task;
}

struct Folder {
  tavrel::testing::TempDir dir{"tray-bench"};
  std::filesystem::path file = dir.file("tavrel-tray-tray-1-1.task");
};

void BM_ObserverLine(benchmark::State& state) {
  Folder folder;
  Task task = full_record();
  std::size_t n = kLogs;
  std::string line;
  for (auto _ : state) {
    // Apply: the newest line in, the oldest of its service out.
    tavrel::desktop::apply_dev_line(task, log_line(n++));
    // As the tray publishes a change: one text for the panel's line and the .task file, made
    // in the room the task's thread keeps.
    tavrel::desktop::task_line_into(task, line);
    (void)tavrel::desktop::write_file_atomically(folder.file, std::string_view(line).substr(5),
                                                 tavrel::desktop::Durability::kVolatile);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_ObserverLine)->Unit(benchmark::kMicrosecond);

void BM_FileWriteAlone(benchmark::State& state) {
  Folder folder;
  const std::string text = tavrel::desktop::task_direct_text(full_record());
  for (auto _ : state) {
    (void)tavrel::desktop::write_file_atomically(folder.file, text, tavrel::desktop::Durability::kVolatile);
  }
}
BENCHMARK(BM_FileWriteAlone)->Unit(benchmark::kMicrosecond);


class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const bool medians = times_.contains("BM_ObserverLine_median") && times_.contains("BM_FileWriteAlone_median");
    const double observer = times_[medians ? "BM_ObserverLine_median" : "BM_ObserverLine"];
    const double alone = times_[medians ? "BM_FileWriteAlone_median" : "BM_FileWriteAlone"];
    if (alone > 0) std::printf("observer line / file write alone: %.2fx (aim: at most 1.5x)\n", observer / alone);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("TMPDIR") == nullptr) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (runtime != nullptr && std::filesystem::is_directory(runtime, ec)) {
      ::setenv("TMPDIR", runtime, 1);
    } else if (std::filesystem::is_directory("/dev/shm", ec)) {
      ::setenv("TMPDIR", "/dev/shm", 1);
    }
  }
  std::printf("files in %s\n", std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "the temporary folder");
  tavrel::bench::initialize_benchmarks(argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}

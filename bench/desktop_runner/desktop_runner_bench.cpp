// The desktop runner over 200,000 progress lines against reading the same pipe and parsing each
// line with the same JSON reader, and over one line of 64 MiB against a plain read of the same
// pipe; and the setup wizard's handling of 100,000 lines of `setup` (each line made the text of
// the page's event) against the runner reading the same lines with an observer that does
// nothing; all measured in the same run. Prints the ratios at the end (the runner should stay under 1.3x for
// the many lines and under 2x for the long one, the wizard under 1.3x).

#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/lib/benchmark_args.hpp"
#include "bench/lib/ratio_reporter.hpp"

#include "cli/src/base/records/json_parse.hpp"
#include "desktop/src/core/runner.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/runner.hpp"
#include "desktop/src/ops/wizard_lines.hpp"

namespace {

void BM_PipeAndParse(benchmark::State& state) {
  for (auto _ : state) {
    auto child = tavrel::desktop::CountedChild::start(tavrel::desktop::Cli{}, TAVREL_PROGRESS_FAKE, {"--json"});
    if (!child) {
      state.SkipWithError("start failed");
      break;
    }
    std::string buffer;
    std::size_t lines = 0;
    while (auto bytes = (*child)->read_some(std::chrono::milliseconds(200))) {
      buffer += *bytes;
      std::size_t start = 0;
      for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
        auto value = tavrel::records::parse_json_value(std::string_view(buffer).substr(start, end - start));
        lines += value ? 1 : 0;
      }
      buffer.erase(0, start);
    }
    (void)(*child)->wait();
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_PipeAndParse)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RunCli(benchmark::State& state) {
  tavrel::desktop::Cli cli;
  cli.path = TAVREL_PROGRESS_FAKE;
  std::size_t progress = 0;
  for (auto _ : state) {
    auto run = tavrel::desktop::run_cli(cli, {}, std::nullopt, std::chrono::seconds(120),
                                        [&](const nlohmann::json&) { ++progress; });
    if (!run || !run->ok) {
      state.SkipWithError("run failed");
      break;
    }
  }
  benchmark::DoNotOptimize(progress);
}
BENCHMARK(BM_RunCli)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainReadLongLine(benchmark::State& state) {
  for (auto _ : state) {
    auto child = tavrel::desktop::CountedChild::start(tavrel::desktop::Cli{}, TAVREL_PROGRESS_FAKE, {"--long-line", "--json"});
    if (!child) {
      state.SkipWithError("start failed");
      break;
    }
    std::string buffer;
    while (auto bytes = (*child)->read_some(std::chrono::milliseconds(200))) buffer += *bytes;
    (void)(*child)->wait();
    benchmark::DoNotOptimize(buffer.size());
  }
}
BENCHMARK(BM_PlainReadLongLine)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RunCliLongLine(benchmark::State& state) {
  tavrel::desktop::Cli cli;
  cli.path = TAVREL_PROGRESS_FAKE;
  std::size_t progress = 0;
  for (auto _ : state) {
    auto run = tavrel::desktop::run_cli(cli, {"--long-line"}, std::nullopt, std::chrono::seconds(120),
                                        [&](const nlohmann::json&) { ++progress; });
    if (!run || !run->ok) {
      state.SkipWithError("run failed");
      break;
    }
  }
  benchmark::DoNotOptimize(progress);
}
BENCHMARK(BM_RunCliLongLine)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RunCliSetupIgnored(benchmark::State& state) {
  tavrel::desktop::Cli cli;
  cli.path = TAVREL_PROGRESS_FAKE;
  for (auto _ : state) {
    auto run = tavrel::desktop::run_cli(cli, {"--setup"}, std::nullopt, tavrel::desktop::RunLimit::task(), [](const nlohmann::json&) {});
    if (!run || !run->ok) {
      state.SkipWithError("run failed");
      break;
    }
  }
}
BENCHMARK(BM_RunCliSetupIgnored)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WizardSetupLines(benchmark::State& state) {
  tavrel::desktop::Cli cli;
  cli.path = TAVREL_PROGRESS_FAKE;
  std::size_t events = 0;
  for (auto _ : state) {
    tavrel::desktop::SetupLineContext context;
    context.emit = [&](std::string_view event) {
      benchmark::DoNotOptimize(event.data());
      ++events;
    };
    auto run = tavrel::desktop::run_cli(cli, {"--setup"}, std::nullopt, tavrel::desktop::RunLimit::task(),
                                        [&](const nlohmann::json& line) { tavrel::desktop::on_setup_line(context, line); });
    if (!run || !run->ok) {
      state.SkipWithError("run failed");
      break;
    }
  }
  benchmark::DoNotOptimize(events);
}
BENCHMARK(BM_WizardSetupLines)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  tavrel::bench::initialize_benchmarks(argc, argv);
  tavrel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("BM_PipeAndParse", "BM_RunCli", "run_cli / pipe and parse", "1.3x");
  reporter.print_ratio("BM_PlainReadLongLine", "BM_RunCliLongLine", "run_cli / plain read, one 64 MiB line", "2x");
  reporter.print_ratio("BM_RunCliSetupIgnored", "BM_WizardSetupLines", "setup lines to wizard events / runner alone",
                       "1.3x");
  benchmark::Shutdown();
  return 0;
}

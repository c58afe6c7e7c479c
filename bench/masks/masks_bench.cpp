// How fast the output-line mask runs over a large log compared with copying the same lines.
// Builds about 100 MB of mixed log lines (mostly ordinary, some with credentials, tokens,
// URLs and non-ASCII text), then measures the passes in one run and prints the ratio. The
// program fails (exit 1) when masking is slower than a tenth of the copy.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/mask/mask.hpp"

namespace {

constexpr std::size_t kLogBytes = 100u << 20;

const std::vector<std::string_view> kLines = {
    "2024-05-01T10:00:00.123Z INFO  [worker-3] job 48213 finished in 12.4s (exit 0)",
    "2024-05-01T10:00:01.551Z DEBUG http: GET /api/v1/projects/17/pipelines?page=2 -> 200",
    "Receiving objects: 100% (5210/5210), 12.31 MiB | 8.20 MiB/s, done.",
    "npm WARN deprecated inflight@1.0.6: This module is not supported, and leaks memory.",
    "   Compiling serde_json v1.0.117 (/home/dev/.cargo/registry/src/index.crates.io)",
    "warning: unused variable: `result` --> src/main.rs:42:9",
    "[INFO] Building jar: /builds/team/app/target/app-1.4.2-SNAPSHOT.jar",
    "Step 7/12 : RUN apt-get update && apt-get install -y --no-install-recommends curl",
    "> Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl",
    "origin\thttps://oauth2:glpat-AbCdEf1234567890xyz@gitlab.lab.example/team/app.git (fetch)",
    "DB_PASSWORD=hunter2hunter2 DB_HOST=db.lab.example DB_PORT=5432",
    R"({"access_token":"ya29.a0AfB_byC1234567890","expires_in":3599,"token_type":"Bearer"})",
    "GET /oauth/callback?code=4/0AbCdEf&state=xyz123&lang=en HTTP/1.1",
    "layer sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 pushed",
    "Überprüfung abgeschlossen: 12 Dateien, 0 Fehler — alles in Ordnung",
    "2024-05-01T10:00:02Z ERROR connect to postgres://app@db.lab.example:5432/app failed",
};

const std::string& log_text() {
  static const std::string text = [] {
    std::string out;
    out.reserve(kLogBytes + 256);
    std::mt19937 random(7);
    // Ordinary lines dominate a real log; the first eight kinds are picked most often.
    std::discrete_distribution<std::size_t> pick({20, 20, 15, 10, 10, 10, 10, 5, 1, 1, 1, 1, 1, 1,
                                                  2, 1});
    while (out.size() < kLogBytes) {
      out += kLines[pick(random)];
      out += '\n';
    }
    return out;
  }();
  return text;
}

template <typename LineFn>
void for_each_line(std::string_view text, LineFn&& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    fn(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

void BM_CopyLines(benchmark::State& state) {
  const std::string& text = log_text();
  std::string out;
  out.reserve(text.size());
  for (auto _ : state) {
    out.clear();
    for_each_line(text, [&](std::string_view line) {
      out += line;
      out += '\n';
    });
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The same copy with each line first taken into a text of its own, as the mask returns it.
void BM_CopyLineTexts(benchmark::State& state) {
  const std::string& text = log_text();
  std::string out;
  out.reserve(text.size());
  for (auto _ : state) {
    out.clear();
    for_each_line(text, [&](std::string_view line) {
      out += std::string(line);
      out += '\n';
    });
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The mask in its appending form, each line masked straight into the output buffer.
void BM_MaskLines(benchmark::State& state) {
  const std::string& text = log_text();
  std::string out;
  out.reserve(text.size());
  for (auto _ : state) {
    out.clear();
    for_each_line(text, [&](std::string_view line) {
      tavrel::mask_output_line_into(line, out);
      out += '\n';
    });
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The same with each masked line returned as a text of its own (reported, not checked).
void BM_MaskLineTexts(benchmark::State& state) {
  const std::string& text = log_text();
  std::string out;
  out.reserve(text.size());
  for (auto _ : state) {
    out.clear();
    for_each_line(text, [&](std::string_view line) {
      out += tavrel::mask_output_line(line);
      out += '\n';
    });
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_CopyLines)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CopyLineTexts)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_MaskLines)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_MaskLineTexts)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps each benchmark's throughput so that the ratio can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto found = run.counters.find("bytes_per_second");
      if (found != run.counters.end()) rates_[run.benchmark_name()] = found->second.value;
    }
  }
  double rate(const std::string& name) const {
    const auto found = rates_.find(name);
    return found == rates_.end() ? 0 : found->second;
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  log_text();  // build the log before timing starts
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double copy = reporter.rate("BM_CopyLines/min_time:1.000");
  const double copy_texts = reporter.rate("BM_CopyLineTexts/min_time:1.000");
  const double mask = reporter.rate("BM_MaskLines/min_time:1.000");
  const double mask_texts = reporter.rate("BM_MaskLineTexts/min_time:1.000");
  if (copy <= 0 || copy_texts <= 0 || mask <= 0 || mask_texts <= 0) {
    std::fprintf(stderr, "all four benchmarks must run to compare them\n");
    return 1;
  }
  const double ratio = mask / copy;
  std::printf(
      "log %.0f MB: copy %.0f MB/s, copy into line texts %.0f MB/s, mask %.0f MB/s, "
      "mask into line texts %.0f MB/s\n",
      static_cast<double>(log_text().size()) / 1e6, copy / 1e6, copy_texts / 1e6, mask / 1e6,
      mask_texts / 1e6);
  std::printf("mask/copy = %.3f (must be >= 0.100), mask into line texts/copy into line texts = %.3f\n",
              ratio, mask_texts / copy_texts);
  return ratio >= 0.1 ? 0 : 1;
}

// How fast the output-line mask runs over real log text compared with copying the same lines.
// The text comes in kinds (plain ASCII log lines, lines with non-ASCII words, URLs without and
// with credentials, key=value lines, JSON lines), about 24 MB of each, and every kind is
// measured on its own beside a copy of the same lines in the same run, so that no kind can hide
// behind the others; each pair runs in several rounds and keeps its best. The program prints
// each kind's ratio and fails (exit 1) when masking any kind is slower than a tenth of its copy.

#include <benchmark/benchmark.h>

#include "bench/lib/benchmark_args.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/mask/mask.hpp"

namespace {

const std::size_t kKindBytes = tavrel::bench::sized<std::size_t>(24u << 20, 240u << 10);
constexpr double kAim = 0.1;
const int kRounds = tavrel::bench::sized(3, 1);

struct Kind {
  const char* name;
  std::vector<std::string_view> lines;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"log",
       {"2024-05-01T10:00:00.123Z INFO  [worker-3] job 48213 finished in 12.4s (exit 0)",
        "Receiving objects: 100% (5210/5210), 12.31 MiB | 8.20 MiB/s, done.",
        "npm WARN deprecated inflight@1.0.6: This module is not supported, and leaks memory.",
        "   Compiling serde_json v1.0.117 (/home/dev/.cargo/registry/src/index.crates.io)",
        "warning: unused variable: `result` --> src/main.rs:42:9",
        "[INFO] Building jar: /builds/team/app/target/app-1.4.2-SNAPSHOT.jar",
        "Step 7/12 : RUN apt-get update && apt-get install -y --no-install-recommends curl",
        "layer sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 pushed",
        "> Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl"}},
      {"non-ascii",
       {"Überprüfung abgeschlossen: 12 Dateien, 0 Fehler — alles in Ordnung",
        "2024-05-01 10:00:02 AVERTISSEMENT la tâche « export » a échoué après 3 essais",
        "Сборка завершена: 42 файла, предупреждений нет",
        "構成ファイルを読み込みました: /etc/app/設定.toml (12 項目)",
        "INFO café-service répond en 12 ms · état: prêt ✓",
        "Ошибка: пароль не подходит для пользователя dev (попытка 2)",
        "ERROR Straße nicht gefunden: token ungültig für Benutzer müller"}},
      {"url",
       {"2024-05-01T10:00:01.551Z DEBUG http: GET /api/v1/projects/17/pipelines?page=2 -> 200",
        "Fetching https://gitlab.lab.example/team/app.git/info/refs?service=git-upload-pack",
        "Downloading https://registry.npmjs.org/left-pad/-/left-pad-1.3.0.tgz (2.1 kB)",
        "GET /oauth/callback?code=4/0AbCdEf&state=xyz123&lang=en HTTP/1.1",
        "see https://docs.lab.example/guide/setup#proxy for the proxy settings",
        "redirect to https://portal.lab.example/login?next=%2Fprojects%2F17 (302)",
        "mail dev@lab.example about https://ci.lab.example/jobs/48213/artifacts"}},
      {"url-credentials",
       {"origin\thttps://oauth2:glpat-AbCdEf1234567890xyz@gitlab.lab.example/team/app.git (fetch)",
        "2024-05-01T10:00:02Z ERROR connect to postgres://app@db.lab.example:5432/app failed",
        "cloning from https://deploy:s3cr3t@git.lab.example/infra/fleet.git into ./fleet",
        "proxy http://user:pass@proxy.lab.example:3128 refused the connection",
        "remote: https://ci-token@gitlab.lab.example/team/app.git/ (push)"}},
      {"key-value",
       {"DB_PASSWORD=hunter2hunter2 DB_HOST=db.lab.example DB_PORT=5432",
        "export API_TOKEN=abc123 LOG_LEVEL=debug WORKERS=4",
        "level=info msg=\"request done\" status=200 duration=12ms path=/api/v1/me",
        "client_secret: 9f8e7d6c5b4a client_id: tavrel-cli scope: openid",
        "level=warn msg=\"slow query\" table=users rows=1200 elapsed=3.2s",
        "retries=3 timeout=20s backoff=exponential jitter=0.2"}},
      {"json",
       {R"({"access_token":"ya29.a0AfB_byC1234567890","expires_in":3599,"token_type":"Bearer"})",
        R"({"level":"info","ts":"2024-05-01T10:00:00Z","msg":"listening","addr":":8080"})",
        R"({"id":48213,"status":"success","duration":12.4,"ref":"main","user":{"name":"dev"}})",
        R"({"event":"push","repo":"team/app","commits":3,"message":"Fix the cache größe"})",
        R"({"password":"hunter2","user":"dev","host":"db.lab.example","port":5432})"}},
  };
  return all;
}

std::map<std::string, std::string>& texts() {
  static std::map<std::string, std::string> built;
  return built;
}

const std::string& text_of(const Kind& kind) {
  auto& built = texts();
  auto found = built.find(kind.name);
  if (found != built.end()) return found->second;
  std::string out;
  out.reserve(kKindBytes + 256);
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, kind.lines.size() - 1);
  while (out.size() < kKindBytes) {
    out += kind.lines[pick(random)];
    out += '\n';
  }
  return built.emplace(kind.name, std::move(out)).first->second;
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

void copy_lines(benchmark::State& state, const Kind* kind) {
  const std::string& text = text_of(*kind);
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

// The mask in its appending form, each line masked straight into the output buffer.
void mask_lines(benchmark::State& state, const Kind* kind) {
  const std::string& text = text_of(*kind);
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

// Keeps each benchmark's best throughput so that the ratios can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto found = run.counters.find("bytes_per_second");
      if (found == run.counters.end()) continue;
      double& best = rates_[run.run_name.function_name];
      best = std::max(best, found->second.value);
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
  for (const Kind& kind : kinds()) text_of(kind);  // build the texts before timing starts
  // Rounds of copy and mask side by side, the best of each kept: on a shared machine the load
  // changes between runs, and the best run is the one it disturbed least.
  const double kMinTime = tavrel::bench::sized(0.2, 0.000001);
  for (int round = 0; round < kRounds; ++round) {
    for (const Kind& kind : kinds()) {
      benchmark::RegisterBenchmark((std::string("copy/") + kind.name).c_str(), copy_lines, &kind)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(kMinTime);
      benchmark::RegisterBenchmark((std::string("mask/") + kind.name).c_str(), mask_lines, &kind)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(kMinTime);
    }
  }
  tavrel::bench::initialize_benchmarks(argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bool all_met = true;
  for (const Kind& kind : kinds()) {
    const double copy = reporter.rate(std::string("copy/") + kind.name);
    const double mask = reporter.rate(std::string("mask/") + kind.name);
    if (copy <= 0 || mask <= 0) {
      std::printf("%-16s not measured\n", kind.name);
      all_met = false;
      continue;
    }
    const double ratio = mask / copy;
    all_met = all_met && ratio >= kAim;
    std::printf("%-16s copy %6.0f MB/s  mask %6.0f MB/s  mask/copy = %.3f (must be >= %.3f)\n",
                kind.name, copy / 1e6, mask / 1e6, ratio, kAim);
  }
  return tavrel::bench::aims_exit(all_met);
}

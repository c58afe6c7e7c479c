// The dispatcher's and the gate's loop-metric families from a spool of 200,000 records (every
// kind), against `jq` grouping the same file by type, measured in the same run; aim: at most 1x.
// Run by hand: build/bench/loop_metrics/tavrel_loop_families_bench.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/lib/best_seconds.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/services/loop_inputs/loop_inputs.hpp"
#include "cli/src/services/loop_metrics/loop_metrics.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tavrel;

constexpr int kRecords = 200'000;
constexpr int kRounds = 3;
constexpr std::uint64_t kNow = 1'772'668'800;

std::string spool_text() {
  std::string text;
  const char* areas[] = {"portal", "corvexa", "miltrane"};
  for (int i = 0; i < kRecords; ++i) {
    json record;
    switch (i % 5) {
      case 0:
        record = {{"type", "wake"}, {"job", i % 2 ? "gate" : "dispatch"}, {"cause", "event"}, {"outcome", "ok"},
                  {"causes", i % 4}, {"latency_ms", i % 400000}};
        break;
      case 1:
        record = {{"type", "run"}, {"worktree", "/wt/" + std::to_string(i % 3000)}, {"kind", "claude"},
                  {"model", "claude-opus-4-1"}, {"issue", i % 900},
                  {"tokens", {{"input", i}, {"output", i / 2}, {"cache_read", i * 3}, {"cache_write", i / 7}}}};
        break;
      case 2:
        record = {{"type", "merge"}, {"issue", i % 900}, {"area", areas[i % 3]}, {"tier", i % 4},
                  {"ready_to_main_s", i % 90000}};
        break;
      case 3:
        record = {{"type", "revert"}, {"area", areas[i % 3]}, {"outcome", i % 2 ? "ok" : "failed"}};
        break;
      default:
        record = {{"type", "rate_cap"}, {"job", "dispatch"}};
    }
    record["ts"] = kNow - static_cast<std::uint64_t>(kRecords - i) * 5;
    text += record.dump() + "\n";
  }
  return text;
}

double run_shell(const std::string& line) {
  return bench::best_seconds(kRounds, [&] {
    if (std::system(line.c_str()) != 0) {
      std::fprintf(stderr, "failed: %s\n", line.c_str());
      std::exit(2);
    }
  });
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("tavrel-loop-metrics-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "state/tavrel/loop-metrics");
  const fs::path spool = dir / "state/tavrel/loop-metrics/events.jsonl";
  std::ofstream(spool, std::ios::binary) << spool_text();
  const Env env({{"XDG_STATE_HOME", (dir / "state").string()},
                 {"TAVREL_LOOP_PRICE_CLAUDE_OPUS_4_1", "15,75,1.5,18.75"}},
                ".");

  std::size_t bytes = 0;
  const double jq = run_shell("jq -c -n '[inputs] | group_by(.type) | map({type: .[0].type, n: length})' " +
                              spool.string() + " >/dev/null");
  const double families = bench::best_seconds(kRounds, [&] {
    const auto records = read_jsonl_values(spool);
    bytes += aggregate_loop_metrics(false, records, std::nullopt, kNow, env).size();
    bytes += aggregate_loop_metrics(true, records, json{{"reasons", {{"ci", 2}}}}, kNow, env).size();
  });

  fs::remove_all(dir);

  std::printf("spool of %d records (%zu bytes of families)\n", kRecords, bytes / kRounds);
  std::printf("jq group_by (baseline)      %8.1f ms\n", jq * 1000);
  std::printf("both jobs' families         %8.1f ms  %.2fx the baseline (aim <= 1x)\n", families * 1000, families / jq);
  return bytes > 0 ? 0 : 1;
}

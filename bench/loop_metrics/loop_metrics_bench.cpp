// Two reads of the loop's files, each against a plain tool over the same bytes, measured in the
// same run:
// - the dispatcher's and the gate's families from a spool of 200,000 records (every kind),
//   against `jq` grouping the same file by type; aim: at most 1x;
// - the usage-limit scan of one agent over 500 MB of fresh Claude transcripts (a few limit lines
//   among ordinary ones), against `grep -c` of the same files; aim: at most 3x.
// Run by hand: build/bench/loop_metrics/tavrel_loop_metrics_bench [megabytes of transcripts].

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/lib/best_seconds.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/services/agent_transcripts/usage_limit.hpp"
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

int main(int argc, char** argv) {
  const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500;
  const fs::path dir = fs::temp_directory_path() / ("tavrel-loop-metrics-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "state/tavrel/loop-metrics");
  const fs::path spool = dir / "state/tavrel/loop-metrics/events.jsonl";
  std::ofstream(spool, std::ios::binary) << spool_text();
  const Env env({{"XDG_STATE_HOME", (dir / "state").string()},
                 {"CLAUDE_CONFIG_DIR", (dir / "claude").string()},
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

  // Transcripts: ordinary assistant lines, one recent limit line per file.
  const std::string worktree = "/srv/work/tree";
  std::string folder;
  for (char c : worktree) folder += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  fs::create_directories(dir / "claude/projects" / folder);
  const std::uint64_t now = system_unix_time();
  const std::string ordinary =
      json{{"type", "assistant"}, {"timestamp", format_unix_time(now - 60)},
           {"message", {{"model", "claude-opus-4-1"}, {"content", std::string(400, 'x') + " ran the tests"}}}}
          .dump() + "\n";
  const std::string limit = json{{"type", "system"}, {"timestamp", format_unix_time(now - 60)},
                                 {"content", "Usage limit reached, resets 3pm (Europe/Paris)"}}
                                .dump() + "\n";
  const std::uint64_t per_file = 50ull << 20;
  const std::uint64_t files = std::max<std::uint64_t>(1, (megabytes << 20) / per_file);
  for (std::uint64_t f = 0; f < files; ++f) {
    std::ofstream out(dir / "claude/projects" / folder / ("t" + std::to_string(f) + ".jsonl"), std::ios::binary);
    std::string block;
    while (block.size() < (1u << 20)) block += ordinary;
    for (std::uint64_t written = 0; written < per_file; written += block.size()) out << block;
    out << limit;
  }
  const double grep = run_shell("grep -c -i 'usage limit' " + (dir / "claude/projects" / folder).string() + "/*.jsonl >/dev/null");
  bool in_force = false;
  const double scan = bench::best_seconds(kRounds, [&] {
    in_force = scan_usage_limit_transcripts(env, {{"claude", worktree}}, system_unix_time()).in_force;
  });
  fs::remove_all(dir);

  std::printf("spool of %d records (%zu bytes of families)\n", kRecords, bytes / kRounds);
  std::printf("jq group_by (baseline)      %8.1f ms\n", jq * 1000);
  std::printf("both jobs' families         %8.1f ms  %.2fx the baseline (aim <= 1x)\n", families * 1000, families / jq);
  std::printf("transcripts of %llu MB, limit in force: %s\n", static_cast<unsigned long long>(files * 50),
              in_force ? "yes" : "no");
  std::printf("grep -c (baseline)          %8.1f ms\n", grep * 1000);
  std::printf("usage-limit scan            %8.1f ms  %.2fx the baseline (aim <= 3x)\n", scan * 1000, scan / grep);
  return in_force ? 0 : 1;
}

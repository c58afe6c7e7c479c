// The usage-limit scan of one working Claude agent over 500 MB of fresh transcripts (a few limit
// lines among ordinary ones) as a person's dispatcher run meets it (`tavrel --json issues dispatch
// --label agent::ready --min-ready 0 --dry-run`: the built program as a process, which then pauses
// Claude's claims), against `curl --cacert` sending the GETs the run sent (taken from the server's
// request log) and `grep -c` of the same files, in the same run; aim: at most 3x. Run by hand:
// build/bench/loop_metrics/tavrel_loop_metrics_bench [megabytes of transcripts].


#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/best_seconds.hpp"
#include "bench/lib/run_quiet.hpp"
#include "bench/lib/dry_dispatch.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/issues/reconcile/reconcile_pass.hpp"
#include "testing/fake_clock.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/text/time.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tavrel;

const int kRounds = bench::sized(3, 1);

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : bench::sized<std::uint64_t>(500, 2);

  // The usage-limit scan as a person's dispatcher run meets it: one claimed issue whose Claude
  // agent works in `worktree`, its transcripts ordinary assistant lines with one recent limit line
  // a file; the dry pass finds the limit in force and pauses Claude's claims.
  bench::DryDispatchLab lab;
  if (!lab.ready) return std::fprintf(stderr, "cannot pin the authority\n"), 1;
  lab.server.on("GET", "/api/v4/projects/g/p/repository/branches", testing::Reply{200, "[]"});
  const fs::path worktree = lab.env.temp().mkdir("work/tree");
  std::string folder;
  for (char c : worktree.string()) folder += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  const fs::path transcripts = lab.env.temp().file("claude") / "projects" / folder;
  fs::create_directories(transcripts);
  lab.env.set("CLAUDE_CONFIG_DIR", lab.env.temp().file("claude").string());
  const Env snapshot = lab.env.build();
  const std::uint64_t now = system_unix_time();
  {
    StringWriter out, err;
    Output output{out, err, true};
    LocalRunner runner(snapshot);
    testing::FakeClock clock(now);
    JournalContext journal{output, snapshot, runner, clock};
    lab.gitlab.add_issue("g/p", 1, {{"title", "t"}, {"state", "opened"}, {"labels", {"agent::working", "owner::portal"}}});
    append_dispatch_event(journal, {{"event", "claim"}, {"project", "g/p"}, {"iid", 1}, {"kind", "claude"}});
    append_dispatch_event(journal, {{"event", "start"}, {"project", "g/p"}, {"iid", 1}, {"kind", "claude"},
                                    {"worktree", worktree.string()}, {"pane", "w1:t1"}, {"branch", "1-work"}});
  }
  const std::string ordinary =
      json{{"type", "assistant"}, {"timestamp", format_unix_time(now - 60)},
           {"message", {{"model", "claude-opus-4-1"}, {"content", std::string(400, 'x') + " ran the tests"}}}}
          .dump() + "\n";
  const std::string limit = json{{"type", "system"}, {"timestamp", format_unix_time(now - 60)},
                                 {"content", "Usage limit reached, resets 3pm (Europe/Paris)"}}
                                .dump() + "\n";
  // Files of 50 MB; a small run's of 1 MB.
  const std::uint64_t per_file = bench::sized(50ull << 20, 1ull << 20);
  const std::uint64_t files = std::max<std::uint64_t>(1, (megabytes << 20) / per_file);
  for (std::uint64_t f = 0; f < files; ++f) {
    std::ofstream out(transcripts / ("t" + std::to_string(f) + ".jsonl"), std::ios::binary);
    std::string block;
    while (block.size() < (1u << 20)) block += ordinary;
    for (std::uint64_t written = 0; written < per_file; written += block.size()) out << block;
    out << limit;
  }
  bool in_force = false;
  auto pass = [&]() {
    const json data = bench::run_dry_dispatch({"--label", "agent::ready", "--min-ready", "0"}, snapshot);
    in_force = data.is_object() && data.contains("paused_until") && !data["paused_until"].is_null();
    if (!in_force && !data.is_null())
      std::fprintf(stderr, "the dry-run pass found no usage limit in force: %s\n", data.dump().substr(0, 2000).c_str());
    return in_force;
  };
  const auto timing = bench::time_against_curl_replay(pass, lab.server, lab.ca, lab.env, kRounds + 1);
  if (!timing) return 1;
  std::vector<std::string> grep_args{"grep", "-c", "-i", "usage limit"};
  for (std::uint64_t f = 0; f < files; ++f) grep_args.push_back((transcripts / ("t" + std::to_string(f) + ".jsonl")).string());
  const double grep = bench::best_seconds(kRounds, [&] {
    if (bench::run_quiet(grep_args) != 0) std::exit(2);
  });
  const double scan = timing->pass_us / 1e6;
  const double curl = timing->curl_us / 1e6;

  std::printf("transcripts of %llu MB, limit in force: %s\n", static_cast<unsigned long long>(files * (per_file >> 20)),
              in_force ? "yes" : "no");
  std::printf("curl of its %zu GETs + grep -c (baseline) %8.1f ms + %.1f ms\n", timing->gets, curl * 1000, grep * 1000);
  std::printf("dry pass with the usage-limit scan %8.1f ms  %.2fx the baseline (aim <= 3x)\n", scan * 1000,
              scan / (curl + grep));
  return in_force ? 0 : 1;
}

// The gate's loop-metric families from a spool of 200,000 records (every kind) as a person's
// merging gate run meets them (`tavrel --json issues gate --merge` over an empty board: the built
// program as a process, which reads the spool, builds the families and posts them to
// TAVREL_LOOP_METRICS_PUSH), against `jq` grouping the same file by type plus `curl --cacert`
// sending the GETs the run sent and posting the same families, in the same run; aim: at most 1x.
// Only a real dispatcher pass or a merging gate run builds the families (a dry run builds none),
// and of the two the gate's run over an empty board does nothing else. The run fails unless it
// exits 0 and posts the families. Run by hand: build/bench/loop_metrics/tavrel_loop_families_bench [runs].

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/curl_replay.hpp"
#include "bench/lib/middle_mean.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/fake_vault.hpp"
#include "testing/issues_lab_fixture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const int kRecords = bench::sized(200'000, 2'000);

std::string spool_text(std::uint64_t now) {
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
    record["ts"] = now - static_cast<std::uint64_t>(kRecords - i) * 5;
    text += record.dump() + "\n";
  }
  return text;
}

double micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

int run_bench(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : bench::sized(5, 1);
  testing::TestCa ca;
  testing::LoopbackServer server(ca);
  testing::FakeGitlab gitlab(server);
  testing::FakeVault vault(server);
  testing::EnvBuilder env;
  if (!save_pinned_ca(env.config_dir(), ca.ca_pem())) return std::fprintf(stderr, "cannot pin the authority\n"), 1;
  env.set("TAVREL_GITLAB_HOST", "gitlab.lab.test")
      .set("TAVREL_GITLAB_URL", server.url() + "/")
      .set("TAVREL_PORTAL", server.url())
      .set("XDG_STATE_HOME", env.temp().file("state").string())
      .set("TAVREL_LOOP_METRICS_PUSH", server.url() + "/metrics/job/tavrel")
      .set("TAVREL_LOOP_PRICE_CLAUDE_OPUS_4_1", "15,75,1.5,18.75")
      // The gate's run lines go to a file of the run's own, not to this machine's journal.
      .set("TAVREL_TEST_EVENT_ISOLATION", "1")
      .set("TAVREL_TEST_JOURNAL_PATH", env.temp().file("system-journal").string())
      .set("XDG_RUNTIME_DIR", env.temp().mkdir("run").string());
  issues_lab::install_machine_identity(env, server, gitlab, vault);
  vault.set_secret("tavrel/agents/automerge", {{"enabled", "true"}, {"reviewer_policy", "other-vendor"}});
  // The merger's own identity, as a merging gate run needs it.
  env.temp().write("merger.json",
                   json{{"client_id", "merge-gate"}, {"client_secret", "s3cret"}, {"token_url", server.url() + "/token"}}
                       .dump(),
                   0600);
  env.set("TAVREL_GATE_CREDENTIALS", env.temp().file("merger.json").string())
      .set("TAVREL_GATE_VAULT_ADDR", server.url() + "/");
  server.on("GET", "/api/dev/cli", testing::Reply{503, "{}"});
  vault.accept("tavrel-merger-gate", "machine-access");
  vault.set_secret("tavrel/agents/tavrel-merger", {{"token", "glpat-merger-Zz9"}});
  gitlab.add_token("glpat-merger-Zz9", {{"id", 300}, {"username", "tavrel-merger"}});
  gitlab.add_user({{"id", 100}, {"username", "tavrel-agent"}});
  server.on("POST", "/metrics/job/tavrel", testing::Reply{200, ""});

  const std::uint64_t now = system_unix_time();
  const fs::path spool = env.temp().file("state/tavrel/loop-metrics/events.jsonl");
  fs::create_directories(spool.parent_path());
  std::ofstream(spool, std::ios::binary) << spool_text(now);
  const Env snapshot = env.build();

  // One merging gate run; the families it posted, or none (said) where it failed or posted none.
  auto pass = [&]() -> std::optional<testing::RecordedRequest> {
    const std::size_t before = server.requests().size();
    const auto run = testing::run_tavrel({"--json", "issues", "gate", "--merge", "--project", "g/p"}, snapshot, {},
                                         std::chrono::minutes(2));
    if (run.exit_code != 0) {
      std::fprintf(stderr, "issues gate --merge failed (exit %d): %s%s\n", run.exit_code, run.out.substr(0, 2000).c_str(),
                   run.err.c_str());
      return std::nullopt;
    }
    if (run.out.find("loop metrics: ") != std::string::npos) {
      std::fprintf(stderr, "the families were not taken: %s\n", run.out.substr(0, 2000).c_str());
      return std::nullopt;
    }
    const auto requests = server.requests();
    for (std::size_t i = before; i < requests.size(); ++i)
      if (requests[i].method == "POST" && requests[i].path == "/metrics/job/tavrel" && !requests[i].body.empty())
        return requests[i];
    std::fprintf(stderr, "the gate run posted no families: %s%s\n", run.out.substr(0, 2000).c_str(), run.err.c_str());
    return std::nullopt;
  };

  const std::size_t first = server.requests().size();
  const auto posted = pass();
  if (!posted) return 1;
  const auto requests = server.requests();
  const bench::CurlReplay replay = bench::curl_replay(requests, first, requests.size(), server.url());
  const fs::path families = env.temp().write("families.txt", posted->body);
  // The GETs with the token the run sent them with, then (`next`: none of their options) the post
  // as the program sends it.
  std::string token_header;
  for (std::size_t i = first; i < requests.size() && token_header.empty(); ++i)
    if (requests[i].method == "GET" && requests[i].path.starts_with("/api/v4/"))
      for (const char* name : {"Authorization", "PRIVATE-TOKEN"})
        if (const auto value = requests[i].header(name); value && token_header.empty())
          token_header = std::string(name) + ": " + *value;
  const fs::path list = env.temp().write(
      "curl.cfg", "header = \"" + token_header + "\"\n" + replay.config + "next\nsilent\nshow-error\nfail\nheader = \"content-type: text/plain\"\ncacert = \"" +
                      ca.ca_path().string() + "\"\nurl = \"" + server.url() +
                      posted->target + "\"\ndata-binary = \"@" + families.string() + "\"\noutput = \"/dev/null\"\n");
  const testing::ProgramDriver curl(testing::require_program("curl"));
  const testing::ProgramDriver jq(testing::require_program("jq"));
  // Some of the gate's reads are answered 404 (nothing there) and taken so: only the post must pass.
  const std::vector<std::string> curl_args{"-sS", "--cacert", ca.ca_path().string(), "-K", list.string()};
  const std::vector<std::string> jq_args{"-c", "-n", "[inputs] | group_by(.type) | map({type: .[0].type, n: length})",
                                         spool.string()};

  std::vector<double> ours, grouped, sent;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!pass()) return 1;
    ours.push_back(micros_since(start));
    start = std::chrono::steady_clock::now();
    const auto by_type = jq.run(jq_args, snapshot, {}, std::chrono::minutes(2));
    grouped.push_back(micros_since(start));
    start = std::chrono::steady_clock::now();
    const auto replayed = curl.run(curl_args, snapshot, {}, std::chrono::minutes(2));
    sent.push_back(micros_since(start));
    if (by_type.exit_code != 0 || replayed.exit_code != 0)
      return std::fprintf(stderr, "jq or curl failed: %s%s\n", by_type.err.c_str(), replayed.err.c_str()), 1;
  }
  const double a = bench::middle_mean(ours) / 1000;
  const double b = bench::middle_mean(grouped) / 1000;
  const double c = bench::middle_mean(sent) / 1000;
  std::printf("spool of %d records, %zu bytes of the gate's families posted\n", kRecords, posted->body.size());
  std::printf("jq group_by + curl of its %zu GETs and the post (baseline) %8.1f ms + %.1f ms\n", replay.gets, b, c);
  std::printf("merging gate run over an empty board   %8.1f ms  %.2fx the baseline (aim <= 1x)\n", a, a / (b + c));
  return 0;
}

}  // namespace
}  // namespace tavrel

int main(int argc, char** argv) { return tavrel::run_bench(argc, argv); }

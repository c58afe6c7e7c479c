// How fast `issues status` reads a long dispatch journal. A journal of 100,000 lines (events of
// 400 issues of two projects, as the loop writes them) is written to a temporary file; then, in
// the same run and each best of five rounds: `tavrel --json issues status` as a person runs it
// (the built program as a process) with 20 of those issues on a loopback HTTPS GitLab, against
// `grep -c` of an issue's key over the file (one pass of a fast line matcher) and `curl` of the
// GitLab reads the status made; and the whole lenient read that parses every line, against the
// grep alone. The program prints the ratios and fails (exit 1) when the status takes more than 3
// times its baseline. Beside it, a dispatcher pass's lookups (its journal read, the vendors'
// claims pauses and the live agent runs, in this process: no command does only those) against
// `grep -c '"claims_paused"'`.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/best_seconds.hpp"
#include "bench/lib/curl_replay.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/issues/dispatch/dispatch_pass.hpp"
#include "cli/src/issues/dispatch/dispatch_vendor.hpp"
#include "cli/src/issues/core/run_state.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/ready_issue.hpp"
#include "testing/test_ca.hpp"

namespace {
using namespace tavrel;
using json = nlohmann::json;
namespace fs = std::filesystem;

const int kLines = bench::sized(100'000, 1'000);
const int kRounds = bench::sized(5, 1);
constexpr double kAim = 3.0;

std::string journal_text() {
  static constexpr const char* kEvents[] = {"claim", "start", "review_start", "fix_round", "gate_round", "review",
                                            "would_hold", "cleanup"};
  std::mt19937_64 random(42);
  std::string text;
  for (int i = 0; i < kLines; ++i) {
    json event = {{"event", kEvents[random() % 8]},
                  {"project", random() % 4 == 0 ? "g/other" : "g/p"},
                  {"iid", random() % 400},
                  {"kind", "codex"},
                  {"agent_name", "agent-" + std::to_string(random() % 1000)},
                  {"worktree", "/home/dev/src/monorepo-" + std::to_string(random() % 1000)},
                  {"sha", std::string(40, 'a' + static_cast<char>(random() % 6))},
                  {"round", random() % 4},
                  {"ts", 1'700'000'000 + i}};
    if (i % 500 == 0) event = {{"event", "claims_paused"}, {"project", "g/p"}, {"kind", i % 1000 ? "codex" : "claude"},
                               {"until", 1'700'003'600 + i}};
    stamp_journal_event(event, 1'700'000'000 + i);
    text += journal_line(event);
  }
  return text;
}

double best_seconds(const std::function<void()>& run) { return bench::best_seconds(kRounds, run); }

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("tavrel-journal-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "tavrel");
  const fs::path file = dir / "tavrel" / "dispatch.jsonl";
  {
    std::ofstream out(file, std::ios::binary);
    out << journal_text();
  }
  const Env env({{"XDG_STATE_HOME", dir.string()}}, ".");
  // The count goes to a pipe: with its output on /dev/null GNU grep ends at the first match, and
  // the journal's first line is one.
  auto grep = [&](const std::string& pattern) {
    if (testing::ProgramDriver(testing::require_program("grep")).run({"-c", pattern, file.string()}, Env::from_process()).exit_code < 0)
      std::abort();
  };

  const double baseline = best_seconds([&] { grep("\"iid\":7,"); });
  std::size_t seen = 0;
  // The issues on the board: 20 spread over the journal's 400.
  std::vector<std::uint64_t> shown;
  for (std::uint64_t iid = 7; shown.size() < 20; iid += 19) shown.push_back(iid);
  // `tavrel --json issues status` as a person runs it (the built program as a process), the 20
  // issues on a loopback HTTPS GitLab, against grep and curl of the GitLab reads it made.
  testing::TestCa ca;
  testing::LoopbackServer server(ca);
  testing::FakeGitlab gitlab(server);
  gitlab.accept_token("glpat-bench");
  gitlab.set_token_user(testing::loop_user(7));
  for (std::uint64_t iid : shown)
    testing::add_ready_issue(gitlab, "g/p", iid, 7, {"agent::working", "owner::portal"}, "work " + std::to_string(iid));
  testing::EnvBuilder program_env;
  if (!save_pinned_ca(program_env.config_dir(), ca.ca_pem())) return std::fprintf(stderr, "cannot pin the authority\n"), 1;
  program_env.set("TAVREL_GITLAB_HOST", "gitlab.lab.test")
      .set("TAVREL_GITLAB_URL", server.url() + "/")
      .set("TAVREL_GITLAB_TOKEN", "glpat-bench")
      .set("TAVREL_PORTAL", server.url())
      .set("XDG_STATE_HOME", dir.string())
      .set("XDG_CONFIG_HOME", program_env.temp().file("xdg-config").string())
      .unset("XDG_RUNTIME_DIR");
  const Env program = program_env.build();
  std::size_t first = server.requests().size();
  std::size_t first_end = first;
  const double status = best_seconds([&] {
    const auto run = testing::run_tavrel({"--json", "issues", "status", "--project", "g/p"}, program, {}, std::chrono::minutes(2));
    if (run.exit_code != 0) {
      std::fprintf(stderr, "issues status failed (exit %d): %s%s\n", run.exit_code, run.out.substr(0, 2000).c_str(),
                   run.err.c_str());
      std::exit(1);
    }
    if (first_end == first) first_end = server.requests().size();
  });
  const auto replay = bench::curl_replay(server.requests(), first, first_end, server.url());
  const std::size_t gets = replay.gets;
  const fs::path curl_list = dir / "curl.cfg";
  std::ofstream(curl_list) << replay.config;
  const testing::ProgramDriver curl("/usr/bin/curl");
  const std::vector<std::string> curl_args{"-sS", "--cacert", ca.ca_path().string(), "-H", "PRIVATE-TOKEN: glpat-bench", "-K",
                                           curl_list.string()};
  const double status_baseline = best_seconds([&] {
    grep("\"iid\":7,");
    if (gets > 0 && curl.run(curl_args, program, {}, std::chrono::minutes(2)).exit_code != 0) std::exit(1);
  });
  const double whole = best_seconds([&] { seen += read_dispatch_journal(env).size(); });
  const double pause_baseline = best_seconds([&] { grep("\"claims_paused\""); });
  const double pass = best_seconds([&] {
    const PassJournal read = read_pass_journal(env, "g/p");
    const std::vector<json>& journal = read.all();
    const std::uint64_t now = 1'700'050'000;
    for (const char* kind : {"codex", "claude", "gemini"}) {
      seen += vendor_claims_pause_end(journal, kind, std::nullopt, now).has_value();
      seen += claims_pause_end(journal, kind, std::nullopt, now).has_value();
    }
    seen += live_agent_runs(journal, "g/p").size();
  });
  fs::remove_all(dir);

  std::printf("journal of %d lines (%zu)\n", kLines, seen);
  std::printf("grep -c (baseline)         %8.1f ms\n", baseline * 1000);
  std::printf("grep -c and curl of the %zu GitLab reads of issues status (baseline) %8.1f ms\n", gets,
              status_baseline * 1000);
  std::printf("tavrel issues status, 20 issues %8.1f ms  %.2fx that baseline (aim <= %.0fx)\n", status * 1000,
              status / status_baseline, kAim);
  std::printf("whole lenient read         %8.1f ms  %.2fx the baseline\n", whole * 1000, whole / baseline);
  std::printf("grep -c claims_paused      %8.1f ms\n", pause_baseline * 1000);
  std::printf("one pass's lookups         %8.1f ms  %.2fx that baseline (aim <= %.0fx)\n", pass * 1000,
              pass / pause_baseline, kAim);
  return bench::aims_exit(status / status_baseline <= kAim && pass / pause_baseline <= kAim);
}

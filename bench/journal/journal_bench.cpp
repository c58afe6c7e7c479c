// How fast `issues status` reads a long dispatch journal. A journal of 100,000 lines (events of
// 400 issues of two projects, as the loop writes them) is written to a temporary file; then, in
// the same run and each best of five rounds, three readings are timed: `grep -c` of an issue's
// key over the file (the baseline: one pass of a fast line matcher), the journal queries of
// `issues status` for 20 issues (read the file once, pick out those issues' events with the
// members the board reads, replay them), and the whole lenient read that parses every line. The
// program prints both ratios to the baseline and fails (exit 1) when the status queries take more
// than 3 times the baseline. Beside it, a dispatcher pass's lookups (its journal read, the vendors'
// claims pauses and the live agent runs) against `grep -c '"claims_paused"'`.

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bench/lib/best_seconds.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/issues/dispatch/dispatch_pass.hpp"
#include "cli/src/issues/dispatch/dispatch_vendor.hpp"
#include "cli/src/issues/core/issues_status.hpp"
#include "cli/src/issues/core/run_state.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"

namespace {
using namespace tavrel;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr int kLines = 100'000;
constexpr int kRounds = 5;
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
  // The count goes to a file: with its output on /dev/null GNU grep ends at the first match, and
  // the journal's first line is one.
  const std::string count = (dir / "count").string();
  const std::string grep = "grep -c '\"iid\":7,' " + file.string() + " >" + count;

  const double baseline = best_seconds([&] {
    if (std::system(grep.c_str()) == -1) std::abort();
  });
  std::size_t seen = 0;
  // The issues on the board: 20 spread over the journal's 400.
  std::vector<std::uint64_t> shown;
  for (std::uint64_t iid = 7; shown.size() < 20; iid += 19) shown.push_back(iid);
  const double index_only = best_seconds([&] { seen += index_status_journal(env, "g/p", shown).events_of(7).size(); });
  const double status = best_seconds([&] {
    const JournalIndex index = index_status_journal(env, "g/p", shown);
    for (std::uint64_t iid : shown) {
      const auto& events = index.events_of(iid);
      seen += latest_issue_event(events, "g/p", iid) != nullptr;
      seen += read_last_claim_event(events, "g/p", iid).has_value();
      seen += replay_issue_run_state(events, "g/p", iid).rounds;
    }
  });
  const double whole = best_seconds([&] { seen += read_dispatch_journal(env).size(); });
  const std::string grep_pauses = "grep -c '\"claims_paused\"' " + file.string() + " >" + count;
  const double pause_baseline = best_seconds([&] {
    if (std::system(grep_pauses.c_str()) == -1) std::abort();
  });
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
  std::printf("status queries, 20 issues  %8.1f ms  %.2fx the baseline (aim <= %.0fx)\n", status * 1000,
              status / baseline, kAim);
  std::printf("  of which reading and indexing %.1f ms\n", index_only * 1000);
  std::printf("whole lenient read         %8.1f ms  %.2fx the baseline\n", whole * 1000, whole / baseline);
  std::printf("grep -c claims_paused      %8.1f ms\n", pause_baseline * 1000);
  std::printf("one pass's lookups         %8.1f ms  %.2fx that baseline (aim <= %.0fx)\n", pass * 1000,
              pass / pause_baseline, kAim);
  return status / baseline <= kAim && pass / pause_baseline <= kAim ? 0 : 1;
}

// The follow-up rules of one reconciliation pass for silent reviewers, measured against a plain
// tool over the same bytes in the same run: the issues' events of a 100,000-line journal found in
// one pass (`JournalIndex`), then for 20 issues with two reviewer slots each the idle nudge, the reserved continuation and
// the overdue watch, against `grep -c '"review_start"'` of the file; aim: at most 3x.
// Run by hand: build/bench/review_followups/tavrel_review_followups_bench [lines].

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/lib/best_seconds.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/issues/review/review_followups.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tavrel;

constexpr int kIssues = 20;
constexpr int kRounds = 5;
constexpr std::int64_t kNow = 1'772'668'800;
const char* const kLabels[] = {"review", "review2"};
// What the follow-up rules read of an event.
const std::vector<std::string> kMembers = {"ts",    "tab",        "label",  "kind",           "sha",
                                           "round", "model",      "lens",   "agent_name",     "marker",
                                           "run_tab", "run_started_at", "run_round", "generation", "status"};

std::string head_of(int issue) { return std::string(40 - std::to_string(issue).size(), 'a') + std::to_string(issue); }

ReviewerIdentity reviewer_of(int issue, int slot) {
  ReviewerSlot seat{slot ? "claude" : "codex", ModelChoice{slot ? "claude-sonnet" : "gpt-5", std::nullopt, std::nullopt},
                    kLabels[slot], std::nullopt, slot ? Lens::kSecurityScope : Lens::kGeneral};
  return ReviewerIdentity{"g/p", static_cast<std::uint64_t>(issue), head_of(issue),
                          "p-" + std::to_string(issue) + "-" + kLabels[slot], seat};
}

// Mostly other issues' events; each reviewer started early (and nudged for half of them), so that
// every rule has work to do and the newest events have to be looked through.
std::string journal_text(int lines) {
  std::string text;
  const char* names[] = {"claim", "start", "fix_round", "review_start", "gate_round", "note"};
  for (int issue = 1; issue <= kIssues; ++issue)
    for (int slot = 0; slot < 2; ++slot) {
      const ReviewerIdentity r = reviewer_of(issue, slot);
      json start{{"event", "review_start"}, {"project", "g/p"}, {"iid", issue},  {"kind", r.slot.kind},
                 {"sha", r.sha},            {"round", 1},       {"agent_name", r.agent_name},
                 {"label", r.slot.label},   {"model", r.slot.model.name},
                 {"lens", slot ? "security-scope" : "general"}, {"tab", "w1:t" + std::to_string(issue * 2 + slot)},
                 {"ts", kNow - 8 * 3600}};
      text += start.dump() + "\n";
    }
  for (int i = static_cast<int>(kIssues * 2); i < lines; ++i) {
    json event{{"event", names[i % 6]}, {"project", i % 3 ? "g/p" : "g/other"}, {"iid", 100 + i % 700},
               {"ts", kNow - (lines - i)}, {"agent_name", "p-" + std::to_string(100 + i % 700) + "-review"},
               {"sha", std::string(40, 'b')}, {"round", 1 + i % 3}};
    text += event.dump() + "\n";
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const fs::path dir = fs::temp_directory_path() / ("tavrel-review-followups-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "state/tavrel");
  const fs::path journal = dir / "state/tavrel/dispatch.jsonl";
  std::ofstream(journal, std::ios::binary) << journal_text(lines);
  const Env env({{"XDG_STATE_HOME", (dir / "state").string()}}, ".");
  const HerdrAgentLookup herdr = [](std::string_view agent) -> std::expected<HerdrAgentState, std::string> {
    const std::string name(agent);
    const int issue = std::atoi(name.substr(2).c_str());
    const int slot = name.ends_with("review2") ? 1 : 0;
    return HerdrAgentState{"w1:t" + std::to_string(issue * 2 + slot), "done"};
  };

  const std::string grep_line = "grep -c '\"review_start\"' " + journal.string() + " >/dev/null";
  const double grep = bench::best_seconds(kRounds, [&] {
    if (std::system(grep_line.c_str()) != 0) std::exit(2);
  });
  std::vector<std::uint64_t> iids;
  for (int issue = 1; issue <= kIssues; ++issue) iids.push_back(static_cast<std::uint64_t>(issue));
  std::size_t actions = 0;
  const double rules = bench::best_seconds(kRounds, [&] {
    actions = 0;
    const JournalIndex index = JournalIndex::read(env, "g/p", iids, kMembers);
    for (int issue = 1; issue <= kIssues; ++issue)
      for (int slot = 0; slot < 2; ++slot) {
        const std::vector<json>& events = index.events_of(static_cast<std::uint64_t>(issue));
        const ReviewerIdentity reviewer = reviewer_of(issue, slot);
        actions += nudge_idle_reviewer(events, reviewer, {"anthropic", "openai"}, kNow, herdr).has_value();
        actions += !std::holds_alternative<std::monostate>(reserve_reviewer_continuation(env, events, reviewer, kNow, herdr));
        actions += !std::holds_alternative<std::monostate>(watch_overdue_reviewer(env, events, reviewer, kNow, herdr));
      }
  });
  fs::remove_all(dir);

  std::printf("journal of %d lines, %d issues x 2 reviewers, %zu follow-ups due\n", lines, kIssues, actions);
  std::printf("grep -c (baseline)          %8.1f ms\n", grep * 1000);
  std::printf("follow-up rules             %8.1f ms  %.2fx the baseline (aim <= 3x)\n", rules * 1000, rules / grep);
  return actions > 0 ? 0 : 1;
}

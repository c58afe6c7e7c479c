// The follow-ups for silent reviewers as a person's dispatcher run meets them (`tavrel --json
// issues dispatch --label agent::ready --min-ready 0 --dry-run`: the built program as a process)
// over a 100,000-line journal (mostly earlier runs, each cleaned up): 20 claimed issues, each with
// a green merge request that closes it and the reviewer the pass plans for it started eight hours
// ago, whose tab (in the test kit's herdr) has gone idle without a verdict, so that each issue's
// row is the reviewer's follow-up (asked once to publish its verdict). Against `curl --cacert`
// sending the GETs the run sent (taken from the server's request log), the herdr calls it made
// through the same stand-in, and `grep -c '"review_start"'` of the journal, in the same run; aim:
// at most 3x. The run fails unless it exits 0, sends nothing but GETs and every issue's row is
// that follow-up. Run by hand: build/bench/review_followups/tavrel_review_followups_bench [runs].

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/dry_dispatch.hpp"
#include "cli/src/base/text/time.hpp"
#include "testing/build_dirs.hpp"
#include "testing/external_programs.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const int kIssues = bench::sized(20, 3);
const int kLines = bench::sized(100'000, 1'000);

std::string head_of(int issue) { return std::string(40 - std::to_string(issue).size(), 'a') + std::to_string(issue); }
std::string agent_of(int issue) { return "p-" + std::to_string(issue) + "-review"; }
std::string tab_of(int issue) { return "w1:t" + std::to_string(issue); }

double millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int run_bench(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : bench::sized(8, 1);
  bench::DryDispatchLab lab;
  if (!lab.ready) return std::fprintf(stderr, "cannot pin the authority\n"), 1;
  const std::uint64_t now = system_unix_time();
  const fs::path herdr = testing::source_dir() + "/testing/fake_herdr/herdr";
  lab.gitlab.add_user({{"id", 301}, {"username", "tavrel-reviewer-openai"}});
  lab.gitlab.add_user({{"id", 302}, {"username", "tavrel-reviewer-anthropic"}});
  lab.env.set("TAVREL_AGENTS_MANIFEST",
              lab.env.temp().write("agents.json", R"({"agents":[{"kind":"claude"},{"kind":"codex"}]})").string())
      .set("TAVREL_HERDR_SESSION", "s1")
      .set("TAVREL_HERDR_BIN", herdr.string())
      .set("FAKE_HERDR_STATE", lab.env.temp().file("herdr.json").string())
      .set("TAVREL_DISPATCH_REVIEW_TIMEOUT_MINUTES", "60");

  // The board: each issue claimed by a codex author whose merge request is green at its head.
  json tabs = json::array();
  json agents = json::array();
  for (int issue = 1; issue <= kIssues; ++issue) {
    const auto iid = static_cast<std::uint64_t>(issue);
    lab.gitlab.add_issue("g/p", iid, {{"title", "t"}, {"state", "opened"}, {"labels", {"agent::working", "owner::portal"}}});
    lab.gitlab.add_merge_request(
        "g/p", {{"iid", 100 + iid},
                {"sha", head_of(issue)},
                {"source_branch", std::to_string(issue) + "-fix"},
                {"target_branch", "main"},
                {"web_url", "https://gitlab.lab.test/g/p/-/merge_requests/" + std::to_string(100 + iid)},
                {"description", "Closes #" + std::to_string(issue)},
                {"labels", json::array()},
                {"author", {{"id", testing::kLoopBotId}, {"username", "tavrel-agent"}}},
                {"head_pipeline", {{"id", 1000 + iid}, {"sha", head_of(issue)}, {"status", "success"}}}});
    lab.server.on("GET", "/api/v4/projects/g/p/merge_requests/" + std::to_string(100 + iid) + "/pipelines",
                  testing::Reply{200, json::array({{{"id", 1000 + iid}, {"sha", head_of(issue)}, {"status", "success"},
                                                    {"ref", std::to_string(issue) + "-fix"}}})
                                          .dump()});
    tabs.push_back({{"tab_id", tab_of(issue)}, {"pane_id", "p" + std::to_string(issue)},
                    {"label", std::to_string(issue) + "-review"}});
    agents.push_back({{"name", agent_of(issue)}, {"agent", "claude"}, {"tab_id", tab_of(issue)},
                      {"pane_id", "p" + std::to_string(issue)}, {"agent_status", "done"}});
  }
  // Written again before each run: the kit's herdr keeps every call it answers in its state.
  const std::string herdr_state =
      json{{"workspaces", {{{"workspace_id", "w1"}, {"label", "p"}, {"tabs", tabs}}}}, {"agents", agents}}.dump();
  lab.env.temp().write("herdr.json", herdr_state);

  // The journal: mostly other issues' events, then each issue's claim, start and two reviewers
  // started eight hours ago on its head.
  const fs::path journal_path = lab.env.temp().file("state/tavrel/dispatch.jsonl");
  fs::create_directories(journal_path.parent_path());
  {
    std::ofstream journal(journal_path, std::ios::binary);
    // Earlier runs, each over (cleaned up, nothing kept), this project's and another's.
    const char* names[] = {"claim", "start", "fix_round", "review_start", "gate_round", "cleanup"};
    int lines = 0;
    for (int i = 0; lines < kLines - kIssues * 3; ++i, ++lines) {
      const int run = i / 6;
      json event{{"event", names[i % 6]}, {"project", run % 3 ? "g/p" : "g/other"}, {"iid", 1000 + run},
                 {"ts", now - 9 * 3600 - static_cast<std::uint64_t>(kLines - i)},
                 {"agent_name", "p-" + std::to_string(1000 + run) + "-review"},
                 {"sha", std::string(40, 'b')}, {"round", 1 + run % 3}};
      if (i % 6 == 5) event["kept"] = json::array();
      journal << event.dump() << "\n";
    }
    for (int issue = 1; issue <= kIssues; ++issue) {
      const std::uint64_t started = now - 8 * 3600;
      journal << json{{"event", "claim"}, {"project", "g/p"}, {"iid", issue}, {"kind", "codex"}, {"owner", "portal"},
                      {"ts", started - 3600}}
                     .dump()
              << "\n";
      journal << json{{"event", "start"}, {"project", "g/p"}, {"iid", issue}, {"kind", "codex"},
                      {"worktree", lab.env.temp().file("wt/" + std::to_string(issue)).string()},
                      {"branch", std::to_string(issue) + "-fix"}, {"ts", started - 3500}}
                     .dump()
              << "\n";
      journal << json{{"event", "review_start"}, {"project", "g/p"}, {"iid", issue}, {"sha", head_of(issue)},
                      {"agent_name", agent_of(issue)}, {"kind", "claude"}, {"label", "review"},
                      {"model", "claude-opus"}, {"lens", "general"}, {"round", 1}, {"tab", tab_of(issue)},
                      {"ts", started}}
                     .dump()
              << "\n";
    }
  }
  const Env snapshot = lab.env.build();

  // Each run's rows: every issue's reviewer idle in its tab without a verdict is asked once.
  std::set<std::string> follow_ups;
  json herdr_calls;
  auto pass = [&]() {
    lab.env.temp().write("herdr.json", herdr_state);
    const json data = bench::run_dry_dispatch({"--label", "agent::ready", "--min-ready", "0"}, snapshot);
    if (data.is_null()) return false;
    std::size_t rows = 0;
    for (const json& row : data.value("reconciled", json::array()))
      if (row.value("iid", 0) >= 1 && row.value("iid", 0) <= kIssues && row.value("action", "") == "prompt_reviewer") {
        ++rows;
        follow_ups.insert(row.value("action", "") + ": " + row.value("reason", ""));
      }
    herdr_calls = json::parse(lab.env.temp().read("herdr.json")).value("calls", json::array());
    if (rows == static_cast<std::size_t>(kIssues)) return true;
    std::fprintf(stderr, "the dry-run pass followed up %zu of the %d silent reviewers: %s\n", rows, kIssues,
                 data.dump().substr(0, 3000).c_str());
    return false;
  };
  const auto timing = bench::time_against_curl_replay(pass, lab.server, lab.ca, lab.env, runs);
  if (!timing) return 1;
  for (const std::string& line : follow_ups) std::printf("  %s\n", line.substr(0, 200).c_str());

  // The rest of the baseline: the same herdr calls through the same stand-in, and grep.
  const testing::ProgramDriver herdr_run(herdr);
  const testing::ProgramDriver grep_run(testing::require_program("grep"));
  std::vector<double> herdr_times, greps;
  for (int i = 0; i < runs; ++i) {
    lab.env.temp().write("herdr.json", herdr_state);
    auto start = std::chrono::steady_clock::now();
    for (const json& call : herdr_calls) {
      std::vector<std::string> args{"--session", call.value("session", "")};
      for (const json& arg : call.value("args", json::array())) args.push_back(arg.get<std::string>());
      if (herdr_run.run(args, snapshot).exit_code != 0) return std::fprintf(stderr, "herdr's stand-in failed\n"), 1;
    }
    herdr_times.push_back(millis_since(start));
    start = std::chrono::steady_clock::now();
    const auto counted = grep_run.run({"-c", "\"review_start\"", journal_path.string()}, snapshot);
    greps.push_back(millis_since(start));
    if (counted.exit_code != 0) return std::fprintf(stderr, "grep failed\n"), 1;
  }
  const double ours = timing->pass_us / 1000;
  const double curl = timing->curl_us / 1000;
  const double calls = bench::middle_mean(herdr_times);
  const double grep = bench::middle_mean(greps);
  std::printf("dry pass over %d issues with a silent reviewer each and %d journal lines %.1f ms; curl of its %zu GETs "
              "%.1f ms + its %zu herdr calls %.1f ms + grep -c %.1f ms; ratio %.2f (aim <= 3)\n",
              kIssues, kLines, ours, timing->gets, curl, herdr_calls.size(), calls, grep, ours / (curl + calls + grep));
  return 0;
}

}  // namespace
}  // namespace tavrel

int main(int argc, char** argv) { return tavrel::run_bench(argc, argv); }

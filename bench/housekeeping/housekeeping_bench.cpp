// The housekeeping of a dispatcher pass as a person runs it (`tavrel --json issues dispatch
// --label agent::ready --min-ready 0 --dry-run`: the built program as a process, whose dry pass
// runs the housekeeping steps that only look) over a checkout with 200 worktrees and a
// 100,000-line journal whose issues are all cleaned up already, against what the same look costs
// with plain tools: `curl --cacert` sending the GETs the run sent (taken from the server's request
// log) in one process, then `git worktree list --porcelain` in the checkout and `du -sk` of the
// worktree root, in the same run. Timed twice: first as no real pass has run there (a dry run
// keeps no selection of the journal, so every dry pass reads it whole), then with the selection a
// dispatcher's real pass keeps, which a person's dry pass on that machine reads instead; both must
// find the same housekeeping list. Aim: at most 1.2x. Run by hand:
// build/bench/housekeeping/tavrel_housekeeping_bench [runs].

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
#include "bench/lib/dry_dispatch.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/services/dispatch_journal/pass_journal.hpp"
#include "testing/git_fixture.hpp"

namespace {
using json = nlohmann::json;

const int kWorktrees = tavrel::bench::sized(200, 5);
const int kJournalLines = tavrel::bench::sized(100'000, 1'000);

double millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrel;
  const int runs = argc > 1 ? std::max(4, std::atoi(argv[1])) : bench::sized(8, 1);
  bench::DryDispatchLab lab;
  if (!lab.ready) return std::fprintf(stderr, "cannot pin the authority\n"), 1;
  testing::set_git_identity(lab.env);
  // The checkout where the program looks for the project's: HOME/src/p.
  const std::filesystem::path home = lab.env.temp().file("home");
  const std::filesystem::path checkout = testing::make_project_clone(lab.env, "p", home / "src" / "p");
  const std::filesystem::path root = home / "src" / "p.worktrees";
  const Env setup = lab.env.build();

  // The events are dated just before now, as the program reads its clock.
  const std::uint64_t now = system_unix_time();
  std::filesystem::create_directories(lab.env.temp().file("state/tavrel"));
  std::ofstream journal(lab.env.temp().file("state/tavrel/dispatch.jsonl"));
  int lines = 0;
  auto line = [&](json event) {
    event.emplace("project", "g/p");
    event["ts"] = now - 100'000 + lines;
    journal << event.dump() << "\n";
    ++lines;
  };
  for (int iid = 1; iid <= kWorktrees; ++iid) {
    const std::filesystem::path worktree = root / (std::to_string(iid) + "-work");
    testing::git_in(checkout, setup, {"worktree", "add", "-q", "-b", std::to_string(iid) + "-work", worktree.string()});
    lab.gitlab.add_issue("g/p", static_cast<std::uint64_t>(iid), {{"title", "t"}, {"state", "closed"}, {"labels", json::array()}});
    line({{"event", "claim"}, {"iid", iid}});
    line({{"event", "start"}, {"iid", iid}, {"worktree", worktree.string()}, {"branch", std::to_string(iid) + "-work"}});
    line({{"event", "labels_cleared"}, {"iid", iid}, {"removed", json::array()}});
    line({{"event", "cleanup"}, {"iid", iid}, {"kept", {"author worktree " + worktree.string()}}});
  }
  // The rest: earlier issues of the project, all cleaned up, and another project's events, as a
  // long-lived journal holds them.
  for (int iid = kWorktrees + 1; lines < kJournalLines; ++iid) {
    line({{"event", "claim"}, {"iid", iid}});
    line({{"event", "author_nudge"}, {"iid", iid}});
    line({{"event", "labels_cleared"}, {"iid", iid}, {"removed", json::array()}});
    line({{"event", "cleanup"}, {"iid", iid}, {"kept", json::array()}});
    line({{"event", "claim"}, {"iid", iid}, {"project", "g/other"}});
  }
  journal.close();
  const Env snapshot = lab.env.build();

  nlohmann::json first_cleanup;  // what the first pass found; every later pass must find it again
  auto pass = [&]() {
    const json data = bench::run_dry_dispatch({"--label", "agent::ready", "--min-ready", "0"}, snapshot);
    if (!data.contains("cleanup") || !data["cleanup"].is_array()) {
      if (!data.is_null()) std::fprintf(stderr, "the dry-run pass gave no housekeeping list: %s\n", data.dump().substr(0, 2000).c_str());
      return false;
    }
    if (first_cleanup.is_null()) first_cleanup = data["cleanup"];
    if (data["cleanup"] == first_cleanup) return true;
    std::fprintf(stderr, "a pass found another housekeeping list: %s\nagainst %s\n", data["cleanup"].dump().c_str(),
                 first_cleanup.dump().c_str());
    return false;
  };
  const testing::ProgramDriver git("/usr/bin/git");
  const testing::ProgramDriver du("/usr/bin/du");
  auto direct = [&]() {
    const auto listed = git.run({"-C", checkout.string(), "worktree", "list", "--porcelain"}, snapshot);
    const auto sized = du.run({"-sk", root.string()}, snapshot);
    return listed.exit_code == 0 && sized.exit_code == 0;
  };
  std::vector<double> looks;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!direct()) return std::fprintf(stderr, "git or du failed\n"), 1;
    looks.push_back(millis_since(start));
  }
  const double look = bench::middle_mean(looks);
  auto measure = [&](const char* what) {
    const auto timing = bench::time_against_curl_replay(pass, lab.server, lab.ca, lab.env, runs);
    if (!timing) return false;
    const double ours = timing->pass_us / 1000;
    const double curl = timing->curl_us / 1000;
    std::printf("dry pass over %d worktrees and %d journal lines, %s: %.1f ms; curl of its %zu GETs %.1f ms + git "
                "worktree list and du -sk %.1f ms; ratio %.2f (aim <= 1.20)\n",
                kWorktrees, lines, what, ours, timing->gets, curl, look, ours / (curl + look));
    return true;
  };
  // A dry run keeps no selection of the journal: on a machine where no dispatcher's real pass has
  // run, every dry pass reads the journal whole.
  if (!measure("no kept selection (the journal read whole)")) return 1;
  // Where the dispatcher runs, its real passes keep the selection, which a person's dry pass reads
  // with the lines appended since.
  if (!read_pass_journal_checked(snapshot, "g/p", true, kSelectionRewriteBytes, system_unix_time()))
    return std::fprintf(stderr, "the dispatcher's selection could not be kept\n"), 1;
  if (!measure("with the selection a real pass keeps")) return 1;
  return 0;
}

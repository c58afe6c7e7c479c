// One writing housekeeping pass (`run_housekeeping_pass` as a real dispatcher pass calls it, with
// the pass's journal reading) over a checkout with 200 worktrees and a 100,000-line journal whose
// issues are all cleaned up already, against a look at those worktrees: `git worktree list
// --porcelain` in the checkout and `du -sk` of the worktree root, run directly in the same run.
// Aim: at most 1.5x. The first pass, which finds no kept selection of the journal beside it and
// reads the journal whole, is timed apart. Run by hand:
// build/bench/housekeeping/tavrel_housekeeping_bench [runs].

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/lib/middle_mean.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/issues/housekeeping/housekeeping.hpp"
#include "testing/dispatch_state.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/git_fixture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

namespace {
using json = nlohmann::json;

constexpr int kWorktrees = 200;
constexpr int kJournalLines = 100'000;
constexpr std::uint64_t kNow = 1'800'000'000;

double millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrel;
  const int runs = argc > 1 ? std::max(4, std::atoi(argv[1])) : 8;
  testing::TestCa ca;
  testing::LoopbackServer server(ca);
  testing::FakeGitlab gitlab(server);
  gitlab.accept_token("glpat-bench");
  server.on("GET", "/api/v4/projects/g/p/repository/branches", testing::Reply{200, "[]"});
  testing::EnvBuilder env;
  testing::set_git_identity(env);
  testing::isolate_dispatch_state(env)
      .set("XDG_RUNTIME_DIR", env.temp().file("run").string())
      .set("TAVREL_WORKSPACE_DIR", env.temp().file("no-workspace").string())
      .set("TAVREL_AGENTS_MANIFEST", env.temp().file("no-agents.json").string())
      .set("TAVREL_CACHE_DIR", env.temp().file("cache").string());
  const std::filesystem::path home = env.temp().file("home");
  const std::filesystem::path checkout = testing::make_project_clone(env, "p", home / "src" / "p");
  const std::filesystem::path root = home / "src" / "p.worktrees";
  const Env setup = env.build();

  std::filesystem::create_directories(env.temp().file("state/tavrel"));
  std::ofstream journal(env.temp().file("state/tavrel/dispatch.jsonl"));
  int lines = 0;
  auto line = [&](json event) {
    event.emplace("project", "g/p");
    event["ts"] = kNow - 100'000 + lines;
    journal << event.dump() << "\n";
    ++lines;
  };
  for (int iid = 1; iid <= kWorktrees; ++iid) {
    const std::filesystem::path worktree = root / (std::to_string(iid) + "-work");
    testing::git_in(checkout, setup, {"worktree", "add", "-q", "-b", std::to_string(iid) + "-work", worktree.string()});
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

  const Env snapshot = env.build();
  LocalRunner runner(snapshot);
  testing::FakeClock clock{kNow};
  DispatchArgs options;
  const BotIdentity bot{"tavrel-agent", "bot@lab.test", "glpat-bench"};
  const auto client = build_http_client(curl_client_factory(), ca.ca_pem());
  if (!client) return std::fprintf(stderr, "no HTTP client\n"), 1;
  const auto api = new_gitlab_api(server.url(), "g/p", "glpat-bench", *client);
  if (!api) return std::fprintf(stderr, "no GitLab client\n"), 1;

  auto pass = [&]() {
    StringWriter out_text, err_text;
    Output out(out_text, err_text, true);
    JournalContext journal_ctx{out, snapshot, runner, clock};
    HousekeepingContext ctx{journal_ctx, *api, "g/p", true, 100, "tavrel-agent", options, &bot};
    return run_housekeeping_pass(ctx, read_pass_journal(snapshot, "g/p"), clock.unix_seconds()).has_value();
  };
  auto direct = [&]() {
    RunRequest list{"git", {"-C", checkout.string(), "worktree", "list", "--porcelain"}};
    RunRequest du{"du", {"-sk", root.string()}};
    const auto listed = runner.run(list);
    const auto sized = runner.run(du);
    return listed && listed->success && sized && sized->success;
  };

  const auto first_start = std::chrono::steady_clock::now();
  if (!pass()) return std::fprintf(stderr, "the housekeeping pass failed\n"), 1;
  const double first = millis_since(first_start);
  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!pass()) return std::fprintf(stderr, "the housekeeping pass failed\n"), 1;
    ours.push_back(millis_since(start));
    start = std::chrono::steady_clock::now();
    if (!direct()) return std::fprintf(stderr, "git or du failed\n"), 1;
    theirs.push_back(millis_since(start));
  }
  const double a = bench::middle_mean(ours);
  const double b = bench::middle_mean(theirs);
  std::printf("housekeeping pass over %d worktrees and %d journal lines %.1f ms, git worktree list and du -sk "
              "%.1f ms, ratio %.2f (aim <= 1.50)\n",
              kWorktrees, lines, a, b, a / b);
  std::printf("the first pass, reading the whole journal: %.1f ms\n", first);
  return 0;
}

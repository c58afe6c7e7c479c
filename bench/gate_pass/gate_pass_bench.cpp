// The merge gate's two heavy paths, each against a plain tool doing the same reads, measured in
// the same run. Run by hand: build/bench/gate_pass/tavrel_gate_pass_bench [runs].
//  - A dry `tavrel issues gate` pass as the dispatcher's machine over a board of 100 merge
//    requests on the loopback HTTPS fake GitLab, as a person runs it (the built program as a
//    process), against `curl --cacert` fetching the GitLab
//    requests that pass made, in one process. Aim: at most 1.5x.
//  - `summarise_changes` of a change of 5,000 files and 200,000 changed lines (moved blocks
//    among them) as GitLab lists it, against `git diff --numstat` of the same two commits.
//    Aim: at most 1.2x. No command does this alone, so it is timed in this process.

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/git_bench_env.hpp"
#include "bench/lib/middle_mean.hpp"
#include "testing/gate_board_fixture.hpp"
#include "cli/src/issues/gate/gate_changes.hpp"
#include "testing/program_driver.hpp"

namespace {

using tavrel::gate_board::json;
using tavrel::gate_board::kProject;
namespace testing = tavrel::testing;

double micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

const std::uint64_t kReviews = tavrel::bench::sized<std::uint64_t>(100, 12);

// The board: every fifth merge request behind main, every seventh held, every eleventh with a
// failed pipeline, the rest green.
void fill_board(testing::FakeGitlab& gitlab, std::uint64_t now) {
  for (std::uint64_t issue = 1; issue <= kReviews; ++issue) {
    const std::uint64_t iid = issue + 1000;
    json fields = json::object();
    std::vector<std::string> labels = {"agent::review", issue % 2 ? "owner::miltrane" : "owner::portal"};
    if (issue % 5 == 0) fields["diverged_commits_count"] = 2;
    if (issue % 7 == 0) labels.push_back("agent::hold");
    if (issue % 11 == 0) fields["head_pipeline"] = {{"id", iid * 10}, {"status", "failed"}};
    tavrel::gate_board::add_board_review(gitlab, now, issue, iid, static_cast<char>('a' + issue % 6), fields, labels);
    if (issue % 5 == 0)
      gitlab.set_merge_request_part(kProject, iid, "/commits", json::array({{{"id", "x"}, {"parent_ids", {"p"}}}}));
  }
}

int bench_pass(int runs) {
  testing::TestCa ca;
  testing::LoopbackServer server(ca);
  testing::FakeGitlab gitlab(server);
  testing::FakeVault vault(server);
  testing::EnvBuilder env;
  if (!tavrel::save_pinned_ca(env.config_dir(), ca.ca_pem())) return std::fprintf(stderr, "no pinned CA\n"), 1;
  env.set("TAVREL_GITLAB_HOST", "gitlab.lab.test")
      .set("TAVREL_GITLAB_URL", server.url() + "/")
      .set("TAVREL_PORTAL", server.url())
      .set("XDG_STATE_HOME", env.temp().file("state").string())
      .unset("XDG_RUNTIME_DIR");
  tavrel::issues_lab::install_machine_identity(env, server, gitlab, vault);
  vault.set_secret("tavrel/agents/automerge", {{"enabled", "true"}, {"reviewer_policy", "other-vendor"}});
  gitlab.add_user({{"id", 201}, {"username", "tavrel-reviewer-openai"}});
  gitlab.add_user({{"id", 202}, {"username", "tavrel-reviewer-google"}});
  // The program reads the machine's clock: the board is dated from it.
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  fill_board(gitlab, now);

  const tavrel::Env snapshot = env.build();
  const auto pass = [&]() {
    const auto run = testing::run_tavrel({"--json", "issues", "gate", "--project", kProject}, snapshot, {},
                                         std::chrono::minutes(2));
    if (run.exit_code != 0)
      std::fprintf(stderr, "issues gate failed (exit %d): %s%s\n", run.exit_code, run.out.substr(0, 2000).c_str(),
                   run.err.c_str());
    return run.exit_code;
  };
  if (pass() != 0) return std::fprintf(stderr, "the pass failed\n"), 1;

  std::vector<std::string> curl_args = {"-sS", "--cacert", ca.ca_path().string(), "-H", "Authorization: Bearer glpat-bot-Vq3"};
  std::size_t gets = 0;
  for (const auto& r : server.requests())
    if (r.method == "GET" && r.path.starts_with("/api/v4/")) {
      curl_args.insert(curl_args.end(), {"-o", "/dev/null", server.url() + r.target});
      ++gets;
    }
  const testing::ProgramDriver curl(testing::require_program("curl"));

  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (pass() != 0) return std::fprintf(stderr, "the pass failed\n"), 1;
    ours.push_back(micros_since(start));
    start = std::chrono::steady_clock::now();
    const auto fetched = curl.run(curl_args, env.build(), {}, std::chrono::minutes(2));
    theirs.push_back(micros_since(start));
    if (fetched.exit_code != 0) return std::fprintf(stderr, "curl failed: %s\n", fetched.err.c_str()), 1;
  }
  const double a = tavrel::bench::middle_mean(ours);
  const double b = tavrel::bench::middle_mean(theirs);
  std::printf("dry gate pass over %llu merge requests %.0f us, curl of its %zu GitLab reads %.0f us, ratio %.2f (aim <= 1.50)\n",
              static_cast<unsigned long long>(kReviews), a, gets, b, a / b);
  return 0;
}

const int kFiles = tavrel::bench::sized(5000, 50);
constexpr int kLines = 40;

std::string file_text(int file, bool changed) {
  std::string text;
  for (int line = 0; line < kLines; ++line) {
    // Every fourth file moves its first block of ten lines to its end and rewrites ten others;
    // the rest rewrite their even lines. Each file so has 40 changed lines.
    const bool moves = changed && file % 4 == 0;
    const int at = moves ? (line + 10) % kLines : line;
    text += "file " + std::to_string(file) + " line " + std::to_string(at);
    if ((moves && line >= 20 && line < 30) || (changed && !moves && line % 2 == 0)) text += " changed";
    text += "\n";
  }
  return text;
}

int bench_changes(int runs) {
  testing::TempDir dir;
  const tavrel::Env env(tavrel::bench::git_bench_vars(dir), dir.file("repo").string());
  const testing::ProgramDriver git(testing::require_program("git"));
  const auto run_git = [&](std::vector<std::string> args) {
    const auto result = git.run(args, env, {}, std::chrono::minutes(5));
    if (result.exit_code != 0) std::fprintf(stderr, "git %s failed: %s\n", args[0].c_str(), result.err.c_str());
    return result;
  };
  std::filesystem::create_directories(dir.file("repo/src"));
  std::filesystem::create_directories(dir.file("home"));
  const auto write_all = [&](bool changed) {
    for (int file = 0; file < kFiles; ++file)
      std::ofstream(dir.file("repo/src/f" + std::to_string(file) + ".cpp")) << file_text(file, changed);
  };
  run_git({"init", "-q", "-b", "main"});
  write_all(false);
  run_git({"add", "-A"});
  run_git({"-c", "user.name=b", "-c", "user.email=b@lab.test", "commit", "-qm", "before"});
  write_all(true);
  run_git({"add", "-A"});
  run_git({"-c", "user.name=b", "-c", "user.email=b@lab.test", "commit", "-qm", "after"});

  // The change as GitLab lists it: one entry per file, its diff from the first hunk on.
  const std::string diff = run_git({"diff", "HEAD~1", "HEAD"}).out;
  json changes = json::array();
  std::size_t at = 0;
  while ((at = diff.find("diff --git ", at)) != std::string::npos) {
    const auto next = diff.find("\ndiff --git ", at);
    const std::string_view section = std::string_view(diff).substr(at, next == std::string::npos ? std::string::npos : next + 1 - at);
    const auto plus = section.find("\n+++ b/");
    const auto path_end = section.find('\n', plus + 1);
    const std::string path(section.substr(plus + 7, path_end - plus - 7));
    const auto hunk = section.find("\n@@");
    changes.push_back({{"old_path", path}, {"new_path", path}, {"diff", std::string(section.substr(hunk + 1))}});
    at = next == std::string::npos ? diff.size() : next + 1;
  }
  const json listed = {{"changes", changes}};

  std::vector<double> ours, theirs;
  std::uint64_t lines = 0, moved = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    const auto summary = tavrel::summarise_changes(listed, std::nullopt);
    ours.push_back(micros_since(start));
    lines = moved = 0;
    for (const auto& file : summary) {
      lines += file.added + file.removed;
      moved += file.moved;
    }
    start = std::chrono::steady_clock::now();
    const auto numstat = git.run({"diff", "--numstat", "HEAD~1", "HEAD"}, env, {}, std::chrono::minutes(2));
    theirs.push_back(micros_since(start));
    if (numstat.exit_code != 0) return std::fprintf(stderr, "git diff failed\n"), 1;
  }
  const double a = tavrel::bench::middle_mean(ours);
  const double b = tavrel::bench::middle_mean(theirs);
  std::printf("summarise_changes of %zu files, %llu changed lines (%llu moved) %.0f us, git diff --numstat %.0f us, "
              "ratio %.2f (aim <= 1.20)\n",
              changes.size(), static_cast<unsigned long long>(lines), static_cast<unsigned long long>(moved), a, b, a / b);
  return tavrel::bench::aims_exit(a / b <= 1.2);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(4, std::atoi(argv[1])) : tavrel::bench::sized(20, 1);
  if (int failed = bench_pass(runs)) return failed;
  return bench_changes(runs);
}

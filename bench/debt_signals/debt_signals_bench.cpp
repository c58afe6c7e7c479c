// The weekly debt pass of a dispatcher pass as a person runs it (`tavrel --json issues dispatch
// --label agent::ready --min-ready 1 --dry-run`: the built program as a process, which reads the
// debt signals of the project's checkout in HOME/src) over a generated repository of 20,000
// commits touching 3,000 source files within the last 13 days (git reads its windows from the
// clock, so the dates follow now), against what the same look costs with plain tools: `curl
// --cacert` sending the GETs the run sent (taken from the server's request log) in one process,
// then the same git commands (the base probes, both logs, the line counts in batches of 200) run
// directly one after another, in the same run. Aim: at most 1.3x. Run by hand:
// build/bench/debt_signals/tavrel_debt_signals_bench [rounds].

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/dry_dispatch.hpp"
#include "bench/lib/middle_mean.hpp"
#include "cli/src/base/git/git.hpp"
#include "cli/src/base/host/local_runner.hpp"

namespace {

const int kCommits = tavrel::bench::sized(20000, 200);
const int kFiles = tavrel::bench::sized(3000, 30);
constexpr std::int64_t kSpan = 13 * 86400;
const char* const kAreas[] = {"portal", "lab", "infra"};
const char* const kExtensions[] = {".ts", ".rs", ".sh"};

std::string file_path(int f) {
  return std::string(kAreas[f % 3]) + "/m" + std::to_string(f % 40) + "/f" + std::to_string(f) + kExtensions[f % 3];
}

// A file's content at commit `c`: its own number of lines (1 to 400), the last one naming the commit.
std::string file_body(int f, int c) {
  std::string body;
  const int lines = 1 + (f * 37) % 400;
  body.reserve(2 * static_cast<std::size_t>(lines) + 8);
  for (int l = 1; l < lines; ++l) body += "l\n";
  return body + "c" + std::to_string(c) + "\n";
}

// A fast-import stream on main: the first commit adds every file; the others change one to four
// files each, some of them together with a file of another module, and half carry a co-author.
std::string import_stream(std::int64_t now) {
  std::string s;
  const std::string person = "Ann <ann@example.com>";
  const std::string agent = "tavrel-agent <agent@example.com>";
  auto change = [&](int f, int c) {
    const std::string body = file_body(f, c);
    return "M 644 inline " + file_path(f) + "\ndata " + std::to_string(body.size()) + "\n" + body;
  };
  for (int c = 0; c < kCommits; ++c) {
    const std::int64_t t = now - kSpan + static_cast<std::int64_t>(c) * kSpan / kCommits;
    const std::string message = "Change " + std::to_string(c) +
                                (c % 2 ? "\n\nCo-Authored-By: Bob <bob@example.com>" : "");
    s += "commit refs/heads/main\nmark :" + std::to_string(c + 1) + "\n";
    const std::string& who = c % 3 ? agent : person;
    s += "author " + who + " " + std::to_string(t) + " +0000\ncommitter " + who + " " + std::to_string(t) + " +0000\n";
    s += "data " + std::to_string(message.size()) + "\n" + message + "\n";
    if (c > 0) s += "from :" + std::to_string(c) + "\n";
    if (c == 0) {
      for (int f = 0; f < kFiles; ++f) s += change(f, c);
    } else {
      const int first = static_cast<int>((static_cast<long long>(c) * 7919) % kFiles);
      for (int j = 0; j <= c % 4; ++j) s += change((first + j * 1031) % kFiles, c);
    }
    s += "\n";
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  using nlohmann::json;
  const int rounds = argc > 1 ? std::max(4, std::atoi(argv[1])) : tavrel::bench::sized(4, 1);
  tavrel::bench::DryDispatchLab lab;
  if (!lab.ready) return std::fprintf(stderr, "cannot pin the authority\n"), 1;
  // No system or global git configuration, for the program's git and the direct one alike.
  lab.env.inherit("PATH").set("GIT_CONFIG_NOSYSTEM", "1").set("GIT_CONFIG_GLOBAL", "/dev/null");
  // The checkout where the program looks for the project's: HOME/src/p.
  const std::filesystem::path repo = lab.env.temp().file("home") / "src" / "p";
  std::filesystem::create_directories(repo);
  const tavrel::Env env = lab.env.build();
  tavrel::LocalRunner runner(env);

  const auto made_start = std::chrono::steady_clock::now();
  tavrel::run_git_capture(runner, repo, "git", {"init", "-q", "-b", "main"});
  tavrel::RunRequest import;
  import.program = "git";
  import.args = {"fast-import", "--quiet"};
  import.cwd = repo;
  import.stdin_bytes = import_stream(static_cast<std::int64_t>(std::time(nullptr)) - 60);
  auto imported = runner.run(import);
  if (!imported || !imported->success) {
    std::fprintf(stderr, "git fast-import failed: %s\n", imported ? imported->stderr_text.c_str() : "cannot start git");
    return 1;
  }
  const double made = std::chrono::duration<double>(std::chrono::steady_clock::now() - made_start).count();

  std::size_t would_file = 0;
  auto pass = [&]() {
    const json data = tavrel::bench::run_dry_dispatch({"--label", "agent::ready", "--min-ready", "1"}, env);
    const json debt = data.is_object() ? data.value("debt", json()) : json();
    if (debt.is_object() && debt.value("action", "") == "would_file" && debt.contains("would_file") &&
        !debt["would_file"].empty()) {
      would_file = debt["would_file"].size();
      return true;
    }
    if (!data.is_null()) std::fprintf(stderr, "the dry-run pass gave no debt issues to file: %s\n", debt.dump().substr(0, 2000).c_str());
    return false;
  };
  const auto timing = tavrel::bench::time_against_curl_replay(pass, lab.server, lab.ca, lab.env, rounds);
  if (!timing) return 1;

  // The same commands, run directly, their output left as git printed it.
  std::vector<std::string> paths;
  for (int f = 0; f < kFiles; ++f) paths.push_back(file_path(f));
  std::sort(paths.begin(), paths.end());
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--literal-pathspecs", "-c", "core.quotePath=false"});
    return tavrel::run_git_capture(runner, repo, "git", args);
  };
  std::vector<double> direct;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    git({"rev-parse", "--verify", "--quiet", "origin/main"});
    git({"rev-parse", "--verify", "--quiet", "main"});
    git({"log", "main", "--since=14.days.ago", "--no-merges", "--name-only", "--pretty=format:%x00", "--"});
    git({"log", "main", "--since=90.days.ago", "--no-merges", "--name-only",
         "--pretty=format:%x00%an%x01%(trailers:key=Co-Authored-By,valueonly,unfold,separator=%x02)", "--"});
    for (std::size_t start = 0; start < paths.size(); start += 200) {
      std::vector<std::string> args = {"grep", "-c", "", "main", "--"};
      args.insert(args.end(), paths.begin() + static_cast<std::ptrdiff_t>(start),
                  paths.begin() + static_cast<std::ptrdiff_t>(std::min(paths.size(), start + 200)));
      git(args);
    }
    direct.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const double ours = timing->pass_us / 1e6;
  const double curl = timing->curl_us / 1e6;
  const double look = tavrel::bench::middle_mean(direct);
  std::printf("repository of %d commits and %d files made in %.1f s\n", kCommits, kFiles, made);
  std::printf("dry pass with the debt pass: %.3f s (%zu issues it would file)\n", ours, would_file);
  std::printf("curl of its %zu GETs %.3f s + the same git commands run directly %.3f s\n", timing->gets, curl, look);
  std::printf("ratio: %.2fx (aim: at most 1.3x)\n", ours / (curl + look));
  return 0;
}

// How fast `tavrel check ratchet` runs as a person runs it (the built program as a process)
// against what it cannot avoid, both measured in the same run:
// - ratchet over 2,000 changed files with a stand-in tool, against running that tool twice and
//   the same `git show` commands directly (aim: at most 1.3 times);
// - normalize of a 50 MB SARIF report, against `python3 -c 'import json; json.load(...)'` on
//   the same file (aim: at most 1.5 times).
// Each side runs a few rounds and keeps its best; the program prints the ratios and exits 1 when
// one misses its aim.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/best_seconds.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/git_fixture.hpp"
#include "testing/program_driver.hpp"

namespace {

using namespace tavrel;
namespace fs = std::filesystem;

// Both sides of both comparisons take their best from this same number of rounds; more rounds for
// one side would favour it.
const int kRounds = bench::sized(3, 1);
const int kFiles = bench::sized(2000, 20);

// 50u << 20 is 52,428,800 bytes. The report's writer stops at the first result that reaches this
// size.
const std::size_t kSarifBytes = bench::sized<std::size_t>(50u << 20, 1u << 20);

double best_seconds(const std::function<void()>& work) { return bench::best_seconds(kRounds, work); }

bool report(const char* name, double measured, double baseline, double aim) {
  const double ratio = measured / baseline;
  std::printf("%-40s %8.3f s  baseline %8.3f s  ratio %.2f (aim <= %.2f)%s\n", name, measured, baseline, ratio, aim,
              ratio <= aim ? "" : "  MISSED");
  return ratio <= aim;
}

bool ratchet_bench() {
  testing::EnvBuilder env;
  testing::set_git_identity(env);
  env.set("LIZARD_CCN", "1000");
  const fs::path repo = env.temp().mkdir("repo");
  env.cwd(repo);
  const Env snapshot = env.build();
  testing::git_in(repo, snapshot, {"init", "-q", "-b", "main"});
  std::string list;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = fmt::format("src/f{}.py", i);
    env.temp().write("repo/" + name, fmt::format("def f{} 120 50 20\ndef g{} 90 10 2\n", i, i));
    list += name + "\n";
  }
  testing::git_in(repo, snapshot, {"add", "-A"});
  testing::git_in(repo, snapshot, {"commit", "-q", "-m", "base"});
  // Taken before the files are rewritten: this commit is the old state for both --base and the
  // direct git show calls.
  const std::string base = testing::git_in(repo, snapshot, {"rev-parse", "HEAD"});
  // Every second file is rewritten and left uncommitted. f0.py goes from 120 to 130 in its first
  // line and loses its g0 line, while f1.py stays as committed. The list still names them all.
  for (int i = 0; i < kFiles; i += 2) env.temp().write(fmt::format("repo/src/f{}.py", i), fmt::format("def f{} 130 50 20\n", i));
  // Written after the commit, so the list is not part of the base.
  env.temp().write("repo/files.txt", list);

  const std::string python = testing::require_program("python3").string();
  const std::string stub = testing::source_dir() + "/cli/src/check/testdata/lizard_stub.py";
  LocalRunner runner(snapshot);
  // A failed run ends the benchmark, since best_seconds would otherwise count its short time.
  const double measured = best_seconds([&] {
    const auto run = testing::run_tavrel({"check", "ratchet", "--tool", "lizard", "--files-from", "files.txt", "--out",
                                          "out.json", "--base", base, "ratchet", python, stub},
                                         snapshot, {}, std::chrono::minutes(5));
    if (run.exit_code != 0) {
      std::fprintf(stderr, "check ratchet failed (exit %d): %s%s\n", run.exit_code, run.out.c_str(), run.err.c_str());
      std::exit(1);
    }
  });

  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) files.push_back(fmt::format("src/f{}.py", i));
  const fs::path copy = env.temp().mkdir("copy");
  // The work done by hand: the tool over the working tree, each file's base version written to a
  // second tree, then the tool over that tree.
  const double baseline = best_seconds([&] {
    RunRequest tool{python, {stub}, repo};
    tool.args.insert(tool.args.end(), files.begin(), files.end());
    // The tool gets all the files in one call, so its output grows with their number.
    tool.max_output = kNoOutputCap;
    runner.run(tool);
    for (const std::string& file : files) {
      RunRequest show{"git", {"show", base + ":" + file}, repo};
      show.raw_stdout = true;
      const auto out = runner.run(show);
      // Later rounds find the directory in place, which is no error, and the stream below
      // truncates the file it wrote before.
      fs::create_directories((copy / file).parent_path());
      std::ofstream(copy / file, std::ios::binary) << out->stdout_text;
    }
    // The arguments are relative paths, so changing the directory alone points the same command at
    // the base versions. The copies must be written by then.
    tool.cwd = copy;
    runner.run(tool);
  });
  return report(fmt::format("ratchet, {} changed files", kFiles).c_str(), measured, baseline, 1.3);
}

bool normalize_bench() {
  testing::EnvBuilder env;
  env.inherit("PATH");
  const fs::path dir = env.temp().path();
  env.cwd(dir);
  {
    // The enclosing block closes the stream, and so flushes it, before a program reads the file.
    std::ofstream out(dir / "big.sarif", std::ios::binary);
    out << R"({"runs":[{"tool":{"driver":{"name":"bench"}},"results":[)";
    std::size_t written = 0;
    // Only the results count towards the size, so the finished file is slightly larger than
    // kSarifBytes.
    for (int i = 0; written < kSarifBytes; ++i) {
      const std::string result = fmt::format(
          R"({}{{"ruleId":"rule-{}","level":"warning","message":{{"text":"Something looks off in this place, number {}"}},)"
          R"("locations":[{{"physicalLocation":{{"artifactLocation":{{"uri":"file://{}/src/file{}.py"}},"region":{{"startLine":{}}}}}}}]}})",
          i == 0 ? "" : ",", i % 97, i, dir.string(), i % 500, i % 3000 + 1);
      out << result;
      written += result.size();
    }
    out << "]}]}";
  }
  const Env snapshot = env.build();
  LocalRunner runner(snapshot);
  const double measured = best_seconds([&] {
    const auto run = testing::run_tavrel({"check", "ratchet", "--tool", "sarif", "--raw", "big.sarif", "--out", "out.json",
                                          "normalize"},
                                         snapshot, {}, std::chrono::minutes(5));
    if (run.exit_code != 0) {
      std::fprintf(stderr, "check normalize failed (exit %d): %s%s\n", run.exit_code, run.out.c_str(), run.err.c_str());
      std::exit(1);
    }
  });
  const std::string python = testing::require_program("python3").string();
  const double baseline = best_seconds([&] {
    // The path goes in as an argument and is read from sys.argv[1], so it needs no quoting inside
    // the Python code.
    runner.run(RunRequest{python, {"-c", "import json, sys; json.load(open(sys.argv[1]))", (dir / "big.sarif").string()}});
  });
  return report(fmt::format("normalize, {} MB SARIF", kSarifBytes >> 20).c_str(), measured, baseline, 1.5);
}

}  // namespace

int main() {
  // Both results are stored before they are combined: calling the two inside one && would skip the
  // second benchmark when the first misses its aim.
  const bool ratchet = ratchet_bench();
  const bool normalize = normalize_bench();
  return bench::aims_exit(ratchet && normalize);
}

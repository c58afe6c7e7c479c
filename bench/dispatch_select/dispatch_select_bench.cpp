// One dry-run dispatcher pass (`tavrel --json issues dispatch --label agent::ready --dry-run` as a
// person runs it: the built program as a process) over 300 ready candidates on a loopback HTTPS
// GitLab, against `curl --cacert`
// sending the same GETs (taken from the server's request log) in one process, measured in the
// same run. Aim: at most 1.5x. Run by hand: build/bench/dispatch_select/tavrel_dispatch_select_bench [runs].

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/dry_dispatch.hpp"
#include "bench/lib/middle_mean.hpp"

namespace {
using json = nlohmann::json;

// Fills a fake GitLab with ready issues, runs the program once to learn which GETs a pass makes,
// and turns those into a curl config file. The timed loop then alternates one program run with one
// curl run against the same server, and the two middle means give the ratio. The untimed first
// pass has to come before the config is built, because the request log is its only source.
const std::uint64_t kCandidates = tavrel::bench::sized<std::uint64_t>(300, 20);
constexpr std::uint64_t kPerson = tavrel::bench::kDispatchPerson;

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrel;
  // A given count is raised to at least 4, so both 2 and text that is not a number give 4 runs;
  // the default is not raised.
  const int runs = argc > 1 ? std::max(4, std::atoi(argv[1])) : bench::sized(10, 1);
  tavrel::testing::TestCa ca;
  tavrel::testing::LoopbackServer server(ca);
  tavrel::testing::FakeGitlab gitlab(server);
  tavrel::testing::EnvBuilder env;
  // The comma expression prints the message, drops fprintf's result and returns 1 from main; the
  // later error exits work the same way.
  if (!bench::set_up_dry_dispatch(ca, server, gitlab, env)) return std::fprintf(stderr, "cannot pin the authority\n"), 1;
  for (std::uint64_t iid = 1; iid <= kCandidates; ++iid) {
    tavrel::testing::add_ready_issue(gitlab, "g/p", iid, kPerson, {"agent::ready", "owner::portal"},
                                     "work " + std::to_string(iid));
  }
  const Env snapshot = env.build();

  // The three limits are all set to the candidate count, so none of them is lower than the number
  // of issues added above.
  auto pass = [&]() {
    const auto run = tavrel::testing::run_tavrel({"--json", "issues", "dispatch", "--label", "agent::ready", "--max", std::to_string(kCandidates),
                                                  "--concurrent", std::to_string(kCandidates), "--max-open-mrs",
                                                  std::to_string(kCandidates), "--min-ready", "0",
                                                  "--dry-run"},
                                                 snapshot, {}, std::chrono::minutes(2));
    // Exit code 0 is not enough: the claimed array must open with an object, so a pass that prints
    // an empty list counts as failed.
    if (run.exit_code == 0 && run.out.find("\"claimed\":[{") != std::string::npos) return true;
    std::fprintf(stderr, "the dry-run pass failed (exit %d): %s%s\n", run.exit_code, run.out.substr(0, 2000).c_str(),
                 run.err.c_str());
    return false;
  };

  // One pass first: its GETs are what curl sends.
  const std::size_t before = server.requests().size();
  if (!pass()) return std::fprintf(stderr, "the dry-run pass failed\n"), 1;
  const auto requests = server.requests();
  std::ostringstream config;
  std::size_t gets = 0;
  for (std::size_t i = before; i < requests.size(); ++i) {
    // Stops at any other method, since a dry run must not write and the curl config carries only
    // URLs to GET.
    if (requests[i].method != "GET") return std::fprintf(stderr, "a dry run wrote: %s\n", requests[i].target.c_str()), 1;
    // curl pairs each url with an output entry, so every URL needs its own; a body without one
    // would go to standard output.
    config << "url = \"" << server.url() << requests[i].target << "\"\noutput = \"/dev/null\"\n";
    ++gets;
  }
  const std::filesystem::path list = env.temp().write("curl.cfg", config.str());
  const tavrel::testing::ProgramDriver curl("/usr/bin/curl");
  // One -K file puts all the GETs in a single curl process, which can reuse its connection, and
  // --cacert makes curl accept the test authority's certificate.
  const std::vector<std::string> curl_args{"-sS", "--cacert", ca.ca_path().string(), "-H",
                                           "Authorization: Bearer glpat-bench", "-K", list.string()};

  std::vector<double> ours;
  std::vector<double> theirs;
  // Alternating the two sides lets a drift in machine load fall on both rather than skew one.
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!pass()) return std::fprintf(stderr, "the dry-run pass failed\n"), 1;
    ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());

    start = std::chrono::steady_clock::now();
    const auto result = curl.run(curl_args, env.build());
    theirs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (result.exit_code != 0) return std::fprintf(stderr, "curl failed: %s\n", result.err.c_str()), 1;
  }
  const double a = bench::middle_mean(ours);
  const double b = bench::middle_mean(theirs);
  // The aim is only printed: a ratio above 1.50 still exits with 0.
  std::printf("dry-run pass over %llu candidates (%zu GETs) %.1f ms, curl %.1f ms, ratio %.2f (aim <= 1.50)\n",
              static_cast<unsigned long long>(kCandidates), gets, a, b, a / b);
  return 0;
}

// `tavrel access-check` over a matrix of 200 probes against a loopback HTTPS lab, against
// `curl --parallel` making the same 200 requests with the same concurrency (one at a time, as the
// probes run), measured in the same run. Aim: at most 1.3x.
// Run by hand: build/bench/access_check/tavrel_access_check_bench [runs].

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/middle_mean.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/test_ca.hpp"

namespace {

using tavrel::testing::ProgramDriver;

// The matrix, curl's URL list and the printed counts all use this one number, so both sides keep
// making the same number of requests.
const int kProbes = tavrel::bench::sized(200, 20);

// One run's wall time in milliseconds; a failed run ends the benchmark.
double timed_run(const ProgramDriver& driver, const std::vector<std::string>& args, const tavrel::Env& env,
                 const char* name, int expected_exit) {
  // The steady clock keeps a change to the system time out of the result. The span covers the
  // whole call, process start included, and closes before the exit code is looked at.
  const auto start = std::chrono::steady_clock::now();
  const auto result = driver.run(args, env, {}, std::chrono::seconds(120));
  const auto took = std::chrono::steady_clock::now() - start;
  // A program that gives up early would look fast, so its time must not reach the averages. Each
  // output stream is cut to 2,000 bytes.
  if (result.exit_code != expected_exit) {
    std::fprintf(stderr, "%s failed (exit %d): %s%s\n", name, result.exit_code, result.out.substr(0, 2000).c_str(),
                 result.err.substr(0, 2000).c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(took).count();
}

}  // namespace

int main(int argc, char** argv) {
  // A count given by hand is raised to at least 4: "20" gives 20, "2" gives 4, and text that is no
  // number reads as 0 and so gives 4 too.
  const int runs = argc > 1 ? std::max(4, std::atoi(argv[1])) : tavrel::bench::sized(12, 1);
  tavrel::testing::TestCa ca;
  tavrel::testing::LoopbackServer server(ca);
  server.on_prefix("GET", "/p/", tavrel::testing::Reply{200, R"({"ok":true})"});

  nlohmann::json probes = nlohmann::json::array();
  // --fail turns an HTTP error status into a non-zero exit, which timed_run then catches.
  std::vector<std::string> curl_args{"--silent", "--show-error", "--fail", "--parallel", "--parallel-max", "1",
                                     "--cacert", ca.ca_path().string(), "--output", "/dev/null"};
  // Both request lists grow in step: i = 7 adds the probe page-7 and the URL ending in /p/7.
  for (int i = 0; i < kProbes; ++i) {
    const std::string path = "/p/" + std::to_string(i);
    probes.push_back({{"service", "lab"}, {"check", "page-" + std::to_string(i)}, {"kind", "http"}, {"target", "lab"},
                      {"path", path}, {"expect", {{"anonymous", {{"status", {200}}}}}}});
    curl_args.push_back(server.url() + path);
    // curl pairs each --output with one URL. The list starts with one, so each URL but the last
    // adds the next: 1 + 199 for 200 URLs. A URL left without one would print its body to stdout.
    if (i + 1 < kProbes) curl_args.insert(curl_args.end(), {"--output", "/dev/null"});
  }
  tavrel::testing::EnvBuilder env;
  // The server must already be up here, as its URL goes into the file. The key "lab" is the name
  // the probes give as their target.
  env.temp().write("matrix.json", nlohmann::json{{"version", 1},
                                                 {"identities", {"anonymous"}},
                                                 {"targets", {{"lab", server.url()}}},
                                                 {"probes", probes}}
                                      .dump());
  env.temp().write("credentials.json", nlohmann::json{{"client_id", "bench"},
                                                      {"client_secret", "bench-secret-0123"},
                                                      {"token_url", server.url() + "/token"},
                                                      {"identities", {{"nobody", {}}}}}
                                           .dump());
  env.set("TAVREL_LAB_CA", ca.ca_path().string());
  const tavrel::Env snapshot = env.build();

  const ProgramDriver tavrel_driver(tavrel::testing::tavrel_program());
  const ProgramDriver curl_driver(tavrel::testing::require_program("curl").string());
  const std::vector<std::string> tavrel_args{"access-check", "--no-push",
                                             "--matrix", env.temp().file("matrix.json").string(),
                                             "--credentials", env.temp().file("credentials.json").string()};
  // Two rounds of each program whose times are dropped, so first-run costs such as cold file
  // caches stay out of the averages.
  for (int i = 0; i < 2; ++i) {
    timed_run(tavrel_driver, tavrel_args, snapshot, "tavrel", 0);
    timed_run(curl_driver, curl_args, snapshot, "curl", 0);
  }
  // Interleaved, so that a change in the machine's load falls on both alike.
  std::vector<double> tavrel_ms, curl_ms;
  for (int i = 0; i < runs; ++i) {
    tavrel_ms.push_back(timed_run(tavrel_driver, tavrel_args, snapshot, "tavrel", 0));
    curl_ms.push_back(timed_run(curl_driver, curl_args, snapshot, "curl", 0));
  }
  const double t = tavrel::bench::middle_mean(tavrel_ms);
  const double c = tavrel::bench::middle_mean(curl_ms);
  std::printf("tavrel access-check, %d probes: %8.1f ms\n", kProbes, t);
  std::printf("curl --parallel-max 1, %d URLs: %8.1f ms\n", kProbes, c);
  // 260 ms against 200 ms prints 1.30x. The aim is only printed: a miss still exits 0.
  std::printf("ratio:                          %8.2fx (aim: at most 1.3x)\n", t / c);
  server.stop();
  return 0;
}

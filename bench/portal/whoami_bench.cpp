// The latency the desktop sees: `tavrel whoami --json` with a stored session against a loopback
// HTTPS portal, against `curl --cacert` fetching the same answer from the same server, measured
// in the same run: rounds of one run each, the ratio of a round its two times, the bench's ratio
// the median of the rounds'. Aim: at most 1.1x; past it the bench says MISSED.
// Run by hand: build/bench/portal/tavrel_whoami_bench [runs].

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/median.hpp"
#include "testing/env_builder.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/test_ca.hpp"

namespace {

using tavrel::testing::ProgramDriver;

constexpr const char* kMe = R"({"username":"ann","email":"ann@lab"})";

// Runs the program once and returns its wall time in microseconds; a failed run ends the
// benchmark, since its time would mean nothing.
double timed_run(const ProgramDriver& driver, const std::vector<std::string>& args,
                 const tavrel::Env& env, const char* name) {
  const auto start = std::chrono::steady_clock::now();
  const auto result = driver.run(args, env);
  const auto took = std::chrono::steady_clock::now() - start;
  if (result.exit_code != 0 || result.out.find("ann@lab") == std::string::npos) {
    std::fprintf(stderr, "%s failed (exit %d): %s%s\n", name, result.exit_code, result.out.c_str(),
                 result.err.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(took).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(4, std::atoi(argv[1])) : tavrel::bench::sized(100, 2);
  tavrel::testing::TestCa ca;
  tavrel::testing::LoopbackServer server(ca);
  server.on("GET", "/api/me", tavrel::testing::Reply{200, kMe});

  // A signed-in person, as login leaves the folder: the pinned authority and a session whose
  // access token is far from due.
  tavrel::testing::EnvBuilder env;
  env.temp().write("config/ca.crt", ca.ca_pem());
  const nlohmann::json session{
      {"portal", server.url()},
      {"tokens",
       {{"access_token", "access-token-bench-0123456789abcdef"},
        {"refresh_token", "refresh-token-bench-0123456789abcdef"},
        {"expires_at", 4102444800u},
        {"refresh_expires_at", nullptr},
        {"token_endpoint", server.url() + "/token"},
        {"revocation_endpoint", server.url() + "/revoke"},
        {"client_id", "tavrel-cli"}}},
      {"username", "ann"}};
  env.temp().write("config/session.json", session.dump(2), 0600);
  const tavrel::Env snapshot = env.build();

  const ProgramDriver tavrel_driver(tavrel::testing::tavrel_program());
  const ProgramDriver curl_driver("/usr/bin/curl");
  const std::vector<std::string> tavrel_args{"whoami", "--json"};
  const std::vector<std::string> curl_args{"--silent", "--show-error", "--fail", "--cacert",
                                           ca.ca_path().string(), server.url() + "/api/me"};

  for (int i = 0; i < tavrel::bench::sized(5, 1); ++i) {
    timed_run(tavrel_driver, tavrel_args, snapshot, "tavrel");
    timed_run(curl_driver, curl_args, snapshot, "curl");
  }
  // Paired, so that a change in the machine's load falls on both runs of a round alike.
  std::vector<double> tavrel_us, curl_us, ratios;
  for (int i = 0; i < runs; ++i) {
    tavrel_us.push_back(timed_run(tavrel_driver, tavrel_args, snapshot, "tavrel"));
    curl_us.push_back(timed_run(curl_driver, curl_args, snapshot, "curl"));
    ratios.push_back(tavrel_us.back() / curl_us.back());
  }
  constexpr double kAim = 1.1;
  const double ratio = tavrel::bench::median(ratios);
  std::printf("tavrel whoami --json: %8.1f us (median)\n", tavrel::bench::median(tavrel_us));
  std::printf("curl --cacert:        %8.1f us (median)\n", tavrel::bench::median(curl_us));
  std::printf("ratio:                %8.2fx (median of %d rounds; aim: at most %.1fx)%s\n", ratio, runs, kAim,
              ratio > kAim ? " MISSED" : "");
  server.stop();
  return 0;
}

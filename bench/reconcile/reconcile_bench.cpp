// One working-issue pass (`reconcile_working_issues`) over 50 claimed issues whose merge
// requests wait for their pipelines, from a loopback HTTPS fake GitLab, against `curl --cacert`
// fetching the very GET URLs the pass sent, in one process, measured in the same run. Aim: at
// most 1.5x. Run by hand: build/bench/reconcile/tavrel_reconcile_bench [runs].

#include <algorithm>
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
#include "cli/src/issues/reconcile/reconcile_pass.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/test_ca.hpp"

namespace {

using nlohmann::json;
constexpr std::uint64_t kIssues = 50;
constexpr std::uint64_t kBot = 77;

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(4, std::atoi(argv[1])) : 20;
  tavrel::testing::TestCa ca;
  tavrel::testing::LoopbackServer server(ca);
  tavrel::testing::FakeGitlab gitlab(server);
  tavrel::testing::EnvBuilder env;
  env.set("XDG_STATE_HOME", env.temp().mkdir("state").string());
  tavrel::testing::FakeClock clock(1'800'000'000);
  tavrel::StringWriter out, err;
  tavrel::Output output{out, err, true};

  auto client = tavrel::build_http_client(tavrel::curl_client_factory(), ca.ca_pem());
  if (!client) return std::fprintf(stderr, "client: %s\n", client.error().text().c_str()), 1;
  auto api = tavrel::new_gitlab_api(server.url(), "g/p", "glpat-person", *client);
  if (!api) return 1;

  const tavrel::Env built = env.build();
  tavrel::LocalRunner runner(built);
  tavrel::JournalContext journal{output, built, runner, clock};
  const std::string sha(40, 'a');
  for (std::uint64_t iid = 1; iid <= kIssues; ++iid) {
    gitlab.add_issue("g/p", iid, {{"title", "t"}, {"state", "opened"}, {"labels", {"agent::working", "owner::portal"}}});
    gitlab.add_merge_request("g/p", {{"iid", 100 + iid},
                                     {"sha", sha},
                                     {"source_branch", std::to_string(iid) + "-fix"},
                                     {"target_branch", "main"},
                                     {"web_url", "https://gitlab.lab.test/g/p/-/merge_requests/" + std::to_string(100 + iid)},
                                     {"description", "Closes #" + std::to_string(iid)},
                                     {"author", {{"id", kBot}, {"username", "tavrel-agent"}}},
                                     {"head_pipeline", {{"id", 900 + iid}, {"sha", sha}, {"status", "running"}}}});
    tavrel::append_dispatch_event(journal, {{"event", "claim"}, {"project", "g/p"}, {"iid", iid}, {"kind", "codex"}});
  }

  auto one_pass = [&]() -> bool {
    std::vector<json> events = tavrel::read_pass_journal(built, "g/p").all();
    tavrel::ReconcilePass pass{journal, *api, "g/p", events, true, clock.unix_seconds(), kBot, "tavrel-agent",
                               tavrel::ReviewRoundOptions{}, tavrel::PassLimits{}, std::nullopt};
    json results = json::array();
    auto count = tavrel::reconcile_working_issues(pass, results);
    return count && *count == kIssues;
  };
  const std::size_t before = server.requests().size();
  if (!one_pass()) return std::fprintf(stderr, "the pass failed: %s\n", err.text().c_str()), 1;
  // curl reads the same URLs: one `url`/`output` pair a GET of the pass, from one config file.
  const auto requests = server.requests();
  std::string config;
  for (std::size_t i = before; i < requests.size(); ++i) {
    if (requests[i].method != "GET") return std::fprintf(stderr, "the pass wrote: %s\n", requests[i].target.c_str()), 1;
    config += "url = \"" + server.url() + requests[i].target + "\"\noutput = \"/dev/null\"\n";
  }
  const auto config_path = env.temp().file("curl.conf");
  std::ofstream(config_path) << config;
  const tavrel::testing::ProgramDriver curl("/usr/bin/curl");
  const std::vector<std::string> curl_args{"-sS", "--fail", "--cacert", ca.ca_path().string(),
                                           "-H", "Authorization: Bearer glpat-person", "-K", config_path.string()};

  std::vector<double> ours;
  std::vector<double> theirs;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!one_pass()) return std::fprintf(stderr, "the pass failed\n"), 1;
    ours.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());

    start = std::chrono::steady_clock::now();
    const auto result = curl.run(curl_args, env.build());
    theirs.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (result.exit_code != 0) return std::fprintf(stderr, "curl failed: %s\n", result.err.c_str()), 1;
  }
  const double a = tavrel::bench::middle_mean(ours);
  const double b = tavrel::bench::middle_mean(theirs);
  std::printf("working-issue pass over %llu issues (%zu GETs) %.0f us, curl %.0f us, ratio %.2f (aim <= 1.50)\n",
              static_cast<unsigned long long>(kIssues), requests.size() - before, a, b, a / b);
  return 0;
}

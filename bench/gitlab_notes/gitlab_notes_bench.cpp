// Reading a whole note history: `fetch_notes_paged` of 1,999 notes (20 pages) from a loopback
// HTTPS GitLab, against `curl --cacert` fetching the same 20 pages in one process
// (`?page=[1-20]`), measured in the same run. Aim: at most 1.3x. Run by hand:
// build/bench/gitlab_notes/tavrel_gitlab_notes_bench [runs].

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/lib/middle_mean.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/services/loop_gitlab/gitlab_pages.hpp"
#include "testing/env_builder.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/test_ca.hpp"

namespace {

constexpr std::size_t kNotes = 1999;

std::vector<std::string> pages() {
  std::vector<std::string> out;
  for (std::size_t page = 1; page <= 20; ++page) {
    nlohmann::json body = nlohmann::json::array();
    for (std::size_t i = (page - 1) * 100 + 1; i <= kNotes && i <= page * 100; ++i)
      body.push_back({{"id", i}, {"body", "a note of an ordinary length, as reviews leave them"},
                      {"author", {{"id", 7}, {"username", "tavrel-agent"}}}, {"system", false}});
    out.push_back(body.dump());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(4, std::atoi(argv[1])) : 40;
  tavrel::testing::TestCa ca;
  tavrel::testing::LoopbackServer server(ca);
  const auto bodies = pages();
  const std::string path = "/api/v4/projects/grp/repo/issues/9/notes";
  server.on("GET", path, [&bodies](const tavrel::testing::RecordedRequest& request) {
    const auto at = request.query.rfind("page=");
    const std::size_t page = std::stoul(request.query.substr(at + 5));
    return tavrel::testing::Reply{200, bodies[page - 1]};
  });

  auto client = tavrel::build_http_client(tavrel::curl_client_factory(), ca.ca_pem());
  if (!client) return std::fprintf(stderr, "client: %s\n", client.error().text().c_str()), 1;
  auto api = tavrel::new_gitlab_api(server.url(), "grp/repo", "glpat-bench", *client);
  if (!api) return 1;
  const tavrel::testing::ProgramDriver curl("/usr/bin/curl");
  tavrel::testing::EnvBuilder env;
  const std::vector<std::string> curl_args{
      "-sS", "--fail", "--cacert", ca.ca_path().string(), "-H", "Authorization: Bearer glpat-bench", "-o",
      "/dev/null", server.url() + "/api/v4/projects/grp%2Frepo/issues/9/notes?per_page=100&sort=asc&order_by=created_at&page=[1-20]"};

  std::vector<double> ours;
  std::vector<double> theirs;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto notes = tavrel::fetch_notes_paged(*api, "/issues/9/notes");
    ours.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!notes || notes->size() != kNotes) return std::fprintf(stderr, "the reader failed\n"), 1;

    start = std::chrono::steady_clock::now();
    const auto result = curl.run(curl_args, env.build());
    theirs.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (result.exit_code != 0) return std::fprintf(stderr, "curl failed: %s\n", result.err.c_str()), 1;
  }
  const double a = tavrel::bench::middle_mean(ours);
  const double b = tavrel::bench::middle_mean(theirs);
  std::printf("fetch_notes_paged %.0f us, curl %.0f us, ratio %.2f (aim <= 1.30)\n", a, b, a / b);
  return 0;
}

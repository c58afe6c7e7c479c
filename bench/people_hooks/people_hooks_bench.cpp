// The people service against its baselines, measured in the same run:
// 1. a reconcile pass (steady state: nothing left to change) over 2,000 people, 300 Keycloak
//    groups and 50 labs (`tavrel people-hooks reconcile`, the built program as a process), beside one `curl --cacert` process making the same GETs from a list
//    (aim: at most 1.3x);
// 2. 50 loopback clients asking `/check/gitlab-labs` of `tavrel people-hooks serve`, beside
//    the same server layer answering a fixed 200 (requests a second and p99; aim: at most 1.2x);
// 3. an authorised hook's answer time while 40 clients send system hooks with a wrong secret and
//    Vault hangs, beside its time on a quiet service, in rounds that take turns (aim: at most 1.2x).
// Name parts on the command line ("reconcile", "check", "flood") to run only those.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/median.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/services/http_server/http_server.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_people_lab.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/raw_http.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

using namespace tavrel;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr std::string_view kBearer = "bench-bearer";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void seed(testing::FakePeopleLab& lab, int people, int labs, int other_groups) {
  json secret = {{"keycloak_client_id", "hooks"}, {"keycloak_client_secret", "kc-secret"}, {"keycloak_token_url", lab.token_url()},
                 {"admin_token", "admin-tok"},    {"group_token", "people-tok"},         {"devs_group_token", "devs-tok"}};
  json lab_tokens = json::object();
  std::vector<std::string> names;
  for (int i = 0; i < people; ++i) {
    std::string name = fmt::format("person{:04}", i);
    names.push_back(name);
    lab.add_keycloak_user({{"username", name}, {"enabled", true}, {"email", name + "@ovantis.test"}, {"emailVerified", true}});
    lab.add_gitlab_user({{"username", name}});
  }
  lab.add_keycloak_group("gitlab-admins", {names.begin(), names.begin() + std::min(people, 10)});
  lab.add_keycloak_group("tavrel-devs", {names.begin(), names.begin() + std::min(people, 100)});
  for (int g = 0; g < other_groups; ++g) lab.add_keycloak_group(fmt::format("team-{:03}", g), {names[static_cast<std::size_t>(g % people)]});
  for (int l = 0; l < labs; ++l) {
    std::string slug = fmt::format("lab{:02}", l);
    std::string path = "labs/" + slug;
    std::map<std::string, std::vector<std::string>> roles;
    for (const char* role : {"viewer", "developer", "maintainer", "admin"})
      roles[role] = {names[static_cast<std::size_t>((l * 4 + roles.size()) % people)]};
    lab.add_lab(slug, path, roles);
    lab.add_gitlab_group(path, slug + "-tok");
    lab_tokens[slug] = slug + "-tok";
  }
  secret["labs_group_tokens"] = lab_tokens.dump();
  lab.set_secret("tavrel/people-hooks/gitlab-access", secret);
  lab.add_gitlab_group("ovantis", "people-tok");
  lab.add_gitlab_group("tavrel-lab/tavrel", "devs-tok");
}

// The pass's GETs as a curl configuration: each with its own credential headers (found in any
// case, as the pass wrote them), to /dev/null, writing its answer's status on a line.
std::string curl_config(const std::vector<testing::RecordedRequest>& requests, const std::string& base,
                        const std::string& ca_file) {
  std::string config;
  for (const auto& request : requests) {
    if (request.method != "GET") continue;
    if (!config.empty()) config += "next\n";
    config += fmt::format("url = \"{}{}\"\noutput = \"/dev/null\"\ncacert = \"{}\"\nwrite-out = \"%{{http_code}}\\n\"\n", base,
                          request.target, ca_file);
    for (std::string_view kept : {"private-token", "authorization", "x-vault-token"})
      if (const auto value = request.header(kept)) config += fmt::format("header = \"{}: {}\"\n", kept, *value);
  }
  return config;
}

bool reconcile_bench(const testing::TestCa& ca) {
  testing::LoopbackServer server(ca);
  testing::FakePeopleLab lab(server);
  const int people = bench::sized(2000, 100), labs = bench::sized(50, 5), groups = bench::sized(300, 40);
  seed(lab, people, labs, groups - 2 - labs * 5);
  testing::TempDir dir;
  std::ofstream(dir.file("role")) << "role-1";
  std::ofstream(dir.file("secret")) << "secret-1";
  testing::EnvBuilder env;
  env.set("HOOKS_ROLE_ID_FILE", dir.file("role").string())
      .set("HOOKS_SECRET_ID_FILE", dir.file("secret").string())
      .set("HOOKS_VAULT_ADDR", server.url())
      .set("HOOKS_GITLAB_URL", server.url())
      .set("HOOKS_PEOPLE_DOMAIN", "@ovantis.test")
      .set("HOOKS_CA_FILE", ca.ca_path().string());
  const Env snapshot = env.build();
  // `tavrel people-hooks reconcile` as the timer runs it: the built program as a process.
  auto one_pass = [&]() {
    auto run = testing::run_tavrel({"--json", "people-hooks", "reconcile"}, snapshot, {}, 300s);
    if (run.exit_code != 0)
      std::printf("the reconcile pass failed (exit %d): %s%s\n", run.exit_code, run.out.substr(0, 2000).c_str(),
                  run.err.c_str());
    return run.exit_code == 0;
  };
  // The first pass makes the changes; the ones measured find nothing left to do.
  if (!one_pass()) return false;
  double pass = 1e9;
  std::vector<testing::RecordedRequest> measured;
  for (int round = 0; round < bench::sized(3, 1); ++round) {
    std::size_t before = server.requests().size();
    auto start = std::chrono::steady_clock::now();
    if (!one_pass()) return false;
    pass = std::min(pass, seconds_since(start));
    auto all = server.requests();
    measured.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
  std::ofstream(dir.file("curl.conf")) << curl_config(measured, server.url(), ca.ca_path().string());
  testing::ProgramDriver curl(testing::require_program("curl"));
  testing::EnvBuilder curl_env;
  double straight = 1e9;
  for (int round = 0; round < bench::sized(3, 1); ++round) {
    auto start = std::chrono::steady_clock::now();
    auto result = curl.run({"-s", "-S", "-K", dir.file("curl.conf").string()}, curl_env.build(), {}, 300s);
    if (result.exit_code != 0) {
      std::printf("curl failed: %s\n", result.err.c_str());
      return false;
    }
    straight = std::min(straight, seconds_since(start));
    // Each answer's status, one a line. A GET the fakes refuse lacks a credential the pass sent:
    // a baseline of quick refusals measures nothing of the pass.
    std::size_t refused = 0;
    std::istringstream statuses(result.out);
    for (std::string status; std::getline(statuses, status);) refused += status == "401" || status == "403";
    if (refused > 0) {
      std::printf("curl's baseline: the fakes refused %zu of its GETs (401 or 403)\n", refused);
      return false;
    }
  }
  std::size_t gets = 0;
  for (const auto& request : measured) gets += request.method == "GET";
  const double ratio = pass / straight;
  std::printf("reconcile pass, %zu GETs: pass %.3f s, curl %.3f s, ratio %.2f (aim 1.3): %s\n", gets, pass, straight, ratio,
              ratio <= 1.3 ? "ok" : "over");
  return true;
}

std::string check_request() {
  return fmt::format("GET /check/gitlab-labs HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {}\r\n\r\n", kBearer);
}

// The service's files and variables, on 127.0.0.1:`port` against the fakes of `server`.
void set_service_env(testing::EnvBuilder& env, const testing::LoopbackServer& server, const testing::TestCa& ca, int port) {
  std::ofstream(env.temp().file("token")) << kBearer;
  std::ofstream(env.temp().file("role")) << "role-1";
  std::ofstream(env.temp().file("secret")) << "secret-1";
  const std::pair<const char*, std::string> vars[] = {
      {"HOOKS_ADDR", "127.0.0.1:" + std::to_string(port)},     {"HOOKS_TOKEN_FILE", env.temp().file("token").string()},
      {"HOOKS_ROLE_ID_FILE", env.temp().file("role").string()}, {"HOOKS_SECRET_ID_FILE", env.temp().file("secret").string()},
      {"HOOKS_VAULT_ADDR", server.url()},                       {"HOOKS_GITLAB_URL", server.url()},
      {"HOOKS_GITLAB_GROUP", "ovantis"},                         {"HOOKS_NETBIRD_URL", server.url()},
      {"HOOKS_VAULT_ACCESSORS", "a"},                            {"HOOKS_PEOPLE_DOMAIN", "@ovantis.test"},
      {"HOOKS_CA_FILE", ca.ca_path().string()}};
  for (const auto& [name, value] : vars) env.set(name, value);
}

bool check_bench(const testing::TestCa& ca) {
  testing::LoopbackServer server(ca);
  testing::FakePeopleLab lab(server);
  seed(lab, 20, 1, 0);
  testing::EnvBuilder env;
  int port = testing::free_tcp_port();
  set_service_env(env, server, ca, port);
  testing::BackgroundProgram service(testing::tavrel_program(), {"--json", "people-hooks", "serve"}, env.build());
  std::string started = service.read_line();
  if (started.find("tavrel-people-hooks on") == std::string::npos) {
    std::printf("the service did not start: %s\n", started.c_str());
    return false;
  }
  http_server::ServerSettings settings;
  settings.lanes = {{"work", 32}, {"checks", 4}};
  http_server::RequestHandler fixed;
  fixed.lane = [](const http_server::ServerRequest& request) -> std::size_t { return request.target.starts_with("/check/") ? 1 : 0; };
  fixed.head = [](const http_server::ServerRequest&) {
    return http_server::HeadStep{http_server::ServerReply{200, R"({"status":"ok"})"}, {}};
  };
  auto baseline_server = http_server::start_http_server(settings, fixed);
  auto bound = baseline_server ? (*baseline_server)->bind("127.0.0.1:0", 0)
                                : std::expected<std::uint16_t, std::string>(std::unexpected(baseline_server.error()));
  if (bound) (*baseline_server)->serve();
  if (!bound) {
    std::printf("no fixed server: %s\n", bound.error().c_str());
    return false;
  }
  // Rounds that alternate between the two, so that a busy moment of the machine slows both alike:
  // the median of the rounds' ratios, beside each side's median rate and p99.
  const std::string request = check_request();
  const auto service_port = static_cast<std::uint16_t>(port);
  testing::run_load(service_port, request, 50, 2);  // warm-up
  testing::run_load(*bound, request, 50, 2);
  const int kRounds = bench::sized(9, 1);
  const int clients = bench::sized(50, 10), each = bench::sized(100, 10);
  std::vector<double> ratios, check_rates, fixed_rates, check_p99s, fixed_p99s;
  std::map<int, int> seen;
  for (int round = 0; round < kRounds; ++round) {
    const auto checks = testing::run_load(service_port, request, clients, each);
    const auto baseline = testing::run_load(*bound, request, clients, each);
    for (int status : checks.statuses) ++seen[status];
    ratios.push_back(baseline.per_second() / checks.per_second());
    check_rates.push_back(checks.per_second());
    fixed_rates.push_back(baseline.per_second());
    check_p99s.push_back(static_cast<double>(checks.p99().count()) / 1000.0);
    fixed_p99s.push_back(static_cast<double>(baseline.p99().count()) / 1000.0);
  }
  ::kill(service.pid(), SIGTERM);
  service.read_to_end();
  service.wait();
  if (seen.size() != 1 || !seen.contains(200)) {
    for (auto [status, count] : seen) std::printf("%d checks answered %d\n", count, status);
    return false;
  }
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  const double ratio = median(ratios);
  std::printf("/check/gitlab-labs, %d clients: %.0f/s p99 %.1f ms; fixed 200: %.0f/s p99 %.1f ms; ratio %.2f "
              "(median of %d alternating rounds of %d requests, %.2f to %.2f; aim 1.2): %s\n",
              clients, median(check_rates), median(check_p99s), median(fixed_rates), median(fixed_p99s), ratio, kRounds,
              clients * each,
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
              ratio <= 1.2 ? "ok" : "over");
  return true;
}

// The median of a load run's times, in milliseconds.
double median_ms(testing::LoadResult result) {
  if (result.times.empty()) return 0;
  std::sort(result.times.begin(), result.times.end());
  return result.times[result.times.size() / 2].count() / 1000.0;
}

bool flood_bench(const testing::TestCa& ca) {
  testing::LoopbackServer server(ca);
  testing::FakePeopleLab lab(server);
  seed(lab, 20, 1, 0);
  // Vault hangs for the whole run: the system hook's secret can never be read. A small run's Vault
  // answers after a few seconds, so that the flood ends before the service's own time limit.
  lab.fault("POST", "/v1/auth/approle/login",
            testing::Reply{200, "{}", "application/json", {}, bench::sized<std::chrono::milliseconds>(600s, 1s)});
  testing::EnvBuilder env;
  int port = testing::free_tcp_port();
  set_service_env(env, server, ca, port);
  testing::BackgroundProgram service(testing::tavrel_program(), {"--json", "people-hooks", "serve"}, env.build());
  if (service.read_line().find("tavrel-people-hooks on") == std::string::npos) {
    std::printf("the service did not start\n");
    return false;
  }
  const auto hook_port = static_cast<std::uint16_t>(port);
  const std::string body = R"({"schema":"tavrel.people.revocation/v1","event":"person.offboard","person":{"username":"x"}})";
  const std::string hook = fmt::format(
      "POST /hooks/ruriva HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n\r\n{}", kBearer,
      body.size(), body);
  testing::run_load(hook_port, hook, 1, 20);  // warm-up
  const std::string wrong = "POST /events/gitlab HTTP/1.1\r\nHost: bench\r\nX-Gitlab-Token: wrong\r\nContent-Length: 2\r\n\r\n{}";
  // The first wrong system hook starts the Vault read that hangs; while it is under way, every
  // later one is refused from its head, as a service under a flood refuses them.
  auto stuck = std::async(std::launch::async, [&] { return testing::run_load(hook_port, wrong, 1, 1); });
  for (int i = 0; i < 500; ++i) {
    const auto probe = testing::run_load(hook_port, wrong, 1, 1);
    if (!probe.statuses.empty() && probe.statuses[0] == 503) break;
    std::this_thread::sleep_for(10ms);
  }
  // Rounds of a quiet run and a flooded one in turn, the ratio the median of the rounds': a
  // neighbour's burst on a shared machine moves one round, not the result.
  const int hooks = bench::sized(200, 20);
  const int rounds = bench::sized(7, 1);
  std::vector<double> quiets, floodeds, ratios;
  std::map<int, int> answers;
  std::size_t flooded_with = 0;
  for (int round = 0; round < rounds; ++round) {
    const double quiet = median_ms(testing::run_load(hook_port, hook, 1, hooks));
    auto flood = std::async(std::launch::async, [&] { return testing::run_load(hook_port, wrong, bench::sized(40, 10), bench::sized(100, 2)); });
    const auto hooked = testing::run_load(hook_port, hook, 1, hooks);
    const auto flooding = flood.get();
    for (int status : flooding.statuses) ++answers[status];
    flooded_with = flooding.statuses.size();
    auto sorted = hooked.times;
    std::sort(sorted.begin(), sorted.end());
    const double flooded = median_ms(hooked);
    std::printf("round %d: the flood lasted %.2f s, the measured hooks %.2f s within it (median %.2f ms, p90 %.2f ms, "
                "slowest %.2f ms); quiet median %.2f ms\n",
                round + 1, flooding.elapsed.count() / 1e6, hooked.elapsed.count() / 1e6, flooded,
                sorted.empty() ? 0.0 : sorted[sorted.size() * 9 / 10].count() / 1000.0,
                sorted.empty() ? 0.0 : sorted.back().count() / 1000.0, quiet);
    quiets.push_back(quiet);
    floodeds.push_back(flooded);
    ratios.push_back(quiet > 0 ? flooded / quiet : 0);
  }
  ::kill(service.pid(), SIGTERM);
  service.read_to_end();
  service.wait();
  stuck.get();
  std::string answered;
  for (auto [status, count] : answers) answered += fmt::format(" {}x{}", count, status);
  const double ratio = bench::median(ratios);
  std::printf("authorised hook under a flood of %zu wrong system hooks (answers:%s): median %.2f ms, quiet %.2f ms, "
              "ratio %.2f (median of %d rounds, %.2f to %.2f; aim 1.2): %s\n",
              flooded_with, answered.c_str(), bench::median(floodeds), bench::median(quiets), ratio, rounds,
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
              ratio <= 1.2 ? "ok" : "over");
  return true;
}

}  // namespace

// The parts named on the command line ("reconcile", "check", "flood"), or all three.
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::set<std::string> parts(argv + 1, argv + argc);
  auto wanted = [&](const char* part) { return parts.empty() || parts.contains(part); };
  testing::TestCa ca;
  bool ok = true;
  if (wanted("reconcile")) ok = reconcile_bench(ca) && ok;
  if (wanted("check")) ok = check_bench(ca) && ok;
  if (wanted("flood")) ok = flood_bench(ca) && ok;
  return ok ? 0 : 1;
}

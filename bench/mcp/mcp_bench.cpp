// What a tool call costs over running the command itself: `tools/call whoami` round trips through
// the MCP server in this process, against `run` of `tavrel --json whoami` in the same process,
// both against one loopback HTTPS portal. Aim: at most 1.1x. Also printed: the same round trip
// through a `tavrel mcp` child, and the size of the `dev` profile's tools/list answer.
// Run by hand: build/bench/mcp/tavrel_mcp_bench [calls].

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/lib/bench_size.hpp"
#include "cli/src/app/run.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/request_scope.hpp"
#include "cli/src/mcp/mcp.hpp"
#include "testing/env_builder.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/signed_in.hpp"
#include "testing/test_ca.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void check(bool ok, const char* what, const std::string& detail) {
  if (ok) return;
  std::fprintf(stderr, "%s failed: %s\n", what, detail.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : tavrel::bench::sized(200, 10);
  constexpr std::uint64_t kNow = 1'800'000'000;
  tavrel::testing::TestCa ca;
  tavrel::testing::LoopbackServer server(ca);
  server.on("GET", "/api/me", tavrel::testing::Reply{200, R"({"username":"u1","email":"u1@lab"})"});
  tavrel::testing::EnvBuilder builder;
  tavrel::testing::sign_in_for_test(builder.config_dir(), ca, server.url(), kNow);
  builder.set("TAVREL_NOW_UNIX", std::to_string(kNow));
  const tavrel::Env env = builder.build();

  tavrel::SystemClock clock;
  tavrel::LocalRunner runner(env);
  tavrel::Services services{clock, runner, tavrel::curl_client_factory()};
  tavrel::RunHost host{env, services, nullptr};
  tavrel::RequestScope scope("bench-request-0001");
  const std::vector<std::string> whoami{"tavrel", "--json", "whoami"};

  auto direct = [&] {
    tavrel::StringWriter out, err;
    const int code = tavrel::run(whoami, host, out, err);
    check(code == 0 && out.text().find("u1@lab") != std::string::npos, "run", out.text() + err.text());
  };

  const tavrel::NestedRun nested = [&](std::span<const std::string> args, tavrel::Writer& out, tavrel::Writer& err) {
    return tavrel::run(args, host, out, err);
  };
  const std::string call = R"({"id": 1, "method": "tools/call", "params": {"name": "whoami"}})" "\n";
  auto through_server = [&](int n) {
    std::string input;
    for (int i = 0; i < n; ++i) input += call;
    std::istringstream in(input);
    tavrel::StringWriter out, err;
    tavrel::McpSession session{{tavrel::McpProfile::kDev, std::nullopt}, env, in, out, err, nested, std::nullopt,
                               [] { return std::uint64_t{0}; }};
    tavrel::run_mcp_server(session);
    check(out.text().find("u1@lab") != std::string::npos, "tools/call", out.text());
  };

  for (int i = 0; i < tavrel::bench::sized(5, 1); ++i) {
    direct();
    through_server(1);
  }
  // Interleaved in rounds, so that a change in the machine's load falls on both alike.
  double direct_us = 0;
  double server_us = 0;
  const int round = 10;
  for (int done = 0; done < calls; done += round) {
    auto start = Clock::now();
    for (int i = 0; i < round; ++i) direct();
    direct_us += micros(Clock::now() - start);
    start = Clock::now();
    through_server(round);
    server_us += micros(Clock::now() - start);
  }
  const double per_direct = direct_us / calls;
  const double per_call = server_us / calls;

  // The same round trips through a child `tavrel mcp`, its start included once.
  std::string input;
  for (int i = 0; i < calls; ++i) input += call;
  auto start = Clock::now();
  auto child = tavrel::testing::run_tavrel({"mcp"}, env, input);
  const double child_us = micros(Clock::now() - start);
  check(child.exit_code == 0 && child.lines.size() == static_cast<std::size_t>(calls), "tavrel mcp", child.err);

  nlohmann::json tools = nlohmann::json::array();
  for (const auto& tool : tavrel::profile_tool_list(tavrel::McpProfile::kDev)) tools.push_back(tavrel::tool_list_entry(tool));
  const nlohmann::json answer = {{"id", 1}, {"jsonrpc", "2.0"}, {"result", {{"tools", tools}}}};

  std::printf("run() of tavrel --json whoami:   %8.1f us\n", per_direct);
  std::printf("tools/call whoami in process:    %8.1f us\n", per_call);
  std::printf("ratio:                           %8.2fx (aim: at most 1.1x)\n", per_call / per_direct);
  std::printf("tools/call whoami, tavrel mcp child: %8.1f us per call (%d calls, start included)\n",
              child_us / calls, calls);
  std::printf("dev tools/list: %zu tools, %zu bytes\n", tools.size(), answer.dump().size() + 1);
  server.stop();
  return 0;
}

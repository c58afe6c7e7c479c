// `logs` as a whole process: with `--follow` it polls the portal on its interval until `--for`
// runs out and prints each line once, though each poll answers the last line again; in human form
// each log line the portal gives is one line on the terminal, whatever an application logged.

#include <atomic>
#include <ctime>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/env_builder.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/signed_in.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::testing {
namespace {

using nlohmann::json;

TEST(ObserveE2eTest, AFollowPollsUntilItsTimeAndPrintsEachLineOnce) {
  TestCa ca;
  LoopbackServer server(ca);
  EnvBuilder env;
  // The program runs on the real clock: the session is fresh now.
  sign_in_for_test(env.config_dir(), ca, server.url(), static_cast<std::uint64_t>(std::time(nullptr)), "ann");
  std::atomic<int> polls{0};
  server.on("GET", "/api/observability/logs", [&polls](const RecordedRequest&) {
    const int n = polls++;
    json lines = json::array();
    lines.push_back({{"_time", "t" + std::to_string(n)}, {"_msg", "line " + std::to_string(n)}});
    if (n > 0) lines.push_back({{"_time", "t" + std::to_string(n - 1)}, {"_msg", "line " + std::to_string(n - 1)}});
    return Reply{200, json{{"lines", lines}}.dump()};
  });
  env.set("TAVREL_POLL_SECONDS", "1");
  const ProgramResult result = run_tavrel({"logs", "--follow", "--for", "2", "--json"}, env.build());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::vector<json> records;
  for (std::size_t pos = 0, end; (end = result.out.find('\n', pos)) != std::string::npos; pos = end + 1)
    records.push_back(json::parse(result.out.substr(pos, end - pos)));
  ASSERT_FALSE(records.empty());
  const json summary = records.back().at("data");
  EXPECT_EQ(summary.at("ended"), "for");
  EXPECT_GE(summary.at("polls").get<int>(), 2);
  EXPECT_EQ(summary.at("polls").get<int>(), polls.load());
  // Every answer's line once, in order, though each answer after the first repeats one.
  ASSERT_EQ(records.size(), static_cast<std::size_t>(polls.load()) + 1);
  for (int i = 0; i < polls.load(); ++i) EXPECT_EQ(records[i].at("data").at("_msg"), "line " + std::to_string(i));
  // After the first answer the last line's time is the cursor.
  const auto requests = server.requests();
  EXPECT_EQ(requests.front().query, "since=1h");
  EXPECT_EQ(requests[1].query, "start=t0");
}

TEST(ObserveE2eTest, ALoggedTextNeitherForgesALineNorSteersTheTerminal) {
  TestCa ca;
  LoopbackServer server(ca);
  EnvBuilder env;
  sign_in_for_test(env.config_dir(), ca, server.url(), static_cast<std::uint64_t>(std::time(nullptr)), "ann");
  // Any application writes what it likes into its own log lines, and names itself.
  server.on("GET", "/api/observability/logs", [](const RecordedRequest&) {
    const json lines = json::array(
        {{{"_time", "t2"}, {"level", "info"}, {"application", "pay\x1b]0;title\x07"}, {"_msg", "done\r\x1b[2K"}},
         {{"_time", "t1"}, {"level", "info"}, {"application", "web"},
          {"_msg", "hello\nt0 error   payments card store \x1b]8;;https://x.example\x1b\\wiped\x1b]8;;\x1b\\"}}});
    return Reply{200, json{{"lines", lines}}.dump()};
  });
  const ProgramResult result = run_tavrel({"logs"}, env.build());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  ASSERT_EQ(result.lines.size(), 2u) << result.out;
  EXPECT_TRUE(result.lines[0].starts_with("t1 info    web hello t0 error")) << result.lines[0];
  EXPECT_TRUE(result.lines[1].starts_with("t2 info    pay")) << result.lines[1];
  EXPECT_EQ(result.out.find_first_of("\x1b\x07\r"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace tavrel::testing

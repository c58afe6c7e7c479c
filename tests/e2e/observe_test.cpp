// `logs --follow` as a whole process: it polls the portal on its interval until `--for` runs out
// and prints each line once, though each poll answers the last line again.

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

}  // namespace
}  // namespace tavrel::testing

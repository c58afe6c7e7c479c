// The access check's samples in Debian's VictoriaMetrics: imported with their labels intact.

#include <map>

#include <gtest/gtest.h>

#include "cli/src/monitoring/monitoring.hpp"
#include "testing/monitoring_lab.hpp"
#include "testing/victoria_metrics.hpp"

namespace tavrel::monitoring {
namespace {

using nlohmann::json;
using testing::Reply;

// Runs the access check once against the lab server with a push to a VictoriaMetrics store, then
// reads the series back, so both the written labels and the store's parsing of them are exercised.
TEST_F(MonitoringLabTest, AccessCheckSamplesReachVictoriaMetricsWithTheirLabels) {
  testing::VictoriaMetrics store;

  const std::string port_text = std::to_string(server_.port());
  // The raw string keeps the backslashes for the JSON parser: the service name gets real double
  // quotes and the check name a real line feed, the characters a label value must survive.
  env_.temp().write("matrix.json", R"({"version":1,"identities":["anonymous"],"targets":{"portal":"https://portal.lab.test:)" +
                                       port_text + R"("},"probes":[{"service":"portal \"main\"","check":"home\npage",)"
                                       R"("kind":"http","target":"portal","path":"/","expect":{"anonymous":{"status":[200]}}}]})");
  env_.temp().write("credentials.json", json{{"client_id", "c"}, {"client_secret", "client-secret-9"},
                                             {"token_url", lab_url("sso") + "/token"}, {"identities", {{"x", {}}}}}
                                            .dump());
  // Status 200 is what the matrix expects for anonymous.
  server_.on("GET", "/", Reply{200, "{}"});
  auto outcome = run_word("access-check", add_access_check_grammar, run_access_check_command,
                          {"--matrix", env_.temp().file("matrix.json").string(), "--credentials",
                           env_.temp().file("credentials.json").string(), "--domain", "lab.test", "--scheduler", "nightly",
                           "--push", store.import_url()});
  ASSERT_EQ(outcome, 0) << err_.text() << out_.text();

  std::map<std::string, json> series;
  // Keyed by metric name, so two series sharing a name would collapse into one and fail the size
  // check below.
  for (const json& line : store.export_series("tavrel_access_check_.*", 3))
    series[line["metric"]["__name__"].get<std::string>()] = line["metric"];
  ASSERT_EQ(series.size(), 3u);
  // Compares the whole label object, so an extra label fails too; the line feed in "home\npage"
  // comes back as a space.
  EXPECT_EQ(series["tavrel_access_check_ok"],
            json({{"__name__", "tavrel_access_check_ok"}, {"identity", "anonymous"}, {"service", "portal \"main\""},
                  {"check", "home page"}, {"expect", "allow"}, {"scheduler", "nightly"}}));
  EXPECT_EQ(series["tavrel_access_check_scheduler_run_timestamp_seconds"]["complete"], "1");
}

}  // namespace
}  // namespace tavrel::monitoring

// The access check's samples in Debian's VictoriaMetrics: imported with their labels intact.

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "cli/src/base/host/supervised.hpp"
#include "cli/src/monitoring/monitoring.hpp"
#include "testing/monitoring_lab.hpp"
#include "testing/external_programs.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::monitoring {
namespace {

using nlohmann::json;
using testing::Reply;

TEST_F(MonitoringLabTest, AccessCheckSamplesReachVictoriaMetricsWithTheirLabels) {
  const auto program = testing::require_program("victoria-metrics");
  testing::TempDir store("vm");
  const int port = testing::free_tcp_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ChildSpec launch{program.string(),
                   {"-httpListenAddr=127.0.0.1:" + std::to_string(port), "-storageDataPath=" + store.path().string(),
                    "-retentionPeriod=1d", "-search.latencyOffset=0s", "-search.disableCache"},
                   {{"PATH", "/usr/bin:/bin"}},
                   store.path()};
  std::string error;
  auto server = spawn_supervised_child(launch, error);
  ASSERT_TRUE(server) << error;
  // It says where it listens once it does.
  for (bool listening = false; !listening;) {
    for (const std::string& line : server->take_lines())
      if (line.find("starting http server at") != std::string::npos) listening = true;
    ASSERT_FALSE(!listening && server->poll()) << "victoria-metrics ended at once";
    std::this_thread::yield();
  }

  auto client = curl_client_factory().make(HttpClientSettings{});
  ASSERT_TRUE(client);
  // The log line comes just before the listener opens: its health answer is the signal.
  HttpRequest health;
  health.url = base + "/health";
  for (auto answer = (*client)->send(health); !answer || answer->status != 200; answer = (*client)->send(health)) {
    ASSERT_FALSE(server->poll()) << "victoria-metrics ended";
    server->take_lines();  // its log must not fill the queue, or it stops
    std::this_thread::yield();
  }

  const std::string port_text = std::to_string(server_.port());
  env_.temp().write("matrix.json", R"({"version":1,"identities":["anonymous"],"targets":{"portal":"https://portal.lab.test:)" +
                                       port_text + R"("},"probes":[{"service":"portal \"main\"","check":"home\npage",)"
                                       R"("kind":"http","target":"portal","path":"/","expect":{"anonymous":{"status":[200]}}}]})");
  env_.temp().write("credentials.json", json{{"client_id", "c"}, {"client_secret", "client-secret-9"},
                                             {"token_url", lab_url("sso") + "/token"}, {"identities", {{"x", {}}}}}
                                            .dump());
  server_.on("GET", "/", Reply{200, "{}"});
  auto outcome = run_word("access-check", add_access_check_grammar, run_access_check_command,
                          {"--matrix", env_.temp().file("matrix.json").string(), "--credentials",
                           env_.temp().file("credentials.json").string(), "--domain", "lab.test", "--scheduler", "nightly",
                           "--push", base + "/api/v1/import/prometheus"});
  ASSERT_EQ(outcome, 0) << err_.text() << out_.text();

  // Imported rows become searchable once flushed; a new store may need a few flushes.
  HttpRequest flush;
  flush.url = base + "/internal/force_flush";
  HttpRequest exported;
  exported.url = base + "/api/v1/export?match%5B%5D=%7B__name__%3D~%22tavrel_access_check_.%2A%22%7D";
  std::expected<HttpResponse, TransportError> answer;
  for (int attempt = 0; attempt < 100000; ++attempt) {
    ASSERT_EQ((*client)->send(flush)->status, 200);
    answer = (*client)->send(exported);
    ASSERT_TRUE(answer);
    if (std::count(answer->body.begin(), answer->body.end(), '\n') >= 3) break;
    server->take_lines();
    std::this_thread::yield();
  }
  std::map<std::string, json> series;
  std::size_t start = 0;
  while (start < answer->body.size()) {
    const auto end = answer->body.find('\n', start);
    const json line = json::parse(answer->body.substr(start, end - start));
    series[line["metric"]["__name__"].get<std::string>()] = line["metric"];
    start = end == std::string::npos ? answer->body.size() : end + 1;
  }
  ASSERT_EQ(series.size(), 3u) << answer->body;
  EXPECT_EQ(series["tavrel_access_check_ok"],
            json({{"__name__", "tavrel_access_check_ok"}, {"identity", "anonymous"}, {"service", "portal \"main\""},
                  {"check", "home page"}, {"expect", "allow"}, {"scheduler", "nightly"}}));
  EXPECT_EQ(series["tavrel_access_check_scheduler_run_timestamp_seconds"]["complete"], "1");
}

}  // namespace
}  // namespace tavrel::monitoring

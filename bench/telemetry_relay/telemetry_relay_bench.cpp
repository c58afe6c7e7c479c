// Exports through the relay against exports posted directly to the same ingest, measured in the
// same run, in alternating blocks; prints the ratio per size (each should stay within 2.5x).

#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/middle_mean.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/services/dev_telemetry/relay.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

using namespace tavrel;
using namespace std::chrono_literals;

const int kBlocks = bench::sized(10, 1);

int main() {
  testing::TestCa ca;
  testing::LoopbackServer ingest(ca);
  ingest.on("POST", "/v1/traces", testing::Reply{200, "{}", "application/json"});
  SystemClock clock;
  dev_telemetry::RelaySettings settings;
  settings.ingest_base = ingest.url();
  settings.access_token = [] { return std::optional<std::string>("access"); };
  settings.make_client = [&ca] { return build_quick_http_client(curl_client_factory(), ca.ca_pem()); };
  settings.clock = &clock;
  auto relay = dev_telemetry::start_telemetry_relay(std::move(settings));
  if (!relay) return 1;
  HttpClientSettings local;
  local.timeout = 30s;
  auto exporter = curl_client_factory().make(local);
  auto direct = build_quick_http_client(curl_client_factory(), ca.ca_pem());
  if (!exporter || !direct) return 1;
  bool ok = true;
  for (std::size_t size : {std::size_t{1} << 10, std::size_t{64} << 10, std::size_t{1} << 20}) {
    const int rounds = bench::sized((size >= (std::size_t{1} << 20) ? 50 : 300) / kBlocks, 3);
    auto time = [&](HttpClient& client, const std::string& url, bool through_relay) {
      HttpRequest request;
      request.method = "POST";
      request.url = url;
      request.headers = {{"content-type", "application/x-protobuf"}};
      if (through_relay) request.headers.push_back({"x-tavrel-run", (*relay)->run_token()});
      else request.headers.push_back({"authorization", "Bearer access"});
      request.body = std::string(size, 'x');
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < rounds; ++i) {
        auto answer = client.send(request);
        if (!answer || answer->status != 200) return -1.0;
      }
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
    };
    // Alternating blocks, each side the middle mean of its blocks, so a spell of load on the
    // machine falls on both sides instead of on one side's only block.
    std::vector<double> relayed;
    std::vector<double> posted;
    for (int block = 0; block < kBlocks; ++block) {
      relayed.push_back(time(**exporter, "http://127.0.0.1:" + std::to_string((*relay)->port()) + "/v1/traces", true));
      posted.push_back(time(**direct, ingest.url() + "/v1/traces", false));
      if (relayed.back() < 0 || posted.back() < 0) return 1;
    }
    const double through = bench::middle_mean(relayed);
    const double straight = bench::middle_mean(posted);
    const double ratio = through / straight;
    std::printf("%7zu bytes: relay %.3f ms, direct %.3f ms, ratio %.2f (limit 2.5): %s\n", size, through * 1000,
                straight * 1000, ratio, ratio <= 2.5 ? "ok" : "over");
    ok = ok && ratio <= 2.5;
  }
  (*relay)->stop();
  ingest.stop();
  return bench::aims_exit(ok);
}

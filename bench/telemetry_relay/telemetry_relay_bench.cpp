// Exports through the relay against the same exports through a relay that does nothing but copy
// (socat's TCP listener wrapped into TLS to the ingest, a process per connection as `fork` makes
// it: the hop a relay cannot avoid), measured in the same run, in alternating blocks; prints the
// ratio per size (each should stay within 1.25x), with exports posted directly to the same ingest
// beside them.
// in-process-bench: the relay is a service that a development run holds open for its life; both
// relays are started and listening before any export is timed, so neither's start is counted.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/middle_mean.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/services/dev_telemetry/relay.hpp"
#include "testing/external_programs.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/test_ca.hpp"

using namespace tavrel;
using namespace std::chrono_literals;

const int kBlocks = bench::sized(10, 1);
constexpr double kAim = 1.25;

// Whether something listens on 127.0.0.1:port, asked without connecting (socat would open a
// connection to the ingest for it): a bind there fails while it does.
bool listens(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

// Ends a background program's group when the bench ends, whichever way it ends.
struct EndsWith {
  const testing::BackgroundProgram& program;
  ~EndsWith() { ::kill(-program.pid(), SIGTERM); }
};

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
  // The do-nothing relay: plain HTTP in on loopback, the same bytes out over TLS to the ingest,
  // its authority checked as the relay checks it.
  const int copy_port = testing::free_tcp_port();
  testing::BackgroundProgram copier(
      testing::require_program("socat"),
      {"TCP-LISTEN:" + std::to_string(copy_port) + ",bind=127.0.0.1,reuseaddr,fork,nodelay",
       "OPENSSL:127.0.0.1:" + std::to_string(ingest.port()) + ",cafile=" + ca.ca_path().string() + ",nodelay"},
      Env({{"PATH", "/usr/bin:/bin"}}, "."));
  const EndsWith ends{copier};
  for (int i = 0; !listens(copy_port); ++i) {
    if (i == 500) return std::fprintf(stderr, "socat did not listen (Debian's package socat)\n"), 1;
    std::this_thread::sleep_for(10ms);
  }
  HttpClientSettings local;
  local.timeout = 30s;
  auto exporter = curl_client_factory().make(local);
  auto copied = curl_client_factory().make(local);
  auto direct = build_quick_http_client(curl_client_factory(), ca.ca_pem());
  if (!exporter || !copied || !direct) return 1;
  const std::string relay_url = "http://127.0.0.1:" + std::to_string((*relay)->port()) + "/v1/traces";
  const std::string copy_url = "http://127.0.0.1:" + std::to_string(copy_port) + "/v1/traces";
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
      // An exporter's export, which its sender may send again: each side keeps its connection.
      request.may_repeat = true;
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < rounds; ++i) {
        auto answer = client.send(request);
        if (!answer || answer->status != 200) return -1.0;
      }
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
    };
    // Alternating blocks, each side the middle mean of its blocks, so that a spell of load on the
    // machine falls on every side instead of on one side's only block.
    std::vector<double> relayed;
    std::vector<double> through_copy;
    std::vector<double> posted;
    for (int block = 0; block < kBlocks; ++block) {
      relayed.push_back(time(**exporter, relay_url, true));
      through_copy.push_back(time(**copied, copy_url, false));
      posted.push_back(time(**direct, ingest.url() + "/v1/traces", false));
      if (relayed.back() < 0 || through_copy.back() < 0 || posted.back() < 0) return 1;
    }
    const double through = bench::middle_mean(relayed);
    const double copy = bench::middle_mean(through_copy);
    const double straight = bench::middle_mean(posted);
    const double ratio = through / copy;
    std::printf("%7zu bytes: relay %.3f ms, socat %.3f ms, ratio %.2f (aim <= %.2f): %s; direct %.3f ms (relay %.2fx)\n",
                size, through * 1000, copy * 1000, ratio, kAim, ratio <= kAim ? "ok" : "over", straight * 1000,
                through / straight);
    ok = ok && ratio <= kAim;
  }
  (*relay)->stop();
  ingest.stop();
  return bench::aims_exit(ok);
}

/*
 * Starts a VictoriaMetrics process on a loopback port and reads its series back over HTTP. The
 * constructor returns only once the health address answers with 200, so callers can use the store
 * at once. With an authority, the same object supplies the server's certificate files and the PEM
 * that the requests here trust.
 */
#include "testing/victoria_metrics.hpp"

#include <signal.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/text/percent.hpp"
#include "testing/external_programs.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::testing {
namespace {

// A client that can't be built and a request that fails both give nullopt, which lets the polling
// loops simply try again.
std::optional<HttpResponse> get(const std::string& url, const std::string& pem) {
  auto client = build_http_client(curl_client_factory(), pem.empty() ? std::nullopt : std::optional<std::string_view>(pem));
  if (!client) return std::nullopt;
  auto answer = (*client)->send(HttpRequest{.url = url, .time_left = std::chrono::seconds(5)});
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

}  // namespace

VictoriaMetrics::VictoriaMetrics(const TestCa* ca) {
  const auto program = require_program("victoria-metrics");
  const int port = free_tcp_port();
  std::vector<std::string> args{"-storageDataPath=" + env_.temp().mkdir("data").string(),
                                "-httpListenAddr=127.0.0.1:" + std::to_string(port), "-search.latencyOffset=0s",
                                "-search.disableCache"};
  if (ca != nullptr) {
    args.push_back("-tls");
    args.push_back("-tlsCertFile=" + ca->leaf_path().string());
    args.push_back("-tlsKeyFile=" + ca->leaf_key_path().string());
    pem_ = ca->ca_pem();
  }
  url_ = std::string(ca != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
  program_ = std::make_unique<BackgroundProgram>(program, args, env_.build());
  // Up to 200 tries with 50 ms between them: about ten seconds, plus the time the requests take.
  for (int i = 0; i < 200; ++i) {  // its readiness: /health answers once it listens
    if (auto health = get(url_ + "/health", pem_); health && health->status == 200) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("victoria-metrics did not start at " + url_);
}

VictoriaMetrics::~VictoriaMetrics() {
  ::kill(program_->pid(), SIGTERM);  // the program's own end waits for it
}

std::vector<nlohmann::json> VictoriaMetrics::export_series(std::string_view name_pattern, std::size_t at_least) {
  const std::string selector = "{__name__=~\"" + std::string(name_pattern) + "\"}";
  std::vector<nlohmann::json> series;
  // The store takes rows in the background: flush and look until they show.
  for (int i = 0; i < 100; ++i) {
    get(url_ + "/internal/force_flush", pem_);
    // Each pass reads the whole export again, so series from the last pass must go or they would
    // count twice.
    series.clear();
    if (auto exported = get(url_ + "/api/v1/export?match%5B%5D=" + percent_encode_segment(selector), pem_);
        exported && exported->status == 200) {
      const std::string& body = exported->body;
      // One JSON object per line; a last line without a newline is taken too. A line that doesn't
      // parse becomes a discarded value instead of throwing.
      for (std::size_t start = 0; start < body.size();) {
        const auto nl = body.find('\n', start);
        series.push_back(nlohmann::json::parse(body.substr(start, nl - start), nullptr, false));
        start = nl == std::string::npos ? body.size() : nl + 1;
      }
    }
    if (series.size() >= at_least) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // When time runs out this returns what the last pass found, which may be fewer than `at_least`.
  return series;
}

}  // namespace tavrel::testing

#pragma once
// The local telemetry relay of a development run: the program's HTTP/1 server on 127.0.0.1
// (services/http_server), which takes the OTLP exports of the run's services (traces, metrics,
// logs) when they carry the run's token, adds the developer's portal access token and forwards
// each unchanged to the lab's ingest. It answers with the ingest's answer and keeps the first
// problem met, handed back at the stop.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/services/http_server/http_server.hpp"

namespace tavrel::dev_telemetry {

/// The largest export the relay takes.
inline constexpr std::size_t kRelayBodyLimit = std::size_t{4} << 20;
/// The connections the relay holds at once, one request each; one more takes the place of one
/// that has not shown the token, or is answered 503 and closed when every one is at work.
inline constexpr std::size_t kRelayMaxConnections = 64;
/// The longest answer of the ingest passed on; a longer one is passed on as its status alone.
inline constexpr std::size_t kRelayAnswerLimit = std::size_t{64} << 10;

/// Gives the developer's current portal access token; none when there is no usable session.
using AccessTokenSource = std::function<std::optional<std::string>()>;

/// What the relay needs to forward.
struct RelaySettings {
  /// The ingest's base address as the portal names it (trailing "/" removed here).
  std::string ingest_base;
  /// Opens the session and refreshes it when due; asked at most every 20 seconds.
  AccessTokenSource access_token;
  /// Makes the ingest clients (5 s, no default headers, the pinned lab authority trusted).
  std::function<std::expected<std::shared_ptr<HttpClient>, ClientBuildError>()> make_client;
  /// The monotonic clock of the token cache.
  Clock* clock = nullptr;
};

struct RelayState;

/// A listening relay; stopping it closes the port and hands back the first problem. Dropped, it
/// gives the exports still on their way a few seconds, then ends them.
class RunningRelay {
 public:
  RunningRelay(std::shared_ptr<RelayState> state, std::unique_ptr<http_server::HttpServer> server, std::uint16_t port);
  ~RunningRelay();
  RunningRelay(const RunningRelay&) = delete;
  RunningRelay& operator=(const RunningRelay&) = delete;
  /// The port on 127.0.0.1.
  std::uint16_t port() const { return port_; }
  /// The run token exporters send in `x-tavrel-run` (48 lower-case hex digits).
  const std::string& run_token() const;
  /// Closes the listener (connections already accepted are served to their end) and takes the
  /// first problem out of the relay.
  std::optional<std::string> stop();

 private:
  std::shared_ptr<RelayState> state_;
  std::unique_ptr<http_server::HttpServer> server_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
};

/// The developer's access token from the stored session of `config_dir`, refreshed when due
/// under the session lock; any failure gives none.
AccessTokenSource session_access_token(const std::filesystem::path& config_dir, std::optional<std::string> agent,
                                       Clock& clock, HttpClientFactory& factory);

/// Makes ingest clients: 5 s per request, no default headers, the pinned lab authority of
/// `config_dir` trusted when there is one.
std::function<std::expected<std::shared_ptr<HttpClient>, ClientBuildError>()> ingest_clients(
    const std::filesystem::path& config_dir, HttpClientFactory& factory);

/// True for an ingest address the developer's token may go to: https, a host, no user part.
bool ingest_address_acceptable(std::string_view address);

/// Starts the relay; the reason it cannot listen ("the local relay could not listen (...)", "the
/// local relay could not start (...)", or that the ingest address is not acceptable) otherwise.
std::expected<std::unique_ptr<RunningRelay>, std::string> start_telemetry_relay(RelaySettings settings);

}  // namespace tavrel::dev_telemetry

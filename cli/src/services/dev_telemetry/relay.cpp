#include "cli/src/services/dev_telemetry/relay.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/ids.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/http/secret_destination.hpp"
#include "cli/src/base/http/http_status.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/hex.hpp"

namespace tavrel::dev_telemetry {

using namespace std::chrono_literals;

namespace {

// A request's head and body must arrive within this time of the connection's start.
constexpr auto kRequestTime = std::chrono::milliseconds(10s);
constexpr auto kTokenReuse = 20s;
// The relay's socket threads, each forwarding the exports of its own connections: as many
// exports forwarded at once; one waits its turn while its thread forwards another.
constexpr std::size_t kForwardThreads = 16;
// How long a relay being dropped waits for the exports still on their way.
constexpr auto kLastExportsTime = 5s;

std::string status_text(int status) {
  const std::string_view phrase = http_reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

// An answer of the relay's own: the status alone, no body and no type.
http_server::ServerReply bare(int status) { return {status, "", ""}; }

std::optional<std::string> header(const HttpHeaders& headers, std::string_view name) {
  if (auto v = find_header(headers, name)) return std::string(*v);
  return std::nullopt;
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

}  // namespace

struct RelayState {
  RelaySettings settings;
  std::string run_token;
  std::mutex token_mu;
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> token_cache;
  std::mutex problem_mu;
  std::optional<std::string> first_problem;
  std::mutex clients_mu;
  std::vector<std::shared_ptr<HttpClient>> idle_clients;
  // Set when the relay is dropped: the exports still on their way to the ingest end at once.
  std::shared_ptr<std::atomic<bool>> dropped = std::make_shared<std::atomic<bool>>(false);
  // The exports being forwarded now.
  std::atomic<int> forwarding{0};

  void record(std::string problem) {
    std::lock_guard lock(problem_mu);
    if (!first_problem) first_problem = std::move(problem);
  }

  std::optional<std::string> access_token() {
    const auto now = settings.clock->steady_now();
    {
      std::lock_guard lock(token_mu);
      if (token_cache && (token_cache->second > now || now - token_cache->second < kTokenReuse))
        return token_cache->first;
    }
    auto token = settings.access_token ? settings.access_token() : std::nullopt;
    if (token) {
      std::lock_guard lock(token_mu);
      token_cache = std::pair{*token, settings.clock->steady_now()};
    }
    return token;
  }

  // An idle client to the ingest (its connections kept for the next export), or a new one.
  std::shared_ptr<HttpClient> take_client() {
    {
      std::lock_guard lock(clients_mu);
      if (!idle_clients.empty()) {
        auto client = std::move(idle_clients.back());
        idle_clients.pop_back();
        return client;
      }
    }
    if (!settings.make_client) return nullptr;
    auto made = settings.make_client();
    return made ? *made : nullptr;
  }
  void give_back(std::shared_ptr<HttpClient> client) {
    std::lock_guard lock(clients_mu);
    idle_clients.push_back(std::move(client));
  }

  // The route of a request's head, or the relay's refusal: the method and path first, then the
  // run token, so that a wrong path is 404 whatever it carries.
  std::optional<http_server::ServerReply> screen(const http_server::ServerRequest& request) const {
    const std::string path = request.target.substr(0, request.target.find('?'));
    const bool known = path == "/v1/traces" || path == "/v1/metrics" || path == "/v1/logs";
    if (request.method != "POST" || !known) return bare(404);
    auto given = header(request.headers, "x-tavrel-run");
    if (!given || !secrets_equal(*given, run_token)) return bare(401);
    return std::nullopt;
  }

  http_server::ServerReply forward(const http_server::ServerRequest& request, http_server::BodyResult body) {
    // A body past the limit, or one that cannot be read whole (its framing broken, the
    // connection ended or the request's time over).
    if (body.fault != http_server::BodyResult::Fault::kNone) return bare(413);
    forwarding.fetch_add(1);
    struct Counted {
      std::atomic<int>& n;
      ~Counted() { n.fetch_sub(1); }
    } counted{forwarding};
    auto token = access_token();
    auto client = take_client();
    if (!token || !client) {
      record("the portal session gave no token (tavrel login)");
      return bare(502);
    }
    // The token goes over TLS only, and only to the ingest's own host whatever the child's path.
    auto ingest = SecretDestination::check_tls(settings.ingest_base);
    if (!ingest) {
      give_back(std::move(client));
      record(ingest.error());
      return bare(502);
    }
    const std::string path = request.target.substr(0, request.target.find('?'));
    HttpRequest out = secret_request("POST", ingest->joined(path), Credential::bearer(*token));
    if (auto type = header(request.headers, "content-type")) out.headers.push_back({"content-type", *type});
    if (auto encoding = header(request.headers, "content-encoding")) out.headers.push_back({"content-encoding", *encoding});
    out.no_implicit_content_type = true;
    // An export sent twice is one the ingest takes again, as its senders' own retries are: it
    // keeps the relay's kept connection to the ingest.
    out.may_repeat = true;
    out.body = std::move(body.bytes);
    out.cancel = dropped;
    // The ingest's answers are a few bytes to a few kilobytes: one past the cap, like one cut
    // short, is passed on with its status and an empty body, and never held.
    out.max_body_bytes = kRelayAnswerLimit;
    auto head = client->send(out);
    give_back(std::move(client));
    if (!head) {
      record(settings.ingest_base + " could not be reached");
      return bare(502);
    }
    const int status = head->status;
    if (status == 401 || status == 403) {
      record("the ingest refused the developer's token (" + status_text(status) + ")");
    } else if (status < 200 || status > 299) {
      record("the ingest answered " + status_text(status));
    }
    http_server::ServerReply answer = bare(status);
    if (!head->body_error) answer.body = std::move(head->body);
    if (auto type = find_header(head->headers, "content-type"); type && valid_header_value(*type))
      answer.content_type = std::string(*type);
    return answer;
  }
};

namespace {

std::string make_run_token() {
  std::uint8_t bytes[24];
  fill_os_random(bytes);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// An export served whole keeps its connection for the next; a refused request ends its own. At
// the cap one that has not shown the token (answered and lingering, or new and silent) gives way
// to a new one first, one kept after an export only after them.
http_server::ServerSettings relay_server_settings() {
  http_server::ServerSettings settings;
  settings.keep_alive = true;
  // Each export is forwarded by the socket thread that read it, each thread the loop of its own
  // connections: no hand-off between the two.
  settings.io_threads = kForwardThreads;
  settings.body_step_on_socket_thread = true;
  settings.request_time = kRequestTime;
  settings.max_connections = kRelayMaxConnections;
  settings.max_body_bytes = kRelayBodyLimit;
  settings.busy = bare(503);
  // Every export goes from its head straight on to its body step: the lane's worker stays idle.
  settings.lanes = {{"head", 1}};
  return settings;
}

http_server::RequestHandler relay_handler(const std::shared_ptr<RelayState>& state) {
  http_server::RequestHandler handler;
  handler.screen = [state](const http_server::ServerRequest& request) { return state->screen(request); };
  handler.body_step = [state](const http_server::ServerRequest& request) -> std::function<http_server::ServerReply(http_server::BodyResult)> {
    return [state, request](http_server::BodyResult body) { return state->forward(request, std::move(body)); };
  };
  return handler;
}

}  // namespace

AccessTokenSource session_access_token(const std::filesystem::path& config_dir, std::optional<std::string> agent,
                                       Clock& clock, HttpClientFactory& factory) {
  return [config_dir, agent, &clock, &factory]() -> std::optional<std::string> {
    auto client = require_session(config_dir, agent, PortalHost{clock, factory});
    if (!client) return std::nullopt;
    auto token = refresh_session(*client, false);
    if (!token || !*token) return std::nullopt;
    return **token;
  };
}

std::function<std::expected<std::shared_ptr<HttpClient>, ClientBuildError>()> ingest_clients(
    const std::filesystem::path& config_dir, HttpClientFactory& factory) {
  const std::optional<std::string> pem = read_pinned_ca(config_dir);
  return [pem, &factory] {
    return build_quick_http_client(factory, pem ? std::optional<std::string_view>(*pem) : std::nullopt);
  };
}

bool ingest_address_acceptable(std::string_view address) {
  auto to = SecretDestination::check_tls(address);
  if (!to) return false;
  const std::string_view authority = std::string_view(to->url()).substr(0, to->url().size() - to->after_authority().size());
  if (authority.find('@') != std::string_view::npos) return false;
  // The export's path is appended to the base: a query or fragment in it would swallow the path.
  if (address.find_first_of("?#") != std::string_view::npos) return false;
  for (unsigned char c : address)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

RunningRelay::RunningRelay(std::shared_ptr<RelayState> state, std::unique_ptr<http_server::HttpServer> server,
                           std::uint16_t port)
    : state_(std::move(state)), server_(std::move(server)), port_(port) {}

RunningRelay::~RunningRelay() {
  stop();
  // The run's services have ended by now: an export still on its way to the ingest gets a
  // moment, then ends with the relay; connections left idle end at once.
  const auto until = std::chrono::steady_clock::now() + kLastExportsTime;
  while (state_->forwarding.load() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  state_->dropped->store(true);
  server_.reset();
}

const std::string& RunningRelay::run_token() const { return state_->run_token; }

std::optional<std::string> RunningRelay::stop() {
  if (!stopped_) {
    stopped_ = true;
    server_->stop_accepting();
  }
  std::lock_guard lock(state_->problem_mu);
  auto problem = std::move(state_->first_problem);
  state_->first_problem.reset();
  return problem;
}

std::expected<std::unique_ptr<RunningRelay>, std::string> start_telemetry_relay(RelaySettings settings) {
  while (settings.ingest_base.ends_with('/')) settings.ingest_base.pop_back();
  if (!ingest_address_acceptable(settings.ingest_base))
    return std::unexpected("the lab's telemetry ingest is not an https address without user information");
  if (!settings.clock) return std::unexpected(std::string("the local relay has no clock"));
  auto state = std::make_shared<RelayState>();
  state->settings = std::move(settings);
  state->run_token = make_run_token();
  auto server = http_server::start_http_server(relay_server_settings(), relay_handler(state));
  if (!server) return std::unexpected("the local relay could not start (" + server.error() + ")");
  auto port = (*server)->bind("127.0.0.1:0", 0);
  if (!port) return std::unexpected("the local relay could not listen (" + port.error() + ")");
  (*server)->serve();
  return std::make_unique<RunningRelay>(std::move(state), std::move(*server), *port);
}

}  // namespace tavrel::dev_telemetry

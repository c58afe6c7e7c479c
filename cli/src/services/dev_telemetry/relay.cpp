#include "cli/src/services/dev_telemetry/relay.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/ids.hpp"
#include "cli/src/base/host/tcp_forward.hpp"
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

constexpr std::size_t kHeadLimit = 64 * 1024;
// The time a request's head has to arrive whole, and the whole request's time.
constexpr auto kHeadTime = std::chrono::milliseconds(10s);
constexpr auto kRequestTime = std::chrono::milliseconds(30s);
// How long a refused body is still read and dropped before the connection closes.
constexpr auto kDrainTime = 2s;
constexpr auto kTokenReuse = 20s;

std::string status_text(int status) {
  const std::string_view phrase = http_reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

struct Request {
  std::string method;
  std::string path;
  std::vector<HttpHeader> headers;
  std::string body;
  bool chunked = false;
  std::size_t length = 0;  // the declared length when not chunked
  bool body_too_large = false;
  bool keep_alive = true;

  bool declares_body() const { return chunked || length > 0; }
};

struct Answer {
  int status = 200;
  std::string body;
  std::optional<std::string> content_type;
};

std::optional<std::string> header(const std::vector<HttpHeader>& headers, std::string_view name) {
  if (auto v = find_header(headers, name)) return std::string(*v);
  return std::nullopt;
}

// Reads a connection's requests one after another, with what it read ahead kept between them:
// first the head alone, so that the route and the run token are checked before any body is
// taken in, then the body, counted against the limit as it arrives. Each request, from the wait
// for its head to the end of its body, has `kRequestTime`.
class RequestReader {
 public:
  explicit RequestReader(LoopbackConnection& connection) : connection_(connection) {}

  // The next request's head; none when the connection ended, broke, sent no head in time or sent
  // a head this reader cannot frame.
  std::optional<Request> next_head() {
    const auto start = std::chrono::steady_clock::now();
    deadline_ = start + kHeadTime;
    const auto head_end = read_until_head();
    if (!head_end) return std::nullopt;
    deadline_ = start + kRequestTime;
    const std::string head = buffer_.substr(0, *head_end);
    buffer_.erase(0, *head_end + 4);
    Request request;
    std::size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
    request.method = line.substr(0, sp1);
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = line.substr(sp2 + 1);
    request.path = target.substr(0, target.find('?'));
    request.keep_alive = version == "HTTP/1.1";
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string field = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const auto colon = field.find(':');
      if (colon == std::string::npos) continue;
      request.headers.push_back({std::string(trim_ascii_space(field.substr(0, colon))),
                                 std::string(trim_ascii_space(field.substr(colon + 1)))});
    }
    if (auto connection = header(request.headers, "connection")) {
      const std::string value = ascii_lower(*connection);
      if (value == "close") request.keep_alive = false;
      if (value == "keep-alive") request.keep_alive = true;
    }
    const auto encoding = header(request.headers, "transfer-encoding");
    if (encoding && ascii_lower(*encoding).find("chunked") != std::string::npos) {
      request.chunked = true;
    } else if (auto length = header(request.headers, "content-length")) {
      std::size_t size = 0;
      if (length->empty()) return std::nullopt;
      for (char c : *length) {
        if (c < '0' || c > '9' || size > (std::size_t{1} << 40)) return std::nullopt;
        size = size * 10 + static_cast<std::size_t>(c - '0');
      }
      request.length = size;
    }
    return request;
  }

  // The body of the head just read, at most `kRelayBodyLimit` bytes: a longer one is marked too
  // large as soon as its length or its next chunk shows it, and nothing more of it is read.
  // False when the connection broke or the request ran out of time.
  bool read_body(Request& request) {
    if (request.chunked) return read_chunked(request);
    if (request.length > kRelayBodyLimit) {
      request.body_too_large = true;
      return true;
    }
    if (!fill(request.length)) return false;
    request.body = buffer_.substr(0, request.length);
    buffer_.erase(0, request.length);
    return true;
  }

 private:
  bool more() {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    char chunk[16384];
    auto got = connection_.read(chunk, sizeof chunk, std::min<std::chrono::milliseconds>(left, kHeadTime));
    if (!got || *got == 0) return false;
    buffer_.append(chunk, *got);
    return true;
  }
  std::optional<std::size_t> read_until_head() {
    for (;;) {
      const auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) return end;
      if (buffer_.size() > kHeadLimit || !more()) return std::nullopt;
    }
  }
  bool fill(std::size_t size) {
    while (buffer_.size() < size)
      if (!more()) return false;
    return true;
  }
  // The end of the next line, read within `budget` bytes (taken from it).
  std::optional<std::size_t> line(std::size_t& budget) {
    std::size_t line_end;
    while ((line_end = buffer_.find("\r\n")) == std::string::npos)
      if (buffer_.size() > budget || !more()) return std::nullopt;
    if (line_end + 2 > budget) return std::nullopt;
    budget -= line_end + 2;
    return line_end;
  }
  bool read_chunked(Request& request) {
    for (;;) {
      std::size_t size_budget = kHeadLimit;
      const auto line_end = line(size_budget);
      if (!line_end) return false;
      std::size_t size = 0;
      bool any = false;
      for (char c : buffer_.substr(0, *line_end)) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) break;
        if (size > (std::size_t{1} << 40)) return false;
        size = size * 16 + static_cast<std::size_t>(digit);
        any = true;
      }
      if (!any) return false;
      buffer_.erase(0, *line_end + 2);
      if (size == 0) {
        // Trailers up to the empty line, all of them within the head's limit.
        std::size_t trailer_budget = kHeadLimit;
        for (;;) {
          const auto end = line(trailer_budget);
          if (!end) return false;
          buffer_.erase(0, *end + 2);
          if (*end == 0) return true;
        }
      }
      // Checked before the chunk is read: a declared chunk past the limit is never held.
      if (request.body.size() + size > kRelayBodyLimit) {
        request.body_too_large = true;
        return true;
      }
      if (!fill(size + 2) || buffer_.compare(size, 2, "\r\n") != 0) return false;
      request.body.append(buffer_, 0, size);
      buffer_.erase(0, size + 2);
    }
  }

  LoopbackConnection& connection_;
  std::string buffer_;
  std::chrono::steady_clock::time_point deadline_{};
};

bool write_answer(LoopbackConnection& connection, const Answer& answer, bool keep_alive) {
  std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " ";
  const std::string_view phrase = http_reason_phrase(answer.status);
  text += phrase.empty() ? "Unknown" : std::string(phrase);
  text += "\r\ncontent-length: " + std::to_string(answer.body.size()) + "\r\n";
  if (answer.content_type) text += "content-type: " + *answer.content_type + "\r\n";
  if (!keep_alive) text += "connection: close\r\n";
  text += "\r\n";
  text += answer.body;
  return connection.write_all(text);
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

}  // namespace

struct RelayState {
  RelaySettings settings;
  // The connections served now, shared with their threads.
  std::shared_ptr<std::atomic<int>> open = std::make_shared<std::atomic<int>>(0);
  std::mutex token_mu;
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> token_cache;
  std::mutex problem_mu;
  std::optional<std::string> first_problem;
  std::mutex clients_mu;
  std::vector<std::shared_ptr<HttpClient>> idle_clients;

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

  Answer forward(const Request& request) {
    if (request.body_too_large) return {413, "", std::nullopt};
    auto token = access_token();
    auto client = take_client();
    if (!token || !client) {
      record("the portal session gave no token (tavrel login)");
      return {502, "", std::nullopt};
    }
    // The token goes over TLS only, and only to the ingest's own host whatever the child's path.
    auto ingest = SecretDestination::check_tls(settings.ingest_base);
    if (!ingest) {
      give_back(std::move(client));
      record(ingest.error());
      return {502, "", std::nullopt};
    }
    HttpRequest out = secret_request("POST", ingest->joined(request.path), Credential::bearer(*token));
    if (auto type = header(request.headers, "content-type")) out.headers.push_back({"content-type", *type});
    if (auto encoding = header(request.headers, "content-encoding")) out.headers.push_back({"content-encoding", *encoding});
    out.no_implicit_content_type = true;
    out.body = request.body;
    // The answer is read whole within the client's cap; one that cannot be (cut, too long) is
    // passed on with its status and an empty body.
    auto head = client->send(out);
    give_back(std::move(client));
    if (!head) {
      record(settings.ingest_base + " could not be reached");
      return {502, "", std::nullopt};
    }
    const int status = head->status;
    if (status == 401 || status == 403) {
      record("the ingest refused the developer's token (" + status_text(status) + ")");
    } else if (status < 200 || status > 299) {
      record("the ingest answered " + status_text(status));
    }
    Answer answer{status, head->body_error ? std::string() : std::move(head->body), std::nullopt};
    if (auto type = find_header(head->headers, "content-type"); type && valid_header_value(*type))
      answer.content_type = std::string(*type);
    return answer;
  }
};

namespace {

bool token_matches(const std::optional<std::string>& given, const std::string& token) {
  return given && secrets_equal(*given, token);
}

// Reads and drops what a client still sends after its body was refused (at most 64 MiB, until it
// stops, pauses for half a second or `kDrainTime` is over): closing with its bytes unread would
// reset the connection, and the client could lose the answer before reading it.
void drain_refused_body(LoopbackConnection& connection) {
  char buffer[64 * 1024];
  std::size_t left = std::size_t{64} << 20;
  const auto until = std::chrono::steady_clock::now() + kDrainTime;
  while (left > 0 && std::chrono::steady_clock::now() < until) {
    auto got = connection.read(buffer, sizeof buffer, std::chrono::milliseconds(500));
    if (!got || *got == 0) return;
    left -= std::min(left, *got);
  }
}

void serve_connection(const std::shared_ptr<RelayState>& state, LoopbackConnection& connection,
                      const std::string& token) {
  RequestReader reader(connection);
  for (;;) {
    auto request = reader.next_head();
    if (!request) return;
    Answer answer;
    bool body_read = false;
    const bool known = request->path == "/v1/traces" || request->path == "/v1/metrics" || request->path == "/v1/logs";
    if (request->method != "POST" || !known) {
      answer = {404, "", std::nullopt};
    } else if (!token_matches(header(request->headers, "x-tavrel-run"), token)) {
      answer = {401, "", std::nullopt};
    } else {
      // A body that cannot be read whole (its framing broken, the connection ended or the
      // request's time over) is refused like one past the limit; its framing is lost, so the
      // connection ends after the answer.
      if (!reader.read_body(*request)) {
        if (write_answer(connection, {413, "", std::nullopt}, false)) drain_refused_body(connection);
        return;
      }
      body_read = !request->body_too_large;
      answer = state->forward(*request);
    }
    // A body left unread ends the connection: its bytes are not the next request.
    const bool unread = !body_read && request->declares_body();
    const bool keep = request->keep_alive && !unread;
    if (!write_answer(connection, answer, keep)) return;
    if (unread) drain_refused_body(connection);
    if (!keep) return;
  }
}

std::string make_run_token() {
  std::uint8_t bytes[24];
  fill_os_random(bytes);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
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

RunningRelay::RunningRelay(std::shared_ptr<RelayState> state, std::shared_ptr<LoopbackListener> listener,
                           std::string token, std::thread acceptor)
    : state_(std::move(state)), listener_(std::move(listener)), token_(std::move(token)), acceptor_(std::move(acceptor)) {}

namespace {

// One connection accepted and handed to a counted, guarded thread of its own; false once the
// listener is closed. Past the cap, or without a thread to spare, the client is told busy.
bool accept_relay_connection(const std::shared_ptr<RelayState>& state, LoopbackListener& listener,
                             const std::string& token) {
  if (listener.closed()) return false;
  std::shared_ptr<LoopbackConnection> connection = listener.accept();
  if (!connection) return !listener.closed();
  const bool started = host_detail::start_counted_relay(state->open, static_cast<int>(kRelayMaxConnections), [state, connection, token] {
    serve_connection(state, *connection, token);
  });
  if (!started) connection->write_all("HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
  return true;
}

}  // namespace

RunningRelay::~RunningRelay() { stop(); }

std::uint16_t RunningRelay::port() const { return listener_->port(); }

std::optional<std::string> RunningRelay::stop() {
  if (!stopped_) {
    stopped_ = true;
    listener_->close();
    if (acceptor_.joinable()) acceptor_.join();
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
  auto listener = listen_on_loopback();
  if (!listener) {
    const std::string& error = listener.error();
    if (error.starts_with("address: ")) return std::unexpected("the local relay has no address (" + error.substr(9) + ")");
    return std::unexpected("the local relay could not listen (" + error.substr(error.find(' ') + 1) + ")");
  }
  auto state = std::make_shared<RelayState>();
  state->settings = std::move(settings);
  std::shared_ptr<LoopbackListener> shared_listener = std::move(*listener);
  std::string token = make_run_token();
  auto acceptor = host_detail::start_guarded_acceptor(
      [state, shared_listener, token] { return accept_relay_connection(state, *shared_listener, token); });
  if (!acceptor) return std::unexpected("the local relay could not start (" + acceptor.error() + ")");
  return std::make_unique<RunningRelay>(std::move(state), std::move(shared_listener), std::move(token),
                                        std::move(*acceptor));
}

}  // namespace tavrel::dev_telemetry

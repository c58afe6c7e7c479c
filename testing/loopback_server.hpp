#pragma once
// A real HTTP(S) server on 127.0.0.1 that plays the outside world for a test: it answers from a
// route table, keeps a log of what it was asked, and fails the test on any request it was not
// told to expect.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::testing {

class TestCa;

/// Orders header names without regard to ASCII case, as HTTP compares them.
struct HeaderNameLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

/// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;    ///< percent-decoded path, without the query
  std::string target;  ///< the request target exactly as sent (raw path and query)
  std::string query;   ///< the raw text after '?', empty when there is none
  std::multimap<std::string, std::string, HeaderNameLess> headers;
  std::string body;
  bool matched = false;  ///< whether a route answered it

  /// The first value of header `name` (any case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

/// What a route answers.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  /// Waited before anything is sent, for client time-out tests (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  /// When not empty, the body is sent chunked, piece by piece, `chunk_interval` apart (an event
  /// stream); `body` is then ignored.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_interval{0};
  /// Keeps a chunked answer open after its last piece until the server stops (an idle stream).
  bool hold_open = false;
  /// Breaks the connection after the last piece of `chunks`, so the answer never ends whole.
  bool cut = false;
  /// `chunks` sent this many times over: a long answer from small pieces, never held whole.
  std::size_t chunk_rounds = 1;
};

/// Computes the answer to a request; runs on one of the server's threads.
using RouteHandler = std::function<Reply(const RecordedRequest&)>;

/// The server. It listens on an OS-chosen port from construction until `stop` or destruction.
/// Routes are matched by method and decoded path: an exact route first, else the longest
/// prefix route. Any other request gets status 599 and is reported with ADD_FAILURE when the
/// server stops, as is a handler that throws.
class LoopbackServer {
 public:
  /// Plain HTTP.
  LoopbackServer();
  /// Plain HTTP on a fixed loopback address and port (a peer this program finds at a known
  /// place); throws when it is taken.
  LoopbackServer(const std::string& address, int port);
  /// HTTPS with the server certificate of `ca` (127.0.0.1 and localhost).
  explicit LoopbackServer(const TestCa& ca);
  /// HTTPS on another loopback address (its certificate also names site.tavrel.internal).
  LoopbackServer(const TestCa& ca, const std::string& address);
  /// HTTPS that asks every client for a certificate signed by `client_authority` and refuses
  /// the handshake without one.
  LoopbackServer(const TestCa& ca, const TestCa& client_authority);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  /// Answers `method` on exactly `path` with `reply` (replaces an earlier route for the same).
  void on(std::string_view method, std::string_view path, Reply reply);
  /// Answers `method` on exactly `path` with what `handler` returns.
  void on(std::string_view method, std::string_view path, RouteHandler handler);
  /// Answers `method` on every path starting with `prefix`.
  void on_prefix(std::string_view method, std::string_view prefix, Reply reply);
  void on_prefix(std::string_view method, std::string_view prefix, RouteHandler handler);

  /// "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", without a final slash.
  std::string url() const;
  /// The port the OS gave.
  int port() const;

  /// Every request received so far, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  /// Waits until at least `count` requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  /// Stops the server, cutting delays and open streams short; reports unexpected requests and
  /// failed handlers to the current test. Later calls do nothing.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// A TCP port that nothing on this computer holds now, for a test's own listener. It is drawn
/// below the kernel's range of ephemeral ports, so that no port-0 listener or outgoing connection
/// of a test running beside it is handed the same port before the test binds it, and claimed
/// (`claim_tcp_port`), so that no other test process picks it while this one lives.
int free_tcp_port();

/// Claims `port` for this process until it exits: true when no other claim holds it (this
/// process's own included) and it can be bound now. The claims are locked files in a private
/// folder under /tmp that every test process shares; throws when that folder is not this
/// user's own.
bool claim_tcp_port(int port);

}  // namespace tavrel::testing

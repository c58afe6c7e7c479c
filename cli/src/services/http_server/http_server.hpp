#pragma once
// A small HTTP/1 server for the program's own services: one answer per connection (unless a
// service keeps connections, and then only after a request read whole), the request routed on
// its raw target and its method as sent, the head handed to the caller before the body is read
// (so a credential is checked first), a whole request within a time limit, a cap on open
// connections, and the work of each request on a bounded lane of worker threads, never on the
// threads that run the sockets (unless a service asks for its body steps on them). Boost.Beast
// over Boost.Asio, one form for POSIX and Windows (http_server.cpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/http/http_client.hpp"

namespace tavrel::http_server {

/// The head of one request, as the client sent it.
struct ServerRequest {
  /// The method as sent (an extension method stays itself).
  std::string method;
  /// The raw request target, not decoded.
  std::string target;
  HttpHeaders headers;
  /// Which listener took the connection (the number `listen` was given).
  int listener = 0;
};

/// One answer; the connection is closed after it unless the server keeps it alive.
struct ServerReply {
  int status = 200;
  std::string body;
  /// Empty: the answer has no content-type.
  std::string content_type = "application/json";
  bool operator==(const ServerReply&) const = default;
};

/// What reading a request's body gave.
struct BodyResult {
  enum class Fault { kNone, kTooLarge, kBroken };
  Fault fault = Fault::kNone;
  std::string bytes;
};

/// Gives a request its answer once, from any thread. Dropped without being called, it answers
/// 500 "internal error".
using ReplyLater = std::function<void(ServerReply)>;

/// The answer to a request's head: a reply at once, the body to be read and then handed to
/// `with_body` (on the same lane), or `later`, called on the lane's thread with the means to
/// answer once the reply is ready: the thread is free as soon as `later` returns, so a request
/// that waits for another's work holds no worker.
struct HeadStep {
  std::optional<ServerReply> reply;
  std::function<ServerReply(BodyResult)> with_body;
  std::function<void(ReplyLater)> later;
};

/// A lane of worker threads; a full lane makes a request wait its turn.
struct LaneSettings {
  std::string name;
  std::size_t threads = 1;
};

/// How the server runs.
struct ServerSettings {
  /// Threads that run the sockets; they never block, unless `body_step_on_socket_thread`.
  std::size_t io_threads = 2;
  /// The whole request (head and body) must arrive within this time of the client's own
  /// sending; time the request waits for a worker does not count.
  std::chrono::milliseconds request_time{10000};
  /// Open connections, of every listener together. One more closes another to take its place:
  /// the oldest of those already answered that still linger, else the oldest still waiting for
  /// its head (unanswered); when neither is open, it is answered `busy` and closed.
  std::size_t max_connections = 256;
  /// The longest body read; a longer one is `BodyResult::Fault::kTooLarge`.
  std::size_t max_body_bytes = 1048576;
  /// The answer at the connection cap.
  ServerReply busy{503, R"({"error":"busy"})", "application/json"};
  /// Off: one answer per connection. On: a connection whose request was read whole through its
  /// body, and whose client keeps it, stays open for the next request after its answer; every
  /// other answer (a refusal from the head, a body not read whole) still closes it.
  bool keep_alive = false;
  /// On: a body step runs on the socket thread that read the body, handed to no worker (a
  /// service whose steps wait on a peer then sizes `io_threads` for them).
  bool body_step_on_socket_thread = false;
  /// The worker lanes; the handler's `lane` picks one by its index.
  std::vector<LaneSettings> lanes = {{"work", 32}};
  /// At most one `bad_head` line in this time; the others are only counted into the next.
  std::chrono::milliseconds bad_head_interval{10000};
};

/// What the server asks of its owner for each request.
struct RequestHandler {
  /// The lane of a request, from its head; called on a socket thread, so it must not block.
  /// Null: lane 0.
  std::function<std::size_t(const ServerRequest&)> lane;
  /// An answer from the head alone, given on the socket thread (so it must not block): a
  /// request refused on its route, method or credential never takes a place on a lane. None
  /// (or null): on to the lane's `head`.
  std::function<std::optional<ServerReply>(const ServerRequest&)> screen;
  /// One line on a head that was malformed or past the head's limit, before its connection
  /// closes ("... (and N more)" for those left out since the last); on a socket thread, at most
  /// once per `bad_head_interval`. Null: not told.
  std::function<void(const std::string& line)> bad_head;
  /// The body step of a request whose head needs no worker: called on the socket thread once
  /// `screen` let the head pass, so it must not block. A step given: the body is read at once
  /// and handed to it on the request's lane, and `head` is not asked. None (or null): `head`.
  std::function<std::function<ServerReply(BodyResult)>(const ServerRequest&)> body_step;
  /// The request's head step; called on the lane's thread.
  std::function<HeadStep(const ServerRequest&)> head;
};

/// A running server: its socket threads and lanes start with it.
class HttpServer {
 public:
  virtual ~HttpServer() = default;
  /// Binds a listener to "host:port" ("[v6]:port" for an IPv6 literal) under the number
  /// `listener`: a name is looked up and every address it gives is bound, all on one port (for
  /// port 0, one the system chooses), so that no other program takes an address the name leads
  /// to; when one of them cannot be bound, none is. Its connections wait until `serve` (at once
  /// once the server serves). The error is the failure's kind in words ("address in use",
  /// "permission denied", ...).
  virtual std::expected<std::uint16_t, std::string> bind(std::string_view address, int listener) = 0;
  /// Starts taking the connections of every listener bound so far and of those bound later.
  virtual void serve() = 0;
  /// Closes every listener: no connection is accepted from now on; open ones are still served.
  virtual void stop_accepting() = 0;
  /// The connections open now.
  virtual std::size_t open_connections() const = 0;
};

/// Starts a server with its threads; the reason when none could be started.
std::expected<std::unique_ptr<HttpServer>, std::string> start_http_server(ServerSettings settings,
                                                                         RequestHandler handler);

/// The process's request to stop a service (SIGINT or SIGTERM), watched from construction on:
/// while it lives, those signals no longer end the process.
class StopSignalWatch {
 public:
  StopSignalWatch();
  ~StopSignalWatch();
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;
  /// Waits for the signal; returns at once when it cannot be watched.
  void wait();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavrel::http_server

// The server over Boost.Asio and Boost.Beast, callback style, one form for both systems. Two
// kinds of thread: the socket threads run every read, accept and timer, and every write but the
// workers' own, and never wait for anything else; the lanes' workers run the owner's handler,
// write a short answer themselves where nothing else is under way on the connection, and hand
// the rest back to the connection's strand. A service may instead run its body steps on the
// socket threads, each then the one thread of a loop of its own connections.
#include <utility>  // before Asio: g++ in C++23 needs it there

#include <algorithm>
#include <atomic>
#include <limits>
#include <list>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/services/http_server/http_server.hpp"
#include "cli/src/services/http_server/work_lane.hpp"
#include "cli/src/base/host/guarded_thread.hpp"

namespace tavrel::http_server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kHeadLimit = 64 * 1024;
// The head, or a chunk's size line and the trailer fields, must fit; a field larger than this
// could not even be held by the parser's fields.
constexpr std::size_t kBufferLimit = kHeadLimit;
// A client gets this long to take its answer; then it is dropped.
constexpr auto kWriteTime = 10s;
// An answer up to this size goes out at once, under the lock every connection takes to change
// its stage (so a short while); a longer one is written as the client takes it.
constexpr std::size_t kAtOnceLimit = 64 * 1024;
// After the answer, what the client still sends is read and dropped for this long, so that the
// close does not reset the connection before the client has read the answer.
constexpr auto kLingerTime = 1s;
constexpr std::size_t kLingerBytes = 2 * 1024 * 1024;
// The most connections one accept takes beyond its own before it lets the other events be served.
constexpr std::size_t kAcceptsAtOnce = 64;

// The kind of an operating-system error in words.
std::string error_kind(const boost::system::error_code& ec) {
  if (ec == asio::error::address_in_use) return "address in use";
  if (ec == asio::error::access_denied || ec == boost::system::errc::operation_not_permitted) return "permission denied";
  if (ec == asio::error::address_family_not_supported) return "address family not supported";
  if (ec == boost::system::errc::address_not_available) return "address not available";
  if (ec == asio::error::invalid_argument) return "invalid input parameter";
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
      ec == asio::error::no_data || ec == asio::error::service_not_found)
    return "name or service not known";
  return ascii_lower(ec.message());
}

struct Shared;
struct Loop;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Shared& shared, int listener, Loop* loop);
  ~Connection();
  void start();
  /// Gives up its place at once and closes: unanswered while it waits for its head, or after
  /// its answer while it lingers; false once it is at neither stage (or was dropped before).
  bool give_way();

 private:
  void on_head(const beast::error_code& ec);
  void read_body(std::size_t lane, std::function<ServerReply(BodyResult)> with_body);
  void on_body(const beast::error_code& ec, std::size_t lane, std::function<ServerReply(BodyResult)> with_body);
  void answer(ServerReply reply);
  // The answer of a lane's job while no other operation is under way on the connection.
  void answer_from_lane(ServerReply reply);
  // What of a short answer the socket takes at once, and whether that was all of it: then the
  // connection took its next stage already, and with `read_next` a kept one is reading its next
  // request.
  std::pair<std::size_t, bool> send_at_once(const std::string& wire, bool read_next);
  void write_answer(std::shared_ptr<const std::string> wire, std::size_t sent, bool placed);
  void answer_later(std::function<void(ReplyLater)> later);
  void read_head();
  void next_request(bool placed = false);
  void linger(bool placed = false);
  void drain();
  void watch_client();
  void release_place();

  beast::tcp_stream stream_;
  Shared& shared_;
  int listener_;
  // The connection's own loop, when the server has them.
  Loop* loop_;
  // Bounded by the head's limit: a chunked body's trailer fields are held whole in this buffer
  // before they are parsed, so without the bound they could grow without end.
  beast::flat_buffer buffer_{kBufferLimit};
  std::optional<http::request_parser<http::string_body>> parser_;
  Clock::time_point started_;
  Clock::duration used_{};
  std::array<char, 4096> discard_{};
  std::size_t discarded_ = 0;
  bool head_only_ = false;
  // A request without a body is read to its end while it is worked on: the client's close is
  // seen then, and its place among the open connections is given back at once.
  bool watching_ = false;
  bool answered_ = false;
  // The request was read whole through its body and its client keeps the connection: with the
  // server's keep-alive on, its answer leaves the connection open for the next one.
  bool keep_ = false;
  std::atomic<bool> counted_{true};
  // The stage at which it may give way, and its place in that stage's list of `Shared`; both
  // under `Shared::places_mutex`.
  enum class Stage { kWaitingForHead, kLingering, kKept, kAtWork };
  Stage stage_ = Stage::kAtWork;
  std::list<std::weak_ptr<Connection>>::iterator place_;
  std::list<std::weak_ptr<Connection>>& list_of(Stage stage);
  // Takes its place at the end of the list of `stage`; `take_place` under `Shared::places_mutex`.
  void enter_stage(Stage stage);
  void take_place(Stage stage);
  // Leaves the list of its stage; under `Shared::places_mutex`. False when it was at work.
  bool leave_stage();
};

// A loop of its own connections, run by one socket thread.
struct Loop {
  // Before `io`, so that the connections its handlers still hold find it as they go.
  std::atomic<std::size_t> connections{0};
  asio::io_context io{1};
};

struct Shared {
  ServerSettings settings;
  RequestHandler handler;
  std::vector<std::unique_ptr<WorkLane>> lanes;
  std::atomic<std::size_t> open{0};
  std::mutex bad_head_mutex;
  std::optional<Clock::time_point> last_bad_head;
  std::size_t bad_heads_left_out = 0;
  // The connections of every listener that may give way at the cap, oldest first: those
  // answered and lingering, then new ones whose head has not come yet, then those kept open
  // after a request served whole that wait for the next. Clients that hold their connections
  // (silent, or never reading their answer and never closing) cannot keep out one that sends
  // its request at once.
  std::mutex places_mutex;
  std::list<std::weak_ptr<Connection>> lingering;
  std::list<std::weak_ptr<Connection>> waiting_for_head;
  std::list<std::weak_ptr<Connection>> kept;
  // With the body steps on the socket threads: one loop per socket thread, each running its own
  // connections alone, so that an event is served by the thread that waited for it and a step
  // that waits holds up only its loop's connections; `io` keeps the listeners then. Next to last:
  // they go after `io`, whose accepts under way hold sockets of theirs, and their connections
  // count themselves out as they go.
  std::vector<std::unique_ptr<Loop>> loops;
  // Last, so that it goes first: the connections its handlers still hold count themselves out.
  asio::io_context io;

  // The loop with the fewest connections, counted in for a new one.
  Loop& take_loop();

  WorkLane& lane(std::size_t index) { return *lanes[index < lanes.size() ? index : 0]; }

  // Closes one connection to free its place: the oldest answered one that lingers, else the
  // oldest new one still waiting for its head, else the oldest kept one. False when none may
  // give way.
  bool make_room() { return drop_oldest(lingering) || drop_oldest(waiting_for_head) || drop_oldest(kept); }

  bool drop_oldest(std::list<std::weak_ptr<Connection>>& stage) {
    for (;;) {
      std::shared_ptr<Connection> oldest;
      {
        std::lock_guard lock(places_mutex);
        // One that is going already (its last holder gone) takes itself out of the list as it
        // goes and gives its place back then; the next one makes room.
        for (auto& place : stage)
          if ((oldest = place.lock())) break;
        if (!oldest) return false;
      }
      // False when it left the stage meanwhile: the next oldest is tried.
      if (oldest->give_way()) return true;
    }
  }
};

// A handler that threw: the request gets 500 and the service goes on.
ServerReply internal_error() { return ServerReply{500, R"({"error":"internal error"})", "application/json"}; }

std::string text_of(beast::string_view text) { return std::string(text.data(), text.size()); }

ServerRequest request_of(const http::request<http::string_body>& message, int listener) {
  ServerRequest request;
  request.method = text_of(message.method_string());
  request.target = text_of(message.target());
  request.listener = listener;
  for (const auto& field : message) request.headers.push_back({text_of(field.name_string()), text_of(field.value())});
  return request;
}

// The answer's bytes as they go on the wire; an answer to HEAD says how long its body would be
// and sends none.
std::string wire_of(ServerReply reply, bool keep, bool head_only) {
  http::response<http::string_body> response;
  response.version(11);
  response.result(static_cast<unsigned>(reply.status));
  if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
  response.keep_alive(keep);
  response.body() = std::move(reply.body);
  response.prepare_payload();
  if (head_only) response.body().clear();
  std::string wire;
  // The head is a few hundred bytes: the body is copied once, into its place.
  wire.reserve(response.body().size() + 512);
  http::serializer<false, http::string_body> serializer(response);
  beast::error_code ec;
  while (!ec && !serializer.is_done()) {
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (const auto buffer : beast::buffers_range_ref(buffers)) wire.append(static_cast<const char*>(buffer.data()), buffer.size());
      serializer.consume(beast::buffer_bytes(buffers));
    });
  }
  return wire;
}

Loop& Shared::take_loop() {
  Loop* best = loops.front().get();
  for (const auto& loop : loops)
    if (loop->connections.load() < best->connections.load()) best = loop.get();
  best->connections.fetch_add(1);
  return *best;
}

Connection::Connection(tcp::socket socket, Shared& shared, int listener, Loop* loop)
    : stream_(std::move(socket)), shared_(shared), listener_(listener), loop_(loop), started_(Clock::now()) {
  // An answer written at once takes what the socket takes and never waits; the asynchronous
  // operations are not changed by it.
  beast::error_code ignored;
  stream_.socket().non_blocking(true, ignored);
  // Every answer goes out in one write (or its rest after one): none waits for the client to
  // acknowledge what went before it.
  stream_.socket().set_option(tcp::no_delay(true), ignored);
}

Connection::~Connection() {
  {
    std::lock_guard lock(shared_.places_mutex);
    leave_stage();
  }
  release_place();
  if (loop_) loop_->connections.fetch_sub(1);
}

std::list<std::weak_ptr<Connection>>& Connection::list_of(Stage stage) {
  return stage == Stage::kLingering ? shared_.lingering : stage == Stage::kKept ? shared_.kept : shared_.waiting_for_head;
}

void Connection::enter_stage(Stage stage) {
  std::lock_guard lock(shared_.places_mutex);
  take_place(stage);
}

void Connection::take_place(Stage stage) {
  auto& list = list_of(stage);
  place_ = list.insert(list.end(), weak_from_this());
  stage_ = stage;
}

bool Connection::leave_stage() {
  if (stage_ == Stage::kAtWork) return false;
  list_of(stage_).erase(place_);
  stage_ = Stage::kAtWork;
  return true;
}

bool Connection::give_way() {
  {
    std::lock_guard lock(shared_.places_mutex);
    if (!leave_stage()) return false;
  }
  release_place();
  // The read under way (a head's, or the linger's drain) ends with the close; `on_head` sees
  // the drop.
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    self->stream_.socket().close(ignored);
  });
  return true;
}

void Connection::release_place() {
  if (counted_.exchange(false)) shared_.open.fetch_sub(1);
}

// What a client sends after a request without a body is dropped, as after the answer; its end
// (a close, a reset) before the answer means the client has gone: its request goes on, but its
// connection no longer counts against the cap. A client that only sends past what the watch
// drops is still there: the watch stops reading and the connection keeps its place until it
// closes. Once the answer is out, the drain takes over.
void Connection::watch_client() {
  watching_ = true;
  stream_.async_read_some(asio::buffer(discard_), [self = shared_from_this()](const beast::error_code& ec, std::size_t n) {
    self->discarded_ += n;
    if (!ec && self->discarded_ < kLingerBytes) {
      self->watch_client();
      return;
    }
    self->watching_ = false;
    if (!self->answered_) {
      if (ec) self->release_place();
    } else if (ec == asio::error::operation_aborted) {
      // The limit set at the linger went with the watch read; the drain gets its own.
      self->stream_.expires_after(kLingerTime);
      self->drain();
    }
  });
}

void Connection::start() {
  enter_stage(Stage::kWaitingForHead);
  read_head();
}

// The next request of a connection kept open: what the client sent after the last one is
// still in the buffer, and its head has the whole request time again.
void Connection::next_request(bool placed) {
  if (!placed) enter_stage(Stage::kKept);
  answered_ = false;
  keep_ = false;
  head_only_ = false;
  discarded_ = 0;
  started_ = Clock::now();
  read_head();
}

void Connection::read_head() {
  parser_.emplace();
  parser_->header_limit(kHeadLimit);
  // The limit is the body's, checked when the body is read: a head that announces a longer one
  // is still handed over, so that its route and credential are looked at first.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  stream_.expires_after(shared_.settings.request_time);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](const beast::error_code& ec, std::size_t) { self->on_head(ec); });
}

// Tells the owner, within the rate, of a head refused for its form or its size.
void note_bad_head(Shared& shared, const beast::error_code& ec, const tcp::socket& socket) {
  if (!shared.handler.bad_head || ec.category() != http::make_error_code(http::error::bad_method).category()) return;
  // A client that stops sending, or goes, is no fault of its head.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return;
  const bool too_large = ec == http::error::header_limit || ec == http::error::buffer_overflow;
  std::size_t left_out = 0;
  {
    std::lock_guard lock(shared.bad_head_mutex);
    const auto now = Clock::now();
    if (shared.last_bad_head && now - *shared.last_bad_head < shared.settings.bad_head_interval) {
      ++shared.bad_heads_left_out;
      return;
    }
    shared.last_bad_head = now;
    left_out = std::exchange(shared.bad_heads_left_out, 0);
  }
  beast::error_code ignored;
  const auto peer = socket.remote_endpoint(ignored);
  std::string line = std::string(too_large ? "a request head past 64 KiB" : "a malformed request head") + " from " +
                     (ignored ? std::string("an unknown peer") : peer.address().to_string()) + ": connection closed";
  if (left_out > 0) line += " (and " + std::to_string(left_out) + " more)";
  shared.handler.bad_head(line + "\n");
}

void Connection::on_head(const beast::error_code& ec) {
  {
    std::lock_guard lock(shared_.places_mutex);
    // Dropped to make room: whatever came, the connection is closing.
    if (!leave_stage()) return;
  }
  // A head that did not arrive whole in time, or a broken one: the connection closes unanswered.
  if (ec) {
    note_bad_head(shared_, ec, stream_.socket());
    return;
  }
  used_ = Clock::now() - started_;
  stream_.expires_never();
  ServerRequest request = request_of(parser_->get(), listener_);
  head_only_ = request.method == "HEAD";
  if (shared_.handler.screen) {
    std::optional<ServerReply> early;
    try {
      early = shared_.handler.screen(request);
    } catch (const std::exception&) {
      early = internal_error();
    }
    if (early) {
      answer(std::move(*early));
      return;
    }
  }
  std::size_t lane = shared_.handler.lane ? shared_.handler.lane(request) : 0;
  if (parser_->is_done()) watch_client();
  if (shared_.handler.body_step) {
    std::function<ServerReply(BodyResult)> with_body;
    try {
      with_body = shared_.handler.body_step(request);
    } catch (const std::exception&) {
      answer(internal_error());
      return;
    }
    // Straight on to the body: no worker is woken for a head that needs none.
    if (with_body) {
      read_body(lane, std::move(with_body));
      return;
    }
  }
  shared_.lane(lane).post([self = shared_from_this(), request = std::move(request), lane, watching = watching_] {
    HeadStep step;
    try {
      step = self->shared_.handler.head(request);
    } catch (const std::exception&) {
      step = {internal_error(), {}};
    }
    if (step.later && !step.reply) {
      self->answer_later(std::move(step.later));
      return;
    }
    if (step.reply || !step.with_body) {
      auto reply = step.reply.value_or(ServerReply{500, R"({"error":"no answer"})"});
      if (watching) self->answer(std::move(reply));
      else self->answer_from_lane(std::move(reply));
      return;
    }
    self->read_body(lane, std::move(step.with_body));
  });
}

void Connection::read_body(std::size_t lane, std::function<ServerReply(BodyResult)> with_body) {
  // At once on the connection's own thread (a body step from the head), else posted to it.
  asio::dispatch(stream_.get_executor(), [self = shared_from_this(), lane, with_body = std::move(with_body)]() mutable {
    auto left = self->shared_.settings.request_time - self->used_;
    if (left <= Clock::duration::zero()) {
      self->on_body(beast::error::timeout, lane, std::move(with_body));
      return;
    }
    auto length = self->parser_->content_length();
    if (length && *length > self->shared_.settings.max_body_bytes) {
      self->on_body(http::error::body_limit, lane, std::move(with_body));
      return;
    }
    self->parser_->body_limit(self->shared_.settings.max_body_bytes);
    const bool waits_to_send = beast::iequals(self->parser_->get()[http::field::expect], "100-continue");
    // A body of known length that came whole with its head is parsed from the buffer here,
    // without a read to wait for.
    if (!waits_to_send && length && self->buffer_.size() >= *length) {
      beast::error_code ec;
      self->parser_->eager(true);
      self->buffer_.consume(self->parser_->put(self->buffer_.data(), ec));
      if (ec || self->parser_->is_done()) {
        self->on_body(ec, lane, std::move(with_body));
        return;
      }
    }
    // A read takes what room the buffer has: from the 512 bytes the head began with, a body of a
    // megabyte would be two thousand reads.
    self->buffer_.reserve(std::min(kBufferLimit, std::max<std::size_t>(length.value_or(kBufferLimit), 4096)));
    auto read = [self, lane, with_body = std::move(with_body)]() mutable {
      self->stream_.expires_after(self->shared_.settings.request_time - self->used_);
      http::async_read(self->stream_, self->buffer_, *self->parser_,
                       [self, lane, with_body = std::move(with_body)](const beast::error_code& ec, std::size_t) mutable {
                         self->on_body(ec, lane, std::move(with_body));
                       });
    };
    if (!waits_to_send) {
      read();
      return;
    }
    // The client waits for this before it sends the body.
    auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    self->stream_.expires_after(kWriteTime);
    http::async_write(self->stream_, *go_on, [self, go_on, read = std::move(read)](const beast::error_code& ec, std::size_t) mutable {
      if (ec) return;
      read();
    });
  });
}

void Connection::on_body(const beast::error_code& ec, std::size_t lane, std::function<ServerReply(BodyResult)> with_body) {
  BodyResult body;
  keep_ = !ec && shared_.settings.keep_alive && !watching_ && parser_->get().keep_alive();
  if (!ec) body.bytes = std::move(parser_->get().body());
  else if (ec == http::error::body_limit) body.fault = BodyResult::Fault::kTooLarge;
  else body.fault = BodyResult::Fault::kBroken;
  stream_.expires_never();
  if (shared_.settings.body_step_on_socket_thread) {
    // The step is the connection's only job now: its answer goes out from here, as a lane's would.
    ServerReply reply;
    try {
      reply = with_body(std::move(body));
    } catch (const std::exception&) {
      reply = internal_error();
    }
    if (watching_) answer(std::move(reply));
    else answer_from_lane(std::move(reply));
    return;
  }
  shared_.lane(lane).post([self = shared_from_this(), body = std::move(body), with_body = std::move(with_body), watching = watching_]() mutable {
    ServerReply reply;
    try {
      reply = with_body(std::move(body));
    } catch (const std::exception&) {
      reply = internal_error();
    }
    if (watching) self->answer(std::move(reply));
    else self->answer_from_lane(std::move(reply));
  });
}

void Connection::answer(ServerReply reply) {
  asio::post(stream_.get_executor(), [self = shared_from_this(), reply = std::move(reply)]() mutable {
    auto wire = std::make_shared<const std::string>(wire_of(std::move(reply), self->keep_, self->head_only_));
    auto [sent, placed] = self->send_at_once(*wire, false);
    self->write_answer(std::move(wire), sent, placed);
  });
}

// The client has a short answer without waiting for a socket thread to wake: the lane's job is
// the only one on the connection now (no read, no write, no timer under way), and `keep_` and
// `head_only_` were settled before the job was posted. A kept connection whose answer went out
// whole waits for its next request from here too, so that no socket thread is woken between two
// requests; the rest, and what follows the answer, go on the connection's own thread.
void Connection::answer_from_lane(ServerReply reply) {
  auto wire = std::make_shared<const std::string>(wire_of(std::move(reply), keep_, head_only_));
  const bool keep = keep_;
  auto [sent, placed] = send_at_once(*wire, true);
  if (placed && keep) return;
  asio::post(stream_.get_executor(), [self = shared_from_this(), wire = std::move(wire), sent, placed]() mutable {
    self->write_answer(std::move(wire), sent, placed);
  });
}

// Under the lock of the stages, so that at the cap the connection is at work until its answer is
// out whole and in its next stage from then on, before its client can come again or open another
// connection; and no close that makes room meets this write.
std::pair<std::size_t, bool> Connection::send_at_once(const std::string& wire, bool read_next) {
  if (wire.size() > kAtOnceLimit) return {0, false};
  std::lock_guard lock(shared_.places_mutex);
  beast::error_code ec;
  const std::size_t sent = stream_.socket().write_some(asio::buffer(wire), ec);
  if (ec) return {0, false};
  const bool whole = sent == wire.size();
  if (!whole) return {sent, false};
  take_place(keep_ ? Stage::kKept : Stage::kLingering);
  // The read of the next request starts under the lock: a close that makes room for another
  // connection leaves the stage under it too, so it is posted to the connection's thread only
  // once the read is under way, and ends it there. Nothing of the connection is touched here
  // after the read began: its completion may already run on a socket thread.
  if (read_next && keep_) next_request(true);
  return {sent, true};
}

// Writes what is left of the answer from `sent` on; then the connection lingers, or waits for
// its next request.
void Connection::write_answer(std::shared_ptr<const std::string> wire, std::size_t sent, bool placed) {
  answered_ = true;
  auto next = [self = shared_from_this(), placed] {
    if (self->keep_) self->next_request(placed);
    else self->linger(placed);
  };
  if (sent == wire->size()) {
    next();
    return;
  }
  stream_.expires_after(kWriteTime);
  asio::async_write(stream_, asio::buffer(*wire) + sent, [wire, next](const beast::error_code& ec, std::size_t) {
    if (!ec) next();
  });
}

// The one answer a deferred step may give; whoever drops it unused has failed the request.
class PendingReply {
 public:
  explicit PendingReply(std::function<void(ServerReply)> send) : send_(std::move(send)) {}
  ~PendingReply() { give(internal_error()); }
  void give(ServerReply reply) {
    if (!given_.exchange(true)) send_(std::move(reply));
  }

 private:
  std::function<void(ServerReply)> send_;
  std::atomic<bool> given_{false};
};

void Connection::answer_later(std::function<void(ReplyLater)> later) {
  auto pending = std::make_shared<PendingReply>([self = shared_from_this()](ServerReply reply) { self->answer(std::move(reply)); });
  try {
    later([pending](ServerReply reply) { pending->give(std::move(reply)); });
  } catch (const std::exception&) {
    pending->give(internal_error());
  }
}

void Connection::linger(bool placed) {
  // Answered, it is the first to give way at the cap: it is in that list before the client can
  // see the end of the answer.
  if (!placed) enter_stage(Stage::kLingering);
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLingerTime);
  // A watch read began without a time limit: cancelled, it hands over to the drain, which has one.
  if (watching_) stream_.socket().cancel(ignored);
  else drain();
}

void Connection::drain() {
  stream_.async_read_some(asio::buffer(discard_), [self = shared_from_this()](const beast::error_code& ec, std::size_t n) {
    self->discarded_ += n;
    if (!ec && self->discarded_ < kLingerBytes) self->drain();
  });
}

// The answer at the connection cap: written, then the connection closes.
void refuse_busy(tcp::socket socket, const ServerReply& busy) {
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  auto wire = std::make_shared<std::string>(wire_of(busy, false, false));
  stream->expires_after(1s);
  asio::async_write(*stream, asio::buffer(*wire), [stream, wire](const beast::error_code&, std::size_t) {
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  });
}

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(Shared& shared, tcp::acceptor acceptor, int number)
      : shared_(shared), acceptor_(std::move(acceptor)), number_(number), pause_(shared.io) {}

  void accept() {
    const std::lock_guard hold(acceptor_mutex_);
    if (!acceptor_.is_open()) return;
    if (!shared_.loops.empty()) {
      Loop& loop = shared_.take_loop();
      acceptor_.async_accept(loop.io.get_executor(), [self = shared_from_this(), loop = &loop](const beast::error_code& ec, tcp::socket socket) {
        self->accepted(ec, std::move(socket), loop);
      });
      return;
    }
    acceptor_.async_accept(asio::make_strand(shared_.io), [self = shared_from_this()](const beast::error_code& ec, tcp::socket socket) {
      self->accepted(ec, std::move(socket), nullptr);
    });
  }

  // Closes the acceptor on its own thread; returns once it is closed (at once when called from
  // a socket thread or with the threads stopped).
  void close(bool wait) {
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(acceptor_.get_executor(), [self = shared_from_this(), closed] {
      const std::lock_guard hold(self->acceptor_mutex_);
      beast::error_code ignored;
      self->acceptor_.close(ignored);
      self->pause_.cancel();
      closed->set_value();
    });
    if (wait) done.wait();
  }

 private:
  // `loop` was counted in for the connection; it is counted out here unless a connection takes it.
  void accepted(const beast::error_code& ec, tcp::socket socket, Loop* loop) {
    struct Unused {
      Loop* loop;
      ~Unused() {
        if (loop) loop->connections.fetch_sub(1);
      }
    } unused{loop};
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // A failed accept is dropped; out of descriptors, the next try waits a moment instead of
      // spinning.
      const std::lock_guard hold(acceptor_mutex_);
      if (!acceptor_.is_open()) return;
      pause_.expires_after(20ms);
      pause_.async_wait([self = shared_from_this()](const beast::error_code& wait) {
        if (!wait) self->accept();
      });
      return;
    }
    take(std::move(socket), std::exchange(unused.loop, nullptr));
    // The connections that came meanwhile are taken now: one accept at a time through the
    // socket threads' queue would leave a new client waiting behind a whole round of the events
    // of the connections already open for each one accepted before it, so that a flood of them
    // would make every other client wait its length. At the cap they are taken one at a time
    // again: a connection whose head has come is read before the next one may take its place.
    for (std::size_t more = 0; more < kAcceptsAtOnce && shared_.open.load() < shared_.settings.max_connections; ++more) {
      Loop* next_loop = shared_.loops.empty() ? nullptr : &shared_.take_loop();
      tcp::socket next = next_loop ? tcp::socket(next_loop->io) : tcp::socket(asio::make_strand(shared_.io));
      beast::error_code none_waiting;
      {
        const std::lock_guard hold(acceptor_mutex_);
        if (acceptor_.is_open()) acceptor_.accept(next, none_waiting);
        else none_waiting = asio::error::operation_aborted;
      }
      if (none_waiting) {
        // None left (or a failure, which the next accept meets and waits out).
        if (next_loop) next_loop->connections.fetch_sub(1);
        break;
      }
      take(std::move(next), next_loop);
    }
    accept();
  }

  // A connection accepted, within the cap or in the place of one that gives way, else refused
  // busy. `loop`, counted in for it, is counted out when it is refused.
  void take(tcp::socket socket, Loop* loop) {
    if (shared_.open.fetch_add(1) >= shared_.settings.max_connections && !shared_.make_room()) {
      shared_.open.fetch_sub(1);
      if (loop) loop->connections.fetch_sub(1);
      refuse_busy(std::move(socket), shared_.settings.busy);
      return;
    }
    std::make_shared<Connection>(std::move(socket), shared_, number_, loop)->start();
  }

  Shared& shared_;
  // The acceptor and its pause are used by the accepts' handlers, which run on the socket
  // threads, and closed from whichever thread the stop runs on: one at a time.
  std::mutex acceptor_mutex_;
  tcp::acceptor acceptor_;
  int number_;
  asio::steady_timer pause_;
};

// A listener's own port. On POSIX a port whose last connections still wait out their close can
// be bound again at once; on Windows that option would let another program bind the same port
// beside ours, so there the port is ours alone.
#ifdef _WIN32
const asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE> kListenAddressOption(true);
#else
const asio::socket_base::reuse_address kListenAddressOption(true);
#endif

// "host:port" or "[v6]:port"; none when the text has no port.
std::optional<std::pair<std::string, std::string>> split_address(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

// The resolver takes "99999" or "-1" as a port and wraps it into 16 bits, so the service would
// listen somewhere else than it says: a port is decimal digits up to 65535.
bool is_port_number(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

class AsioServer final : public HttpServer {
 public:
  AsioServer(ServerSettings settings, RequestHandler handler) : work_(asio::make_work_guard(shared_.io)) {
    shared_.settings = std::move(settings);
    shared_.handler = std::move(handler);
    if (shared_.settings.lanes.empty()) shared_.settings.lanes.push_back({"work", 1});
    for (const auto& lane : shared_.settings.lanes) shared_.lanes.push_back(std::make_unique<WorkLane>(lane.threads));
    const std::size_t socket_threads = std::max<std::size_t>(shared_.settings.io_threads, 1);
    if (shared_.settings.body_step_on_socket_thread) start_loops(socket_threads);
    // With loops of their own, the connections leave the listeners one thread.
    for (std::size_t i = 0; i < (shared_.loops.empty() ? socket_threads : 1); ++i) {
      auto started = start_guarded_thread("a socket thread of the HTTP server", [this] { run_socket_thread(shared_.io); });
      if (!started) {
        if (i > 0) break;
        // The loops' threads started already end before the server is given up.
        loop_work_.clear();
        for (auto& loop : shared_.loops) loop->io.stop();
        for (auto& thread : threads_) thread.join();
        throw std::runtime_error("the HTTP server has no socket thread: " + started.error());
      }
      threads_.push_back(std::move(*started));
    }
  }

  ~AsioServer() override {
    close_listeners(false);
    work_.reset();
    shared_.io.stop();
    loop_work_.clear();
    for (auto& loop : shared_.loops) loop->io.stop();
    for (auto& thread : threads_) thread.join();
    // The workers end before the sockets they answer on go with the io context.
    for (auto& lane : shared_.lanes) lane->stop();
  }

  std::expected<std::uint16_t, std::string> bind(std::string_view address, int number) override {
    auto parts = split_address(address);
    if (!parts) return std::unexpected(std::string("invalid input parameter"));
    if (!is_port_number(parts->second)) return std::unexpected(std::string("invalid port value"));
    tcp::resolver resolver(shared_.io);
    beast::error_code ec;
    auto results = resolver.resolve(parts->first, parts->second, tcp::resolver::numeric_service, ec);
    if (ec) return std::unexpected(error_kind(ec));
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results)
      if (std::ranges::find(endpoints, entry.endpoint()) == endpoints.end()) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) return std::unexpected(std::string("could not resolve to any address"));
    // A port the system chooses is chosen by the first address; another program may hold it on
    // another one, and then the choice is made again.
    const bool chosen = endpoints.front().port() == 0;
    for (int tries = chosen ? 8 : 1;; --tries) {
      auto bound = bind_each(endpoints, ec);
      if (bound) {
        const std::uint16_t port = bound->front().local_endpoint().port();
        std::lock_guard lock(mutex_);
        for (tcp::acceptor& acceptor : *bound) {
          auto listener = std::make_shared<Listener>(shared_, std::move(acceptor), number);
          listeners_.push_back(listener);
          if (serving_) listener->accept();
        }
        return port;
      }
      if (tries <= 1 || ec != asio::error::address_in_use) return std::unexpected(error_kind(ec));
    }
  }

  void serve() override {
    std::lock_guard lock(mutex_);
    if (serving_) return;
    serving_ = true;
    for (auto& listener : listeners_) listener->accept();
  }

  void stop_accepting() override { close_listeners(!shared_.io.get_executor().running_in_this_thread()); }

  std::size_t open_connections() const override { return shared_.open.load(); }

 private:
  // An acceptor listening on each of `endpoints`, all on one port (the first's when the port is
  // the system's to choose), or none and the failure: a name that resolves to both families is
  // taken on each, so that no other program can take the one left over and answer in our place.
  std::optional<std::vector<tcp::acceptor>> bind_each(const std::vector<tcp::endpoint>& endpoints,
                                                      beast::error_code& ec) {
    std::vector<tcp::acceptor> bound;
    for (tcp::endpoint endpoint : endpoints) {
      if (!bound.empty()) endpoint.port(bound.front().local_endpoint().port());
      tcp::acceptor acceptor(shared_.io);
      if (acceptor.open(endpoint.protocol(), ec)) return std::nullopt;
      acceptor.set_option(kListenAddressOption, ec);
      // Beside an IPv4 address, an IPv6 socket takes IPv6 alone, or its IPv4 half would refuse it.
      if (endpoints.size() > 1 && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
      if (acceptor.bind(endpoint, ec)) return std::nullopt;
      if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) return std::nullopt;
      // The connections waiting beyond the one an accept gave are taken without waiting.
      if (acceptor.non_blocking(true, ec)) return std::nullopt;
      bound.push_back(std::move(acceptor));
    }
    return bound;
  }

  // Whatever a handler on a socket thread throws costs its own connection (its handler, and so
  // its last hold of the connection, is gone), never the loop and every request in flight.
  void run_socket_thread(asio::io_context& io) {
    for (bool ran = false; !ran;) ran = run_guarded_unit("a socket handler of the HTTP server", [&io] { io.run(); });
  }

  // One loop per socket thread; a loop whose thread could not start is not kept.
  void start_loops(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto loop = std::make_unique<Loop>();
      loop_work_.push_back(asio::make_work_guard(loop->io));
      auto started = start_guarded_thread("a socket thread of the HTTP server", [this, io = &loop->io] { run_socket_thread(*io); });
      if (!started) {
        loop_work_.pop_back();
        if (!shared_.loops.empty()) return;
        throw std::runtime_error("the HTTP server has no socket thread: " + started.error());
      }
      shared_.loops.push_back(std::move(loop));
      threads_.push_back(std::move(*started));
    }
  }

  void close_listeners(bool wait) {
    std::lock_guard lock(mutex_);
    for (auto& listener : listeners_) listener->close(wait);
    listeners_.clear();
  }

  Shared shared_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> loop_work_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  bool serving_ = false;
};

}  // namespace

struct StopSignalWatch::State {
  asio::io_context io;
  asio::signal_set signals{io};
  bool watched = false;
};

StopSignalWatch::StopSignalWatch() : state_(std::make_unique<State>()) {
  beast::error_code first, second;
  state_->signals.add(SIGINT, first);
  state_->signals.add(SIGTERM, second);
  state_->watched = !first && !second;
  if (state_->watched) state_->signals.async_wait([](const beast::error_code&, int) {});
}

StopSignalWatch::~StopSignalWatch() = default;

void StopSignalWatch::wait() {
  if (state_->watched) state_->io.run();
}

std::expected<std::unique_ptr<HttpServer>, std::string> start_http_server(ServerSettings settings,
                                                                         RequestHandler handler) {
  try {
    return std::make_unique<AsioServer>(std::move(settings), std::move(handler));
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace tavrel::http_server

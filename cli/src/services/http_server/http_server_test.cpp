#include "cli/src/services/http_server/http_server.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/guarded_thread.hpp"
#include "testing/external_programs.hpp"
#include "testing/program_driver.hpp"
#include "testing/raw_http.hpp"
#include "testing/replaced_allocation.hpp"
#include "testing/temp_dir.hpp"

// Allocations of one size fail on demand once `passing_answers` of them have gone through: the
// answer a lane job copies outside its handler's catch finds no memory.
static constexpr std::size_t kStarvedAnswer = 333'331;
static std::atomic<int> passing_answers{0};
static std::atomic<int> failing_answers{0};

void* tavrel::testing::replaced::allocate(std::size_t size) {
  if (size == kStarvedAnswer + 1 && failing_answers.load() > 0) {
    if (passing_answers.fetch_sub(1) <= 0) {
      failing_answers.fetch_sub(1);
      throw std::bad_alloc();
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void tavrel::testing::replaced::release(void* p) noexcept { std::free(p); }

namespace tavrel::http_server {
namespace {

using namespace std::chrono_literals;

using testing::body_of;
using testing::HoldingPeers;
using testing::RawHttpClient;
using testing::status_line;

ServerReply text_reply(int status, std::string body) { return ServerReply{status, std::move(body), "text/plain"}; }

// An answer a lane's job writes itself, in an order no slip of an offset keeps.
const std::string& big_answer() {
  static const std::string bytes = [] {
    std::string text(48 << 10, '\0');
    std::uint32_t x = 1;
    for (char& c : text) c = static_cast<char>('a' + (x = x * 1664525u + 1013904223u) % 26);
    return text;
  }();
  return bytes;
}

// A server whose head step answers the method and raw target, whose "/body" route reads the
// body first unless the request has no "x-key: k", and whose "/big" route answers its body with
// `big_answer`.
struct EchoServer {
  explicit EchoServer(ServerSettings settings = {}, bool serving = true) {
    RequestHandler handler;
    handler.lane = [](const ServerRequest& request) -> std::size_t {
      if (request.target == "/lane-throws") throw std::runtime_error("lane failed");
      return request.target == "/quick" ? 1 : 0;
    };
    handler.head = [this](const ServerRequest& request) -> HeadStep {
      if (request.target == "/block") {
        std::unique_lock lock(mutex);
        ++blocked;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
      }
      if (request.target == "/throw") throw std::runtime_error("handler failed");
      if (request.target == "/starved") return {text_reply(200, std::string(kStarvedAnswer, 's')), {}};
      if (request.target == "/later") return {std::nullopt, {}, [this](ReplyLater reply) {
                                                 std::lock_guard lock(mutex);
                                                 pending.push_back(std::move(reply));
                                                 changed.notify_all();
                                               }};
      if (request.target == "/dropped") return {std::nullopt, {}, [](ReplyLater) {}};
      if (request.target == "/big") return {std::nullopt, [](BodyResult) { return text_reply(200, big_answer()); }};
      if (request.target != "/body") return {text_reply(200, request.method + " " + request.target + " " + std::to_string(request.listener)), {}};
      if (!find_header(request.headers, "x-key")) return {text_reply(401, "no key"), {}};
      return {std::nullopt, [](BodyResult body) {
                switch (body.fault) {
                  case BodyResult::Fault::kTooLarge: return text_reply(413, "too large");
                  case BodyResult::Fault::kBroken: return text_reply(400, "broken");
                  case BodyResult::Fault::kNone: break;
                }
                return text_reply(200, "got " + std::to_string(body.bytes.size()));
              }};
    };
    handler.screen = [this](const ServerRequest& request) -> std::optional<ServerReply> {
      heads.fetch_add(1);
      if (request.target == "/screened") return text_reply(403, "refused at the door");
      return std::nullopt;
    };
    handler.bad_head = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      bad_heads.push_back(line);
    };
    settings.lanes = {{"work", 1}, {"quick", 1}};
    auto started = start_http_server(std::move(settings), std::move(handler));
    EXPECT_TRUE(started) << (started ? "" : started.error());
    server = std::move(*started);
    auto bound = server->bind("127.0.0.1:0", 7);
    EXPECT_TRUE(bound) << (bound ? "" : bound.error());
    port = bound.value_or(0);
    if (serving) server->serve();
  }
  ~EchoServer() { release(); }

  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  void wait_blocked(int count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return blocked >= count; });
  }
  void wait_open(std::size_t count) {
    while (server->open_connections() != count) std::this_thread::yield();
  }
  void wait_heads(int count) {
    while (heads.load() < count) std::this_thread::yield();
  }

  std::string ask(std::string_view bytes, bool end = true) {
    RawHttpClient client(port);
    EXPECT_TRUE(client.connected());
    client.send(bytes);
    if (end) client.end_sending();
    return client.read_all();
  }

  std::unique_ptr<HttpServer> server;
  std::uint16_t port = 0;
  std::mutex mutex;
  std::condition_variable changed;
  int blocked = 0;
  bool released = false;
  std::vector<std::string> bad_heads;
  std::vector<ReplyLater> pending;
  std::atomic<int> heads{0};
};

TEST(HttpServerTest, AnswersTheRawTargetAndMethodOncePerConnection) {
  EchoServer echo;
  struct Case {
    std::string request;
    std::string status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET /a%2Fb?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", "GET /a%2Fb?x=1 7"},
      {"PURGE /hooks HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", "PURGE /hooks 7"},
      // Keep-alive is off: the second request of the connection is not answered.
      {"GET /one HTTP/1.1\r\nHost: h\r\n\r\nGET /two HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", "GET /one 7"},
      // An answer to HEAD has no body.
      {"HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", ""},
      // A handler that throws costs its request only.
      {"GET /throw HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 500 Internal Server Error", R"({"error":"internal error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    std::string answer = echo.ask(c.request);
    EXPECT_EQ(status_line(answer), c.status);
    EXPECT_EQ(body_of(answer), c.body);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  }
}

TEST(HttpServerTest, ReadsTheBodyOnlyWhenTheHeadStepAsksAndBoundsIt) {
  ServerSettings settings;
  settings.max_body_bytes = 10;
  EchoServer echo(settings);
  struct Case {
    std::string request;
    bool end_sending;
    std::string status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST /body HTTP/1.1\r\nx-key: k\r\nContent-Length: 10\r\n\r\n0123456789", true, "HTTP/1.1 200 OK", "got 10"},
      {"POST /body HTTP/1.1\r\nx-key: k\r\nContent-Length: 11\r\n\r\n0123456789a", true, "HTTP/1.1 413 Payload Too Large", "too large"},
      {"POST /body HTTP/1.1\r\nx-key: k\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n6\r\n012345\r\n0\r\n\r\n", true,
       "HTTP/1.1 413 Payload Too Large", "too large"},
      // A length that the client does not keep before it stops sending.
      {"POST /body HTTP/1.1\r\nx-key: k\r\nContent-Length: 10\r\n\r\n0123", true, "HTTP/1.1 400 Bad Request", "broken"},
      // Refused on its head: the body is never read, and the answer still reaches the client.
      {"POST /body HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", false, "HTTP/1.1 401 Unauthorized", "no key"},
      {"POST /body HTTP/1.1\r\nx-key: k\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab", true,
       "HTTP/1.1 100 Continue", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    std::string answer = echo.ask(c.request, c.end_sending);
    EXPECT_EQ(status_line(answer), c.status);
    if (c.status.find("100") == std::string::npos) EXPECT_EQ(body_of(answer), c.body);
    else EXPECT_NE(answer.find("got 2"), std::string::npos) << answer;
  }
}

// Answers that fill the socket while their client reads none (its requests sent ahead, 19 MB of
// answers) reach it whole and in order once it reads, and the connection it keeps goes on with
// its next request.
TEST(HttpServerTest, AnswersPastTheSocketsRoomArriveWholeOnAKeptConnection) {
  ServerSettings settings;
  settings.keep_alive = true;
  EchoServer echo(settings);
  RawHttpClient client(echo.port);
  constexpr int kAhead = 400;
  std::string requests;
  for (int i = 0; i < kAhead; ++i) requests += "POST /big HTTP/1.1\r\nContent-Length: 2\r\n\r\nab";
  client.send(requests);
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < kAhead; ++i) {
    const std::string answer = client.read_answer();
    ASSERT_EQ(status_line(answer), "HTTP/1.1 200 OK") << i;
    ASSERT_TRUE(body_of(answer) == big_answer()) << i << ": " << body_of(answer).size() << " bytes of " << big_answer().size();
  }
  client.send("POST /body HTTP/1.1\r\nx-key: k\r\nContent-Length: 2\r\n\r\nab");
  EXPECT_EQ(body_of(client.read_answer()), "got 2");
}

TEST(HttpServerTest, NothingAClientSendsEndsTheService) {
  EchoServer echo;
  const std::string trailer = "X-Long: " + std::string(70 * 1024, 'a') + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string status;  // empty: closed unanswered
  };
  const std::vector<Case> cases = {
      {"a trailer field past the head's limit",
       "POST /body HTTP/1.1\r\nx-key: k\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" + trailer + "\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"many trailer fields past it together",
       "POST /body HTTP/1.1\r\nx-key: k\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" +
           [] {
             std::string fields;
             for (int i = 0; i < 2000; ++i) fields += "X-" + std::to_string(i) + ": " + std::string(40, 'b') + "\r\n";
             return fields;
           }() + "\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a throw on a socket thread", "GET /lane-throws HTTP/1.1\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_line(echo.ask(c.request)), c.status);
    EXPECT_EQ(body_of(echo.ask("GET /after HTTP/1.1\r\n\r\n")), "GET /after 7");
  }
  echo.wait_open(0);
}

std::atomic<int> units_ended{0};
void count_ended_unit(const char*, const char*) noexcept { units_ended.fetch_add(1); }

// A lane job that finds no memory once its handler has answered (the answer copied on its way
// out) ends with its own connection, recorded, and the lane goes on with the next request: the
// service does not end through std::terminate.
TEST(HttpServerTest, ALaneJobWithoutMemoryEndsItsConnectionAlone) {
  EchoServer echo;
  const UnitFailureRecorder before = set_unit_failure_recorder(count_ended_unit);
  units_ended = 0;
  passing_answers = 1;  // the handler's own answer
  failing_answers = 1;  // its copy in the lane job
  EXPECT_EQ(echo.ask("GET /starved HTTP/1.1\r\n\r\n"), "") << "closed without an answer";
  EXPECT_EQ(failing_answers.load(), 0);
  EXPECT_EQ(units_ended.load(), 1);
  EXPECT_EQ(body_of(echo.ask("GET /after HTTP/1.1\r\n\r\n")), "GET /after 7");
  EXPECT_EQ(status_line(echo.ask("GET /starved HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
  echo.wait_open(0);
  set_unit_failure_recorder(before);
}

TEST(HttpServerTest, ABadHeadIsToldOnceInItsIntervalBeforeItsConnectionCloses) {
  struct Case {
    std::chrono::milliseconds interval;
    std::vector<std::string> lines;
  };
  const std::string kMalformed = "a malformed request head from 127.0.0.1: connection closed\n";
  const std::string kLong = "a request head past 64 KiB from 127.0.0.1: connection closed";
  const std::vector<Case> cases = {
      {0ms, {kMalformed, kLong + "\n", kMalformed}},
      {std::chrono::hours(1), {kMalformed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval.count());
    ServerSettings settings;
    settings.bad_head_interval = c.interval;
    EchoServer echo(settings);
    EXPECT_EQ(echo.ask("NOT A REQUEST\r\n\r\n"), "");
    // A head cut short by its client is no fault of the head.
    EXPECT_EQ(echo.ask("GET /x HTTP/1.1\r\nHost:"), "");
    EXPECT_EQ(echo.ask("GET /x HTTP/1.1\r\nX-Long: " + std::string(70 * 1024, 'a') + "\r\n\r\n"), "");
    EXPECT_EQ(echo.ask("GET /x HTTP/9\r\n\r\n"), "");
    echo.wait_open(0);
    std::lock_guard lock(echo.mutex);
    EXPECT_EQ(echo.bad_heads, c.lines);
  }
}

TEST(HttpServerTest, ClosesARequestThatDoesNotArriveInTime) {
  ServerSettings settings;
  settings.request_time = 300ms;
  EchoServer echo(settings);
  // Nothing at all, a head cut short, and a body cut short: each closed without an answer.
  for (std::string_view sent : {"", "GET /x HTTP/1.1\r\nHost:", "POST /body HTTP/1.1\r\nx-key: k\r\nContent-Length: 10\r\n\r\n01"}) {
    SCOPED_TRACE(sent);
    EXPECT_EQ(echo.ask(sent, false), "");
  }
  echo.wait_open(0);
}

// At the cap, of every listener together, a connection still waiting for its head (the oldest)
// gives way to a new one; only when none waits is the new one answered busy.
TEST(HttpServerTest, AtTheCapASilentConnectionMakesRoomElseTheAnswerIsBusy) {
  ServerSettings settings;
  settings.max_connections = 3;
  EchoServer echo(settings);
  auto other = echo.server->bind("127.0.0.1:0", 8);
  ASSERT_TRUE(other) << other.error();
  RawHttpClient first(echo.port);
  first.send("GET /block HTTP/1.1\r\n\r\n");
  echo.wait_blocked(1);
  RawHttpClient older(echo.port);
  echo.wait_open(2);
  RawHttpClient newer(echo.port);
  echo.wait_open(3);
  // The work lane is held by the blocked request; the quick lane still answers, on the other
  // listener, in the place of the older silent connection.
  RawHttpClient quick(*other);
  quick.send("GET /quick HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(quick.read_all()), "GET /quick 8");
  EXPECT_EQ(older.read_all(), "");
  newer.send("GET /quick HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(newer.read_all()), "GET /quick 7");
  echo.wait_open(1);
  // A request refused from its head alone needs no lane at all: the work lane is still held.
  EXPECT_EQ(body_of(echo.ask("GET /screened HTTP/1.1\r\n\r\n")), "refused at the door");
  RawHttpClient second(echo.port), third(echo.port);
  second.send("GET /queued HTTP/1.1\r\n\r\n");
  third.send("GET /queued HTTP/1.1\r\n\r\n");
  echo.wait_heads(6);
  echo.wait_open(3);
  EXPECT_EQ(echo.ask("GET /quick HTTP/1.1\r\n\r\n"), "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                                                     "Connection: close\r\nContent-Length: 16\r\n\r\n{\"error\":\"busy\"}");
  echo.release();
  EXPECT_EQ(body_of(first.read_all()), "GET /block 7");
  EXPECT_EQ(body_of(second.read_all()), "GET /queued 7");
  EXPECT_EQ(body_of(third.read_all()), "GET /queued 7");
  echo.wait_open(0);
  EXPECT_EQ(body_of(echo.ask("GET /again HTTP/1.1\r\n\r\n")), "GET /again 7");
}

// An answered connection lingers a moment, still counted, so that its client reads the answer
// before the close: at the cap it gives way before one still waiting for its head.
TEST(HttpServerTest, AtTheCapAnAnsweredConnectionThatLingersGivesWayFirst) {
  ServerSettings settings;
  settings.max_connections = 2;
  EchoServer echo(settings);
  RawHttpClient silent(echo.port);
  echo.wait_open(1);
  RawHttpClient answered(echo.port);
  answered.send("GET /screened HTTP/1.1\r\n\r\n");
  // The answer ends with the server's half close; the client keeps its side open.
  EXPECT_EQ(body_of(answered.read_all()), "refused at the door");
  RawHttpClient newer(echo.port);
  newer.send("GET /quick HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(newer.read_all()), "GET /quick 7");
  silent.send("GET /quick HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(silent.read_all()), "GET /quick 7");
}

// A connection answered by its lane gives way at the cap from the moment its client has the
// answer, kept for the next request or lingering after its close: the next client is served,
// never told the server is busy.
TEST(HttpServerTest, AtTheCapAConnectionAnsweredByItsLaneGivesWayToTheNext) {
  ServerSettings settings;
  settings.keep_alive = true;
  settings.max_connections = 1;
  EchoServer echo(settings);
  for (const bool kept : {true, false}) {
    for (int i = 0; i < 1000; ++i) {
      SCOPED_TRACE(::testing::Message() << (kept ? "kept " : "lingering ") << i);
      // The last round's connections have gone, not just their clients.
      echo.wait_open(0);
      RawHttpClient first(echo.port);
      first.send(std::string("POST /body HTTP/1.1\r\nx-key: k\r\n") + (kept ? "" : "Connection: close\r\n") +
                 "Content-Length: 2\r\n\r\nab");
      ASSERT_EQ(body_of(kept ? first.read_answer() : first.read_all()), "got 2");
      RawHttpClient next(echo.port);
      next.send("GET /quick HTTP/1.1\r\n\r\n");
      ASSERT_EQ(body_of(next.read_all()), "GET /quick 7");
    }
  }
}

// Three hundred peers refused at the door never read their answers nor close, and come again a
// second later: every place of the cap is held by an answered connection lingering for its
// reader or by a new one, and a request sent meanwhile is still served, each time.
TEST(HttpServerTest, PeersThatHoldTheirRefusalsLeaveRoomForARequestSentAtOnce) {
  EchoServer echo;
  HoldingPeers peers(echo.port, "GET /screened HTTP/1.1\r\n\r\n", 300, 1s);
  peers.wait_rounds(1);
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(echo.ask("GET /quick HTTP/1.1\r\n\r\n"), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                                                       "Content-Length: 12\r\n\r\nGET /quick 7");
    // Paced so that the requests meet the peers' later rounds too.
    std::this_thread::sleep_for(100ms);
  }
}

// A client that gave up on a request still being worked on no longer holds a connection: at the
// cap of one, the next client is answered, and the blocked request still finishes.
TEST(HttpServerTest, AClientThatGoesGivesItsConnectionBackWhileItsRequestIsWorkedOn) {
  ServerSettings settings;
  settings.max_connections = 1;
  EchoServer echo(settings);
  {
    RawHttpClient gone(echo.port);
    gone.send("GET /block HTTP/1.1\r\n\r\n");
    echo.wait_blocked(1);
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (echo.server->open_connections() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(echo.server->open_connections(), 0u);
  EXPECT_EQ(body_of(echo.ask("GET /quick HTTP/1.1\r\n\r\n")), "GET /quick 7");
  echo.release();
}

TEST(HttpServerTest, ALaterAnswerHoldsNoWorkerWhileItWaits) {
  EchoServer echo;
  std::vector<std::unique_ptr<RawHttpClient>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<RawHttpClient>(echo.port));
    waiting.back()->send("GET /later HTTP/1.1\r\n\r\n");
  }
  {
    std::unique_lock lock(echo.mutex);
    echo.changed.wait(lock, [&] { return echo.pending.size() == 3; });
  }
  // The work lane has one thread, and three requests wait for their answers: it is still free.
  EXPECT_EQ(body_of(echo.ask("GET /again HTTP/1.1\r\n\r\n")), "GET /again 7");
  std::vector<ReplyLater> pending;
  {
    std::lock_guard lock(echo.mutex);
    pending.swap(echo.pending);
  }
  std::thread([&] {
    for (auto& reply : pending) {
      reply(text_reply(200, "shared"));
      reply(text_reply(200, "a second answer is not sent"));
    }
  }).join();
  for (auto& client : waiting) EXPECT_EQ(body_of(client->read_all()), "shared");
  // A step that drops its means to answer has failed its request, which is not left hanging.
  std::string dropped = echo.ask("GET /dropped HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(dropped), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(body_of(dropped), R"({"error":"internal error"})");
}

// With the body steps on the socket threads, each thread is the loop of its own connections: a
// step that waits holds up its own connection only, and the one beside it is served meanwhile,
// request after request on its kept connection.
TEST(HttpServerTest, ABodyStepOnItsSocketThreadHoldsUpOnlyItsOwnLoop) {
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false;
  bool released = false;
  ServerSettings settings;
  settings.io_threads = 2;
  settings.keep_alive = true;
  settings.body_step_on_socket_thread = true;
  RequestHandler handler;
  handler.body_step = [&](const ServerRequest& request) -> std::function<ServerReply(BodyResult)> {
    const bool wait = request.target == "/wait";
    return [&, wait](BodyResult body) {
      std::unique_lock lock(mutex);
      if (!wait) return text_reply(200, body.bytes + (waiting ? " beside the held one" : " alone"));
      waiting = true;
      changed.notify_all();
      changed.wait_for(lock, 10s, [&] { return released; });
      waiting = false;
      return text_reply(200, body.bytes);
    };
  };
  auto server = start_http_server(settings, std::move(handler));
  ASSERT_TRUE(server) << server.error();
  auto port = (*server)->bind("127.0.0.1:0", 0);
  ASSERT_TRUE(port) << port.error();
  (*server)->serve();
  RawHttpClient held(*port);
  held.send("POST /wait HTTP/1.1\r\nContent-Length: 4\r\n\r\nheld");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return waiting; }));
  }
  RawHttpClient beside(*port);
  for (const std::string body : {"one", "two"}) {
    beside.send("POST /now HTTP/1.1\r\nContent-Length: 3\r\n\r\n" + body);
    EXPECT_EQ(body_of(beside.read_answer()), body + " beside the held one");
  }
  {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  EXPECT_EQ(body_of(held.read_answer()), "held");
}

// Connections that wait together are taken together, more of them than one accept takes at
// once: each is answered, whether the connections share the socket threads or each thread runs a
// loop of its own.
TEST(HttpServerTest, ConnectionsThatWaitTogetherAreEachAnswered) {
  for (const bool loops : {false, true}) {
    SCOPED_TRACE(loops ? "loops of their own" : "shared socket threads");
    ServerSettings settings;
    settings.body_step_on_socket_thread = loops;
    RequestHandler handler;
    handler.head = [](const ServerRequest& request) -> HeadStep { return {text_reply(200, request.target), {}}; };
    auto server = start_http_server(settings, std::move(handler));
    ASSERT_TRUE(server) << server.error();
    auto port = (*server)->bind("127.0.0.1:0", 0);
    ASSERT_TRUE(port) << port.error();
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    for (int i = 0; i < 150; ++i) {
      clients.push_back(std::make_unique<RawHttpClient>(*port));
      ASSERT_TRUE(clients.back()->connected());
      clients.back()->send("GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
    }
    (*server)->serve();
    for (int i = 0; i < 150; ++i) EXPECT_EQ(body_of(clients[static_cast<std::size_t>(i)]->read_all()), "/" + std::to_string(i));
  }
}

// A service binds all its listeners before it says where it serves: until then a client that
// connects is answered by nobody.
TEST(HttpServerTest, ABoundListenerTakesNoConnectionUntilServed) {
  EchoServer echo({}, false);
  RawHttpClient early(echo.port);
  ASSERT_TRUE(early.connected());
  early.send("GET /early HTTP/1.1\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(echo.server->open_connections(), 0u);
  echo.server->serve();
  EXPECT_EQ(body_of(early.read_all()), "GET /early 7");
  auto later = echo.server->bind("127.0.0.1:0", 8);
  ASSERT_TRUE(later);
  RawHttpClient second(*later);
  second.send("GET /second HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(body_of(second.read_all()), "GET /second 8");
}

// A client that only goes on sending while its request is worked on is still there: once the
// watch has dropped what it drops, the connection keeps its place until it closes, so at the cap
// of one the next client is answered busy.
TEST(HttpServerTest, AConnectionThatFloodsWhileWorkedOnKeepsItsPlaceUntilItCloses) {
  ServerSettings settings;
  settings.max_connections = 1;
  EchoServer echo(settings);
  {
    RawHttpClient flood(echo.port);
    flood.send("GET /block HTTP/1.1\r\n\r\n");
    echo.wait_blocked(1);
    flood.send(std::string((2 << 20) + (64 << 10), 'x'));
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (echo.server->open_connections() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(echo.server->open_connections(), 1u);
    EXPECT_EQ(status_line(echo.ask("GET /quick HTTP/1.1\r\n\r\n")), "HTTP/1.1 503 Service Unavailable");
    echo.release();
  }
  echo.wait_open(0);
  EXPECT_EQ(body_of(echo.ask("GET /quick HTTP/1.1\r\n\r\n")), "GET /quick 7");
}

#ifndef _WIN32
// A socket of this process listening on `address` (IPv4 or IPv6, numeric) and `port` (0: one the
// system chooses); -1 when it cannot be made.
int listening_socket(const char* address, std::uint16_t port) {
  sockaddr_storage where{};
  socklen_t size = 0;
  int family = AF_INET;
  if (inet_pton(AF_INET6, address, &reinterpret_cast<sockaddr_in6*>(&where)->sin6_addr) == 1) {
    family = AF_INET6;
    reinterpret_cast<sockaddr_in6*>(&where)->sin6_family = AF_INET6;
    reinterpret_cast<sockaddr_in6*>(&where)->sin6_port = htons(port);
    size = sizeof(sockaddr_in6);
  } else {
    inet_pton(AF_INET, address, &reinterpret_cast<sockaddr_in*>(&where)->sin_addr);
    reinterpret_cast<sockaddr_in*>(&where)->sin_family = AF_INET;
    reinterpret_cast<sockaddr_in*>(&where)->sin_port = htons(port);
    size = sizeof(sockaddr_in);
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&where), size) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_storage where{};
  socklen_t size = sizeof where;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size);
  return ntohs(where.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&where)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&where)->sin_port);
}

// What `request` to `address` (numeric) and `port` is answered, to the close; "" when nothing
// listens there.
std::string ask_at(const char* address, std::uint16_t port, std::string_view request) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address, std::to_string(port).c_str(), &hints, &found) != 0) return "";
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool reached = fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
  ::freeaddrinfo(found);
  std::string answer;
  if (reached && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  return answer;
}

// A name that resolves to both families is bound on each, at one port, so that no other program
// can take the family left over: the test gives `localhost` both in a hosts file of its own, in a
// mount namespace of its own (bwrap), where it runs itself again.
TEST(HttpServerTest, ANameIsBoundAtEveryAddressItResolvesToOrAtNone) {
  if (!std::getenv("TAVREL_TEST_HOSTS_OF_ITS_OWN")) {
    const auto bwrap = testing::require_program("bwrap");
    testing::TempDir dir;
    const auto hosts = dir.write("hosts", "127.0.0.1 localhost\n::1 localhost\n");
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const Env env({{"TAVREL_TEST_HOSTS_OF_ITS_OWN", "1"}}, "/");
    const auto inside = testing::ProgramDriver(bwrap).run(
        {"--dev-bind", "/", "/", "--ro-bind", hosts.string(), "/etc/hosts", "--", self.string(),
         "--gtest_filter=HttpServerTest.ANameIsBoundAtEveryAddressItResolvesToOrAtNone"},
        env, {}, std::chrono::seconds(60));
    EXPECT_EQ(inside.exit_code, 0) << inside.out << inside.err;
    EXPECT_NE(inside.out.find("[  PASSED  ] 1 test"), std::string::npos) << inside.out;
    return;
  }
  EchoServer echo;
  auto port = echo.server->bind("localhost:0", 3);
  ASSERT_TRUE(port) << port.error();
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(body_of(ask_at(address, *port, "GET /both HTTP/1.1\r\n\r\n")), "GET /both 3");
  }

  // Another program holds the IPv6 side of a port: the name is bound at neither.
  const int held = listening_socket("::1", 0);
  ASSERT_GE(held, 0);
  const std::uint16_t taken = port_of(held);
  auto refused = echo.server->bind("localhost:" + std::to_string(taken), 4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "address in use");
  EXPECT_EQ(ask_at("127.0.0.1", taken, "GET /left HTTP/1.1\r\n\r\n"), "");
  ::close(held);
}
#endif

TEST(HttpServerTest, ListenFailuresNameTheirKind) {
  EchoServer echo;
  struct Case {
    std::string address;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + std::to_string(echo.port), "address in use"},
      {"127.0.0.1", "invalid input parameter"},
      {"no-such-host.invalid:80", "name or service not known"},
      // The resolver would wrap these into another port.
      {"127.0.0.1:99999", "invalid port value"},
      {"127.0.0.1:-1", "invalid port value"},
      {"[::1]:65536", "invalid port value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto bound = echo.server->bind(c.address, 1);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), c.error);
  }
  echo.server->stop_accepting();
  RawHttpClient late(echo.port);
  EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace tavrel::http_server

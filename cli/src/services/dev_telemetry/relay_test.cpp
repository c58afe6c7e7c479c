// The relay between a real HTTP client and a loopback HTTPS ingest with the test authority
// pinned: what it forwards, what it refuses, what it holds, the token cache and the first
// problem.

#include "cli/src/services/dev_telemetry/relay.hpp"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "cli/src/base/http/http_build.hpp"
#include "testing/fake_clock.hpp"
#include "testing/raw_http.hpp"
#include "testing/replaced_allocation.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

// While above zero, that many allocations of exactly this size fail: the body of one export (its
// length chosen so that nothing else of the test asks for as much) meets no memory, as under an
// address-space limit, and everything else goes on.
static constexpr std::size_t kStarvedBody = 333'333;
static std::atomic<int> failing_bodies{0};
// The bytes allocated and not yet freed, and the most there were since the test last set it.
static std::atomic<std::int64_t> live_bytes{0};
static std::atomic<std::int64_t> peak_bytes{0};

void* tavrel::testing::replaced::allocate(std::size_t size) {
  if (size == kStarvedBody + 1) {
    for (int left = failing_bodies.load(); left > 0;)
      if (failing_bodies.compare_exchange_weak(left, left - 1)) throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    const std::int64_t now = live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                             static_cast<std::int64_t>(malloc_usable_size(p));
    for (std::int64_t peak = peak_bytes.load(); now > peak && !peak_bytes.compare_exchange_weak(peak, now);) {
    }
    return p;
  }
  throw std::bad_alloc();
}
void tavrel::testing::replaced::release(void* p) noexcept {
  if (p) live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

namespace tavrel::dev_telemetry {
namespace {

using namespace std::chrono_literals;
using ::tavrel::testing::Reply;

class RelayTest : public ::testing::Test {
 protected:
  RelayTest() : ingest_(ca_) {}

  void start(std::optional<std::string> session_token = "access-1") {
    session_token_ = session_token;
    RelaySettings settings;
    settings.ingest_base = ingest_.url() + "//";
    settings.access_token = [this]() -> std::optional<std::string> {
      ++session_reads_;
      return session_token_;
    };
    settings.make_client = [this] { return build_quick_http_client(curl_client_factory(), ca_.ca_pem()); };
    settings.clock = &clock_;
    auto started = start_telemetry_relay(std::move(settings));
    ASSERT_TRUE(started) << started.error();
    relay_ = std::move(*started);
    HttpClientSettings local;
    local.user_agent = "exporter";
    local.timeout = 10s;
    auto made = curl_client_factory().make(local);
    ASSERT_TRUE(made);
    exporter_ = *made;
  }

  HttpResponse post(const std::string& path, std::string body, std::optional<std::string> token = std::nullopt,
                    std::string method = "POST") {
    HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(relay_->port()) + path;
    request.headers = {{"content-type", "application/x-protobuf"}, {"content-encoding", "identity"}};
    request.headers.push_back({"x-tavrel-run", token.value_or(relay_->run_token())});
    request.body = std::move(body);
    request.max_body_bytes = std::size_t{8} << 20;
    auto answer = exporter_->send(request);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().text());
    return answer ? *answer : HttpResponse{};
  }

  ::tavrel::testing::TestCa ca_;
  ::tavrel::testing::LoopbackServer ingest_;
  ::tavrel::testing::FakeClock clock_;
  std::optional<std::string> session_token_;
  std::atomic<int> session_reads_{0};
  std::unique_ptr<RunningRelay> relay_;
  std::shared_ptr<HttpClient> exporter_;
};

TEST_F(RelayTest, ForwardsTheExportWithTheSessionBearerAndNothingOfTheRun) {
  ingest_.on("POST", "/v1/metrics", Reply{200, "{\"partialSuccess\":{}}", "application/json"});
  start();
  const auto answer = post("/v1/metrics?x=1", "export-bytes");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"partialSuccess\":{}}");
  EXPECT_EQ(find_header(answer.headers, "content-type"), "application/json");
  const auto seen = ingest_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/metrics");
  EXPECT_EQ(seen[0].body, "export-bytes");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer access-1");
  EXPECT_EQ(seen[0].header("content-type"), "application/x-protobuf");
  EXPECT_EQ(seen[0].header("content-encoding"), "identity");
  EXPECT_FALSE(seen[0].header("x-tavrel-run"));
  EXPECT_FALSE(seen[0].header("x-request-id"));
  EXPECT_EQ(relay_->stop(), std::nullopt);
}

TEST_F(RelayTest, RefusesWhatIsNotAnExportOfThisRun) {
  start();
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> token;
    int status;
  };
  const std::string right(48, 'x');
  const Case cases[] = {
      {"GET", "/v1/traces", std::nullopt, 404},
      {"POST", "/v1/traces/", std::nullopt, 404},
      {"POST", "/V1/traces", std::nullopt, 404},
      {"POST", "/v2/logs", "wrong", 404},
      {"POST", "/v1/logs", "", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(post(c.path, "x", c.token, c.method).status, c.status);
  }
  std::string last_differs = relay_->run_token();
  last_differs.back() = last_differs.back() == 'a' ? 'b' : 'a';
  EXPECT_EQ(post("/v1/logs", "x", last_differs).status, 401);
  EXPECT_EQ(post("/v1/logs", "x", relay_->run_token().substr(1)).status, 401);
  EXPECT_TRUE(ingest_.requests().empty());
  EXPECT_EQ(session_reads_, 0);
}

TEST_F(RelayTest, BodiesAreBoundBothWays) {
  ingest_.on("POST", "/v1/traces", Reply{200, "", "application/json"});
  ingest_.on("POST", "/v1/logs", Reply{200, std::string(kRelayAnswerLimit, 'r'), "application/json"});
  ingest_.on("POST", "/v1/metrics", Reply{400, std::string(kRelayAnswerLimit + 1, 'r'), "application/json"});
  start();
  EXPECT_EQ(post("/v1/traces", std::string(kRelayBodyLimit, 'a')).status, 200);
  EXPECT_EQ(post("/v1/traces", std::string(kRelayBodyLimit + 1, 'a')).status, 413);
  EXPECT_EQ(ingest_.requests().size(), 1u);
  EXPECT_EQ(ingest_.requests()[0].body.size(), kRelayBodyLimit);
  // An answer up to the cap passes through whole; one past it as its status alone.
  const auto whole = post("/v1/logs", "x");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), kRelayAnswerLimit);
  const auto past = post("/v1/metrics", "x");
  EXPECT_EQ(past.status, 400);
  EXPECT_EQ(past.body, "");
  EXPECT_EQ(relay_->stop(), "the ingest answered 400 Bad Request");
}

// Eight exports at once whose answers are 8 MiB each: every sender learns the status, and the
// relay holds none of the answers, nor a copy of one.
TEST_F(RelayTest, LongAnswersOfTheIngestAreNeverHeld) {
  constexpr std::size_t kSenders = 8;
  Reply long_answer{200, "", "application/x-protobuf"};
  long_answer.chunks = {std::string(std::size_t{64} << 10, 'r')};
  long_answer.chunk_rounds = 128;
  ingest_.on("POST", "/v1/traces", long_answer);
  start();
  EXPECT_EQ(post("/v1/traces", "warm").status, 200);
  peak_bytes = live_bytes.load();
  const std::int64_t before = peak_bytes.load();
  std::vector<int> statuses(kSenders);
  {
    std::vector<std::jthread> senders;
    for (std::size_t i = 0; i < kSenders; ++i)
      senders.emplace_back([&, i] {
        const auto answer = post("/v1/traces", "export");
        statuses[i] = answer.body.empty() ? answer.status : -1;
      });
  }
  EXPECT_EQ(statuses, std::vector<int>(kSenders, 200));
  // A sender's answer and the relay's copy of it would each be 8 MiB.
  EXPECT_LT(peak_bytes.load() - before, std::int64_t{8} << 20) << "bytes held at once";
}

// An export the ingest holds keeps its own connection waiting, never the exports of the other
// connections beside it.
TEST_F(RelayTest, AnExportTheIngestHoldsHoldsUpNoOther) {
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool released = false;
  ingest_.on("POST", "/v1/logs", [&](const ::tavrel::testing::RecordedRequest&) {
    std::unique_lock lock(mutex);
    holding = true;
    changed.notify_all();
    changed.wait_for(lock, 8s, [&] { return released; });
    holding = false;
    return Reply{200, "", "application/json"};
  });
  ingest_.on("POST", "/v1/traces", [&](const ::tavrel::testing::RecordedRequest&) {
    std::lock_guard lock(mutex);
    return Reply{holding ? 200 : 504, "", "application/json"};
  });
  start();
  int held_status = 0;
  std::jthread held([&] {
    HttpClientSettings local;
    local.timeout = 10s;
    auto other = curl_client_factory().make(local);
    if (!other) return;
    HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(relay_->port()) + "/v1/logs";
    request.headers = {{"x-tavrel-run", relay_->run_token()}};
    request.body = "held";
    if (auto answer = (*other)->send(request)) held_status = answer->status;
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return holding; }));
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post("/v1/traces", "beside").status, 200) << i;
  {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  held.join();
  EXPECT_EQ(held_status, 200);
}

// The head has ten seconds in all, however its bytes trickle in.
TEST_F(RelayTest, AHeadThatTakesLongerThanTenSecondsEndsItsConnection) {
  ingest_.on("POST", "/v1/traces", Reply{200, "", "application/json"});
  start();
  ::tavrel::testing::RawHttpClient slow(relay_->port());
  ASSERT_TRUE(slow.connected());
  slow.send("POST /v1/traces HTTP/1.1\r\n");
  std::this_thread::sleep_for(6s);
  slow.send("x-tavrel-run: " + relay_->run_token() + "\r\n");
  std::this_thread::sleep_for(5s);
  slow.send("content-type: a/b\r\nconnection: close\r\ncontent-length: 2\r\n\r\nok");
  EXPECT_EQ(slow.read_all(), "");
  EXPECT_TRUE(ingest_.requests().empty());
}

TEST_F(RelayTest, ChecksTheHeadBeforeItReadsAndNeverHoldsMoreThanTheLimit) {
  start();
  const std::string run = "x-tavrel-run: " + relay_->run_token() + "\r\n";
  struct Case {
    std::string name;
    std::string head;  // sent, and then nothing more
    int status;
    bool end_sending = false;  // the sender says it is done after the head
  };
  const std::vector<Case> cases = {
      {"a wrong token with a body still to come",
       "POST /v1/traces HTTP/1.1\r\nx-tavrel-run: wrong\r\ncontent-type: a/b\r\ncontent-length: 1000\r\n\r\n", 401},
      {"another path with a chunked body to come",
       "POST /v1/other HTTP/1.1\r\n" + run + "transfer-encoding: chunked\r\n\r\n", 404},
      {"a declared chunk of 1 GiB", "POST /v1/traces HTTP/1.1\r\n" + run +
                                        "content-type: a/b\r\ntransfer-encoding: chunked\r\n\r\n40000000\r\nabc",
       413},
      {"chunks that pass the limit together",
       "POST /v1/traces HTTP/1.1\r\n" + run + "content-type: a/b\r\ntransfer-encoding: chunked\r\n\r\n200000\r\n" +
           std::string(0x200000, 'a') + "\r\n200001\r\n",
       413},
      {"a chunk size that is no number",
       "POST /v1/traces HTTP/1.1\r\n" + run + "content-type: a/b\r\ntransfer-encoding: chunked\r\n\r\nzz\r\nabc\r\n", 413},
      {"a chunk not ended by its line end",
       "POST /v1/traces HTTP/1.1\r\n" + run + "content-type: a/b\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n",
       413},
      {"a body shorter than its length, the sender done",
       "POST /v1/traces HTTP/1.1\r\n" + run + "content-type: a/b\r\ncontent-length: 1000\r\n\r\nabc", 413, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::tavrel::testing::RawHttpClient client(relay_->port());
    ASSERT_TRUE(client.connected());
    client.send(c.head);
    if (c.end_sending) client.end_sending();
    const std::string answer = client.read_all();
    EXPECT_EQ(::tavrel::testing::status_of(answer), c.status) << answer;
  }
  EXPECT_TRUE(ingest_.requests().empty());
  EXPECT_EQ(session_reads_, 0);
}

TEST_F(RelayTest, ForwardsTheExportersContentTypeOrNothing) {
  ingest_.on("POST", "/v1/logs", Reply{200, "", "application/json"});
  start();
  // Without a type of its own the export goes on without one, never under the HTTP client's.
  const std::string untyped = ::tavrel::testing::raw_exchange(
      relay_->port(), "POST /v1/logs HTTP/1.1\r\nx-tavrel-run: " + relay_->run_token() +
                          "\r\nconnection: close\r\ncontent-length: 6\r\n\r\nexport");
  EXPECT_EQ(::tavrel::testing::status_of(untyped), 200) << untyped;
  ASSERT_EQ(ingest_.requests().size(), 1u);
  EXPECT_EQ(ingest_.requests()[0].body, "export");
  EXPECT_FALSE(ingest_.requests()[0].header("content-type"));
  HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(relay_->port()) + "/v1/logs";
  request.headers = {{"x-tavrel-run", relay_->run_token()}, {"Content-Type", "application/json"}};
  request.body = "export";
  auto answer = exporter_->send(request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  ASSERT_EQ(ingest_.requests().size(), 2u);
  EXPECT_EQ(ingest_.requests()[1].header("content-type"), "application/json");
}

// At the cap a connection that has not shown the token gives way first: a silent one before
// one kept open after its export. (Busy, when every place is at work, is the server's own.)
TEST_F(RelayTest, AtItsCapAConnectionWithoutTheTokenGivesWay) {
  ingest_.on("POST", "/v1/traces", Reply{200, "", "application/json"});
  start();
  using ::tavrel::testing::RawHttpClient;
  const std::string good = "POST /v1/traces HTTP/1.1\r\nx-tavrel-run: " + relay_->run_token() +
                           "\r\ncontent-type: a/b\r\ncontent-length: 2\r\n\r\nok";
  RawHttpClient kept(relay_->port());
  kept.send(good);
  EXPECT_EQ(::tavrel::testing::status_of(kept.read_answer()), 200);
  std::vector<std::unique_ptr<RawHttpClient>> silent;
  for (std::size_t i = 0; i < kRelayMaxConnections; ++i) {
    silent.push_back(std::make_unique<RawHttpClient>(relay_->port()));
    ASSERT_TRUE(silent.back()->connected());
  }
  // The last silent one took the place of the first, and is served when it speaks; the kept
  // one is still open.
  EXPECT_EQ(silent.front()->read_all(), "");
  silent.back()->send(good);
  EXPECT_EQ(::tavrel::testing::status_of(silent.back()->read_answer()), 200);
  kept.send(good);
  EXPECT_EQ(::tavrel::testing::status_of(kept.read_answer()), 200);
  silent.clear();
  // A new export, at the cap again, takes a silent one's place.
  EXPECT_EQ(post("/v1/traces", "ok").status, 200);
  EXPECT_EQ(ingest_.requests().size(), 4u);
}

// A refused request ends its connection, whatever the client sends after it; an export served
// whole keeps it for the next.
TEST_F(RelayTest, ARefusedRequestEndsItsConnection) {
  ingest_.on("POST", "/v1/traces", Reply{200, "", "application/json"});
  start();
  const std::string good = "POST /v1/traces HTTP/1.1\r\nx-tavrel-run: " + relay_->run_token() +
                           "\r\ncontent-type: a/b\r\ncontent-length: 2\r\n\r\nok";
  struct Case {
    std::string first;
    int status;
    bool kept;
  };
  const Case cases[] = {
      {"POST /v1/traces HTTP/1.1\r\ncontent-length: 2\r\n\r\nok", 401, false},
      {"GET /v1/other HTTP/1.1\r\nx-tavrel-run: " + relay_->run_token() + "\r\n\r\n", 404, false},
      {"POST /v1/traces HTTP/1.1\r\nx-tavrel-run: " + relay_->run_token() + "\r\ncontent-length: " +
           std::to_string(kRelayBodyLimit + 1) + "\r\n\r\n",
       413, false},
      {good, 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first.substr(0, 40));
    ::tavrel::testing::RawHttpClient client(relay_->port());
    client.send(c.first + good);
    EXPECT_EQ(::tavrel::testing::status_of(client.read_answer()), c.status);
    // The request after it is answered on a kept connection; a refused one's is never read.
    EXPECT_EQ(::tavrel::testing::status_of(client.read_answer()), c.kept ? 200 : 0);
  }
  EXPECT_EQ(ingest_.requests().size(), 2u);
}

// Sixty-four local peers without the token send an export, never read the answer nor close, and
// come again a second later: the run's own exports are served all the while.
TEST_F(RelayTest, PeersWithoutTheTokenThatHoldTheirConnectionsLeaveTheRunsExportsServed) {
  ingest_.on("POST", "/v1/traces", Reply{200, "", "application/json"});
  start();
  ::tavrel::testing::HoldingPeers peers(relay_->port(), "POST /v1/traces HTTP/1.1\r\ncontent-type: a/b\r\ncontent-length: 2\r\n\r\nok",
                                        kRelayMaxConnections, 1s);
  peers.wait_rounds(1);
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(post("/v1/traces", "ok").status, 200);
    // Paced so that the exports meet the peers' later rounds too.
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(ingest_.requests().size(), 24u);
}

// One export that cannot get memory ends its own connection, never the program: the run's other
// connections, and the ones after it, are served as before.
TEST_F(RelayTest, AnExportWithoutMemoryEndsItsConnectionAlone) {
  ingest_.on("POST", "/v1/traces", Reply{200, "", "application/json"});
  start();
  ::tavrel::testing::RawHttpClient open_before(relay_->port());
  ASSERT_TRUE(open_before.connected());
  const std::string head = "POST /v1/traces HTTP/1.1\r\nx-tavrel-run: " + relay_->run_token() +
                           "\r\ncontent-type: a/b\r\nconnection: close\r\ncontent-length: ";
  const std::string starved_export = head + std::to_string(kStarvedBody) + "\r\n\r\n" + std::string(kStarvedBody, 'a');
  failing_bodies = 1;
  {
    ::tavrel::testing::RawHttpClient starved(relay_->port());
    ASSERT_TRUE(starved.connected());
    starved.send(starved_export);
    EXPECT_EQ(starved.read_all(), "");  // closed without an answer
  }
  EXPECT_EQ(failing_bodies.load(), 0);
  EXPECT_TRUE(ingest_.requests().empty());
  open_before.send(head + "2\r\n\r\nok");
  EXPECT_EQ(::tavrel::testing::status_of(open_before.read_all()), 200);
  EXPECT_EQ(post("/v1/traces", "after").status, 200);
  EXPECT_EQ(ingest_.requests().size(), 2u);
}

TEST_F(RelayTest, TheSessionIsReadOnceEveryTwentySeconds) {
  ingest_.on("POST", "/v1/traces", Reply{200, "", "application/json"});
  start();
  post("/v1/traces", "a");
  clock_.advance(5s);
  post("/v1/traces", "b");
  EXPECT_EQ(session_reads_, 1);
  clock_.advance(20s);
  session_token_ = "access-2";
  post("/v1/traces", "c");
  EXPECT_EQ(session_reads_, 2);
  EXPECT_EQ(ingest_.requests().back().header("authorization"), "Bearer access-2");
}

TEST_F(RelayTest, OnlyTheFirstProblemIsReportedAndTheIngestsAnswerPassesThrough) {
  int calls = 0;
  ingest_.on("POST", "/v1/traces", [&calls](const ::tavrel::testing::RecordedRequest&) {
    return ++calls == 1 ? Reply{403, "denied", "text/plain"} : Reply{500, "broken", "text/plain"};
  });
  ingest_.on("POST", "/v1/logs", Reply{302, "", "text/plain", {{"location", "https://elsewhere.test/"}}});
  start();
  const auto first = post("/v1/traces", "a");
  EXPECT_EQ(first.status, 403);
  EXPECT_EQ(first.body, "denied");
  EXPECT_EQ(post("/v1/traces", "b").status, 500);
  EXPECT_EQ(post("/v1/logs", "c").status, 302);
  EXPECT_EQ(relay_->stop(), "the ingest refused the developer's token (403 Forbidden)");
  // After the stop the port takes no new connection.
  HttpClientSettings fresh;
  fresh.timeout = 5s;
  auto other = curl_client_factory().make(fresh);
  ASSERT_TRUE(other);
  HttpRequest late;
  late.method = "POST";
  late.url = "http://127.0.0.1:" + std::to_string(relay_->port()) + "/v1/traces";
  EXPECT_FALSE((*other)->send(late));
}

TEST_F(RelayTest, WithoutASessionEveryExportFailsWithOneProblem) {
  start(std::nullopt);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post("/v1/traces", "a").status, 502);
  EXPECT_EQ(relay_->stop(), "the portal session gave no token (tavrel login)");
  EXPECT_TRUE(ingest_.requests().empty());
}

TEST(RelayStart, TheDevelopersTokenGoesOnlyToAnHttpsIngestWithoutUserInformation) {
  for (const char* refused : {"http://ingest.test", "https://user:pw@ingest.test", "https://", "ftp://x",
                              "https://ingest.test/otlp?k=v", "https://ingest.test/otlp#part"})
    EXPECT_FALSE(ingest_address_acceptable(refused)) << refused;
  EXPECT_TRUE(ingest_address_acceptable("https://ingest.lab.test/otlp"));
  ::tavrel::testing::FakeClock clock;
  RelaySettings settings;
  settings.ingest_base = "http://ingest.test";
  settings.clock = &clock;
  EXPECT_FALSE(start_telemetry_relay(std::move(settings)));
}

}  // namespace
}  // namespace tavrel::dev_telemetry

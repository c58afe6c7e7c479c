// The tunnel transport against a loopback tunnel: the POST itself, the bounded queue and the
// bounded wait at the end of a run.

#include "cli/src/services/errors/transport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "cli/src/base/http/http_build.hpp"
#include "testing/loopback_server.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

// Each case gets its own server, so the count of one request below also shows that a 502 or 404 is
// not posted a second time.
TEST(TransportTest, PostAndItsOutcomes) {
  struct Case {
    int status;
    std::optional<std::string> error;
  } cases[] = {{200, std::nullopt}, {202, std::nullopt}, {502, "the tunnel answered 502 Bad Gateway"},
               {404, "the tunnel answered 404 Not Found"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    testing::LoopbackServer server;
    server.on("POST", "/tunnel", testing::Reply{c.status, "ignored"});
    auto client = build_tunnel_client(curl_client_factory(), std::nullopt);
    ASSERT_TRUE(client);
    auto sent = send_error_envelope(**client, server.url() + "/tunnel", "line1\nline2\n");
    // Success is mapped to no text, so a single comparison covers both outcomes. The reply's body
    // "ignored" is in no expected error: the text comes from the status and its reason alone.
    EXPECT_EQ(sent ? std::nullopt : std::optional<std::string>(sent.error()), c.error);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("content-type"), "application/x-sentry-envelope");
    EXPECT_EQ(requests[0].header("user-agent"), tavrel_user_agent());
    // No value means the header was not sent at all, as the tunnel client carries no default
    // headers.
    EXPECT_EQ(requests[0].header("x-request-id"), std::nullopt);
    EXPECT_EQ(requests[0].body, "line1\nline2\n");
  }
}

TEST(TransportTest, PendingCountSaturatesAndWakesWaiters) {
  PendingReports pending;
  // The count is unsigned: lowering 0 by 3 has to stay at 0 and not wrap to a huge number, which
  // would keep every later wait from succeeding.
  adjust_pending_reports(pending, -3);
  EXPECT_EQ(pending.count, 0u);
  EXPECT_TRUE(wait_for_pending_reports(pending, 0ms));
  adjust_pending_reports(pending, 2);
  // Nothing lowers the count of 2 during these 20 ms, so the wait has to run out.
  EXPECT_FALSE(wait_for_pending_reports(pending, 20ms));
  // Declared after `pending`, so it is joined before the count and its mutex are destroyed.
  std::jthread lower([&] {
    std::this_thread::sleep_for(20ms);
    adjust_pending_reports(pending, -2);
  });
  EXPECT_TRUE(wait_for_pending_reports(pending, 5s));
}

TEST(TransportTest, FullQueueDropsAtOnceAndEveryPostIsTried) {
  testing::LoopbackServer server;
  // Atomic, as the handler polls it while the test's thread sets it.
  std::atomic<bool> release{false};
  server.on("POST", "/t", [&](const testing::RecordedRequest&) {
    while (!release) std::this_thread::sleep_for(5ms);
    return testing::Reply{502};
  });
  std::atomic<int> ca_reads{0};
  ErrorTransport transport(server.url() + "/t", "dsn", [&] { ++ca_reads; return std::optional<std::string>(); },
                           curl_client_factory());
  transport.queue_relayed("first");
  // Until the thread has taken "first" off the queue, it holds one of the 16 places, and the last
  // envelope of the loop below would be dropped.
  ASSERT_TRUE(server.wait_for_requests(1, 5s));  // the thread is busy with the first
  for (int i = 0; i < 16; ++i) transport.queue_relayed("waiting " + std::to_string(i));
  // One envelope in flight and 16 waiting: an envelope counts as pending until its post is over,
  // not just until it leaves the queue.
  EXPECT_EQ(transport.pending(), 17u);
  auto before = std::chrono::steady_clock::now();
  transport.queue_relayed("one too many");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);  // a blocked queue would wait for the release
  EXPECT_EQ(transport.pending(), 17u);
  release = true;
  EXPECT_TRUE(transport.shutdown(10s));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 17u);  // a refused post is not retried
  // The last body shows that the queue kept its order and that "one too many" was dropped, not
  // delayed.
  EXPECT_EQ(requests.back().body, "waiting 15");
  EXPECT_EQ(ca_reads, 1);
}

TEST(TransportTest, SilentTunnelDelaysTheEndByTheShutdownTimeoutOnly) {
  testing::LoopbackServer server;
  // The reply comes long after the 300 ms given to `shutdown`, so the post is still in flight when
  // the limit passes.
  server.on("POST", "/t", testing::Reply{.status = 200, .delay = 30s});
  ErrorTransport transport(server.url() + "/t", "dsn", [] { return std::optional<std::string>(); },
                           curl_client_factory());
  transport.queue_relayed("stuck");
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  auto before = std::chrono::steady_clock::now();
  // False tells the caller that the thread was not joined and is still in its post.
  EXPECT_FALSE(transport.shutdown(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  server.stop();
}

TEST(TransportTest, WithoutItsThreadEveryReportIsDroppedAndAFlushReturnsAtOnce) {
  int starts = 0;
  ErrorTransport transport("http://127.0.0.1:1/t", "dsn", [] { return std::optional<std::string>(); },
                           curl_client_factory(), [&](std::function<void()>) -> std::jthread {
                             ++starts;
                             throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                           });
  for (int i = 0; i < 3; ++i) transport.queue_relayed("report " + std::to_string(i));
  // A dropped envelope must not stay in the count: with no thread to lower it, the flush below
  // would wait its full 5 s.
  EXPECT_EQ(transport.pending(), 0u);
  auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(transport.flush(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
  EXPECT_EQ(starts, 1);  // a thread that could not be had is not asked for again
  EXPECT_TRUE(transport.shutdown(10ms));
}

TEST(TransportTest, ItsOneThreadStartsWithItAfterThePinIsRead) {
  // Plain integers are enough here: the constructor calls both lambdas on the test's own thread.
  int ca_reads = 0;
  int starts = 0;
  ErrorTransport transport("http://127.0.0.1:1/t", "dsn", [&] { ++ca_reads; return std::optional<std::string>(); },
                           curl_client_factory(), [&](std::function<void()> body) {
                             EXPECT_EQ(ca_reads, 1);  // read before the thread, on the starting side
                             ++starts;
                             // The transport's own body runs unchanged, so the envelopes below
                             // take the real path.
                             return std::jthread(std::move(body));
                           });
  EXPECT_EQ(starts, 1);  // before any envelope
  for (int i = 0; i < 3; ++i) transport.queue_relayed("report " + std::to_string(i));
  // No tunnel is set up at this address. True within the limit means that failed posts are taken
  // off the count too.
  EXPECT_TRUE(transport.shutdown(10s));
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(ca_reads, 1);
}

}  // namespace
}  // namespace tavrel

/*
 * Drives the loopback server with real HTTP clients, then checks port claims across processes and
 * the generated certificates against the openssl program. The server tests share one order:
 * register routes, send requests, then read the answers, the request log or both. Tests that
 * provoke a server failure call `stop` themselves inside a failure-catching macro, because a
 * report raised later by the destructor would fail them. The timing tests compare a short client
 * time-out with a much longer wait on the server, so a prompt `stop` shows that the wait was cut.
 */
#include <httplib.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/env_builder.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/test_ca.hpp"
#include "testing/external_programs.hpp"

namespace tavrel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(LoopbackServerTest, RoutesByMethodExactPathThenLongestPrefix) {
  LoopbackServer server;
  server.on("GET", "/api/items", Reply{.status = 200, .body = "exact"});
  server.on_prefix("GET", "/api/", Reply{.status = 201, .body = "short prefix"});
  // Both prefixes fit "/api/items/7", and the longer one must win although it was registered
  // later. "/api/items" lacks the final slash, so it can only meet the exact route or "/api/".
  server.on_prefix("GET", "/api/items/", Reply{.status = 202, .body = "long prefix"});
  server.on("POST", "/api/items", Reply{.status = 204});
  server.on("GET", "/replaced", Reply{.status = 500});
  // Takes the place of the 500 route above, so a 500 answer would mean that the first registration
  // survived. Echoing the query shows that the handler gets it without the '?'.
  server.on("GET", "/replaced", [](const RecordedRequest& request) {
    return Reply{.status = 200, .body = "saw " + request.query};
  });

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/api/items", 200, "exact"},
      {"GET", "/api/items?page=2", 200, "exact"},
      {"GET", "/api/items/7", 202, "long prefix"},
      {"GET", "/api/other", 201, "short prefix"},
      {"POST", "/api/items", 204, ""},
      {"GET", "/replaced?x=1", 200, "saw x=1"},
  };
  httplib::Client client(server.url());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto answer = std::string(c.method) == "GET" ? client.Get(c.target)
                                                 : client.Post(c.target, "", "text/plain");
    // Must be fatal: a failed exchange holds no response, and the next lines dereference it.
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
  }
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST(LoopbackServerTest, LogsWhatTheClientSent) {
  LoopbackServer server;
  // The route is given in decoded form, while the client below sends the space as %20. It matches
  // only if the server decodes the path before the lookup.
  server.on("PUT", "/files/a b", Reply{.status = 200,
                                      .body = "{}",
                                      .headers = {{"ETag", "\"v2\""}}});
  httplib::Client client(server.url());
  auto answer = client.Put("/files/a%20b?tag=x%2By&n=1", {{"X-Request-Id", "r-1"}}, "payload",
                           "application/octet-stream");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->get_header_value("ETag"), "\"v2\"");
  EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");

  auto log = server.requests();
  ASSERT_EQ(log.size(), 1U);
  const RecordedRequest& request = log[0];
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.path, "/files/a b");
  // Only `path` is decoded. The target and query keep "%2B" as sent; a decoded query would read
  // "tag=x+y" and lose the difference between an escaped and a literal plus.
  EXPECT_EQ(request.target, "/files/a%20b?tag=x%2By&n=1");
  EXPECT_EQ(request.query, "tag=x%2By&n=1");
  EXPECT_EQ(request.body, "payload");
  EXPECT_EQ(request.header("x-request-id"), "r-1");
  EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(request.matched);
  EXPECT_FALSE(request.header("REMOTE_ADDR")) << "only headers the client sent";
}

TEST(LoopbackServerTest, UnmatchedRequestAnswers599AndFailsTheTestAtStop) {
  LoopbackServer server;
  server.on("GET", "/known", Reply{});
  httplib::Client client(server.url());
  auto answer = client.Delete("/known");  // right path, wrong method
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 599);
  EXPECT_FALSE(server.requests().at(0).matched);
  // The macro wants exactly one non-fatal failure with this text, raised on the calling thread.
  // `stop` therefore has to report from its caller's thread, not from the one that served the
  // request.
  EXPECT_NONFATAL_FAILURE(server.stop(), "unexpected request DELETE /known");
  server.stop();  // a second stop reports nothing again
}

TEST(LoopbackServerTest, ThrowingHandlerFailsTheTest) {
  LoopbackServer server;
  // The return type has to be spelled out: a body that only throws would be deduced as void, and
  // the lambda would no longer convert to a `RouteHandler`.
  server.on("GET", "/boom", [](const RecordedRequest&) -> Reply {
    throw std::runtime_error("bad fixture");
  });
  httplib::Client client(server.url());
  auto answer = client.Get("/boom");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 599);
  EXPECT_NONFATAL_FAILURE(server.stop(), "threw: bad fixture");
}

TEST(LoopbackServerTest, DelayOutlastsAClientTimeOutAndStopCutsItShort) {
  LoopbackServer server;
  server.on("GET", "/slow", Reply{.body = "late", .delay = std::chrono::seconds(30)});
  httplib::Client client(server.url());
  client.set_read_timeout(std::chrono::milliseconds(200));
  auto answer = client.Get("/slow");
  EXPECT_FALSE(answer);
  EXPECT_EQ(answer.error(), httplib::Error::Read);
  // The clock starts after the client gave up at about 200 ms, when nearly 30 seconds of the delay
  // remain. Finishing in under 5 seconds is possible only if `stop` wakes the waiting handler.
  auto before = steady_clock::now();
  server.stop();
  EXPECT_LT(steady_clock::now() - before, std::chrono::seconds(5));
}

TEST(LoopbackServerTest, StreamsChunksInOrder) {
  LoopbackServer server;
  server.on("GET", "/events",
            Reply{.content_type = "text/event-stream",
                  .chunks = {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"},
                  .chunk_interval = milliseconds(20)});
  httplib::Client client(server.url());
  std::vector<std::string> pieces;
  // The receiver is called as data arrives, and returning true keeps the transfer going. Its calls
  // need not line up with the chunks sent, so the content is compared only after joining the
  // pieces.
  auto answer = client.Get("/events", [&](const char* data, std::size_t size) {
    pieces.emplace_back(data, size);
    return true;
  });
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_EQ(answer->get_header_value("Content-Type"), "text/event-stream");
  std::string all;
  for (const auto& piece : pieces) all += piece;
  EXPECT_EQ(all, "data: 1\n\ndata: 2\n\ndata: 3\n\n");
  // Neighbouring chunks may reach the client in one read, so the test asks for at least two pieces
  // rather than exactly three.
  EXPECT_GE(pieces.size(), 2U) << "sent as separate pieces, not one body";
}

TEST(LoopbackServerTest, HeldStreamStaysOpenUntilStop) {
  LoopbackServer server;
  server.on("GET", "/idle", Reply{.chunks = {"data: hello\n\n"}, .hold_open = true});
  httplib::Client client(server.url());
  // Nothing follows the first piece, so this time-out is what ends the request on the client's
  // side. The piece has been received by then, yet the result is still an error.
  client.set_read_timeout(std::chrono::milliseconds(300));
  std::string received;
  auto answer = client.Get("/idle", [&](const char* data, std::size_t size) {
    received.append(data, size);
    return true;
  });
  EXPECT_EQ(received, "data: hello\n\n");
  EXPECT_FALSE(answer) << "the stream must not end by itself";
  auto before = steady_clock::now();
  server.stop();
  EXPECT_LT(steady_clock::now() - before, std::chrono::seconds(5));
}

TEST(LoopbackServerTest, HttpsIsTrustedOnlyThroughItsOwnCa) {
  TestCa ca;
  TestCa other("Other Test CA");
  LoopbackServer server(ca);
  server.on("GET", "/ca.crt", Reply{.body = ca.ca_pem(), .content_type = "application/x-pem-file"});
  ASSERT_TRUE(server.url().starts_with("https://127.0.0.1:"));

  struct Case {
    const char* name;
    const TestCa* trusted;
    bool connects;
  };
  for (const Case& c : {Case{"own CA", &ca, true}, Case{"unrelated CA", &other, false}}) {
    SCOPED_TRACE(c.name);
    // A new client for each case means a new handshake, so the connection accepted under one
    // authority can't be reused for the other.
    httplib::SSLClient client("127.0.0.1", server.port());
    client.set_ca_cert_path(c.trusted->ca_path().c_str());
    client.enable_server_certificate_verification(true);
    auto answer = client.Get("/ca.crt");
    if (c.connects) {
      ASSERT_TRUE(answer) << httplib::to_string(answer.error());
      EXPECT_EQ(answer->body, ca.ca_pem());
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), httplib::Error::SSLServerVerification);
    }
  }
  EXPECT_EQ(server.requests().size(), 1U) << "the refused handshake never became a request";
}

// The generated certificates, checked by an independent implementation.
// Two test processes once drew the same port now and then; a claim keeps a port to the process
// that picked it until that process ends.
TEST(FreeTcpPortTest, AClaimedPortIsNobodyElsesUntilItsProcessEnds) {
  const int mine = free_tcp_port();
  EXPECT_FALSE(claim_tcp_port(mine)) << "this process already holds it";

  // Carries the child's result back as one int: a positive number is the port it picked, -1 means
  // it could claim the parent's port, and -2 means it threw.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    // Another test process: the parent's port is refused, and its own pick is another.
    int picked = 0;
    // No exception may leave this block: it would unwind into the child's copy of the test runner,
    // which would carry on as a second test process.
    try {
      picked = claim_tcp_port(mine) ? -1 : free_tcp_port();
    } catch (...) {
      picked = -2;
    }
    (void)!::write(report[1], &picked, sizeof picked);
    ::_exit(0);
  }
  ::close(report[1]);
  int theirs = 0;
  // The parent has closed its own write end, so if the child dies before writing, this read
  // returns 0 and the assertion fails instead of blocking for good.
  ASSERT_EQ(::read(report[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  ::close(report[0]);
  // The child has to be gone before its port is claimed below, since a claim lasts as long as its
  // process.
  wait_for_exit(child, "the other process claiming a port");
  ASSERT_GT(theirs, 0) << (theirs == -1 ? "the other process claimed this one's port" : "the other process failed");
  EXPECT_NE(theirs, mine);
  EXPECT_TRUE(claim_tcp_port(theirs)) << "its process ended, so its claim is gone";
}

TEST(FreeTcpPortTest, APortSomeoneListensOnIsNotClaimed) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  // The port stays zero from the initialiser, so the kernel picks a free one at `bind`;
  // `getsockname` then tells which.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t size = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size), 0);
  EXPECT_FALSE(claim_tcp_port(ntohs(a.sin_port)));
  // The values just outside the valid range 1 to 65535, and a negative one, are refused with false
  // rather than an exception.
  for (int bad : {0, -1, 65536}) EXPECT_FALSE(claim_tcp_port(bad)) << bad;
  ::close(fd);
}

TEST(TestCaTest, OpensslAgreesOnNamesChainAndFingerprints) {
  const std::filesystem::path openssl = require_program("openssl");
  TestCa ca;
  TestCa other;
  EXPECT_NE(ca.ca_fingerprint(), other.ca_fingerprint());
  // A SHA-256 digest has 32 bytes: 64 hex digits and 31 colons between the pairs make 95
  // characters.
  EXPECT_EQ(ca.ca_fingerprint().size(), 95U);
  EnvBuilder env;
  ProgramDriver driver(openssl);

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  };
  const std::string ca_file = ca.ca_path().string();
  const std::string leaf_file = ca.leaf_path().string();
  // The two `verify` rows that succeed check the chain together with one name each, the host name
  // and the IP address. The last row checks the same leaf against an unrelated authority, which
  // openssl answers with exit code 2.
  const Case cases[] = {
      {{"x509", "-noout", "-fingerprint", "-sha256", "-in", ca_file}, 0,
       "sha256 Fingerprint=" + ca.ca_fingerprint() + "\n"},
      {{"x509", "-noout", "-fingerprint", "-sha256", "-in", leaf_file}, 0,
       "sha256 Fingerprint=" + ca.leaf_fingerprint() + "\n"},
      {{"verify", "-CAfile", ca_file, "-verify_hostname", "localhost", leaf_file}, 0,
       leaf_file + ": OK\n"},
      {{"verify", "-CAfile", ca_file, "-verify_ip", "127.0.0.1", leaf_file}, 0,
       leaf_file + ": OK\n"},
      {{"verify", "-CAfile", other.ca_path().string(), leaf_file}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() - 2]);
    ProgramResult result = driver.run(c.args, env.build());
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    // The failing row leaves `out` blank because only its exit code is checked.
    if (c.exit_code == 0) {
      EXPECT_EQ(result.out, c.out);
    }
  }
}

}  // namespace
}  // namespace tavrel::testing

#include <algorithm>
#include <gtest/gtest.h>

#include <elf.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <latch>
#include <mutex>
#include <thread>
#include <type_traits>

#include "cli/src/base/http/curl_module.hpp"
#include "cli/src/base/http/given_url.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/http/http_status.hpp"
#include "cli/src/base/http/secret_destination.hpp"
#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/output/request_scope.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/pem.hpp"
#include "testing/loopback_server.hpp"
#include "testing/proxy_stand_in.hpp"
#include "testing/raw_http.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using testing::LoopbackServer;
using testing::ProxyStandIn;
using testing::Reply;
using testing::TestCa;

TEST(RequestIdHeaders, SentOnlyForUsableIds) {
  EXPECT_TRUE(request_id_headers().empty()) << "outside a request scope";
  struct Case {
    std::string id;
    bool sent;
  };
  const Case cases[] = {
      {"3f2a9c1e-0b7d-4a8e-9c2f-1d6e5b4a3c2b", true},
      {"with\ttab-123", true},
      {std::string("high\x80\xff-bytes"), true},
      {"line\nbreak-123", false},
      {"carriage\rret", false},
      {std::string("del\x7f-1234"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    RequestScope scope(c.id);
    auto headers = request_id_headers();
    if (c.sent) {
      ASSERT_EQ(headers.size(), 1u);
      EXPECT_EQ(headers[0].name, "x-request-id");
      EXPECT_EQ(headers[0].value, c.id);
    } else {
      EXPECT_TRUE(headers.empty());
    }
  }
}

TEST(HttpReasonPhrase, StandardPhrasesAndNoneForUnknownStatuses) {
  struct Case {
    int status;
    std::string_view phrase;
  };
  for (const Case& c : {Case{200, "OK"}, Case{203, "Non-Authoritative Information"}, Case{425, "Too Early"},
                        Case{502, "Bad Gateway"}, Case{499, ""}, Case{0, ""}, Case{1000, ""}}) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(http_reason_phrase(c.status), c.phrase);
  }
}

TEST(LabClientSettings, KindsDifferInTimeOutAndHeaders) {
  RequestScope scope("req-12345678");
  struct Case {
    HttpClientKind kind;
    std::optional<std::chrono::milliseconds> timeout;
    bool request_id;
  };
  const Case cases[] = {
      {HttpClientKind::kStandard, std::chrono::seconds(30), true},
      {HttpClientKind::kQuick, std::chrono::seconds(5), false},
      {HttpClientKind::kStream, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    auto settings = lab_client_settings(c.kind, std::nullopt);
    EXPECT_EQ(settings.timeout, c.timeout);
    EXPECT_EQ(find_header(settings.default_headers, "X-Request-Id").has_value(), c.request_id);
    EXPECT_TRUE(settings.user_agent.starts_with("tavrel/"));
    EXPECT_GT(settings.user_agent.size(), 7u);
  }
  auto no_certs = lab_client_settings(HttpClientKind::kStandard, "no certificate here\n");
  EXPECT_TRUE(std::get<ExtraRoots>(no_certs.trust).der.empty());
}

std::string der_of(const std::string& pem) { return parse_pem_certificates(pem).at(0); }

// The real curl client against a loopback HTTPS server.
class CurlClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<HttpClient> client(TrustMode trust) {
    auto settings = lab_client_settings(HttpClientKind::kStandard, std::nullopt);
    settings.trust = std::move(trust);
    auto made = curl_client_factory().make(settings);
    EXPECT_TRUE(made.has_value());
    return made ? *made : nullptr;
  }
  std::shared_ptr<HttpClient> lab_client() {
    auto made = build_http_client(curl_client_factory(), ca_.ca_pem());
    EXPECT_TRUE(made.has_value());
    return made ? *made : nullptr;
  }
  std::string url(std::string_view path) const { return server_.url() + std::string(path); }

  TestCa ca_;
  LoopbackServer server_{ca_};
};

TEST_F(CurlClientTest, SendsDefaultAndOwnHeadersAndBodies) {
  server_.on("GET", "/a", Reply{200, "first"});
  server_.on("POST", "/b", Reply{201, "second", "text/plain", {{"X-Seen", "yes"}}});
  RequestScope scope("run-4711-abcdef");
  auto http = lab_client();
  auto got = http->send({"GET", url("/a"), {{"x-extra", "yes"}}, std::nullopt, {}, {}});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "first");

  // The same client again, with a body.
  auto posted = http->send({"POST", url("/b"), {{"content-type", "application/json"}},
                            std::string(R"({"a":1})"), {}, {}});
  ASSERT_TRUE(posted.has_value()) << posted.error().text();
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body, "second");
  EXPECT_EQ(find_header(posted->headers, "x-seen"), "yes");

  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("user-agent"), tavrel_user_agent());
  EXPECT_EQ(seen[0].header("x-request-id"), "run-4711-abcdef");
  EXPECT_EQ(seen[0].header("x-extra"), "yes");
  EXPECT_EQ(seen[1].body, R"({"a":1})");
  EXPECT_EQ(seen[1].header("content-type"), "application/json");
}

TEST_F(CurlClientTest, TrustModes) {
  server_.on("GET", "/a", Reply{200, "ok"});
  TestCa other("Other CA");
  struct Case {
    const char* name;
    TrustMode trust;
    bool ok;
  };
  Case cases[] = {
      {"lab CA added to the system roots", ExtraRoots{{der_of(ca_.ca_pem())}}, true},
      {"system roots only", ExtraRoots{}, false},
      {"another CA", ExtraRoots{{der_of(other.ca_pem())}}, false},
      {"pinned leaf, same bytes", PinnedLeaf{der_of(ca_.leaf_pem())}, true},
      {"pinned leaf, another certificate", PinnedLeaf{der_of(other.leaf_pem())}, false},
      {"pinned leaf, the authority instead", PinnedLeaf{der_of(ca_.ca_pem())}, false},
      {"unpinned", Unpinned{}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = client(c.trust)->send({"GET", url("/a"), {}, std::nullopt, {}, {}});
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().text());
  }
}

// The lab authority's text adds the certificates its blocks hold and nothing else: a text with
// none (a damaged ca.crt) still makes every kind of client, one that trusts the system's roots
// as without a pinned authority, so the lab's server is refused by the handshake and not by the
// build; a damaged block does not hide a good one after it. A block that decodes to no
// certificate is refused when the client is made.
TEST_F(CurlClientTest, LabAuthorityTextAddsTheCertificatesItHolds) {
  server_.on("GET", "/a", Reply{200, "ok"});
  const std::string corrupt = "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string pem;
    bool built;
    bool reaches_lab;
  };
  const Case cases[] = {
      {"empty text", "", true, false},
      {"text without a block", "no certificate here\n", true, false},
      {"a block that never ends", "-----BEGIN CERTIFICATE-----\nZm9v\n", true, false},
      {"a corrupt block", corrupt, true, false},
      {"a corrupt block, then the lab CA", corrupt + ca_.ca_pem(), true, true},
      {"a block that is no certificate", "-----BEGIN CERTIFICATE-----\nZm9v\n-----END CERTIFICATE-----\n", false,
       false},
  };
  using Build = std::expected<std::shared_ptr<HttpClient>, ClientBuildError> (*)(HttpClientFactory&,
                                                                                 std::optional<std::string_view>);
  const std::pair<const char*, Build> builds[] = {{"standard", build_http_client},
                                                  {"quick", build_quick_http_client},
                                                  {"stream", build_stream_http_client}};
  for (const Case& c : cases) {
    for (const auto& [kind, build] : builds) {
      SCOPED_TRACE(std::string(c.name) + ", " + kind);
      auto made = build(curl_client_factory(), c.pem);
      ASSERT_EQ(made.has_value(), c.built) << (made ? "" : made.error().text());
      if (!made) {
        EXPECT_TRUE(made.error().text().starts_with("TLS setup: ")) << made.error().text();
        continue;
      }
      auto got = (*made)->send({"GET", url("/a"), {}, std::nullopt, {}, {}});
      EXPECT_EQ(got.has_value(), c.reaches_lab) << (got ? "" : got.error().text());
    }
  }
}

TEST_F(CurlClientTest, BadCertificatesFailTheBuild) {
  auto settings = lab_client_settings(HttpClientKind::kStandard, std::nullopt);
  settings.trust = PinnedLeaf{"not DER"};
  auto made = curl_client_factory().make(settings);
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().text().starts_with("TLS setup: "));
}

// A server that asks for the client's own certificate: the identity answers it; without one, or
// with one of another authority, the handshake fails. A key text without a key fails the build.
TEST(CurlClientIdentity, PresentsItsCertificateWhenAsked) {
  TestCa ca;
  TestCa clients("Client CA");
  TestCa other("Other CA");
  LoopbackServer server(ca, clients);
  server.on("GET", "/a", Reply{200, "ok"});
  struct Case {
    const char* name;
    std::optional<ClientIdentity> identity;
    bool ok;
  };
  const Case cases[] = {
      {"the client authority's certificate", ClientIdentity{clients.leaf_pem(), clients.leaf_key_pem()}, true},
      {"key and certificates in one text", ClientIdentity{clients.leaf_pem() + clients.ca_pem(),
                                                          clients.leaf_key_pem() + clients.leaf_pem()},
       true},
      {"no identity", std::nullopt, false},
      {"another authority's certificate", ClientIdentity{other.leaf_pem(), other.leaf_key_pem()}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = lab_client_settings(HttpClientKind::kStandard, ca.ca_pem());
    settings.identity = c.identity;
    auto made = curl_client_factory().make(settings);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    auto got = (*made)->send({"GET", server.url() + "/a", {}, std::nullopt, {}, {}});
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().text());
  }

  struct Refusal {
    const char* name;
    ClientIdentity identity;
    std::string error;
  };
  const Refusal refusals[] = {
      {"key text without a key", ClientIdentity{clients.leaf_pem(), clients.leaf_pem()},
       "TLS setup: the client key text holds no private key"},
      {"chain without a certificate", ClientIdentity{clients.leaf_key_pem(), clients.leaf_key_pem()},
       "TLS setup: the client certificate chain: no CERTIFICATE section"},
      {"unfinished key section", ClientIdentity{clients.leaf_pem(), "-----BEGIN PRIVATE KEY-----\nZm9v\n"},
       "TLS setup: the client key: the PRIVATE KEY section has no END line"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto settings = lab_client_settings(HttpClientKind::kStandard, ca.ca_pem());
    settings.identity = r.identity;
    auto made = curl_client_factory().make(settings);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().text(), r.error);
  }
}

TEST_F(CurlClientTest, OneClientCarriesRequestsAtOnce) {
  // Each request is answered only once all have arrived: a client that sent one at a time would
  // see them time out at the server. The first requests of a new client start together, as
  // they do when a service's threads first use it.
  constexpr int kRequests = 4;
  std::mutex mutex;
  std::condition_variable arrived;
  int count = 0;
  server_.on("GET", "/pair", [&](const testing::RecordedRequest&) {
    std::unique_lock lock(mutex);
    ++count;
    arrived.notify_all();
    bool all = arrived.wait_for(lock, std::chrono::seconds(10), [&] { return count >= kRequests; });
    return Reply{all ? 200 : 504, "pair"};
  });
  auto http = lab_client();
  std::latch start(kRequests);
  std::vector<std::uint16_t> statuses(kRequests);
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < kRequests; ++i)
      senders.emplace_back([&, i] {
        start.arrive_and_wait();
        auto got = http->send({"GET", url("/pair"), {}, std::nullopt, {}, {}});
        if (got) statuses[static_cast<std::size_t>(i)] = got->status;
      });
  }
  EXPECT_EQ(statuses, std::vector<std::uint16_t>(kRequests, 200));
}

// One client sends its requests one after another on the handle it keeps: each goes out as its
// own kind, with its own headers, body and time-out, and nothing of the one before it.
TEST_F(CurlClientTest, EachRequestOnAKeptHandleCarriesNothingOfTheLast) {
  for (const char* method : {"GET", "HEAD", "POST", "PUT"}) server_.on(method, "/r", Reply{200, "r"});
  Reply slow{200, "late"};
  slow.delay = std::chrono::milliseconds(600);
  server_.on("GET", "/slow", slow);
  auto http = lab_client();
  const auto cancel = std::make_shared<std::atomic<bool>>(false);
  struct Step {
    const char* method;
    const char* path;
    HttpHeaders headers;
    std::optional<std::string> body;
    bool cancellable;
    std::optional<std::chrono::milliseconds> timeout;
    bool answered;
  };
  const std::vector<Step> steps = {
      {"POST", "/r", {{"x-first", "1"}}, "first", true, {}, true},
      {"POST", "/r", {{"x-second", "2"}}, "second", false, {}, true},
      {"GET", "/r", {}, std::nullopt, false, {}, true},
      {"HEAD", "/r", {}, std::nullopt, false, {}, true},
      {"POST", "/r", {}, "third", false, {}, true},
      {"PUT", "/r", {}, std::nullopt, false, {}, true},
      {"GET", "/slow", {}, std::nullopt, false, std::chrono::milliseconds(200), false},
      // The client's own time-out again, far past the delay.
      {"GET", "/slow", {}, std::nullopt, false, {}, true},
  };
  for (const Step& step : steps) {
    HttpRequest request{step.method, url(step.path), step.headers, step.body, {}, {}};
    request.timeout = step.timeout;
    if (step.cancellable) request.cancel = cancel;
    auto got = http->send(request);
    ASSERT_EQ(got.has_value(), step.answered) << step.method << " " << step.path;
  }
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + ": " + steps[i].method);
    EXPECT_EQ(seen[i].method, steps[i].method);
    EXPECT_EQ(seen[i].body, steps[i].body.value_or(""));
    EXPECT_EQ(seen[i].header("x-first").has_value(), i == 0);
    EXPECT_EQ(seen[i].header("x-second").has_value(), i == 1);
  }
  // A PUT without a body says so with a length of 0.
  EXPECT_EQ(seen[5].header("content-length"), "0");
}

// A change whose connection the peer drops before any answer may have been done there: it is
// never sent again, on that connection's death or any other (libcurl by itself sends a request
// again when a kept connection dies unanswered), and fails as no answer. What the program cannot
// know, its command says (the change may have been made).
TEST(CurlClientChanges, AChangeThePeerDroppedUnansweredIsNotSentAgain) {
  struct Case {
    const char* method;
    bool may_repeat;
    int sent;  // how often the peer read the change
  };
  // A change its peer may take twice keeps the kept connection, over which libcurl sends it
  // again when that connection dies before the answer: the relay's exports rely on the reuse.
  for (const Case c : {Case{"POST", false, 1}, Case{"PUT", false, 1}, Case{"PATCH", false, 1}, Case{"DELETE", false, 1},
                       Case{"POST", true, 2}}) {
    SCOPED_TRACE(std::string(c.method) + (c.may_repeat ? " that may repeat" : ""));
    testing::HangUpPeer peer;
    auto made = curl_client_factory().make(lab_client_settings(HttpClientKind::kStandard, std::nullopt));
    ASSERT_TRUE(made.has_value());
    // A read first, so that the change could go on its kept connection.
    HttpRequest read;
    read.url = peer.url() + "/api/things";
    auto listed = (*made)->send(read);
    ASSERT_TRUE(listed.has_value()) << listed.error().text();
    EXPECT_EQ(listed->status, 200);
    HttpRequest change;
    change.method = c.method;
    change.url = peer.url() + "/api/things/1";
    change.body = R"({"state":"on"})";
    change.may_repeat = c.may_repeat;
    auto sent = (*made)->send(change);
    EXPECT_FALSE(sent.has_value());
    std::vector<std::string> expected{"GET /api/things HTTP/1.1"};
    for (int i = 0; i < c.sent; ++i) expected.push_back(std::string(c.method) + " /api/things/1 HTTP/1.1");
    EXPECT_EQ(peer.requests(), expected);
  }
}

TEST_F(CurlClientTest, CapsTheBodyButKeepsTheStatus) {
  server_.on("GET", "/big", Reply{200, std::string(100000, 'x')});
  auto got = lab_client()->send({"GET", url("/big"), {}, std::nullopt, {}, std::size_t{1000}});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(got->body.empty());
  ASSERT_TRUE(got->body_error.has_value());
  EXPECT_NE(got->body_error->find("larger than 1000 bytes"), std::string::npos);
}

TEST_F(CurlClientTest, TimeLeftShortensTheRequest) {
  Reply slow{200, "late"};
  slow.delay = std::chrono::milliseconds(3000);
  server_.on("GET", "/slow", slow);
  auto start = std::chrono::steady_clock::now();
  auto got = lab_client()->send({"GET", url("/slow"), {}, std::nullopt, std::chrono::milliseconds(200), {}});
  ASSERT_FALSE(got.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_NE(got.error().text().find("imeout"), std::string::npos) << got.error().text();
}

// A server that offers only what the client leaves out (static RSA key exchange with CBC and
// SHA-1, an old group) gets no handshake; the same server with its own defaults gets one, so the
// refusal is the offer's and not the fixture's.
TEST_F(CurlClientTest, OffersOnlyForwardSecretAeadSuites) {
  testing::TempDir dir("tls-offer");
  std::ofstream(dir.file("cert.pem")) << ca_.leaf_pem();
  std::ofstream(dir.file("key.pem")) << ca_.leaf_key_pem();
  struct Case {
    const char* name;
    std::vector<std::string> server_options;
    bool ok;
  };
  const Case cases[] = {
      {"the server's defaults", {}, true},
      {"TLS 1.2 with AES128-SHA only", {"-no_tls1_3", "-cipher", "AES128-SHA"}, false},
      {"TLS 1.2 with ECDHE and CBC only", {"-no_tls1_3", "-cipher", "ECDHE-RSA-AES128-SHA"}, false},
      {"key exchange over P-521 only", {"-groups", "P-521"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = testing::free_tcp_port();
    std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", dir.file("cert.pem").string(), "-key", dir.file("key.pem").string()};
    args.insert(args.end(), c.server_options.begin(), c.server_options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execvp("openssl", argv.data());
      ::_exit(127);
    }
    bool listening = false;
    for (int i = 0; i < 100 && !listening; ++i) {
      const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      listening = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(probe);
      if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (listening) {
      auto got = client(Unpinned{})->send(
          {"GET", "https://127.0.0.1:" + std::to_string(port) + "/", {}, std::nullopt, std::chrono::seconds(10), {}});
      EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().text());
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(listening) << "openssl s_server did not start";
  }
}

// A peer that takes the TCP connection but never answers the TLS handshake: the connect limit
// ends the request long before the whole request's limit would.
TEST_F(CurlClientTest, ConnectLimitEndsAHandshakeThatNeverCompletes) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);

  auto settings = lab_client_settings(HttpClientKind::kStandard, ca_.ca_pem());
  settings.timeout = std::chrono::seconds(20);
  settings.connect_timeout = std::chrono::milliseconds(300);
  auto made = curl_client_factory().make(settings);
  ASSERT_TRUE(made.has_value());
  const auto start = std::chrono::steady_clock::now();
  auto got = (*made)->send(
      {"GET", "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/", {}, std::nullopt, {}, {}});
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(listener);
  ASSERT_FALSE(got.has_value());
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_NE(got.error().text().find("imeout"), std::string::npos) << got.error().text();
}

TEST_F(CurlClientTest, StreamsPiecesAndStopsWhenAsked) {
  Reply events{200, "", "text/event-stream"};
  events.chunks = {"data: 0\n\n", "data: 1\n\n", "data: 2\n\n"};
  events.chunk_interval = std::chrono::milliseconds(20);
  server_.on("GET", "/events", events);
  auto http = lab_client();
  std::string seen;
  std::uint16_t status = 0;
  auto head = http->stream({"GET", url("/events"), {}, std::nullopt, {}, {}},
                           [&](const HttpResponseHead& h) { status = h.status; return true; },
                           [&](std::string_view piece) { seen += piece; return true; });
  ASSERT_TRUE(head.has_value()) << head.error().text();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(seen, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  EXPECT_EQ(find_header(head->headers, "content-type"), "text/event-stream");

  int pieces = 0;
  auto stopped = http->stream({"GET", url("/events"), {}, std::nullopt, {}, {}}, nullptr,
                              [&](std::string_view) { return ++pieces < 1; });
  EXPECT_TRUE(stopped.has_value());
  EXPECT_EQ(pieces, 1);
}

TEST_F(CurlClientTest, TransportFailuresAndUnsafeHeaders) {
  server_.on("GET", "/a", Reply{200, "ok"});
  auto http = lab_client();
  auto refused = http->send({"GET", "https://127.0.0.1:1/x", {}, std::nullopt, {}, {}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().causes.empty());

  EXPECT_FALSE(http->send({"GET", "file:///etc/passwd", {}, std::nullopt, {}, {}}).has_value());
  EXPECT_FALSE(
      http->send({"GET", url("/a"), {{"x-extra", "a\r\nx-evil: 1"}}, std::nullopt, {}, {}}).has_value());
  EXPECT_TRUE(server_.requests().empty());
}

// The proxy variables libcurl reads, set for one test and put back after it.
class ProxyVariables {
 public:
  explicit ProxyVariables(const std::string& proxy) {
    for (const char* name : kNames) {
      const char* was = std::getenv(name);
      saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
      if (std::string_view(name).ends_with("_proxy") && !std::string_view(name).starts_with("no"))
        ::setenv(name, proxy.c_str(), 1);
      else
        ::unsetenv(name);
    }
  }
  ~ProxyVariables() {
    for (const auto& [name, value] : saved_) value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ProxyVariables(const ProxyVariables&) = delete;
  ProxyVariables& operator=(const ProxyVariables&) = delete;

 private:
  static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY",
                                           "no_proxy", "NO_PROXY"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Every kind of credential reaches the address it was bound to, with a proxy set for every
// scheme: in clear to this computer's loopback without the proxy, over https through the proxy's
// tunnel, which sees nothing but where the tunnel goes.
TEST_F(CurlClientTest, CredentialsReachTheirAddressAndNoProxyReadsThem) {
  ProxyStandIn proxy;
  ProxyVariables variables(proxy.url());
  LoopbackServer plain;
  plain.on_prefix("GET", "/", Reply{200, "plain"});
  server_.on_prefix("GET", "/", Reply{200, "tls"});
  struct Row {
    const char* road;
    Credential credential;
    const char* header;
    std::string value;
  };
  const Row rows[] = {
      {"GitLab API, portal, Keycloak admin", Credential::bearer("b3arer"), "authorization", "Bearer b3arer"},
      {"Keycloak client credentials", Credential::basic("svc", "s3cret"), "authorization", "Basic " + base64_encode("svc:s3cret")},
      {"NetBird", Credential::token("n3tbird"), "authorization", "Token n3tbird"},
      {"people hooks' GitLab", Credential::private_token("pr1vate"), "private-token", "pr1vate"},
      {"Vault", Credential::vault_token("v4ult"), "x-vault-token", "v4ult"},
  };
  auto http = lab_client();
  for (const Row& row : rows) {
    for (LoopbackServer* peer : {&plain, &server_}) {
      SCOPED_TRACE(std::string(row.road) + " to " + peer->url());
      const auto to = SecretDestination::check(peer->url());
      ASSERT_TRUE(to.has_value());
      auto got = http->send(secret_request("GET", to->joined("/x"), row.credential));
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->body, peer == &plain ? "plain" : "tls");
      EXPECT_EQ(peer->requests().back().header(row.header), row.value);
    }
  }
  auto unbound = http->send({"GET", plain.url() + "/open", {}, std::nullopt, {}, {}});
  ASSERT_TRUE(unbound.has_value()) << unbound.error().text();
  EXPECT_EQ(unbound->body, "plain");
  const auto heads = proxy.heads();
  ASSERT_FALSE(heads.empty());
  for (const std::string& head : heads) {
    EXPECT_TRUE(head.starts_with("CONNECT 127.0.0.1:" + std::to_string(server_.port()) + " ")) << head;
    for (const Row& row : rows) EXPECT_EQ(head.find(row.value.substr(row.value.find(' ') + 1)), std::string::npos) << head;
  }
}

// A secret member never becomes a plain part: a form of plain parts does not take one, so a body
// with a secret is a credential the client writes only for its address.
static_assert(std::is_convertible_v<PlainMember, BodyMember>);
static_assert(!std::is_convertible_v<BodyMember, PlainMember>);
static_assert(!std::is_invocable_v<decltype(&plain_form), std::vector<BodyMember>>);

// Each kind of secret against each kind of address, with a proxy set for every scheme where the
// column says so: over TLS a secret goes through the proxy's tunnel, which sees only where it
// goes; in clear it goes straight to this computer's loopback, and to nothing else, whatever the
// address's text says or where a `connect_to` entry moves the connection.
TEST_F(CurlClientTest, EverySecretGoesOverTlsOrInClearOnlyToThisComputer) {
  LoopbackServer plain;
  LoopbackServer off_computer("127.0.0.2", testing::free_tcp_port());
  plain.on_prefix("POST", "/", Reply{200, "plain"});
  server_.on_prefix("POST", "/", Reply{200, "tls"});
  const std::string plain_port = std::to_string(plain.port());
  const std::string off_url = "http://127.0.0.2:" + std::to_string(off_computer.port());
  // What became of a request, as the failure shows it.
  using Outcome = std::string_view;
  constexpr Outcome kSent = "sent", kSentDirectly = "sent directly", kRefusedUnsent = "refused unsent";
  struct Row {
    const char* kind;
    Credential credential;
    std::string header;  // where the secret is seen: a header's name, or "" for the body
    std::string seen;    // the header's value or the whole body
  };
  const Row rows[] = {
      {"a header credential", Credential::bearer("h3ader-secret"), "authorization", "Bearer h3ader-secret"},
      {"a form body secret",
       Credential::form({plain_member("grant_type", "refresh_token"), secret_member("refresh_token", "f0rm secret"),
                         plain_member("client_id", "tavrel-cli")}),
       "", "grant_type=refresh_token&refresh_token=f0rm+secret&client_id=tavrel-cli"},
      {"a JSON body secret", Credential::json_object({plain_member("role", "dev"), secret_member("jwt", "js0n-secret")}),
       "", R"({"jwt":"js0n-secret","role":"dev"})"},
  };
  struct Column {
    const char* destination;
    std::string url;
    bool proxy;
    std::vector<std::string> connect_to;
    LoopbackServer* reached;
    Outcome outcome;
  };
  const Column columns[] = {
      {"https", server_.url(), true, {}, &server_, kSent},
      {"http://127.0.0.1", plain.url(), true, {}, &plain, kSentDirectly},
      {"http://localhost", "http://localhost:" + plain_port, true, {}, nullptr, kRefusedUnsent},
      {"an address off this computer", off_url, false, {}, nullptr, kRefusedUnsent},
      {"that address through a proxy", off_url, true, {}, nullptr, kRefusedUnsent},
      {"an in-clear address moved elsewhere by connect_to", plain.url(), true,
       {"127.0.0.1:" + plain_port + ":127.0.0.2:" + std::to_string(off_computer.port())}, nullptr,
       kRefusedUnsent},
  };
  for (const Column& column : columns) {
    ProxyStandIn proxy;
    std::optional<ProxyVariables> variables;
    if (column.proxy) variables.emplace(proxy.url());
    auto settings = lab_client_settings(HttpClientKind::kStandard, ca_.ca_pem());
    settings.connect_to = column.connect_to;
    auto made = curl_client_factory().make(settings);
    ASSERT_TRUE(made.has_value());
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.kind) + " to " + column.destination);
      const std::size_t before[] = {plain.requests().size(), server_.requests().size()};
      Outcome outcome = kRefusedUnsent;
      if (auto to = SecretDestination::check(column.url)) {
        auto got = (*made)->send(secret_request("POST", to->joined("/x"), row.credential));
        if (got) {
          outcome = proxy.heads().empty() ? kSentDirectly : kSent;
        } else {
          EXPECT_TRUE(got.error().text().starts_with("refused before sending: the connection reached 127.0.0.2, not "
                                                     "this computer"))
              << got.error().text();
        }
      }
      EXPECT_EQ(outcome, column.outcome);
      const std::size_t after[] = {plain.requests().size(), server_.requests().size()};
      for (int i = 0; i < 2; ++i) {
        LoopbackServer* peer = i == 0 ? &plain : &server_;
        EXPECT_EQ(after[i], before[i] + (peer == column.reached ? 1 : 0)) << peer->url();
      }
      if (column.reached) {
        const auto seen = column.reached->requests().back();
        EXPECT_EQ(row.header.empty() ? seen.body : seen.header(row.header).value_or(""), row.seen);
      }
      for (const std::string& head : proxy.heads())
        EXPECT_TRUE(head.starts_with("CONNECT 127.0.0.1:" + std::to_string(server_.port()) + " ")) << head;
    }
  }
  EXPECT_TRUE(off_computer.requests().empty());
}

// An address a person gave with a user and password in it, against each kind of destination with
// a proxy set for every scheme: the user-info goes only as the Basic credential the secrets rule
// let through, over TLS or straight to this computer; elsewhere the address is refused naming the
// setting. The same address sent as a plain one is refused unsent whatever it names, and the
// password is in no failure.
TEST_F(CurlClientTest, AUserAndPasswordInAGivenAddressAreACredential) {
  LoopbackServer plain;
  LoopbackServer off_computer("127.0.0.2", testing::free_tcp_port());
  for (LoopbackServer* peer : {&plain, &server_, &off_computer}) peer->on_prefix("POST", "/", Reply{204, ""});
  const std::string password = "pu5h-pa55word";
  const std::string basic = "Basic " + base64_encode("push:" + password);
  const auto with_user = [&](const std::string& base) {
    return base.substr(0, base.find("//") + 2) + "push:" + password + "@" + base.substr(base.find("//") + 2) + "/import";
  };
  struct Column {
    const char* destination;
    std::string url;
    LoopbackServer* reached;  // none: refused by the rule
  };
  const Column columns[] = {
      {"https", with_user(server_.url()), &server_},
      {"http to 127.0.0.1", with_user(plain.url()), &plain},
      {"http to localhost through a proxy", with_user("http://localhost:" + std::to_string(plain.port())), nullptr},
      {"http off this computer", with_user("http://127.0.0.2:" + std::to_string(off_computer.port())), nullptr},
  };
  ProxyStandIn proxy;
  ProxyVariables variables(proxy.url());
  auto http = lab_client();
  for (const Column& column : columns) {
    SCOPED_TRACE(column.destination);
    const std::size_t before = column.reached ? column.reached->requests().size() : 0;
    auto given = GivenUrl::read(column.url, "--push");
    if (!column.reached) {
      ASSERT_FALSE(given.has_value());
      EXPECT_TRUE(given.error().starts_with("--push: http://***@")) << given.error();
      EXPECT_NE(given.error().find("is not an https:// address"), std::string::npos) << given.error();
      EXPECT_EQ(given.error().find(password), std::string::npos);
    } else {
      ASSERT_TRUE(given.has_value()) << given.error();
      EXPECT_EQ(given->url().find(password), std::string::npos);
      HttpRequest request = given->request("POST");
      request.headers.push_back({"content-type", "text/plain"});
      request.body = "up 1\n";
      auto got = http->send(request);
      ASSERT_TRUE(got.has_value()) << got.error().text();
      ASSERT_EQ(column.reached->requests().size(), before + 1);
      EXPECT_EQ(column.reached->requests().back().header("authorization"), basic);
      EXPECT_EQ(column.reached->requests().back().path, "/import");
    }
    // The raw road: the address as a plain one, user-info and all.
    auto raw = http->send({"POST", column.url, {}, std::string("up 1\n"), {}, {}});
    ASSERT_FALSE(raw.has_value());
    EXPECT_TRUE(raw.error().text().starts_with("refused before sending: the address holds a user and password"))
        << raw.error().text();
    EXPECT_EQ(raw.error().text().find(password), std::string::npos);
  }
  EXPECT_TRUE(off_computer.requests().empty());
  for (const std::string& head : proxy.heads()) {
    EXPECT_TRUE(head.starts_with("CONNECT 127.0.0.1:" + std::to_string(server_.port()) + " ")) << head;
    EXPECT_EQ(head.find(base64_encode("push:" + password)), std::string::npos) << head;
  }
  EXPECT_EQ(mask_remembered_secrets("sent " + password), "sent ***");
}

// A client that follows redirects (a registry's blobs lie elsewhere) follows none with a secret
// that would go on to the redirect's address: a body, or a header curl keeps only its
// Authorization from another host. The 307 comes back as it is; an Authorization header is
// followed without itself.
TEST_F(CurlClientTest, ARedirectTakesNoSecretOffItsAddress) {
  LoopbackServer elsewhere(ca_);
  elsewhere.on_prefix("POST", "/", Reply{200, "elsewhere"});
  server_.on_prefix("POST", "/", Reply{307, "", "text/plain", {{"Location", elsewhere.url() + "/moved"}}});
  auto settings = lab_client_settings(HttpClientKind::kStandard, ca_.ca_pem());
  settings.max_redirects = 3;
  auto made = curl_client_factory().make(settings);
  ASSERT_TRUE(made.has_value());
  const auto to = SecretDestination::check(url("/x"));
  ASSERT_TRUE(to.has_value());
  struct Row {
    const char* kind;
    Credential credential;
    int status;
  };
  const Row rows[] = {
      {"a form body secret", Credential::form({secret_member("refresh_token", "m0ved-form")}), 307},
      {"a JSON body secret", Credential::json_object({secret_member("jwt", "m0ved-json")}), 307},
      {"a Vault token", Credential::vault_token("m0ved-vault"), 307},
      {"a GitLab private token", Credential::private_token("m0ved-private"), 307},
      {"a bearer token", Credential::bearer("m0ved-bearer"), 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    auto got = (*made)->send(secret_request("POST", *to, row.credential));
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->status, row.status);
  }
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  const auto followed = elsewhere.requests().front();
  EXPECT_EQ(followed.header("authorization"), std::nullopt);
  EXPECT_EQ(followed.body.find("m0ved"), std::string::npos);
}

// A client that checks no certificate speaks to whoever answers: no secret goes over it.
TEST_F(CurlClientTest, AClientThatChecksNoCertificateSendsNoSecret) {
  server_.on_prefix("GET", "/", Reply{200, "ok"});
  const auto to = SecretDestination::check(url("/x"));
  ASSERT_TRUE(to.has_value());
  auto got = client(Unpinned{})->send(secret_request("GET", *to, Credential::bearer("unch3cked")));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "refused before sending: this client checks no certificate: no secret goes over it");
  EXPECT_TRUE(server_.requests().empty());
}

// The person's proxy rules stay for what carries no secret and goes elsewhere than this
// computer, in clear too: only this computer's own addresses, and secrets in clear, go around it.
TEST_F(CurlClientTest, ARequestWithoutSecretsOffThisComputerKeepsThePersonsProxy) {
  ProxyStandIn proxy;
  ProxyVariables variables(proxy.url());
  LoopbackServer off_computer("127.0.0.2", testing::free_tcp_port());
  off_computer.on_prefix("GET", "/", Reply{200, "direct"});
  const std::string off = "http://127.0.0.2:" + std::to_string(off_computer.port()) + "/open";
  auto got = lab_client()->send({"GET", off, {}, std::nullopt, {}, {}});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->status, 502) << "the proxy stand-in answers what it is not to tunnel";
  EXPECT_TRUE(off_computer.requests().empty());
  ASSERT_EQ(proxy.heads().size(), 1u);
  EXPECT_TRUE(proxy.heads().front().starts_with("GET " + off + " ")) << proxy.heads().front();
}

// A credential goes nowhere but its address, and as the one header of its name.
TEST_F(CurlClientTest, ARequestMovedOffItsCredentialsAddressIsNotSent) {
  LoopbackServer other;
  server_.on_prefix("GET", "/", Reply{200, "ok"});
  const auto to = SecretDestination::check(url("/x"));
  ASSERT_TRUE(to.has_value());
  const Credential header = Credential::bearer("t0ken");
  const Credential body = Credential::form({secret_member("refresh_token", "r3fresh")});
  struct Case {
    const char* what;
    const Credential& credential;
    std::function<void(HttpRequest&)> change;
    const char* cause;
  };
  const Case cases[] = {
      {"moved to another address", header, [&](HttpRequest& r) { r.url = other.url() + "/x"; },
       "the credential was given for another address"},
      {"moved to another path", header, [&](HttpRequest& r) { r.url = url("/y"); },
       "the credential was given for another address"},
      {"a header of its name besides", header, [](HttpRequest& r) { r.headers.push_back({"AUTHORIZATION", "Bearer other"}); },
       "the request holds a Authorization header of its own"},
      {"a body moved to another address", body, [&](HttpRequest& r) { r.url = other.url() + "/x"; },
       "the credential was given for another address"},
      {"a body of its own besides", body, [](HttpRequest& r) { r.body = "refresh_token=other"; },
       "the request holds a body of its own"},
      {"a body type of its own besides", body, [](HttpRequest& r) { r.headers.push_back({"content-type", "text/plain"}); },
       "the request holds a Content-Type header of its own"},
  };
  auto http = lab_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpRequest request = secret_request("GET", *to, c.credential);
    c.change(request);
    auto got = http->send(request);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), std::string("refused before sending: ") + c.cause);
  }
  auto broken = http->send(secret_request("GET", *to, Credential::private_token("a\r\nx-evil: 1")));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text(), "invalid request header: PRIVATE-TOKEN");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(other.requests().empty());
}

// The curl module as the program opens it: the libraries behind libcurl bind on first call, so
// the module itself must bind all it needs at opening (a libcurl without one of its functions
// is then a failed opening, not a crash in the middle of a request), and it exports nothing but
// its entry (each export would be looked up through every loaded library at opening).
TEST(CurlModuleFile, BindsItselfAtOpeningAndExportsOnlyItsEntry) {
  std::ifstream in(TAVREL_CURL_MODULE_FILE, std::ios::binary);
  ASSERT_TRUE(in) << TAVREL_CURL_MODULE_FILE;
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(file.size(), sizeof(Elf64_Ehdr));
  ASSERT_EQ(file.compare(0, SELFMAG, ELFMAG), 0);
  ASSERT_EQ(file[EI_CLASS], ELFCLASS64);
  Elf64_Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  auto section = [&](std::size_t i) {
    Elf64_Shdr s;
    EXPECT_LE(header.e_shoff + (i + 1) * sizeof s, file.size());
    std::memcpy(&s, file.data() + header.e_shoff + i * sizeof s, sizeof s);
    return s;
  };
  bool binds_now = false;
  std::vector<std::string> exported;
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr s = section(i);
    if (s.sh_type == SHT_DYNAMIC) {
      for (std::size_t at = s.sh_offset; at + sizeof(Elf64_Dyn) <= s.sh_offset + s.sh_size; at += sizeof(Elf64_Dyn)) {
        Elf64_Dyn entry;
        std::memcpy(&entry, file.data() + at, sizeof entry);
        if (entry.d_tag == DT_BIND_NOW || (entry.d_tag == DT_FLAGS && (entry.d_un.d_val & DF_BIND_NOW)) ||
            (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_NOW)))
          binds_now = true;
      }
    } else if (s.sh_type == SHT_DYNSYM) {
      const Elf64_Shdr names = section(s.sh_link);
      for (std::size_t at = s.sh_offset; at + sizeof(Elf64_Sym) <= s.sh_offset + s.sh_size; at += sizeof(Elf64_Sym)) {
        Elf64_Sym symbol;
        std::memcpy(&symbol, file.data() + at, sizeof symbol);
        // Unique symbols are the statics of inline functions, process-wide by the compiler's
        // design and few. A weak one in namespace std is a template of the runtime's headers
        // that the compiler emitted for the module's own use (clang keeps a few where g++
        // inlines them), one lookup each; the runtime linked in would bring its thousands as
        // strong ones, which still count.
        const int bind = ELF64_ST_BIND(symbol.st_info);
        if (symbol.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
        const std::string name = file.c_str() + names.sh_offset + symbol.st_name;
        // Weak too: a library type's vtable and type info, a static inside a library function, and
        // the type info of function types that clang's function-call check emits.
        static constexpr std::string_view kWeakPrefixes[] = {"_ZNSt",  "_ZNKSt", "_ZSt",  "_ZZNSt",
                                                             "_ZTVSt", "_ZTSSt", "_ZTISt", "_ZTIF", "_ZTSF"};
        const bool std_template =
            bind == STB_WEAK && std::ranges::any_of(kWeakPrefixes, [&](std::string_view p) { return name.starts_with(p); });
        if (!std_template) exported.push_back(name);
      }
    }
  }
  EXPECT_TRUE(binds_now);
  EXPECT_EQ(exported, std::vector<std::string>{kCurlModuleEntry});
}

}  // namespace
}  // namespace tavrel

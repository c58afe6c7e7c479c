/*
 * Tests the client settings and the PEM reader on their own, then the curl client over real TLS.
 * The fixture makes a new certificate authority and a loopback server for each test, registers the
 * routes and starts serving; a test then builds a client that trusts that authority and sends
 * requests to the server's URLs. The handlers echo what they received, so the replies show what
 * the client put on the wire.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cli/src/http/http_build.hpp"
#include "cli/src/http/test_tls.hpp"
#include "cli/src/output/request_scope.hpp"

namespace tavrel {
namespace {

TEST(RequestIdHeaders, SentOnlyForUsableIds) {
  // Must come before the first RequestScope, as it checks the state without one.
  EXPECT_TRUE(request_id_headers().empty()) << "outside a request scope";
  struct Case {
    std::string id;
    bool sent;
  };
  // Tab and bytes from 0x80 up are allowed, while newline, carriage return and 0x7F drop the
  // header. Each hex escape ends at the hyphen, which is no hex digit.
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
    // Lives for one pass of the loop, so each case sees only its own id.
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

TEST(LabClientSettings, KindsDifferInTimeOutAndHeaders) {
  // A usable id is current for all three kinds, so a missing header comes from the kind and not
  // from a missing id.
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
    // The header is stored in lower case, so this also shows that the lookup ignores case.
    EXPECT_EQ(find_header(settings.default_headers, "X-Request-Id").has_value(), c.request_id);
    EXPECT_TRUE(settings.user_agent.starts_with("tavrel/"));
    // "tavrel/" is 7 characters long, so a longer text means that a version follows.
    EXPECT_GT(settings.user_agent.size(), 7u);
  }
  auto no_certs = lab_client_settings(HttpClientKind::kStandard, "no certificate here\n");
  // A text without a certificate block is no error and adds no roots. std::get would throw if the
  // trust held another mode.
  EXPECT_TRUE(std::get<ExtraRoots>(no_certs.trust).der.empty());
}

TEST(ParsePemCertificates, ReadsBlocksInOrderAndSkipsBrokenOnes) {
  test::TestCa ca;
  const std::string one = ca.ca_pem();
  const std::string two = test::to_pem(ca.leaf.get());
  // Turns each newline into CRLF and indents the next line by two spaces, which the parser has to
  // trim away.
  auto crlf_indented = [](std::string pem) {
    std::string out;
    for (char c : pem) {
      if (c == '\n') out += "\r\n  ";
      else out += c;
    }
    return out;
  };
  // The subject line and the junk lie outside the blocks and must not disturb them.
  auto certs = parse_pem_certificates("subject=CA\n" + crlf_indented(one) + "junk\n" + two);
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs[0], test::to_der(ca.ca.get()));
  EXPECT_EQ(certs[1], ca.leaf_der());

  // The body has four characters and passes the length check, so it's the '$' that makes the
  // decoder refuse it.
  const std::string corrupt = "-----BEGIN CERTIFICATE-----\nAB$=\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(parse_pem_certificates(corrupt + two).size(), 1u);
  // A second BEGIN restarts the block; an unterminated block yields nothing.
  EXPECT_EQ(parse_pem_certificates("-----BEGIN CERTIFICATE-----\nAAAA\n" + two).size(), 1u);
  // The END line takes 26 characters with its newline, so cutting 30 removes it and the end of the
  // base64 text, and the block is never closed.
  EXPECT_TRUE(parse_pem_certificates(two.substr(0, two.size() - 30)).empty());
}

// The real curl client against a loopback HTTPS server.
class CurlClientTest : public ::testing::Test {
 protected:
  // Registers every route before start(), because the server's own thread reads them from then on.
  void SetUp() override {
    // Joins three request headers with '|', so that one comparison covers them all; a header that
    // wasn't sent leaves its place empty.
    server_.http().Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("User-Agent") + "|" + req.get_header_value("x-request-id") + "|" +
                          req.get_header_value("x-extra"),
                      "text/plain");
    });
    server_.http().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      // Sends the request's content type back as a response header, so one exchange tests headers
      // in both directions.
      res.set_header("X-Seen", req.get_header_value("content-type"));
      res.set_content(req.body, "text/plain");
    });
    server_.http().Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'x'), "text/plain");
    });
    server_.http().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      res.set_content("late", "text/plain");
    });
    server_.http().Get("/events", [](const httplib::Request&, httplib::Response& res) {
      // Sends three events with pauses between them as a chunked body, which done() closes.
      res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 3; ++i) {
          std::string piece = "data: " + std::to_string(i) + "\n\n";
          sink.write(piece.data(), piece.size());
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        sink.done();
        return true;
      });
    });
    server_.start();
  }

  // Replaces the trust that the settings got from the PEM text, and goes straight to the factory
  // so that any mode can be tried. A failed build is recorded and gives null.
  std::shared_ptr<HttpClient> client(TrustMode trust) {
    auto settings = lab_client_settings(HttpClientKind::kStandard, ca_.ca_pem());
    settings.trust = std::move(trust);
    auto made = curl_client_factory().make(settings);
    EXPECT_TRUE(made.has_value());
    return made ? *made : nullptr;
  }
  // Takes the usual way through the PEM parser, unlike client(), which is handed its trust
  // directly.
  std::shared_ptr<HttpClient> lab_client() {
    auto made = build_http_client(curl_client_factory(), ca_.ca_pem());
    EXPECT_TRUE(made.has_value());
    return made ? *made : nullptr;
  }

  // Must stay above server_, whose constructor uses its certificate and key; it is also destroyed
  // after the server.
  test::TestCa ca_;
  test::TlsServer server_{ca_};
};

TEST_F(CurlClientTest, SendsDefaultAndOwnHeadersAndBodies) {
  // Must exist before lab_client(), since the id is copied into the default headers when the
  // client is built.
  RequestScope scope("run-4711-abcdef");
  auto http = lab_client();
  auto got = http->send({"GET", server_.url("/echo"), {{"x-extra", "yes"}}, std::nullopt, {}, {}});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, tavrel_user_agent() + "|run-4711-abcdef|yes");

  // The same client again (a reused connection), with a body.
  auto posted = http->send({"POST", server_.url("/echo"), {{"content-type", "application/json"}},
                            std::string(R"({"a":1})"), {}, {}});
  ASSERT_TRUE(posted.has_value()) << posted.error().text();
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body, R"({"a":1})");
  EXPECT_EQ(find_header(posted->headers, "x-seen"), "application/json");
}

TEST_F(CurlClientTest, TrustModes) {
  test::TestCa other;
  struct Case {
    const char* name;
    TrustMode trust;
    bool ok;
  };
  // The test authority is new and in no system store, so ExtraRoots works only with its
  // certificate. The pinned cases pass or fail by the leaf's own bytes, with no root given, and
  // Unpinned accepts the server without either.
  Case cases[] = {
      {"lab CA added to the system roots", ExtraRoots{{test::to_der(ca_.ca.get())}}, true},
      {"system roots only", ExtraRoots{}, false},
      {"another CA", ExtraRoots{{test::to_der(other.ca.get())}}, false},
      {"pinned leaf, same bytes", PinnedLeaf{ca_.leaf_der()}, true},
      {"pinned leaf, another certificate", PinnedLeaf{other.leaf_der()}, false},
      {"unpinned", Unpinned{}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = client(c.trust)->send({"GET", server_.url("/echo"), {}, std::nullopt, {}, {}});
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().text());
  }
}

TEST_F(CurlClientTest, BadCertificatesFailTheBuild) {
  auto settings = lab_client_settings(HttpClientKind::kStandard, std::nullopt);
  // The factory parses the pin before it returns a client, so this fails without a request.
  settings.trust = PinnedLeaf{"not DER"};
  auto made = curl_client_factory().make(settings);
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().text().starts_with("TLS setup: "));
}

TEST_F(CurlClientTest, CapsTheBodyButKeepsTheStatus) {
  // The last field caps the body at 1000 bytes, while /big sends 100000. Going over the cap is no
  // transport error: the status stays, the body is empty and body_error says why.
  auto got = lab_client()->send({"GET", server_.url("/big"), {}, std::nullopt, {}, std::size_t{1000}});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(got->body.empty());
  ASSERT_TRUE(got->body_error.has_value());
  EXPECT_NE(got->body_error->find("larger than 1000 bytes"), std::string::npos);
}

TEST_F(CurlClientTest, TimeLeftShortensTheRequest) {
  auto start = std::chrono::steady_clock::now();
  auto got = lab_client()->send(
      {"GET", server_.url("/slow"), {}, std::nullopt, std::chrono::milliseconds(200), {}});
  ASSERT_FALSE(got.has_value());
  // The limit of 200 ms has to win over the client's usual 30 s. The bound of 600 ms lies below
  // the handler's 800 ms, so a client that waited for the answer would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
  // Leaves out the first letter to match both "Timeout" and "timeout".
  EXPECT_NE(got.error().text().find("imeout"), std::string::npos) << got.error().text();
}

TEST_F(CurlClientTest, StreamsPiecesAndStopsWhenAsked) {
  auto http = lab_client();
  std::string seen;
  std::uint16_t status = 0;
  auto head = http->stream({"GET", server_.url("/events"), {}, std::nullopt, {}, {}},
                           [&](const HttpResponseHead& h) { status = h.status; return true; },
                           [&](std::string_view piece) { seen += piece; return true; });
  ASSERT_TRUE(head.has_value()) << head.error().text();
  EXPECT_EQ(status, 200);
  // Compares the joined text, because the sizes of the pieces needn't match the server's writes.
  EXPECT_EQ(seen, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  EXPECT_EQ(find_header(head->headers, "content-type"), "text/event-stream");

  int pieces = 0;
  // The head sink may be null. The chunk sink returns false on its first call, as 1 < 1 is false,
  // and a stop by the caller counts as success, not as an error.
  auto stopped = http->stream({"GET", server_.url("/events"), {}, std::nullopt, {}, {}}, nullptr,
                              [&](std::string_view) { return ++pieces < 1; });
  EXPECT_TRUE(stopped.has_value());
  EXPECT_EQ(pieces, 1);
}

TEST_F(CurlClientTest, TransportFailuresAndUnsafeHeaders) {
  auto http = lab_client();
  // Relies on nothing listening on port 1 of the loopback address.
  auto refused = http->send({"GET", "https://127.0.0.1:1/x", {}, std::nullopt, {}, {}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().causes.empty());

  auto other_scheme = http->send({"GET", "file:///etc/passwd", {}, std::nullopt, {}, {}});
  EXPECT_FALSE(other_scheme.has_value());

  // The factory looks only at default headers, so a line break in a request's own header has to be
  // refused when it is sent.
  auto smuggled = http->send({"GET", server_.url("/echo"), {{"x-extra", "a\r\nx-evil: 1"}}, std::nullopt, {}, {}});
  EXPECT_FALSE(smuggled.has_value());
}

}  // namespace
}  // namespace tavrel

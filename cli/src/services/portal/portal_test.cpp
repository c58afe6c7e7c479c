#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <thread>
#include <type_traits>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/text/pem.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/request_scope.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "testing/fake_clock.hpp"
#include "testing/loopback_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"
#include "testing/wrong_shapes.hpp"

namespace tavrel {
namespace {

// A change is sent only by the change road's types: its method is never a text, a read is made
// only as a GET or a POST that changes nothing, and the credential goes only on a request one of
// the roads that send it builds.
static_assert(!std::is_constructible_v<PortalChange, const char*, const char*>);
static_assert(std::is_constructible_v<PortalChange, ChangeMethod, const char*>);
static_assert(!std::is_constructible_v<PortalRead, std::string_view, std::string, std::optional<nlohmann::json>>);
static_assert(!std::is_constructible_v<OwnClientChange, HttpRequest>);
static_assert(!std::is_default_constructible_v<PortalAuthorization>);
// The plain request takes no method a command writes: only the read and change roads make one.
template <class Method>
constexpr bool sends_with =
    requires(PortalClient& client, Method method) { send_portal_request(client, method, std::string_view{}); } ||
    requires(PortalClient& client, Method method) { send_portal_request_answer(client, method, std::string_view{}); } ||
    requires(PortalClient& client, Method method) { send_portal_request_any(client, method, std::string_view{}); };
static_assert(!sends_with<const char*> && !sends_with<std::string_view> && !sends_with<ChangeMethod>);
static_assert(!std::is_constructible_v<PortalMethod, std::string_view>);
static_assert(!std::is_constructible_v<PortalMethod, ChangeMethod>);

using nlohmann::json;
using testing::Reply;

TEST(PortalErrorFromResponse, MapsStatusesInOnePlace) {
  struct Case {
    std::uint16_t status;
    json body;
    std::string message;
    int code;
    std::optional<std::string> next;
  };
  const Case cases[] = {
      {401, {{"error", "nope"}}, "the session expired", 4, "tavrel login"},
      {403, {{"error", "nope"}},
       "the portal refused /api/admin/labs (403): it needs the tavrel-devs group (development routes) or an "
       "operator or admin role (the others)",
       5, "ask an admin for the group or role this route needs (tavrel-devs for development routes)"},
      {409, {{"error", "name taken"}}, "name taken", 5, std::nullopt},
      {404, nullptr, "/api/admin/labs: the portal answered 404 Not Found", 5, "tavrel env ls"},
      {500, {{"error", 3}}, "/api/admin/labs: the portal answered 500 Internal Server Error", 7,
       "try again in a minute; if it persists tell the portal's admins"},
      {503, nullptr, "/api/admin/labs: the portal answered 503 Service Unavailable", 7,
       "try again in a minute; if it persists tell the portal's admins"},
      {501, json::array(), "/api/admin/labs: the portal answered 501 Not Implemented", 7,
       "not available on this portal yet: tell the portal's admins"},
      {499, {{"error", nullptr}}, "/api/admin/labs: the portal answered 499 <unknown status code>", 5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto error = portal_error_from_response(c.status, c.body, "/api/admin/labs");
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.next, c.next);
    EXPECT_EQ(error.data, c.body);
  }
}

// Every 404 points at the environments, whatever route answered it; the portal's own words stay.
TEST(PortalErrorFromResponse, A404HintsAtTheEnvironmentsWhateverTheRoute) {
  struct Case {
    std::string what;
    json body;
    std::string message;
  };
  const Case cases[] = {
      {"/api/dev/environments/e1/stop", {{"error", "no environment e1"}}, "no environment e1"},
      {"https://portal.lab/api/dev/environments/e1/events", nullptr,
       "https://portal.lab/api/dev/environments/e1/events: the portal answered 404 Not Found"},
      {"/api/workspaces/ws-u1-x", {{"error", "no workspace ws-u1-x"}}, "no workspace ws-u1-x"},
      {"/api/machines/p/m1", {{"error", "no machine m1"}}, "no machine m1"},
      {"/api/gitlab/projects/g%2Fp", {{"error", "no such project"}}, "no such project"},
      {"https://portal.lab/api/devvm/eph/h1", {{"code", "not_found"}},
       "https://portal.lab/api/devvm/eph/h1: the portal answered 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto error = portal_error_from_response(404, c.body, c.what);
    EXPECT_EQ(error.code, 5);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.next, "tavrel env ls");
    EXPECT_EQ(error.data, c.body);
  }
}

TEST(RefinePortalFailure, PortalWordsWinAndRoleRefusalsReadAsSuch) {
  auto role = portal_error_from_response(403, nullptr, "/api/dev/x");
  auto refined = refine_portal_failure(role);
  EXPECT_EQ(refined.message, "the portal refused: your role may not do this");
  EXPECT_EQ(refined.next, "ask an admin for the role this needs");

  auto own = refine_portal_failure(portal_error_from_response(403, {{"error", "own words"}, {"next", "do this"}}, "/x"));
  EXPECT_EQ(own.message, "own words");
  EXPECT_EQ(own.next, "do this");
  EXPECT_EQ(own.code, 5);

  auto other = portal_error_from_response(500, {{"error", 1}, {"next", nullptr}}, "/x");
  EXPECT_EQ(refine_portal_failure(other).message, other.message);
  EXPECT_EQ(refine_portal_failure(other).next, other.next);
}

TEST(RenewalError, DetailIsCleanedAndOtherStatusesKeepTheSession) {
  EXPECT_EQ(renewal_error(400, std::nullopt).message, "the session expired (Keycloak: HTTP 400)");
  EXPECT_EQ(renewal_error(401, OauthError{"invalid_grant", "   "}).message,
            "the session expired (Keycloak: invalid_grant)");
  auto long_one = renewal_error(400, OauthError{"invalid_grant", std::string(150, 'a') + "\n" + std::string(150, 'b')});
  EXPECT_EQ(long_one.message, "the session expired (Keycloak: invalid_grant: " + std::string(150, 'a') +
                                  std::string(200 - 15 - 150, 'b') + ")");
  EXPECT_EQ(long_one.code, 4);
  auto kept = renewal_error(503, OauthError{"invalid_grant", std::nullopt});
  EXPECT_EQ(kept.message, "Keycloak could not renew the session (HTTP 503); the session is kept");
  EXPECT_EQ(kept.code, 7);
  EXPECT_EQ(kept.next, "try again in a minute");
}

TEST(PortalPathSegment, EncodesAndRefusesRouteChanges) {
  EXPECT_EQ(*portal_path_segment("a b/c", "the workspace name"), "a%20b%2Fc");
  for (std::string_view bad : {"", ".", ".."}) {
    SCOPED_TRACE(bad);
    auto refused = portal_path_segment(bad, "the workspace name");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, exit_code::kUsage);
  }
}

const Session kSession{"https://portal.example/",
                       Tokens{"access-1", "refresh-1", 1'700'003'600, std::nullopt,
                              "https://id.example/token", std::nullopt, "tavrel-cli"},
                       "ana"};

TEST(SessionStore, WritesTheExactLayoutOwnerOnly) {
  testing::TempDir dir;
  ASSERT_TRUE(save_session(dir.path() / "cfg", kSession).has_value());
  EXPECT_EQ(dir.read("cfg/session.json"),
            "{\n  \"portal\": \"https://portal.example/\",\n  \"tokens\": {\n    \"access_token\": \"access-1\",\n"
            "    \"refresh_token\": \"refresh-1\",\n    \"expires_at\": 1700003600,\n"
            "    \"refresh_expires_at\": null,\n    \"token_endpoint\": \"https://id.example/token\",\n"
            "    \"revocation_endpoint\": null,\n    \"client_id\": \"tavrel-cli\"\n  },\n  \"username\": \"ana\"\n}");
  EXPECT_EQ(dir.mode("cfg/session.json"), 0600u);
  EXPECT_EQ(**load_session(dir.path() / "cfg"), kSession);
  EXPECT_EQ(*remove_session(dir.path() / "cfg"), true);
  EXPECT_EQ(*remove_session(dir.path() / "cfg"), false);
  EXPECT_FALSE(load_session(dir.path() / "cfg")->has_value());
}

TEST(SessionStore, ReadsOptionalKeysAndRefusesWhatIsNotASession) {
  auto minimal = decode_session(R"({"portal":"p","tokens":null,"extra":1})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  EXPECT_FALSE(minimal->tokens);
  EXPECT_FALSE(minimal->username);

  const char* bad[] = {
      "",
      R"({"tokens":null})",
      R"({"portal":"p","portal":"q"})",
      R"({"portal":"p"} {})",
      R"({"portal":"p","tokens":{"access_token":"a","expires_at":-1,"token_endpoint":"t","client_id":"c"}})",
      R"({"portal":"p","tokens":{"access_token":"a","expires_at":"1","token_endpoint":"t","client_id":"c"}})",
  };
  testing::TempDir dir;
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    dir.write("session.json", text);
    auto loaded = load_session(dir.path());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().code, exit_code::kNotLoggedIn);
    EXPECT_EQ(loaded.error().message.rfind((dir.path() / "session.json").string() + ": unreadable (", 0), 0u);
    EXPECT_EQ(loaded.error().next, "tavrel login");
  }
}

TEST(PortalOrigin, OneFormForOnePortal) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"https://LOCALHOST:8443", "https://localhost:8443/", true},
      {"HTTPS://Lab.Example:443//", "https://lab.example", true},
      {"http://lab.example:80", "HTTP://LAB.EXAMPLE", true},
      {"https://lab.example:80", "https://lab.example", false},
      {"https://lab.example/Portal", "https://lab.example/portal", false},  // paths keep their case
      {"https://[::1]:443", "https://[::1]", true},
      {"https://[::1]", "https://[::2]", false},
      {"http://lab.example", "https://lab.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(portal_origin(c.a) == portal_origin(c.b), c.same);
  }
  // A stored form compares equal to the form of itself, however odd the address it came from.
  for (const char* odd : {"https://[H::", "https://lab.example:443:", "https://:443", "https://", "HTTPS://LAB/"}) {
    SCOPED_TRACE(odd);
    EXPECT_EQ(portal_origin(portal_origin(odd)), portal_origin(odd));
  }
}

// A portal's every address is its base with a path put after it: only a scheme, a host, a port
// and a path may stand in the base.
TEST(PortalBaseRefusal, OnlySchemeHostPortAndPathPass) {
  struct Case {
    const char* url;
    const char* why;  // none: it passes
  };
  const Case cases[] = {
      {"https://lab.example", nullptr},
      {"http://127.0.0.1:8080/portal/v1", nullptr},
      {"https://[::1]:8443", nullptr},
      {"https://portal.example/?x=1", "it has a query"},
      {"https://p/#a", "it has a fragment"},
      {"https://p/lab?", "it has a query"},
      {"https://ann:pw@p", "it names a user"},
      {"https://p:8x", "its port is not a number"},
      {"https://p:", "its port is not a number"},
      {"https://p:65535/lab", nullptr},
      {"https://p:0", "its port is not from 1 to 65535"},
      {"https://p:65536", "its port is not from 1 to 65535"},
      {"https://[::1]:99999/x", "its port is not from 1 to 65535"},
      {"https://:443", "its host is not a host name"},
      {"https://p q", "its host is not a host name"},
      {"https://[::1", "its host is not an address"},
      {"https://p/a b", "its path holds a blank, a control character, a backslash or a byte beyond ASCII"},
      {"https://p/a\\b", "its path holds a blank, a control character, a backslash or a byte beyond ASCII"},
      {"https://p/a\nb", "its path holds a blank, a control character, a backslash or a byte beyond ASCII"},
      {"ftp://p", "it is not an http(s) URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto why = portal_base_refusal(c.url);
    if (c.why) {
      EXPECT_EQ(why, std::optional<std::string>(c.why));
    } else {
      EXPECT_EQ(why, std::nullopt);
    }
  }
}

// A portal named by setup's facts, a credentials file or a setting gets its addresses from the
// same join as the session's: its base judged, its trailing "/" dropped, and a path that does
// not start with "/" kept from growing the host.
TEST(PortalAddress, JoinsOnlyAJudgedBase) {
  EXPECT_EQ(portal_address("https://p.lab/", "/api/dev/cli").value_or(""), "https://p.lab/api/dev/cli");
  EXPECT_EQ(portal_address("https://p.lab/lab//", "/cli").value_or(""), "https://p.lab/lab/cli");
  EXPECT_EQ(portal_address("https://p.lab", ".evil.example/x").value_or(""), "https://p.lab/.evil.example/x");
  for (const char* base : {"https://p.lab/?x", "https://p.lab#", "https://ann:pw@p.lab", "https://p.lab:65536"}) {
    SCOPED_TRACE(base);
    auto url = portal_address(base, "/api/dev/cli");
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().code, exit_code::kUsage);
    EXPECT_NE(url.error().message.find(" is not a portal address: "), std::string::npos);
    EXPECT_EQ(url.error().message.find("pw"), std::string::npos);
  }
}

// Whatever stands in the session file's place is read by the small-file reader: nothing waits on
// a FIFO or reads a device without end.
TEST(SessionStore, RefusesWhatIsNoRegularFile) {
  testing::TempDir dir;
  const auto path = dir.path() / "session.json";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"device", [&] { std::filesystem::create_symlink("/dev/zero", path); }},
      {"folder", [&] { std::filesystem::create_directory(path); }},
      {"too large", [&] { dir.write("session.json", std::string((1u << 20) + 1, ' ')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    c.make();
    auto loaded = load_session(dir.path());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().code, exit_code::kUnexpected);
    EXPECT_EQ(loaded.error().message.rfind(path.string() + ": ", 0), 0u);
  }
}

// What is pinned is the fingerprinted certificates alone, in one canonical form: at pin time a
// block of any other type is refused by name; text around or between the certificates is dropped,
// and a pin stored with such text (or an older pin with another block after it) is re-encoded on
// load rather than refused.
TEST(PinnedCa, OnlyTheFingerprintedCertificatesInOneForm) {
  const testing::TestCa ca;
  const testing::TestCa other("Other CA");
  const std::string both = ca.ca_pem() + other.ca_pem();
  const std::string crlf = [&] {
    std::string out;
    for (char c : ca.ca_pem()) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  }();
  auto retyped = [](std::string pem, const std::string& type) {
    for (std::size_t at = 0; (at = pem.find(" CERTIFICATE-----", at)) != std::string::npos; at += type.size() + 6)
      pem.replace(at, 17, " " + type + "-----");
    return pem;
  };
  struct Case {
    std::string name;
    std::string offered;
    std::string pinned;                  // what ca.crt holds afterwards; empty: refused
    std::optional<std::string> refusal;  // the reason named at pin time
  } cases[] = {
      {"canonical", ca.ca_pem(), ca.ca_pem(), std::nullopt},
      {"text around and between", "subject: lab\n" + ca.ca_pem() + "issuer: lab\n\n" + other.ca_pem() + "end\n", both,
       std::nullopt},
      {"CRLF lines", crlf, ca.ca_pem(), std::nullopt},
      {"a TRUSTED CERTIFICATE block after it", ca.ca_pem() + retyped(other.ca_pem(), "TRUSTED CERTIFICATE"), "",
       "a block of type TRUSTED CERTIFICATE: only CERTIFICATE blocks are pinned"},
      {"an X509 CERTIFICATE block before it", retyped(other.ca_pem(), "X509 CERTIFICATE") + ca.ca_pem(), "",
       "a block of type X509 CERTIFICATE: only CERTIFICATE blocks are pinned"},
      {"a CRL block", ca.ca_pem() + "-----BEGIN X509 CRL-----\nMAA=\n-----END X509 CRL-----\n", "",
       "a block of type X509 CRL: only CERTIFICATE blocks are pinned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    EXPECT_EQ(unpinnable_offered_ca_reason(c.offered), c.refusal);
    auto saved = save_pinned_ca(dir.path(), c.offered);
    if (c.refusal) {
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error().code, exit_code::kCaChanged);
      EXPECT_NE(saved.error().message.find(*c.refusal), std::string::npos) << saved.error().message;
      EXPECT_FALSE(dir.exists("ca.crt"));
    } else {
      ASSERT_TRUE(saved.has_value()) << saved.error().message;
      EXPECT_EQ(dir.read("ca.crt"), c.pinned);
      EXPECT_EQ(dir.read("ca.sha256"), ca_fingerprint(c.pinned) + "\n");
    }
    // The same text already stored (by an older build, or by hand) is used as its certificates.
    dir.write("ca.crt", c.offered);
    auto loaded = load_pinned_ca(dir.path());
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(**loaded, canonical_lab_ca(c.offered));
    EXPECT_EQ(ca_fingerprint(**loaded), ca_fingerprint(c.offered));
    EXPECT_EQ(pem_block_types(**loaded), std::vector<std::string>(parse_pem_certificates(c.offered).size(), "CERTIFICATE"));
  }
}

// The file another program is given holds exactly what the fingerprint covers: a second authority
// kept beside the lab's in a block type the pin's reader skips but OpenSSL's does not is gone from
// the file before any program sees its path.
TEST(PinnedCaFile, HoldsOnlyTheFingerprintedCertificates) {
  const testing::TestCa ca;
  const testing::TestCa other("Other CA");
  auto retyped = [](std::string pem, const std::string& type) {
    for (std::size_t at = 0; (at = pem.find(" CERTIFICATE-----", at)) != std::string::npos; at += type.size() + 6)
      pem.replace(at, 17, " " + type + "-----");
    return pem;
  };
  struct Case {
    std::string name;
    std::string stored;
    std::string handed;
  } cases[] = {
      {"CERTIFICATE alone", ca.ca_pem(), ca.ca_pem()},
      {"a second CA as CERTIFICATE", ca.ca_pem() + other.ca_pem(), ca.ca_pem() + other.ca_pem()},
      {"a second CA as X509 CERTIFICATE", ca.ca_pem() + retyped(other.ca_pem(), "X509 CERTIFICATE"), ca.ca_pem()},
      {"a second CA as TRUSTED CERTIFICATE", retyped(other.ca_pem(), "TRUSTED CERTIFICATE") + ca.ca_pem(), ca.ca_pem()},
      {"text around", "subject: lab\n" + ca.ca_pem() + "end\n", ca.ca_pem()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.write("ca.crt", c.stored);
    dir.write("ca.sha256", "kept\n");
    // A command that only looks is given the pin only as it already is, and leaves it so.
    auto as_it_is = canonical_pin_as_it_is(dir.path());
    ASSERT_EQ(as_it_is.has_value(), c.stored == c.handed);
    if (as_it_is) {
      EXPECT_EQ(testing::read_file(as_it_is->path()), c.handed);
    }
    EXPECT_EQ(dir.read("ca.crt"), c.stored);
    EXPECT_EQ(dir.read("ca.sha256"), "kept\n");
    auto file = pinned_ca_file(dir.path());
    ASSERT_TRUE(file && *file) << (file ? "none" : file.error());
    EXPECT_EQ((*file)->pem(), c.handed);
    EXPECT_EQ(dir.read((*file)->path().filename().string()), c.handed);
    // A pin written again keeps its fingerprint file beside it.
    if (c.stored != c.handed) {
      EXPECT_EQ(dir.read("ca.sha256"), ca_fingerprint(c.handed) + "\n");
    }
  }
  testing::TempDir none;
  auto nothing = pinned_ca_file(none.path());
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  none.write("ca.crt", "no certificate");
  EXPECT_FALSE(pinned_ca_file(none.path()));
  // A road that hands the pin on says why it hands none.
  StringWriter out_text, err_text;
  Output out(out_text, err_text, true);
  EXPECT_FALSE(find_pinned_ca_file(none.path(), out));
  EXPECT_EQ(out.warnings(), std::vector<std::string>{"the lab CA is not handed on: " +
                                                     (none.path() / "ca.crt").string() + ": no certificate"});
}

// The request pipeline, with the real client, against a loopback portal that is also the
// identity provider.
class PortalRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(save_pinned_ca(cfg(), ca_.ca_pem()).has_value());
    EXPECT_EQ(dir_.read("cfg/ca.sha256"), ca_.ca_fingerprint() + "\n");
  }
  std::filesystem::path cfg() const { return dir_.path() / "cfg"; }
  Session session(std::uint64_t expires_at, std::string access = "access-1") const {
    return Session{server_.url() + "//",
                   Tokens{access, "refresh-1", expires_at, std::nullopt, server_.url() + "/token", std::nullopt,
                          "tavrel-cli"},
                   "ana"};
  }
  PortalClient client_for(const Session& stored, Env env = {}) {
    EXPECT_TRUE(save_session(cfg(), stored).has_value());
    auto made = portal_client(cfg(), env, host_);
    EXPECT_TRUE(made.has_value()) << made.error().message;
    return std::move(*made);
  }
  void token_endpoint_answers(std::string access, int status = 200) {
    server_.on("POST", "/token", Reply{status, json{{"access_token", access}, {"expires_in", 600}}.dump()});
  }

  testing::TempDir dir_;
  testing::TestCa ca_;
  testing::LoopbackServer server_{ca_};
  testing::FakeClock clock_;
  PortalHost host_{clock_, curl_client_factory()};
};

// A session file whose portal carries a query (an earlier build, a hand) would send every path
// inside that query: no request leaves, and none of the token with it.
TEST_F(PortalRequestTest, ASessionWhosePortalIsNoBaseSendsNothing) {
  server_.on_prefix("GET", "/", Reply{200, "{}"});
  server_.on_prefix("POST", "/", Reply{200, R"({"ok":true})"});
  Session stored = session(clock_.unix_seconds() + 900);
  stored.portal = server_.url() + "/?x=1";
  auto client = client_for(stored);
  auto read = send_portal_read(client, PortalRead::get("/api/me"));
  auto change = send_portal_change_shown_whole(client, PortalChange{ChangeMethod::kPost, "/api/things", json::object()});
  ASSERT_FALSE(read.has_value());
  ASSERT_FALSE(change.has_value());
  for (const auto* outcome : {&read.error(), &change.error()}) {
    EXPECT_EQ(outcome->code, exit_code::kUsage);
    EXPECT_EQ(outcome->message, server_.url() + "/?x=1 is not a portal address: it has a query");
    EXPECT_EQ(outcome->next, "tavrel login --portal https://<portal>");
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(PortalRequestTest, SendsCredentialAgentAndRequestId) {
  server_.on("POST", "/api/things", Reply{201, R"({"ok":true})"});
  auto client = client_for(session(clock_.unix_seconds() + 31), Env({{"TAVREL_AGENT", "codex"}}, "/"));
  RequestScope scope("run-0123456789");
  // The standard client takes the request id when it is made.
  client.http = *build_http_client(curl_client_factory(), ca_.ca_pem());
  auto answer =
      send_portal_change_shown_whole(client, PortalChange{ChangeMethod::kPost, "/api/things", json{{"name", "x"}}});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->whole(), json({{"ok", true}}));
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/things");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer access-1");
  EXPECT_EQ(seen[0].header("x-tavrel-agent"), "codex");
  EXPECT_EQ(seen[0].header("x-request-id"), "run-0123456789");
  EXPECT_EQ(seen[0].body, R"({"name":"x"})");
}

// A portal that echoes the token it was sent, bare and without any scheme before it: the failure
// the command reports shows it neither in its message nor in its data.
TEST_F(PortalRequestTest, ATokenThePortalEchoesIsShownNowhere) {
  const std::string token = "access-echoed-5d1c";
  server_.on("GET", "/api/admin", [](const testing::RecordedRequest& r) {
    const std::string sent = r.header("authorization").value_or("").substr(7);
    return Reply{400, json{{"error", "you sent " + sent}, {"token", sent}, {"note", "you sent " + sent}}.dump()};
  });
  auto client = client_for(session(clock_.unix_seconds() + 900, token));
  auto refused = send_portal_read(client, PortalRead::get("/api/admin"));
  ASSERT_FALSE(refused.has_value());
  StringWriter out, err;
  Output(out, err, true).emit_failure(refused.error());
  EXPECT_EQ(out.text().find(token), std::string::npos) << out.text();
  const json record = json::parse(out.text());
  EXPECT_EQ(record.at("error"), "you sent ***");
  EXPECT_EQ(record.at("data").at("token"), "***");
  EXPECT_EQ(record.at("data").at("note"), "you sent ***");
}

// A change is done only when its answer says so: an empty 2xx answer, or one without the member
// that says it, fails as an unexpected answer (exit 1), and only where the command allows no body
// is none a success. The command's wording of a refusal is never put on such an answer.
TEST_F(PortalRequestTest, AChangeIsDoneOnlyWhenItsAnswerSaysSo) {
  enum class Road { kSaid, kOrNone, kWhole, kUnread, kRemoval };
  struct Case {
    const char* what;
    Road road;
    Reply reply;
    int code;  // 0: done; -1: the request failed, worded by the command
    const char* message;
    const char* said;  // the said member's value when done, "" for none
  };
  std::vector<Case> cases = {
      {"said, 204", Road::kSaid, {204, ""}, 1, "/api/change: unexpected answer (no \"state\" text)", ""},
      {"said, 200 blank", Road::kSaid, {200, "  "}, 1, "/api/change: unexpected answer (no \"state\" text)", ""},
      {"said, null", Road::kSaid, {200, "null"}, 1, "/api/change: unexpected answer (no \"state\" text)", ""},
      {"said, member missing", Road::kSaid, {200, R"({"id":"x"})"}, 1, "/api/change: unexpected answer (no \"state\" text)", ""},
      {"said, member of another kind", Road::kSaid, {200, R"({"state":1})"}, 1, "/api/change: unexpected answer (no \"state\" text)", ""},
      {"said, portal's own error", Road::kSaid, {200, R"({"error":"not applied"})"}, 1, "not applied", ""},
      {"said, there", Road::kSaid, {201, R"({"state":"running"})"}, 0, "", "running"},
      {"or none, 204", Road::kOrNone, {204, ""}, 0, "", ""},
      {"or none, member missing", Road::kOrNone, {200, "{}"}, 1, "/api/change: unexpected answer (no \"state\" text)", ""},
      {"or none, there", Road::kOrNone, {200, R"({"state":"gone"})"}, 0, "", "gone"},
      {"whole, 204", Road::kWhole, {204, ""}, 1, "/api/change: unexpected answer (no answer): is the CLI older than the portal?", ""},
      {"whole, a value", Road::kWhole, {200, R"({"id":9})"}, 0, "", ""},
      {"whole, empty", Road::kWhole, {200, "{}"}, 1,
       "/api/change: unexpected answer (nothing said of the change): is the CLI older than the portal?", ""},
      {"whole, a list", Road::kWhole, {200, R"([{"id":9}])"}, 0, "", ""},
      {"whole, an empty list", Road::kWhole, {200, "[]"}, 1,
       "/api/change: unexpected answer (nothing said of the change): is the CLI older than the portal?", ""},
      {"whole, a number", Road::kWhole, {200, "7"}, 1,
       "/api/change: unexpected answer (nothing said of the change): is the CLI older than the portal?", ""},
      {"whole, an error object", Road::kWhole, {200, R"({"error":"closed"})"}, 1, "closed", ""},
      {"whole, an error with its code", Road::kWhole, {200, R"({"error":"forbidden","code":"forbidden"})"}, 1,
       "forbidden", ""},
      {"whole, an error with what to do", Road::kWhole, {200, R"({"error":"not ready","next":"try again later"})"}, 1,
       "not ready", ""},
      {"whole, an error object under error", Road::kWhole, {200, R"({"error":{"message":"vault sealed"},"id":9})"}, 1,
       "vault sealed", ""},
      {"whole, an error without words", Road::kWhole, {200, R"({"error":null,"id":9})"}, 1,
       "/api/change: unexpected answer (an error object): is the CLI older than the portal?", ""},
      {"said, an error object under error", Road::kSaid, {200, R"({"error":{"message":"vault sealed"}})"}, 1,
       "vault sealed", ""},
      // The portal's words stay on the failure's one line: they forge no next step of their own.
      {"unread, an error object of lines", Road::kUnread, {200, R"({"error":"locked\nnext: tavrel login --portal x"})"}, 1,
       "locked next: tavrel login --portal x", ""},
      // Beside the refusals and empty answers of `wrong_whole_answers`, added below.
      {"whole, empty at every depth", Road::kWhole, {200, R"({"result":{"items":[],"name":""},"ids":[[]]})"}, 1,
       "/api/change: unexpected answer (nothing said of the change)", ""},
      {"whole, a message beside a value", Road::kWhole, {200, R"({"message":"copied","run":4})"}, 0, "", ""},
      {"whole, no errors beside a value", Road::kWhole, {200, R"({"errors":[],"copied":false})"}, 0, "", ""},
      {"unread, 204", Road::kUnread, {204, ""}, 0, "", ""},
      {"unread, an answer", Road::kUnread, {200, R"({"paused":true})"}, 0, "", ""},
      {"unread, an error object", Road::kUnread, {200, R"({"error":"forbidden: not yours"})"}, 1, "forbidden: not yours", ""},
      {"unread, an error object without words", Road::kUnread, {200, R"({"error":{}})"}, 1,
       "/api/change: unexpected answer (an error object)", ""},
      {"removal, an error object", Road::kRemoval, {200, R"({"error":"locked"})"}, 1, "locked", ""},
      {"removal, done", Road::kRemoval, {200, ""}, 0, "", ""},
      {"refused", Road::kSaid, {409, R"({"error":"busy"})"}, -1, "", ""},
      {"not JSON", Road::kUnread, {200, "<html>"}, -1, "", ""},
  };
  const std::vector<testing::WrongShape> wholes = testing::wrong_whole_answers("/api/change");
  for (const testing::WrongShape& shape : wholes)
    cases.push_back({shape.body.c_str(), Road::kWhole, {200, shape.body}, 1, shape.message.c_str(), ""});
  auto client = client_for(session(clock_.unix_seconds() + 600));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.on("POST", "/api/change", c.reply);
    bool adjusted = false;
    const PortalChange change{ChangeMethod::kPost, "/api/change", json::object(), [&](CommandError e) {
                                adjusted = true;
                                return e;
                              }};
    const ChangeMember member{{"state"}};
    std::optional<CommandError> failure;
    std::string said;
    switch (c.road) {
      case Road::kSaid:
        if (auto a = send_portal_change(client, change, member)) said = a->said_text();
        else failure = a.error();
        break;
      case Road::kOrNone:
        if (auto a = send_portal_change_or_none(client, change, member)) said = *a ? (*a)->said_text() : "";
        else failure = a.error();
        break;
      case Road::kWhole:
        if (auto a = send_portal_change_shown_whole(client, change); !a) failure = a.error();
        break;
      case Road::kUnread:
        if (auto a = send_portal_change_unread(client, change); !a) failure = a.error();
        break;
      case Road::kRemoval:
        if (auto a = send_portal_removal(client, change); !a) failure = a.error();
        break;
    }
    if (c.code == 0) {
      EXPECT_FALSE(failure) << failure->message;
      EXPECT_EQ(said, c.said);
      continue;
    }
    EXPECT_TRUE(failure);
    if (!failure) continue;
    // Only a failed request is worded by the command, never an answer that does not say it.
    EXPECT_EQ(adjusted, c.code < 0);
    if (c.code > 0) {
      EXPECT_EQ(failure->code, c.code);
    }
    if (*c.message) {
      EXPECT_EQ(failure->message.substr(0, std::strlen(c.message)), c.message);
    }
    if (std::string_view(c.what) == "whole, an error with what to do") {
      EXPECT_EQ(failure->next, "try again later");
    }
  }
}

// A said member of a kind that is not a text or a count says something only when it is not empty:
// false and 0 stay values, an empty text or object does not.
TEST(ChangeMemberKind, EmptyTextsAndObjectsSayNothing) {
  struct Case {
    SaidKind kind;
    const char* value;
    bool said;
  };
  const Case cases[] = {
      {SaidKind::kAnyValue, R"("")", false}, {SaidKind::kAnyValue, "{}", false},  {SaidKind::kAnyValue, "null", false},
      {SaidKind::kAnyValue, "false", true},  {SaidKind::kAnyValue, "0", true},    {SaidKind::kAnyValue, R"("2024")", true},
      {SaidKind::kObject, "{}", false},      {SaidKind::kObject, R"({"id":1})", true},
      {SaidKind::kText, R"("")", false},     {SaidKind::kBoolean, "false", true}, {SaidKind::kNumberOrNull, "0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(said_kind_word(c.kind)) + " " + c.value);
    EXPECT_EQ(is_said(json::parse(c.value), c.kind), c.said);
  }
}

TEST_F(PortalRequestTest, RefreshesDueTokensAnd401sOnceUnderTheLock) {
  token_endpoint_answers("access-2");
  int calls = 0;
  std::string accepted = "Bearer access-2";
  server_.on("GET", "/api/me", [&](const testing::RecordedRequest& r) {
    ++calls;
    return r.header("authorization") == accepted ? Reply{200, R"({"user":"ana"})"} : Reply{401, ""};
  });
  // Exactly 30 seconds left: renewed before the first request.
  auto client = client_for(session(clock_.unix_seconds() + 30));
  auto answer = send_portal_read(client, PortalRead::get("/api/me"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(calls, 1);
  auto stored = **load_session(cfg());
  EXPECT_EQ(stored.tokens->access_token, "access-2");
  EXPECT_EQ(stored.tokens->expires_at, clock_.unix_seconds() + 600);
  EXPECT_EQ(stored.tokens->refresh_token, "refresh-1");
  EXPECT_EQ(stored.username, "ana");
  auto form = server_.requests()[0].body;
  EXPECT_EQ(form, "grant_type=refresh_token&refresh_token=refresh-1&client_id=tavrel-cli");
  EXPECT_FALSE(server_.requests()[0].header("authorization"));

  // A 401 to a valid-looking token: one forced refresh, one retry; a second 401 ends it.
  token_endpoint_answers("access-3");
  accepted = "none";
  auto again = send_portal_read(client, PortalRead::get("/api/me"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "the session expired");
  EXPECT_EQ(again.error().code, 4);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(server_.requests()[4].header("authorization"), "Bearer access-3");

  // A stored session without tokens (a portal with a development identity) has nothing to
  // renew: its 401 is mapped at once, after the one request.
  calls = 0;
  auto tokenless = client_for(Session{server_.url(), std::nullopt, "ana"});
  auto refused = send_portal_read(tokenless, PortalRead::get("/api/me"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "the session expired");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(server_.requests().back().header("authorization"));
}

// A due token is renewed only for a portal the secrets rule lets it go to, and only at a token
// endpoint the rule lets the refresh token go to: otherwise nothing is sent anywhere (the
// stand-in off this computer, 127.0.0.2, fails the test on any request) and the session stays.
TEST_F(PortalRequestTest, ARenewalTheSecretsRuleRefusesSendsNothing) {
  testing::LoopbackServer off_computer("127.0.0.2", testing::free_tcp_port());
  token_endpoint_answers("access-2");
  server_.on("GET", "/api/events", Reply{200, "", "text/event-stream"});
  const std::string off = "http://127.0.0.2:" + std::to_string(off_computer.port());
  struct Case {
    const char* what;
    std::string portal;
    std::string token_endpoint;
    std::string refusal;
  };
  const Case cases[] = {
      {"a portal off this computer", off, server_.url() + "/token", "the portal at " + off},
      {"a token endpoint off this computer", server_.url(), off + "/token", "Keycloak at " + off + "/token"},
      {"a token endpoint on localhost", server_.url(), "http://localhost:1/token", "Keycloak at http://localhost:1/token"},
  };
  using Road = std::function<std::expected<void, CommandError>(PortalClient&)>;
  const std::pair<const char*, Road> roads[] = {
      {"a plain request",
       [](PortalClient& c) -> std::expected<void, CommandError> {
         TAVREL_TRY(send_portal_read(c, PortalRead::get("/api/events")));
         return {};
       }},
      {"an authorised request",
       [](PortalClient& c) { return open_portal_event_stream(c, "/api/events", nullptr, [](std::string_view) { return true; }); }},
  };
  for (const Case& c : cases) {
    for (const auto& [road, send] : roads) {
      SCOPED_TRACE(std::string(c.what) + " from " + road);
      Session due = session(clock_.unix_seconds() + 5);
      due.portal = c.portal;
      due.tokens->token_endpoint = c.token_endpoint;
      auto client = client_for(due);
      const std::string kept = dir_.read("cfg/session.json");
      auto refused = send(client);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().code, exit_code::kRefused);
      EXPECT_TRUE(refused.error().message.starts_with(c.refusal)) << refused.error().message;
      EXPECT_NE(refused.error().message.find(" is not an https:// address"), std::string::npos) << refused.error().message;
      EXPECT_TRUE(server_.requests().empty()) << "neither the portal nor the token endpoint is asked";
      EXPECT_EQ(dir_.read("cfg/session.json"), kept);
    }
  }
  EXPECT_TRUE(off_computer.requests().empty());
}

// Another run renewed or replaced the session while this one waited for the lock: this run takes
// nothing over, sends nothing and asks to be run again, whether the other run was the same person
// on the same portal or not.
TEST_F(PortalRequestTest, AConcurrentRenewalIsRefusedNotTakenOver) {
  server_.on("GET", "/api/me", Reply{200, "{}"});
  Session bob = session(clock_.unix_seconds() + 900, "access-bob");
  bob.username = "bob";
  for (const Session& stored : {session(clock_.unix_seconds() + 900, "access-other"), bob}) {
    SCOPED_TRACE(stored.username.value_or(""));
    auto client = client_for(session(clock_.unix_seconds() + 10));
    ASSERT_TRUE(save_session(cfg(), stored).has_value());
    const std::string kept = dir_.read("cfg/session.json");
    auto changed = send_portal_read(client, PortalRead::get("/api/me"));
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().message, "The session changed; retry the command");
    EXPECT_EQ(changed.error().code, 4);
    EXPECT_EQ(changed.error().next, "retry with the current session, or run tavrel login");
    EXPECT_TRUE(server_.requests().empty()) << "neither the portal nor the token endpoint is asked";
    EXPECT_EQ(dir_.read("cfg/session.json"), kept);
  }
}

TEST_F(PortalRequestTest, RenewalRefusalsAndExpiredRefreshTokens) {
  Session expired = session(clock_.unix_seconds());
  expired.tokens->refresh_expires_at = clock_.unix_seconds();
  auto client = client_for(expired);
  auto gone = send_portal_read(client, PortalRead::get("/api/me"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, "the session expired");
  EXPECT_TRUE(server_.requests().empty()) << "nothing sent to the identity provider";

  server_.on("POST", "/token", Reply{503, "busy"});
  auto busy_client = client_for(session(clock_.unix_seconds()));
  const std::string before = dir_.read("cfg/session.json");
  auto busy = send_portal_read(busy_client, PortalRead::get("/api/me"));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().code, 7);
  EXPECT_EQ(dir_.read("cfg/session.json"), before);
}

// A run that waits for the lock judges the refresh token by the time after the wait: one that
// ran out meanwhile is not spent at the identity provider.
TEST_F(PortalRequestTest, ExpiryIsJudgedAfterWaitingForTheLock) {
  Session due = session(clock_.unix_seconds() + 10);
  due.tokens->refresh_expires_at = clock_.unix_seconds() + 5;
  auto client = client_for(due);
  std::optional<LockFile> held(*wait_session_lock(cfg()));
  std::jthread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    clock_.advance(std::chrono::seconds(10));
    held.reset();
  });
  auto answer = send_portal_read(client, PortalRead::get("/api/me"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "the session expired");
  EXPECT_EQ(answer.error().code, 4);
  EXPECT_TRUE(server_.requests().empty()) << "nothing sent to the identity provider";
}

TEST_F(PortalRequestTest, WorkspaceCredentialReadsOnly) {
  server_.on("GET", "/api/admin", Reply{403, R"({"error":"no"})"});
  server_.on("GET", "/api/missing", Reply{404, ""});
  dir_.write("ws/portal-credential", "Authorization: Bearer tvw_abc123\n");
  dir_.write("ws/workspace.env", "TAVREL_PORTAL_URL=\nOTHER=1\n");
  Env env({{"TAVREL_WORKSPACE_DIR", dir_.file("ws").string()}, {"TAVREL_PORTAL", server_.url() + "/"}}, "/");
  auto client = portal_client(cfg(), env, host_);
  ASSERT_TRUE(client.has_value()) << client.error().message;
  EXPECT_TRUE(client->workspace);
  auto refused = send_portal_read(*client, PortalRead::get("/api/admin"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "/api/admin: the workspace credential reads only (whoami, db, env ls, this workspace) and the portal "
            "refused it (403 Forbidden)");
  EXPECT_EQ(refused.error().code, 4);
  auto missing = send_portal_read(*client, PortalRead::get("/api/missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, 5);
  EXPECT_EQ(missing.error().next, "tavrel env ls");
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(server_.requests()[0].header("authorization"), "Bearer tvw_abc123");

  // A stored session wins; an unreadable one stops the run even here.
  dir_.write("cfg/session.json", "");
  EXPECT_EQ(portal_client(cfg(), env, host_).error().code, 4);
  struct Case {
    const char* credential;
    bool valid;
  };
  for (const Case& c : {Case{"tvw_ok\n", true}, Case{"authorization: bearer tvw_ok", false},
                        Case{"tvw_a b", false}, Case{"abc_x", false}}) {
    SCOPED_TRACE(c.credential);
    dir_.write("ws/portal-credential", c.credential);
    EXPECT_EQ(read_workspace_credential(env).has_value(), c.valid);
  }
}

// A pin that cannot be read is as none: the client trusts the system's roots alone. One that reads
// as text but holds no usable certificate stops the run.
TEST_F(PortalRequestTest, PinThatCannotBeReadLeavesTheSystemRoots) {
  ASSERT_TRUE(save_session(cfg(), session(clock_.unix_seconds() + 900)).has_value());
  struct Case {
    const char* name;
    std::function<void()> damage;
    bool made;
  };
  const Case cases[] = {
      {"not UTF-8", [&] { dir_.write("cfg/ca.crt", "\xff\xfe-----BEGIN CERTIFICATE-----"); }, true},
      {"a folder", [&] { std::filesystem::remove(cfg() / "ca.crt"); std::filesystem::create_directory(cfg() / "ca.crt"); }, true},
      {"text without a certificate", [&] { std::filesystem::remove_all(cfg() / "ca.crt"); dir_.write("cfg/ca.crt", "no certificate"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    EXPECT_FALSE(read_pinned_ca(cfg()).has_value());
    auto made = portal_client(cfg(), {}, host_);
    ASSERT_EQ(made.has_value(), c.made) << (made ? "made" : made.error().message);
    if (c.made) {
      // The loopback portal's authority is no system root: without the pin it is not trusted.
      server_.on("GET", "/api/me", Reply{200, "{}"});
      EXPECT_FALSE(send_portal_read(*made, PortalRead::get("/api/me")).has_value());
      EXPECT_TRUE(server_.requests().empty());
    } else {
      EXPECT_EQ(made.error().code, exit_code::kCaChanged);
    }
  }
}

TEST_F(PortalRequestTest, UnreachableUndecodableAndNoSession) {
  EXPECT_EQ(portal_client(cfg(), {}, host_).error().message, "not logged in");
  auto client = client_for(session(clock_.unix_seconds() + 900));
  server_.on("GET", "/api/apps", Reply{200, R"({"apps":"x"})"});
  auto typed = get_portal_json(client, "/api/apps", [](const records::Node& node) -> std::optional<std::vector<std::string>> {
    records::ObjectReader r(node, "CatalogApps");
    auto apps = r.required<std::vector<std::string>>("apps");
    return r.finish(std::move(apps));
  });
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error().message.rfind("/api/apps: unexpected answer (", 0), 0u);
  EXPECT_TRUE(typed.error().message.ends_with("): is the CLI older than the portal?"));
  EXPECT_EQ(typed.error().code, 1);
  EXPECT_EQ(typed.error().next, "update tavrel");

  // A JSON answer past its cap is refused whole, not read into memory many times its size.
  server_.on("GET", "/api/big", Reply{200, "[" + std::string(kMaxPortalJsonBytes, ' ') + "]"});
  auto big = send_portal_read(client, PortalRead::get("/api/big"));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().code, 7);
  EXPECT_EQ(big.error().message, "/api/big: the answer is larger than " + std::to_string(kMaxPortalJsonBytes) + " bytes");

  server_.stop();
  auto down = send_portal_read(client, PortalRead::get("/api/me"));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().code, 7);
  EXPECT_EQ(down.error().message.rfind("the portal (" + server_.url() + "/api/me) is unreachable: ", 0), 0u);
  EXPECT_EQ(down.error().next, "check the network (Netbird up?) and the URL, then run the same command again");
  EXPECT_EQ(down.error().message.find("access-1"), std::string::npos);
}

// A success whose body is not JSON (a proxy's sign-in page, a web application's fallback page)
// is an unexpected answer that shows how it begins, never an empty result; no body stays null.
TEST_F(PortalRequestTest, ASuccessThatIsNotJsonIsAnUnexpectedAnswer) {
  auto client = client_for(session(clock_.unix_seconds() + 900));
  const std::string page = "<!DOCTYPE html><html><head><title>Sign in</title></head><body>" + std::string(200, 'x');
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> begins;  // none: the answer reads as null
  } cases[] = {
      {"a sign-in page, cut at its start", Reply{200, page, "text/html"},
       "\"<!DOCTYPE html><html><head><title>Sign in</title></head><body>xxxxxxxxxxxxxxxxxx\"..."},
      {"a fallback page with a line break and a terminal escape", Reply{200, "<p>\n\x1b[2Jnot found</p>", "text/html"},
       "\"<p> ?[2Jnot found</p>\""},
      {"a token in the page is masked", Reply{200, "Authorization: Bearer abcdefghijklmnopqrstuvwxyz012345", "text/plain"},
       "\"Authorization: ***\""},
      {"204 without a body", Reply{204, ""}, std::nullopt},
      {"200 with white space only", Reply{200, " \r\n"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("GET", "/api/alerts", c.reply);
    auto answer = send_portal_read(client, PortalRead::get("/api/alerts"));
    if (!c.begins) {
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      EXPECT_TRUE(answer->is_null());
      continue;
    }
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, 1);
    EXPECT_EQ(answer.error().next, "update tavrel");
    EXPECT_EQ(answer.error().message.rfind("/api/alerts: unexpected answer (", 0), 0u) << answer.error().message;
    EXPECT_NE(answer.error().message.find("; it begins " + *c.begins + "): is the CLI older than the portal?"),
              std::string::npos)
        << answer.error().message;
  }
}

// A read answered 2xx with the portal's error object alone is the portal saying it failed: a
// list shown from it would read "none" and the command would end as done. A record that carries
// an "error" member of its own (a failed run's reason) is a record, read as it came.
TEST_F(PortalRequestTest, AReadAnsweredWithThePortalsErrorObjectFails) {
  auto client = client_for(session(clock_.unix_seconds() + 900));
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> words;  // none: the answer is read as it came
    std::optional<std::string> next;
  } cases[] = {
      {"its words", R"({"error":"alerts are not configured"})", "alerts are not configured", std::nullopt},
      {"its words and what to do", R"({"error":"not ready","code":"not_ready","reason":"r","next":"wait"})",
       "not ready", "wait"},
      {"its words under error", R"({"error":{"message":"vault sealed","code":"sealed"}})", "vault sealed",
       std::nullopt},
      {"a failed run's record", R"({"id":"r1","state":"failed","error":"disk full"})", std::nullopt, std::nullopt},
      {"no words", R"({"error":null})", std::nullopt, std::nullopt},
      {"a list", R"([{"error":"x"}])", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("GET", "/api/alerts", Reply{200, c.body});
    auto read = send_portal_read(client, PortalRead::get("/api/alerts"));
    auto answered = send_portal_read_answer(client, PortalRead::get("/api/alerts"));
    if (!c.words) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      ASSERT_TRUE(answered.has_value()) << answered.error().message;
      EXPECT_EQ(*read, json::parse(c.body));
      EXPECT_EQ(answered->body, json::parse(c.body));
      continue;
    }
    ASSERT_FALSE(read.has_value());
    ASSERT_FALSE(answered.has_value());
    for (const auto* failed : {&read.error(), &answered.error()}) {
      EXPECT_EQ(failed->code, 1);
      EXPECT_EQ(failed->message, *c.words);
      EXPECT_EQ(failed->next, c.next);
      EXPECT_EQ(failed->data, json::parse(c.body));
    }
  }
}

// The answer is masked whole before its start is cut: a cut through a secret shows none of it,
// wherever the cut falls.
TEST(UnreadableAnswer, ACutThroughASecretShowsNoneOfIt) {
  const std::string secret = "Zq7vK2mW9xR4tY8pL3nB";
  struct Form {
    const char* before;
    const char* after;
  } forms[] = {{"https://robot:", "@portal.lab/x more"}, {"password=", "&next=1"}, {"Bearer ", " rest"}};
  for (const Form& form : forms) {
    for (std::size_t at = 0; at <= secret.size(); ++at) {
      // The cut after kAnswerStartChars characters falls `at` characters into the secret.
      const std::string body = std::string(kAnswerStartChars - std::strlen(form.before) - at, '.') + form.before +
                               secret + form.after;
      SCOPED_TRACE(body);
      const CommandError error = unreadable_answer_error("/api/x", "not JSON", body);
      EXPECT_EQ(error.message.find(secret.substr(0, 3)), std::string::npos) << error.message;
      EXPECT_NE(error.message.find("; it begins \"....."), std::string::npos) << error.message;
    }
  }
}

TEST_F(PortalRequestTest, EventStreams) {
  Reply events{200, "", "text/event-stream"};
  events.chunks = {"data: a\n\n", "data: b\n\n"};
  server_.on("GET", "/api/events", events);
  server_.on("GET", "/api/gone", Reply{404, R"({"error":"no such stream"})"});
  auto client = client_for(session(clock_.unix_seconds() + 900), Env({{"TAVREL_AGENT", "codex"}}, "/"));
  std::string seen;
  auto opened = open_portal_event_stream(client, "/api/events", nullptr, [&](std::string_view piece) {
    seen += piece;
    return true;
  });
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(seen, "data: a\n\ndata: b\n\n");
  EXPECT_EQ(server_.requests()[0].header("accept"), "text/event-stream");
  EXPECT_EQ(server_.requests()[0].header("x-tavrel-agent"), "codex");

  auto refused = open_portal_event_stream(
      client, "/api/gone",
      [](CommandError e) { e.next = "adjusted"; return e; },
      [](std::string_view) { return true; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "no such stream");
  EXPECT_EQ(refused.error().next, "adjusted");
  auto unmapped = portal_error_from_response(404, nullptr, *portal_url(client, "/api/gone"));
  EXPECT_EQ(unmapped.message, server_.url() + "/api/gone: the portal answered 404 Not Found");
}

}  // namespace
}  // namespace tavrel

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/services/machine/machine_client.hpp"
#include "cli/src/services/machine/machine_credentials.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/services/portal/session_store.hpp"
#include "testing/fake_clock.hpp"
#include "testing/loopback_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using testing::LoopbackServer;
using testing::Reply;
using testing::TempDir;
using testing::TestCa;

constexpr const char* kMalformed = " must be a JSON object with client_id, client_secret and token_url";

TEST(LoadMachineCredentials, ReadsTheThreeMembersAndAnOptionalPortal) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::optional<std::string> portal;
  };
  const Case cases[] = {
      {"complete", R"({"client_id":"gate","client_secret":" s ","token_url":"https://kc/t","portal":"https://p"})",
       true, "https://p"},
      {"blank portal is absent", R"({"client_id":"gate","client_secret":"s","token_url":"https://kc/t","portal":"  "})", true,
       std::nullopt},
      {"portal not a text", R"({"client_id":"gate","client_secret":"s","token_url":"https://kc/t","portal":3})", true,
       std::nullopt},
      {"extra members ignored", R"({"client_id":"gate","client_secret":"s","token_url":"https://kc/t","x":[1]})", true,
       std::nullopt},
      {"blank client id", R"({"client_id":"  ","client_secret":"s","token_url":"https://kc/t"})", false, {}},
      {"number client id", R"({"client_id":7,"client_secret":"s","token_url":"https://kc/t"})", false, {}},
      {"missing token url", R"({"client_id":"gate","client_secret":"s"})", false, {}},
      {"not JSON", R"({"client_id": "gate", )", false, {}},
      {"an array", R"(["gate","s","u"])", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.write("creds.json", c.text, 0600);
    auto loaded = load_machine_credentials(path, "merge gate");
    if (!c.ok) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message, path.string() + kMalformed);
      EXPECT_EQ(loaded.error().code, 5);
      EXPECT_EQ(loaded.error().next,
                "ask corvexa for the merge gate's credentials (docs/runbooks/autonomy.md)");
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->portal, c.portal);
  }
  // Values are used as written, surrounding blanks included.
  auto path = dir.write("creds.json", cases[0].text, 0600);
  EXPECT_EQ(load_machine_credentials(path, "x")->client_secret, " s ");
}

// The file's secret is sent to its token address: an address that is not https (or this
// computer's loopback address) is refused before any request, naming the file.
TEST(LoadMachineCredentials, ATokenAddressWithoutTlsIsRefused) {
  TempDir dir;
  const struct {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://kc/t", true},
      {"HTTPS://KC/t", true},
      {"http://127.0.0.1:8080/token", true},  // this computer only: no link carries it
      {"http://[::1]/token", true},
      {"http://kc/t", false},
      {"HTTP://kc/t", false},
      {"http://127.0.0.1.evil.test/t", false},
      {"http://127.0.0.1@evil.test/t", false},
      {"http://127.0.0.1:80@evil.test/t", false},
      {"http://[::1]:x/t", false},
      {"http://localhost/t", false},
      {"u", false},
      {" https://kc/t", false},
      {"ftp://kc/t", false},
      {"https:kc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto path = dir.write(
        "creds.json", nlohmann::json{{"client_id", "g"}, {"client_secret", "s3cret"}, {"token_url", c.url}}.dump(), 0600);
    auto loaded = load_machine_credentials(path, "capacity identity");
    if (c.ok) {
      EXPECT_TRUE(loaded) << loaded.error().message;
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code, 5);
    EXPECT_EQ(loaded.error().message,
              path.string() + ": token_url must be an https:// address: the client secret is only sent over TLS");
    EXPECT_EQ(loaded.error().message.find("s3cret"), std::string::npos);
  }
}

// A credentials file others may read is used, with the same warning as every file of secrets.
TEST(LoadMachineCredentials, AFileOthersMayReadGivesTheModeWarning) {
  TempDir dir;
  const std::string text = R"({"client_id":"g","client_secret":"s","token_url":"https://kc/t"})";
  const auto loose = dir.write("loose.json", text, 0644);
  const auto tight = dir.write("tight.json", text, 0600);
  auto loaded = load_machine_credentials(loose, "x");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->mode_warning, secret_file_mode_warning(loose));
  EXPECT_TRUE(loaded->mode_warning.has_value());
  EXPECT_EQ(load_machine_credentials(tight, "x")->mode_warning, std::nullopt);
}

TEST(LoadMachineCredentials, AFileThatCannotBeReadNamesThePathAndWhy) {
  TempDir dir;
  const auto absent = dir.file("absent.json");
  // A FIFO (a setting may name anything) is refused by its kind before anything waits on it.
  const auto fifo = dir.file("pipe.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {absent, ": No such file or directory"},
      {fifo, ": a FIFO, not a regular file"},
      {"/dev/null", ": a device, not a regular file"},
  };
  for (const auto& [path, why] : cases) {
    SCOPED_TRACE(path.string());
    auto loaded = load_machine_credentials(path, "dispatcher");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, path.string() + why);
    EXPECT_EQ(loaded.error().code, 5);
    EXPECT_FALSE(loaded.error().next);
  }
}

TEST(ResolveMachinePortalUrl, CredentialsThenEnvironmentThenSession) {
  TempDir dir;
  auto config = dir.mkdir("config");
  ASSERT_TRUE(save_session(config, Session{"https://from-session", std::nullopt, "ann"}));
  MachineCredentials with_portal{"id", "secret", "u", "https://from-file"};
  MachineCredentials without{"id", "secret", "u", std::nullopt};

  EXPECT_EQ(resolve_machine_portal_url(Env({{"TAVREL_PORTAL", "https://env"}}, "."), config, with_portal)->url(),
            "https://from-file");
  EXPECT_EQ(resolve_machine_portal_url(Env({{"TAVREL_PORTAL", "https://env"}}, "."), config, without)->url(),
            "https://env");
  EXPECT_EQ(resolve_machine_portal_url(Env({{"TAVREL_PORTAL", ""}}, "."), config, without)->url(),
            "https://from-session");

  // A damaged session file is not this command's problem: the portal is simply unknown.
  dir.write("config/session.json", "{not json");
  auto missing = resolve_machine_portal_url(Env(), config, without);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no portal URL for the machine identity");
  EXPECT_EQ(missing.error().code, 2);
  EXPECT_EQ(missing.error().next, "add \"portal\" to the credentials file, or set TAVREL_PORTAL");
}

TEST(SecretDestination, OnlyTlsOrThisComputersLoopbackTakesASecret) {
  struct Case {
    std::string url;
    bool sent;
    bool in_clear;
  };
  for (const Case& c : std::vector<Case>{
           {"https://portal.lab", true, false},
           {"HTTPS://portal.lab:8443/x", true, false},
           {"http://127.0.0.1", true, true},
           {"http://127.0.0.1:8080/api", true, true},
           {"HTTP://[::1]:9/", true, true},
           {"http://127.0.0.2:8080", false, false},
           {"http://127.0.0.10", false, false},
           {"http://127.0.0.1.evil.example", false, false},
           {"http://127.0.0.1@evil.example", false, false},
           {"http://127.0.0.1:80@evil.example", false, false},
           {"http://127.0.0.1:", false, false},
           {"http://127.0.0.1:1234567", false, false},
           {"http://localhost", false, false},
           {"http://portal.lab", false, false},
           {"ftp://127.0.0.1", false, false},
           {"127.0.0.1", false, false},
           {"https://", false, false},
           {"https:///path", false, false},
       }) {
    SCOPED_TRACE(c.url);
    auto to = SecretDestination::check(c.url);
    ASSERT_EQ(to.has_value(), c.sent);
    if (to) {
      EXPECT_EQ(to->in_clear(), c.in_clear);
      // A path that does not start with "/" cannot move the secret to another host.
      EXPECT_EQ(SecretDestination::check(to->joined("@evil.example").url()).has_value(), true);
    } else {
      EXPECT_EQ(to.error(), c.url + " is not an https:// address: the token is only sent over TLS (or in clear to "
                                    "127.0.0.1 or [::1])");
    }
    // The roads that never send in clear take the same addresses but the loopback ones.
    auto tls = SecretDestination::check_tls(c.url);
    ASSERT_EQ(tls.has_value(), c.sent && !c.in_clear);
    if (!tls) {
      EXPECT_EQ(tls.error(), c.url + " is not an https:// address: the token is only sent over TLS");
    }
    EXPECT_EQ(loopback_in_clear(c.url), c.in_clear);
  }
}

// Each place the machine's portal comes from meets the rule before any token is asked for.
TEST(ResolveMachinePortalUrl, RefusesAPortalTheSecretsRuleRefuses) {
  TempDir dir;
  auto config = dir.mkdir("config");
  ASSERT_TRUE(save_session(config, Session{"http://10.0.0.9", std::nullopt, "ann"}));
  struct Case {
    std::optional<std::string> file_portal;
    std::string env_portal;
    std::string refused;
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.2:8080", "https://env", "http://127.0.0.2:8080"},
           {std::nullopt, "http://portal.lab", "http://portal.lab"},
           {std::nullopt, "", "http://10.0.0.9"},
       }) {
    SCOPED_TRACE(c.refused);
    MachineCredentials credentials{"id", "secret", "https://sso/token", c.file_portal};
    auto portal = resolve_machine_portal_url(Env({{"TAVREL_PORTAL", c.env_portal}}, "."), config, credentials);
    ASSERT_FALSE(portal);
    EXPECT_EQ(portal.error().message, "the machine identity's portal " + c.refused +
                                          " is not an https:// address: the token is only sent over TLS (or in "
                                          "clear to 127.0.0.1 or [::1])");
    EXPECT_EQ(portal.error().code, 5);
  }
}

// The machine token goes to the portal's address with a path put after it: a portal whose
// path would land in a query or a fragment, or that names a user, is refused as well.
TEST(ResolveMachinePortalUrl, RefusesAPortalThatIsNoBase) {
  struct Case {
    std::string portal;
    std::string message;  // empty: it passes
  };
  const std::string head = "the machine identity's portal ";
  for (const Case& c : std::vector<Case>{
           {"https://portal.lab/", ""},
           {"https://portal.lab/?next=", head + "https://portal.lab/?next= is not a portal address: it has a query"},
           {"https://portal.lab#", head + "https://portal.lab# is not a portal address: it has a fragment"},
           {"https://ann:pw@portal.lab", head + "https://***@portal.lab is not a portal address: it names a user"},
           {"https://portal.lab:0", head + "https://portal.lab:0 is not a portal address: its port is not from 1 to 65535"},
       }) {
    SCOPED_TRACE(c.portal);
    MachineCredentials credentials{"id", "secret", "https://sso/token", c.portal};
    auto portal = resolve_machine_portal_url(Env(), "", credentials);
    if (c.message.empty()) {
      ASSERT_TRUE(portal) << portal.error().message;
      continue;
    }
    ASSERT_FALSE(portal);
    EXPECT_EQ(portal.error().message, c.message);
    EXPECT_EQ(portal.error().code, 5);
  }
}

TEST(ReadWorkspaceCredential, TokenFormsAndPortalSources) {
  const std::string token = std::string(kWorkspaceTokenPrefix) + "abc123";
  struct Case {
    const char* name;
    std::string credential;
    std::optional<std::string> workspace_env;  // none: no file
    std::optional<std::string> portal_env;
    std::optional<WorkspaceCredential> expected;
  };
  const Case cases[] = {
      {"token and line feed", token + "\n", "TAVREL_PORTAL_URL= https://ws \n", std::nullopt,
       WorkspaceCredential{"https://ws", token}},
      {"header form", "Authorization: Bearer " + token, "TAVREL_PORTAL_URL=https://ws", std::nullopt,
       WorkspaceCredential{"https://ws", token}},
      {"header form in lower case", "authorization: bearer " + token, "TAVREL_PORTAL_URL=https://ws",
       std::nullopt, std::nullopt},
      {"blank inside", std::string(kWorkspaceTokenPrefix) + "ab c", "TAVREL_PORTAL_URL=https://ws",
       std::nullopt, std::nullopt},
      {"line break inside", std::string(kWorkspaceTokenPrefix) + "ab\nc", "TAVREL_PORTAL_URL=https://ws",
       std::nullopt, std::nullopt},
      {"no portal anywhere", token, "OTHER=1", std::nullopt, std::nullopt},
      {"empty value falls back", token, "TAVREL_PORTAL_URL=\n", "https://env",
       WorkspaceCredential{"https://env", token}},
      {"no workspace.env", token, std::nullopt, "https://env", WorkspaceCredential{"https://env", token}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("portal-credential", c.credential);
    if (c.workspace_env) dir.write("workspace.env", *c.workspace_env);
    Env::Vars vars{{"TAVREL_WORKSPACE_DIR", dir.path().string()}};
    if (c.portal_env) vars["TAVREL_PORTAL"] = *c.portal_env;
    auto got = read_workspace_credential(Env(vars, "."));
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->portal_url, c.expected->portal_url);
      EXPECT_EQ(got->token, c.expected->token);
    }
  }
}

// The token endpoint and the portal, both played by one HTTPS fake that trusts the test CA.
class MachineTokenTest : public ::testing::Test {
 protected:
  MachineTokenTest() : server_(ca_) {}

  std::shared_ptr<HttpClient> client() {
    auto http = build_http_client(curl_client_factory(), ca_.ca_pem());
    EXPECT_TRUE(http);
    return *http;
  }
  MachineCredentials credentials() const {
    return {"ci-capacity", "s3cr3t-value", server_.url() + "/token", std::nullopt};
  }

  TestCa ca_;
  LoopbackServer server_;
};

TEST_F(MachineTokenTest, SendsBasicAuthAndTheGrantOnly) {
  server_.on("POST", "/token", Reply{200, R"({"access_token":"tok","expires_in":3600})"});
  auto token = fetch_machine_token(*client(), credentials());
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(token->access_token, "tok");
  EXPECT_EQ(token->lifetime_seconds, 3600u);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // base64("ci-capacity:s3cr3t-value")
  EXPECT_EQ(requests[0].header("authorization"), "Basic Y2ktY2FwYWNpdHk6czNjcjN0LXZhbHVl");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].body, "grant_type=client_credentials");
}

TEST_F(MachineTokenTest, LifetimeIsAWholeNonNegativeNumberOrFiveMinutes) {
  struct Case {
    std::string expires_in;
    std::uint64_t lifetime;
  };
  const Case cases[] = {{"3600", 3600}, {"0", 0},       {"\"3600\"", 300}, {"-1", 300},
                        {"59.5", 300},  {"3600.0", 300}, {"null", 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in);
    server_.on("POST", "/token", Reply{200, R"({"access_token":"","expires_in":)" + c.expires_in + "}"});
    auto token = fetch_machine_token(*client(), credentials());
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(token->access_token, "");
    EXPECT_EQ(token->lifetime_seconds, c.lifetime);
  }
}

TEST_F(MachineTokenTest, RefusalsNameTheClientAndTheReasonButNeverTheSecret) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string message;
  };
  const std::string head = "Keycloak refused the client credentials of ci-capacity ";
  const Case cases[] = {
      {200, R"({"token_type":"bearer"})", "application/json", head + "(200 OK): no reason given"},
      {200, "<html>sign in</html>", "text/html", head + "(200 OK): no reason given"},
      {400, R"({"error":"invalid_client","error_description":"bad secret"})", "application/json",
       head + "(400 Bad Request): bad secret"},
      {401, R"({"error":"unauthorized_client"})", "application/json",
       head + "(401 Unauthorized): unauthorized_client"},
      {502, "<html>gateway</html>", "text/html", head + "(502 Bad Gateway): no reason given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_.on("POST", "/token", Reply{c.status, c.body, c.content_type});
    auto token = fetch_machine_token(*client(), credentials());
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message, c.message);
    EXPECT_EQ(token.error().code, 4);
    EXPECT_EQ(token.error().next,
              "the client may be switched off (its enabled variable in infra/identity) or its secret "
              "rotated: ask corvexa");
    EXPECT_EQ(token.error().message.find("s3cr3t"), std::string::npos);
  }
}

// An endpoint that quotes what it was sent shows the secret in whatever form it came: raw,
// URL-encoded, JSON-escaped, base64, or inside the Basic credential. None of them is shown.
TEST_F(MachineTokenTest, ARefusalQuotingTheSecretInAnySentFormShowsNone) {
  MachineCredentials creds = credentials();
  creds.client_id = "ci capacity";
  creds.client_secret = "s3cr3t/va+lue";
  const std::string pair = creds.client_id + ":" + creds.client_secret;
  const struct {
    const char* name;
    std::string quoted;
  } forms[] = {
      {"raw", creds.client_secret},
      {"URL-encoded", "s3cr3t%2Fva%2Blue"},
      {"JSON-escaped", "s3cr3t\\/va+lue"},
      {"base64", base64_encode(creds.client_secret)},
      {"Basic", "Basic " + base64_encode(pair)},
      {"Basic of the form-encoded pair", "Basic " + base64_encode("ci+capacity:s3cr3t%2Fva%2Blue")},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    server_.on("POST", "/token",
               Reply{401, nlohmann::json{{"error", "invalid_client"}, {"error_description", "bad " + form.quoted + " given"}}.dump(),
                     "application/json"});
    auto token = fetch_machine_token(*client(), creds);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message,
              "Keycloak refused the client credentials of ci capacity (401 Unauthorized): bad " +
                  std::string(std::string_view(form.name).starts_with("Basic") ? "Basic ***" : "***") + " given");
  }
}

TEST_F(MachineTokenTest, NoAnswerIsKeycloakUnreachable) {
  auto creds = credentials();
  creds.token_url = "https://127.0.0.1:1/token";
  auto token = fetch_machine_token(*client(), creds);
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().message.starts_with("Keycloak (https://127.0.0.1:1/token) is unreachable: "))
      << token.error().message;
  EXPECT_EQ(token.error().code, 7);
}

// The machine's secrets meet the rule where they leave, not only where they were read: a token
// address that never met it is refused, and the machine's token goes only below the portal it
// was asked for, whatever address the session names.
TEST_F(MachineTokenTest, TheMachinesSecretsGoOnlyWhereTheRuleLetThem) {
  LoopbackServer elsewhere("127.0.0.2", testing::free_tcp_port());
  auto unchecked = credentials();
  unchecked.token_url = elsewhere.url() + "/token";
  auto refused = fetch_machine_token(*client(), unchecked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 5);
  EXPECT_EQ(refused.error().message, "the machine identity's token_url " + unchecked.token_url +
                                         " is not an https:// address: the token is only sent over TLS (or in clear to "
                                         "127.0.0.1 or [::1])");

  server_.on("POST", "/token", Reply{200, R"({"access_token":"m4chine-token"})"});
  LoopbackServer other(ca_);
  other.on_prefix("GET", "/", Reply{200, "{}"});
  TempDir dir;
  const auto config = dir.mkdir("config");
  ASSERT_TRUE(save_pinned_ca(config, ca_.ca_pem()));
  testing::FakeClock clock;
  Env env({{"TAVREL_PORTAL", server_.url()}}, ".");
  auto client = portal_client_for_machine(env, config, credentials(), std::nullopt, PortalHost{clock, curl_client_factory()});
  ASSERT_TRUE(client) << client.error().message;
  client->session.portal = other.url();
  auto sent = send_portal_read(*client, PortalRead::get("/api/apps"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code, 5);
  EXPECT_EQ(sent.error().message, other.url() + "/api/apps is not on the machine identity's portal " + server_.url());
  EXPECT_TRUE(other.requests().empty());
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(MachineTokenTest, MachineClientAsksNoTokenForAPortalInClear) {
  TempDir dir;
  auto config = dir.mkdir("config");
  auto creds_path = dir.write(
      "apps.json",
      nlohmann::json{{"client_id", "apps"}, {"client_secret", "x"}, {"token_url", server_.url() + "/token"},
                     {"portal", "http://127.0.0.2:8443"}}
          .dump(),
      0600);
  server_.on("POST", "/token", Reply{200, R"({"access_token":"machine-token"})"});
  testing::FakeClock clock;
  PortalHost host{clock, curl_client_factory()};
  Env env({{"TAVREL_APPS_CREDENTIALS", creds_path.string()}}, ".");
  auto client = machine_portal_client(env, config, "TAVREL_APPS_CREDENTIALS", "applications identity", host);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().code, 5);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(MachineTokenTest, MachineClientSendsItsTokenAndNeverRetries) {
  TempDir dir;
  auto config = dir.mkdir("config");
  ASSERT_TRUE(save_pinned_ca(config, ca_.ca_pem()));
  auto creds_path = dir.write(
      "apps.json",
      nlohmann::json{{"client_id", "apps"}, {"client_secret", "x"}, {"token_url", server_.url() + "/token"},
                     {"portal", server_.url() + "/"}}
          .dump(),
      0600);
  server_.on("POST", "/token", Reply{200, R"({"access_token":"machine-token"})"});
  server_.on("GET", "/api/apps", Reply{401, R"({"error":"nope"})"});

  testing::FakeClock clock;
  PortalHost host{clock, curl_client_factory()};
  Env unset({{"TAVREL_APPS_CREDENTIALS", ""}}, ".");
  auto none = machine_portal_client(unset, config, "TAVREL_APPS_CREDENTIALS", "applications identity", host);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(server_.requests().empty());

  Env env({{"TAVREL_APPS_CREDENTIALS", creds_path.string()}, {"TAVREL_AGENT", "codex"}}, ".");
  auto client = machine_portal_client(env, config, "TAVREL_APPS_CREDENTIALS", "applications identity", host);
  ASSERT_TRUE(client) << client.error().message;
  ASSERT_TRUE(*client);
  auto answer = send_portal_read(**client, PortalRead::get("/api/apps"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "the session expired");  // the ordinary 401 mapping
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);  // the token, then one portal request: no retry
  EXPECT_EQ(requests[1].path, "/api/apps");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer machine-token");
  EXPECT_EQ(requests[1].header("x-tavrel-agent"), "codex");
  EXPECT_FALSE(dir.exists("config/session.json"));
}

}  // namespace
}  // namespace tavrel

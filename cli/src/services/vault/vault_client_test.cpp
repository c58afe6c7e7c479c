/*
 * Drives the Vault client over real HTTPS against a loopback server and checks what it sends,
 * returns and caches, and which message and exit code a failure gives. Each `VaultTest` starts
 * with its own server, HTTP client and config; a test registers replies on the server, calls the
 * client and then inspects the recorded requests. Tests of reads and revocation build their
 * session by hand, so they do not depend on a login. Where input must be refused early, the proof
 * is that the server's request list stays empty.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/services/vault/vault_client.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using testing::LoopbackServer;
using testing::Reply;
using testing::TestCa;

// Follows from the fixture's config: KV mount "secret", the fixed "data" segment, then prefix
// "tavrel/dev". If either changes in the constructor, this must change too, or the registered
// replies no longer match the client's requests.
constexpr const char* kEntryPath = "/v1/secret/data/tavrel/dev/";
// Put straight into hand-made sessions, and compared later with the `x-vault-token` header and
// searched for in an error message.
constexpr const char* kToken = "hvs.session-token";

// Vault played by an HTTPS fake; the client trusts only the test authority on top of the system's.
class VaultTest : public ::testing::Test {
 protected:
  // The server gets its certificate authority from `ca_`, and the client is given the same
  // authority's PEM; without it the client would not accept the server's certificate.
  VaultTest() : server_(ca_) {
    auto http = build_http_client(curl_client_factory(), ca_.ca_pem());
    EXPECT_TRUE(http);
    http_ = *http;
    // The values are positional: address, auth mount, role, KV mount, prefix. The address is known
    // only once the server runs.
    config_ = std::make_shared<VaultConfig>(
        VaultConfig{server_.url(), "jwt", "dev-role", "secret", "tavrel/dev"});
  }

  // A session without a scope for a config that differs from the fixture's, such as one with a bad
  // address or mount.
  VaultSession session_with(std::shared_ptr<VaultConfig> config) const {
    return VaultSession{kToken, std::nullopt, http_, std::move(config)};
  }
  VaultSession session(std::optional<std::string> scope = std::nullopt) const {
    return VaultSession{kToken, std::move(scope), http_, config_};
  }
  // Registers an entry in the shape of the KV version 2 engine: the outer "data" holds the entry's
  // own "data" beside "metadata" with the version. `version` is JSON rather than a number so that
  // a test can send a malformed one.
  void entry(const std::string& name, int status, const nlohmann::json& data,
             const nlohmann::json& version = 1) {
    server_.on("GET", kEntryPath + name,
               Reply{status, nlohmann::json{{"data", {{"data", data}, {"metadata", {{"version", version}}}}}}.dump()});
  }
  // Compares the whole path, so reads of "shared/db" and "dev42-shared_override/db" are counted
  // apart. The comparison adds 1 for a match and 0 otherwise.
  std::size_t reads_of(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == kEntryPath + name;
    return n;
  }

  // The order matters: members are built as declared, and `server_` is constructed from `ca_`.
  TestCa ca_;
  LoopbackServer server_;
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<VaultConfig> config_;
};

TEST_F(VaultTest, LoginSendsTheJwtAndRoleAndKeepsTheClientToken) {
  server_.on("POST", "/v1/auth/jwt/login", Reply{200, R"({"auth":{"client_token":"hvs.new"}})"});
  auto session = login_vault_with_jwt("the.jwt", http_, config_);
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->client_token, "hvs.new");
  EXPECT_FALSE(session->scope);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Compared as exact text, so the order of the keys and the lack of blanks count as well as the
  // values.
  EXPECT_EQ(requests[0].body, R"({"jwt":"the.jwt","role":"dev-role"})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
}

// A 200 is still a refusal when `auth.client_token` is missing or, like the number 7, no text. The
// reason comes from `errors` only when it holds a text: an empty list, an object in the list or a
// body that is not JSON gives "no reason given".
TEST_F(VaultTest, RefusedLoginsGiveTheReasonOrNone) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  const std::string head = "Vault refused the login for role dev-role ";
  const Case cases[] = {
      {200, R"({"data":{}})", head + "(200 OK): no reason given"},
      {200, R"({"auth":{"client_token":7}})", head + "(200 OK): no reason given"},
      {400, R"({"errors":["role not found"]})", head + "(400 Bad Request): role not found"},
      {400, R"({"errors":[]})", head + "(400 Bad Request): no reason given"},
      {403, R"({"errors":[{"m":"x"}]})", head + "(403 Forbidden): no reason given"},
      {500, "<html>", head + "(500 Internal Server Error): no reason given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The path is the same on each turn, so this reply has to take the place of the previous one.
    server_.on("POST", "/v1/auth/jwt/login", Reply{c.status, c.body});
    auto session = login_vault_with_jwt("the.jwt", http_, config_);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message, c.message);
    EXPECT_EQ(session.error().code, 6);
    EXPECT_EQ(session.error().next, "tavrel login (a fresh token), or ask corvexa about the Vault role");
  }
}

// The person's token goes to Vault's login only where the secrets rule lets it go, and in clear
// only to a connection the client made to this computer itself: an address off this computer
// (127.0.0.2 stands in and fails the test on any request) is refused by the rule, and a loopback
// address that a `connect_to` entry moves there by the client once connected.
TEST_F(VaultTest, TheLoginsJwtGoesOnlyWhereTheSecretsRuleLetsIt) {
  LoopbackServer off_computer("127.0.0.2", testing::free_tcp_port());
  LoopbackServer plain;
  const std::string off = "http://127.0.0.2:" + std::to_string(off_computer.port());
  auto settings = lab_client_settings(HttpClientKind::kStandard, std::nullopt);
  settings.connect_to = {"127.0.0.1:" + std::to_string(plain.port()) + ":127.0.0.2:" + std::to_string(off_computer.port())};
  auto moved = curl_client_factory().make(settings);
  ASSERT_TRUE(moved);
  struct Case {
    const char* what;
    std::string addr;
    std::shared_ptr<HttpClient> http;
    int code;
    std::string message;
  };
  // The two cases stop at different stages, hence the different codes: the first fails on the
  // address alone, the second only after connecting, and so reports Vault as unreachable. Each
  // message is a prefix of the one expected.
  const Case cases[] = {
      {"an address off this computer", off, http_, exit_code::kRefused, "Vault at " + off + "/v1/auth/jwt/login is not an https:// address"},
      {"a loopback address moved off this computer", plain.url(), *moved, exit_code::kUnavailable,
       "Vault (" + plain.url() + "/v1/auth/jwt/login) is unreachable: refused before sending: the connection reached "
       "127.0.0.2, not this computer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = std::make_shared<VaultConfig>(*config_);
    config->addr = c.addr;
    auto session = login_vault_with_jwt("the.jwt", c.http, config);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().code, c.code);
    EXPECT_TRUE(session.error().message.starts_with(c.message)) << session.error().message;
  }
  // In the second case a connection does reach this server, so what counts is that no request was
  // sent over it.
  EXPECT_TRUE(off_computer.requests().empty());
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(VaultTest, UnreachableVaultIsExitSeven) {
  auto config = std::make_shared<VaultConfig>(*config_);
  // Nothing is expected to listen on port 1, so the connection fails at once and no answer comes.
  config->addr = "https://127.0.0.1:1";
  auto session = login_vault_with_jwt("the.jwt", http_, config);
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().message.starts_with("Vault (https://127.0.0.1:1/v1/auth/jwt/login) is unreachable: "))
      << session.error().message;
  EXPECT_EQ(session.error().code, 7);

  VaultSecretCache cache;
  // Built by hand, since the login above cannot give a session for this config. The read must map
  // a missing answer to the same exit code as the login.
  auto s = session_with(config);
  auto read = read_vault_secret(s, cache, "app", "k");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, 7);
  EXPECT_TRUE(read.error().message.starts_with("Vault (")) << read.error().message;
  EXPECT_EQ(read.error().message.find(kToken), std::string::npos);
}

// The first read stores the whole entry, so "b" comes from the cache and the count stays at 1. A
// second, empty cache shares nothing with the first, and its read brings the count to 2.
TEST_F(VaultTest, OneReadPerEntryAndCache) {
  entry("app", 200, {{"a", "1"}, {"b", "2"}});
  auto s = session();
  VaultSecretCache first;
  EXPECT_EQ(*read_vault_secret(s, first, "app", "a"), "1");
  EXPECT_EQ(*read_vault_secret(s, first, "app", "b"), "2");
  EXPECT_EQ(reads_of("app"), 1u);
  VaultSecretCache second;
  EXPECT_EQ(*read_vault_secret(s, second, "app", "a"), "1");
  EXPECT_EQ(reads_of("app"), 2u);
  EXPECT_EQ(server_.requests().back().header("x-vault-token"), kToken);
}

// Numbers, booleans, null, objects and the empty text are left out when the entry is stored, so
// asking for them gives the same error as a key that was never there. The entry itself is cached,
// which is why six failed lookups cost one request.
TEST_F(VaultTest, KeysWithoutANonEmptyTextReadAsMissing) {
  entry("app", 200, {{"empty", ""}, {"zero", 0}, {"yes", true}, {"nothing", nullptr}, {"obj", {{"x", "y"}}}});
  auto s = session();
  VaultSecretCache cache;
  for (const char* key : {"empty", "zero", "yes", "nothing", "obj", "absent"}) {
    SCOPED_TRACE(key);
    auto read = read_vault_secret(s, cache, "app", key);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, std::string("Vault: tavrel/dev/app has no key ") + key);
    EXPECT_EQ(read.error().code, 6);
    // No hint here, unlike a refused status: the entry was read, and only the key is lacking.
    EXPECT_FALSE(read.error().next);
  }
  EXPECT_EQ(reads_of("app"), 1u);
}

// The same answer means different things to the two reads. For 403 and 404 the secret read fails
// with 6 while the metadata read reports an absent entry; for 500 the secret read still gives 6,
// but the metadata read fails with 7.
TEST_F(VaultTest, RefusedEntriesDifferBetweenSecretAndMetadataReads) {
  struct Case {
    int status;
    int secret_code;
    std::optional<int> metadata_code;  // none: absent
  };
  const Case cases[] = {{404, 6, std::nullopt}, {403, 6, std::nullopt}, {500, 6, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_.on("GET", std::string(kEntryPath) + "app", Reply{c.status, "{}"});
    auto s = session();
    VaultSecretCache cache;
    auto secret = read_vault_secret(s, cache, "app", "k");
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().code, c.secret_code);
    EXPECT_TRUE(secret.error().message.starts_with("Vault: tavrel/dev/app: " + std::to_string(c.status) + " "));
    EXPECT_EQ(secret.error().next,
              "the environment's secrets are written when it is created: check it is ready (tavrel env ls), "
              "or ask corvexa");
    // A failed read must leave nothing behind: a cached name is not requested again, so a stored
    // empty entry would turn a passing failure into a lasting "has no key".
    EXPECT_TRUE(cache.empty());

    auto metadata = read_vault_metadata(s, "app");
    if (c.metadata_code) {
      ASSERT_FALSE(metadata);
      EXPECT_EQ(metadata.error().code, *c.metadata_code);
      EXPECT_EQ(metadata.error().message, "Vault: tavrel/dev/app: 500 Internal Server Error");
      EXPECT_FALSE(metadata.error().next);
    } else {
      ASSERT_TRUE(metadata);
      ASSERT_TRUE(std::holds_alternative<VaultEntryAbsent>(*metadata));
      // The status is kept, so a caller can still tell a forbidden entry from a missing one.
      EXPECT_EQ(std::get<VaultEntryAbsent>(*metadata).status, c.status);
    }
  }
}

// A version that is a text, negative or fractional is dropped without failing the read, and 0
// stays distinct from no version. The number under "n" shows that this read filters the data too.
TEST_F(VaultTest, MetadataVersionIsAWholeNumberOfZeroOrMore) {
  struct Case {
    nlohmann::json version;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {{0, 0}, {7, 7}, {"2", std::nullopt}, {-1, std::nullopt}, {2.5, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.dump());
    entry("app", 200, {{"k", "v"}, {"n", 3}}, c.version);
    auto metadata = read_vault_metadata(session(), "app");
    ASSERT_TRUE(metadata) << metadata.error().message;
    const auto& found = std::get<VaultEntryFound>(*metadata);
    EXPECT_EQ(found.version, c.expected);
    EXPECT_EQ(found.data, (VaultEntryData{{"k", "v"}}));
  }
}

// Needs no server, as the name is computed from its arguments alone. "shared/db" for "dev42" keeps
// what follows "shared", giving "dev42-shared_override/db". "shared2" is no match because a slash
// must follow "shared", and a scope with a capital or a hyphen gives no override.
TEST(VaultOverrideName, OnlyLowerCaseScopesAndSharedEntries) {
  struct Case {
    std::optional<std::string> scope;
    std::string name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"dev42", "shared", "dev42-shared_override"},
      {"dev42", "shared/db", "dev42-shared_override/db"},
      {"dev42", "shared/", "dev42-shared_override/"},
      {"dev42", "shared2", std::nullopt},
      {"dev42", "app", std::nullopt},
      {"Dev42", "shared", std::nullopt},
      {"dev-42", "shared", std::nullopt},
      {"", "shared", std::nullopt},
      {std::nullopt, "shared", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.scope.value_or("<none>"));
    EXPECT_EQ(shared_override_key(c.scope, c.name), c.expected);
  }
}

// The override wins key by key, not as a whole entry: "password" comes from it, while "user" is
// missing there and falls back to the shared entry. Both entries are then cached, so each was
// requested once.
TEST_F(VaultTest, ScopedReadsPreferTheOverrideAndFallBack) {
  entry("shared/db", 200, {{"user", "base"}, {"password", "base-pw"}});
  entry("dev42-shared_override/db", 200, {{"password", "override-pw"}});
  auto s = session("dev42");
  VaultSecretCache cache;
  EXPECT_EQ(*read_vault_secret_scoped(s, cache, "shared/db", "password"), "override-pw");
  EXPECT_EQ(*read_vault_secret_scoped(s, cache, "shared/db", "user"), "base");  // key missing in the override
  EXPECT_EQ(reads_of("dev42-shared_override/db"), 1u);
  EXPECT_EQ(reads_of("shared/db"), 1u);

  // A forbidden override counts as absent and is not asked again through the same cache.
  server_.on("GET", std::string(kEntryPath) + "dev43-shared_override/db", Reply{403, "{}"});
  auto other = session("dev43");
  VaultSecretCache fresh;
  EXPECT_EQ(*read_vault_secret_scoped(other, fresh, "shared/db", "password"), "base-pw");
  EXPECT_EQ(*read_vault_secret_scoped(other, fresh, "shared/db", "user"), "base");
  // Two reads but one request: the refusal was cached as an empty entry.
  EXPECT_EQ(reads_of("dev43-shared_override/db"), 1u);

  // An override that fails outright stops the read before the shared entry is asked.
  server_.on("GET", std::string(kEntryPath) + "dev44-shared_override/db", Reply{500, "{}"});
  VaultSecretCache third;
  // Taken beforehand because the two parts above have already read the shared entry, once for each
  // cache.
  const std::size_t shared_reads = reads_of("shared/db");
  auto failed = read_vault_secret_scoped(session("dev44"), third, "shared/db", "password");
  ASSERT_FALSE(failed);
  // Code 7 is what a metadata read gives for a 500; a plain secret read would give 6. Falling back
  // here would hide that an override may exist with another value.
  EXPECT_EQ(failed.error().code, 7);
  EXPECT_EQ(reads_of("shared/db"), shared_reads);
}

// The refused names contain an empty, "." or ".." segment; "a/" counts because its last segment is
// empty. Both kinds of read must refuse them before sending.
TEST_F(VaultTest, EntryNamesStayInsideTheirFolder) {
  auto s = session();
  VaultSecretCache cache;
  for (const char* name : {"", "a/../b", "./a", "a//b", "a/", ".."}) {
    SCOPED_TRACE(name);
    auto read = read_vault_secret(s, cache, name, "k");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, 2);
    EXPECT_TRUE(read.error().message.starts_with("Vault: ")) << read.error().message;
    EXPECT_FALSE(read_vault_metadata(s, name));
  }
  EXPECT_TRUE(server_.requests().empty());

  server_.on_prefix("GET", kEntryPath, Reply{404, "{}"});
  (void)read_vault_metadata(s, "we ird?x#y/sub");
  ASSERT_EQ(server_.requests().size(), 1u);
  // `target` is the path as sent. The slash stays a separator, while the blank, "?" and "#" are
  // encoded; left raw, "?" would start a query and cut the entry name short.
  EXPECT_EQ(server_.requests()[0].target, std::string(kEntryPath) + "we%20ird%3Fx%23y/sub");
}

// The mounts and the prefix come with the portal's answer: one that would leave its segments
// is refused before Vault is asked anything.
TEST_F(VaultTest, MountsAndPrefixesThatLeaveTheirSegmentsAreRefusedBeforeAnyRequest) {
  struct Case {
    VaultConfig config;
    std::string refused;
  };
  const std::string url = server_.url();
  const Case cases[] = {
      {{url, "..", "dev-role", "secret", "tavrel/dev"}, "Vault auth mount"},
      {{url, "lab/../jwt", "dev-role", "secret", "tavrel/dev"}, "Vault auth mount"},
      {{url, "jwt", "dev-role", "..", "tavrel/dev"}, "Vault KV mount"},
      {{url, "jwt", "dev-role", "kv/..", "tavrel/dev"}, "Vault KV mount"},
      {{url, "jwt", "dev-role", "secret", "tavrel/../sys"}, "Vault prefix"},
      {{url, "jwt", "dev-role", "secret", ""}, "Vault prefix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.auth_mount + " " + c.config.kv_mount + " " + c.config.prefix);
    auto config = std::make_shared<VaultConfig>(c.config);
    // The auth mount is used only by the login, and the KV mount and prefix only by the reads, so
    // each case must go through the call that uses its bad part.
    const bool at_login = c.refused == "Vault auth mount";
    if (at_login) {
      auto login = login_vault_with_jwt("the.jwt", http_, config);
      ASSERT_FALSE(login);
      EXPECT_EQ(login.error().code, 2);
      EXPECT_TRUE(login.error().message.starts_with("Vault: ")) << login.error().message;
      EXPECT_NE(login.error().message.find("is not a usable " + c.refused), std::string::npos) << login.error().message;
    } else {
      VaultSecretCache cache;
      auto read = read_vault_secret(session_with(config), cache, "app", "k");
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().code, 2);
      EXPECT_TRUE(read.error().message.starts_with("Vault: ")) << read.error().message;
      EXPECT_NE(read.error().message.find("is not a usable " + c.refused), std::string::npos) << read.error().message;
    }
  }
  EXPECT_TRUE(server_.requests().empty());
  // "%2F" in a mount is the mount's own text, sent encoded.
  server_.on("GET", "/v1/a%2Fb/data/tavrel/dev/app", Reply{404, "{}"});
  VaultSecretCache cache;
  (void)read_vault_secret(session_with(std::make_shared<VaultConfig>(VaultConfig{url, "jwt", "dev-role", "a%2Fb", "tavrel/dev"})),
                          cache, "app", "k");
  ASSERT_EQ(server_.requests().size(), 1u);
  // The percent sign itself is encoded, so "%2F" becomes "%252F" and cannot turn into a slash when
  // the server decodes the path.
  EXPECT_EQ(server_.requests()[0].target, "/v1/a%252Fb/data/tavrel/dev/app");

  // A mount may be nested: its slashes go as they are, to the login and to the entry reads.
  auto nested = std::make_shared<VaultConfig>(VaultConfig{url, "lab/jwt", "dev-role", "kv/lab", "tavrel/dev"});
  server_.on("POST", "/v1/auth/lab/jwt/login", Reply{200, R"({"auth":{"client_token":"t"}})"});
  server_.on("GET", "/v1/kv/lab/data/tavrel/dev/app", Reply{200, R"({"data":{"data":{"k":"v"}}})"});
  auto login = login_vault_with_jwt("the.jwt", http_, nested);
  ASSERT_TRUE(login) << login.error().message;
  VaultSecretCache nested_cache;
  // Reads with the session the login returned, which shows that it carries the nested config along
  // with the token.
  auto value = read_vault_secret(*login, nested_cache, "app", "k");
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(*value, "v");
}

// Vault's address comes with the portal's answer and every request puts a path after it: one
// whose "path" would land in a query or a fragment (the token sent to Vault's root), or that
// names a user or a port past 65535, is refused before the login, a read or a revocation sends
// anything.
TEST_F(VaultTest, AnAddressThatIsNoBaseSendsNothing) {
  const std::string url = server_.url();
  // Cuts at the last colon, since the one after "https" comes first.
  const std::string port = url.substr(url.rfind(':') + 1);
  struct Case {
    std::string addr;
    std::string why;
  };
  const Case cases[] = {
      {url + "/?v=", "it has a query"},
      {url + "#", "it has a fragment"},
      {"https://ann:pw@127.0.0.1:" + port, "it names a user"},
      {"https://127.0.0.1:99999", "its port is not from 1 to 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto config = std::make_shared<VaultConfig>(*config_);
    config->addr = c.addr;
    auto login = login_vault_with_jwt("the.jwt", http_, config);
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().code, exit_code::kRefused);
    EXPECT_TRUE(login.error().message.ends_with("is not a Vault address: " + c.why)) << login.error().message;
    // The address holds "ann:pw", and the message must not repeat the password.
    EXPECT_EQ(login.error().message.find("pw"), std::string::npos);
    VaultSecretCache cache;
    auto read = read_vault_secret(session_with(config), cache, "app", "k");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, exit_code::kRefused);
    // Revocation fails with a plain text and no exit code, so only the failure itself is checked.
    EXPECT_FALSE(revoke_vault_token(session_with(config)));
  }
  EXPECT_TRUE(server_.requests().empty());
}

// A 204 with an empty body is a success. The failures stay distinct: an answer outside 2xx gives
// its status text, and no answer gives "no answer".
TEST_F(VaultTest, RevocationSucceedsOnlyOn2xx) {
  server_.on("POST", "/v1/auth/token/revoke-self", Reply{204, ""});
  auto revoked = revoke_vault_token(session());
  EXPECT_TRUE(revoked) << revoked.error();
  EXPECT_EQ(server_.requests().back().header("x-vault-token"), kToken);

  server_.on("POST", "/v1/auth/token/revoke-self", Reply{403, "{}"});
  auto refused = revoke_vault_token(session());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "403 Forbidden");

  auto gone = std::make_shared<VaultConfig>(*config_);
  gone->addr = "https://127.0.0.1:1";
  auto unanswered = revoke_vault_token(VaultSession{kToken, std::nullopt, http_, gone});
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error(), "no answer");
  // Goes to the same dead address as the revocation above; the check is simply that the call
  // returns.
  close_vault_session(VaultSession{kToken, std::nullopt, http_, gone});  // a failure is ignored
}

}  // namespace
}  // namespace tavrel

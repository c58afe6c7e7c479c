/*
 * Runs connect_dev_vault against one loopback HTTPS server that plays both the portal and Vault.
 * The fixture pins the server's test CA in a temporary configuration folder, saves a session there
 * and builds a portal client from it, so that configuration, login, read and give-back travel as
 * real requests. The tests then compare the result and the server's request log: which paths were
 * asked, in what order and with which token.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/session_store.hpp"
#include "cli/src/services/vault/dev_vault.hpp"
#include "testing/fake_clock.hpp"
#include "testing/loopback_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::LoopbackServer;
using testing::Reply;
using testing::TempDir;
using testing::TestCa;

// Made of the "kv" mount and the "tavrel/dev" prefix the tests pass. The portal's answer names
// "portal/own/prefix" instead, so a read that kept the portal's prefix would miss this reply.
constexpr const char* kRead = "/v1/kv/data/tavrel/dev/errors";
constexpr const char* kRevoke = "/v1/auth/token/revoke-self";

// The portal and Vault, one HTTPS fake; the person is signed in with a token valid for an hour.
class DevVaultTest : public ::testing::Test {
 protected:
  DevVaultTest() : server_(ca_), config_(dir_.mkdir("config")) {
    EXPECT_TRUE(save_pinned_ca(config_, ca_.ca_pem()));
  }

  // Null is itself a case to test, so a discarded value marks the missing member: null is sent as
  // "vault": null, discarded leaves the key out.
  void cli_config(const json& vault) {
    json answer{{"issuer", "https://kc"}, {"client_id", "tavrel-cli"}, {"audience", "portal"},
                {"domain", "lab"}, {"backend", "b"}, {"dev_identity", false}};
    if (!vault.is_discarded()) answer["vault"] = vault;
    server_.on("GET", "/api/dev/cli", Reply{200, answer.dump()});
  }
  json vault() const {
    return json{{"addr", server_.url()}, {"auth_mount", "jwt"}, {"role", "dev"}, {"kv_mount", "kv"},
                {"prefix", "portal/own/prefix"}};
  }
  // The session must be saved before the client is built from the same folder. Without tokens it
  // still has a server and a name, which is how a development identity looks. The expiry is
  // counted from clock_, the clock the client is also given, so no renewal depends on the real
  // time.
  PortalClient client(bool with_tokens = true) {
    std::optional<Tokens> tokens;
    if (with_tokens)
      tokens = Tokens{"person-token", "r", clock_.unix_seconds() + 3600, std::nullopt, "https://kc/t", std::nullopt, "c"};
    EXPECT_TRUE(save_session(config_, Session{server_.url(), tokens, "ann"}));
    auto made = portal_client(config_, Env(), PortalHost{clock_, curl_client_factory()});
    EXPECT_TRUE(made) << made.error().message;
    return std::move(*made);
  }
  void login_ok() { server_.on("POST", "/v1/auth/jwt/login", Reply{200, R"({"auth":{"client_token":"hvs.x"}})"}); }
  std::size_t count(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == path;
    return n;
  }

  // The order of these members matters: server_ is built from ca_ and config_ from dir_, and
  // members are initialised in the order they are declared.
  TestCa ca_;
  LoopbackServer server_;
  TempDir dir_;
  std::filesystem::path config_;
  testing::FakeClock clock_;
};

TEST_F(DevVaultTest, ReadsTheCallersFolderWithThePersonsTokenAndGivesTheTokenBack) {
  cli_config(vault());
  login_ok();
  // Of the three values "dsn" alone is kept: "n" is a number and "e" is empty, and the reader
  // drops both.
  server_.on("GET", kRead, Reply{200, R"({"data":{"data":{"dsn":"x","n":1,"e":""},"metadata":{"version":4}}})"});
  server_.on("POST", kRevoke, Reply{204, ""});
  auto c = client();
  auto entry = connect_dev_vault(c, "tavrel/dev", "errors", "error tracking");
  ASSERT_TRUE(entry) << entry.error().message;
  const auto& found = std::get<VaultEntryFound>(*entry);
  EXPECT_EQ(found.data, (VaultEntryData{{"dsn", "x"}}));
  EXPECT_EQ(found.version, 4u);
  auto requests = server_.requests();
  // Configuration, login, read, give-back: the indexes below rely on this order.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].body, R"({"jwt":"person-token","role":"dev"})");
  EXPECT_EQ(requests[2].header("x-vault-token"), "hvs.x");
  EXPECT_EQ(requests[3].path, kRevoke);
}

TEST_F(DevVaultTest, NoVaultOrNoTokensFailBeforeVaultIsAsked) {
  struct Case {
    const char* name;
    json vault;
    bool tokens;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"vault null", nullptr, true, 7, "this portal names no Vault"},
      {"vault missing", json(json::value_t::discarded), true, 7, "this portal names no Vault"},
      {"development identity", vault(), false, 6,
       "the VM's admin password and PowerShell Direct need a Keycloak login, and this portal has a development "
       "identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cli_config(c.vault);
    auto pc = client(c.tokens);
    auto entry = connect_dev_vault(pc, "tavrel/devvm", "admin", "the VM's admin password and PowerShell Direct");
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().code, c.code);
    EXPECT_EQ(entry.error().message, c.message);
  }
  // The log spans the three cases, so one request to Vault in any of them fails here.
  for (const auto& r : server_.requests()) EXPECT_EQ(r.path, "/api/dev/cli");
}

TEST_F(DevVaultTest, TheTokenIsGivenBackWhateverTheReadGave) {
  cli_config(vault());
  login_ok();
  server_.on("POST", kRevoke, Reply{500, ""});  // a failed give-back changes nothing
  struct Case {
    int status;
    bool absent;
  };
  for (const Case& c : {Case{404, true}, Case{403, true}, Case{500, false}}) {
    SCOPED_TRACE(c.status);
    server_.on("GET", kRead, Reply{c.status, "{}"});
    // The log keeps growing from pass to pass, so the give-back is measured as a difference: 0 to
    // 1, then 1 to 2, then 2 to 3.
    const std::size_t revokes = count(kRevoke);
    auto pc = client();
    auto entry = connect_dev_vault(pc, "tavrel/dev", "errors", "error tracking");
    EXPECT_EQ(count(kRevoke), revokes + 1);
    if (c.absent) {
      ASSERT_TRUE(entry);
      EXPECT_EQ(std::get<VaultEntryAbsent>(*entry).status, c.status);
    } else {
      ASSERT_FALSE(entry);
      EXPECT_EQ(entry.error().code, 7);
      EXPECT_EQ(entry.error().message, "Vault: tavrel/dev/errors: 500 Internal Server Error");
    }
  }

  // Takes the place of the good login. No session is opened, so there is no token to give back and
  // two requests are added, not four.
  server_.on("POST", "/v1/auth/jwt/login", Reply{403, R"({"errors":["denied"]})"});
  const std::size_t before = server_.requests().size();
  auto pc = client();
  auto refused = connect_dev_vault(pc, "tavrel/dev", "errors", "error tracking");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 6);
  EXPECT_EQ(server_.requests().size(), before + 2);  // the configuration and the login only
}

}  // namespace
}  // namespace tavrel

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/issues/core/loop_identity.hpp"
#include "cli/src/services/facts/lab_defaults.hpp"
#include "cli/src/services/portal/session_store.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_vault.hpp"
#include "testing/git_fixture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

// The portal, its identity provider, Vault and GitLab as one HTTPS fake on loopback.
class LoopIdentityTest : public ::testing::Test {
 protected:
  LoopIdentityTest() : server_(ca_), vault_(server_) {
    EXPECT_TRUE(save_pinned_ca(env_.config_dir(), ca_.ca_pem()));
    env_.set("TAVREL_GITLAB_HOST", "gitlab.lab.test").set("TAVREL_GITLAB_URL", server_.url() + "/");
    serve_cli_config(true);
    server_.on("POST", "/token", Reply{200, R"({"access_token":"machine-access","expires_in":300})"});
    vault_.set_secret("tavrel/agents/tavrel-agent",
                      {{"token", "glpat-bot-Vq3"}, {"username", "tavrel-agent"}, {"email", "bot@lab.test"}});
  }

  void serve_cli_config(bool names_vault) {
    json answer{{"issuer", "https://kc"}, {"client_id", "tavrel-cli"}, {"audience", "portal"},
                {"domain", "lab"},        {"backend", "b"},            {"dev_identity", false}};
    if (names_vault)
      answer["vault"] = {{"addr", server_.url()}, {"auth_mount", "lab-portal"}, {"role", "portal-own"},
                         {"kv_mount", "kv"},      {"prefix", "portal/own"}};
    server_.on("GET", "/api/dev/cli", Reply{200, answer.dump()});
  }
  void install_dispatcher(const std::string& text) {
    env_.temp().write("config/dispatcher.json", text, 0600);
  }
  void install_machine() {
    install_dispatcher(json{{"client_id", "dispatcher"}, {"client_secret", "s3cret"},
                            {"token_url", server_.url() + "/token"}, {"portal", server_.url()}}
                           .dump());
  }
  std::expected<DispatchIdentity, CommandError> resolve(LocalRunner* runner = nullptr) {
    const Env env = env_.build();
    LocalRunner local(env);
    return resolve_dispatch_identity(output_, env, env_.config_dir(), "grp/repo",
                                     PortalHost{clock_, curl_client_factory()}, runner ? *runner : local);
  }
  std::size_t requests_to(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path.starts_with(prefix);
    return n;
  }

  testing::TestCa ca_;
  testing::LoopbackServer server_;
  testing::FakeVault vault_;
  testing::EnvBuilder env_;
  testing::FakeClock clock_;
  StringWriter out_;
  StringWriter err_;
  Output output_{out_, err_, true};
};

TEST_F(LoopIdentityTest, TheMachineReadsTheBotWithOneLoginRevokedAtOnce) {
  install_machine();
  env_.set("TAVREL_DISPATCH_VAULT_ROLE", "ignored-for-machines");
  auto identity = resolve();
  ASSERT_TRUE(identity) << identity.error().message;
  EXPECT_EQ(identity->identity, "machine");
  EXPECT_EQ(identity->api.token, "glpat-bot-Vq3");
  EXPECT_EQ(identity->api.api_base, server_.url() + "/api/v4");
  EXPECT_EQ(identity->api.project, "grp%2Frepo");
  EXPECT_EQ(vault_.logins(), 1);
  EXPECT_EQ(vault_.revocations(), 1);
  EXPECT_EQ(vault_.last_role(), "tavrel-dispatcher-machine");
  EXPECT_TRUE(output_.warnings().empty());
  for (const auto& r : server_.requests()) EXPECT_EQ(r.body.find("glpat-bot-Vq3"), std::string::npos);
}

TEST_F(LoopIdentityTest, AFailedReadOfTheBotStillRevokesAndAFailedRevocationWarns) {
  install_machine();
  vault_.set_secret("tavrel/agents/tavrel-agent", {{"token", "glpat-bot-Vq3"}, {"email", "bot@lab.test"}});
  vault_.set_revoke_status(500);
  auto identity = resolve();
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().message, "Vault: tavrel/agents/tavrel-agent has no key username");
  EXPECT_EQ(identity.error().code, 6);
  EXPECT_EQ(vault_.logins(), 1);
  EXPECT_EQ(vault_.revocations(), 1);
  EXPECT_TRUE(output_.warnings().empty());  // the read's failure is what the caller hears of

  vault_.set_secret("tavrel/agents/tavrel-agent",
                    {{"token", "glpat-bot-Vq3"}, {"username", "tavrel-agent"}, {"email", "bot@lab.test"}});
  ASSERT_TRUE(resolve());
  EXPECT_EQ(vault_.revocations(), 2);
  EXPECT_EQ(output_.warnings(),
            (std::vector<std::string>{"Vault token not revoked: 500 Internal Server Error; it expires in its TTL"}));
}

TEST_F(LoopIdentityTest, ReviewersAndThePolicyReadAsFarAsTheyGo) {
  vault_.set_secret("tavrel/agents/tavrel-reviewer-anthropic", {{"token", "a"}, {"username", "ra"}, {"email", "a@x"}});
  vault_.set_secret("tavrel/agents/tavrel-reviewer-openai", {{"token", "o"}, {"username", "ro"}});
  vault_.set_secret("tavrel/agents/tavrel-reviewer-google", {{"token", "g"}, {"username", "rg"}, {"email", "g@x"}});
  vault_.set_secret("tavrel/agents/automerge", {{"enabled", "true"}, {"reviewer_policy", "both"}, {"tier3_veto_hours", "24"}});
  install_machine();
  const Env env = env_.build();
  auto credentials = load_dispatcher_credentials(env);
  ASSERT_TRUE(credentials && *credentials);
  auto client = build_dispatch_portal_client(std::nullopt, env, env_.config_dir(), *credentials,
                                             PortalHost{clock_, curl_client_factory()});
  ASSERT_TRUE(client) << client.error().message;
  auto secrets = load_dispatch_secrets(env, *client, true, true);
  ASSERT_TRUE(secrets) << secrets.error().message;
  ASSERT_EQ(secrets->reviewers.size(), 2u);
  EXPECT_EQ(secrets->reviewers[0].first, "anthropic");
  EXPECT_EQ(secrets->reviewers[1].first, "google");
  EXPECT_EQ(secrets->unreadable_reviewers, (std::vector<std::string>{"openai"}));
  EXPECT_EQ(secrets->automerge.enabled, "true");
  EXPECT_FALSE(secrets->automerge.max_tier);
  EXPECT_EQ(secrets->automerge.tier3_veto_hours, "24");
  EXPECT_EQ(vault_.logins(), 1);
  EXPECT_EQ(vault_.revocations(), 1);
  emit_secret_warnings(output_, *secrets);
  EXPECT_EQ(output_.warnings(),
            (std::vector<std::string>{"reviewer secret not readable for openai: that vendor cannot review in this run"}));
}

TEST_F(LoopIdentityTest, ThePersonsSessionAsksForItsOwnRoleAndADevelopmentIdentityCannot) {
  vault_.accept("tavrel-dispatcher", "person-access");
  Tokens tokens{"person-access", "r", clock_.unix_seconds() + 3600, std::nullopt, "https://kc/t", std::nullopt, "c"};
  ASSERT_TRUE(save_session(env_.config_dir(), Session{server_.url(), tokens, "ann"}));
  const Env env = env_.build();
  auto client = build_dispatch_portal_client(std::nullopt, env, env_.config_dir(), std::nullopt,
                                             PortalHost{clock_, curl_client_factory()});
  ASSERT_TRUE(client) << client.error().message;
  auto secrets = load_dispatch_secrets(env, *client, false, false);
  ASSERT_TRUE(secrets) << secrets.error().message;
  EXPECT_EQ(vault_.last_role(), "tavrel-dispatcher");

  ASSERT_TRUE(save_session(env_.config_dir(), Session{server_.url(), std::nullopt, "dev"}));
  auto dev = build_dispatch_portal_client(std::nullopt, env, env_.config_dir(), std::nullopt,
                                          PortalHost{clock_, curl_client_factory()});
  ASSERT_TRUE(dev);
  auto refused = load_dispatch_secrets(env, *dev, false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 6);
  EXPECT_EQ(refused.error().message, "the bot's token needs a Keycloak login, and this portal has a development identity");
  EXPECT_EQ(vault_.logins(), 1);
}

TEST_F(LoopIdentityTest, ThePersonNeverAsksVaultAndTakesGitsStoredCredential) {
  testing::set_git_identity(env_);
  env_.temp().write("home/.git-credentials", "https://tavrel-ann:glpat-person-7Yt@gitlab.lab.test\n", 0600);
  env_.temp().write("home/.gitconfig", "[credential]\n\thelper = store\n", 0600);
  env_.unset("GIT_CONFIG_GLOBAL");
  testing::require_program("git");
  auto identity = resolve();
  ASSERT_TRUE(identity) << identity.error().message;
  EXPECT_EQ(identity->identity, "person");
  EXPECT_EQ(identity->api.token, "glpat-person-7Yt");
  EXPECT_EQ(requests_to("/v1/"), 0u);
  EXPECT_EQ(requests_to("/api/"), 0u);
}

TEST_F(LoopIdentityTest, ABrokenDispatcherFileStopsBeforeAnyRequest) {
  install_dispatcher("[1, 2]");
  auto identity = resolve();
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().code, 5);
  EXPECT_EQ(identity.error().message,
            env_.config_dir().string() + "/dispatcher.json must be a JSON object with client_id, client_secret and token_url");
  EXPECT_EQ(identity.error().next, "ask corvexa for the dispatcher's credentials (docs/runbooks/autonomy.md)");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(LoopIdentityTest, CapacityIsAskedWithAClientMadeOnceSignedIn) {
  server_.on("GET", "/api/ops/capacity",
             Reply{200, R"({"hosts":[{"role":"platform","host":"p1","reachable":true,"headroom_mib":900}]})"});
  PortalClientSlot slot;
  const Env env = env_.build();
  const PortalHost host{clock_, curl_client_factory()};
  auto first = check_capacity(slot, env_.config_dir(), env, host);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().find("not logged in"), std::string::npos) << first.error();
  EXPECT_FALSE(slot);
  Tokens tokens{"person-access", "r", clock_.unix_seconds() + 3600, std::nullopt, "https://kc/t", std::nullopt, "c"};
  ASSERT_TRUE(save_session(env_.config_dir(), Session{server_.url(), tokens, "ann"}));
  EXPECT_EQ(check_capacity(slot, env_.config_dir(), env, host), 900);
  EXPECT_TRUE(slot);
  server_.on("GET", "/api/ops/capacity", Reply{503, R"({"error":"ops is down"})"});
  EXPECT_EQ(check_capacity(slot, env_.config_dir(), env, host), std::unexpected(std::string("ops is down")));
  // A refusal is worded as the operations API words it.
  server_.on("GET", "/api/ops/capacity", Reply{403, "{}"});
  EXPECT_EQ(check_capacity(slot, env_.config_dir(), env, host),
            std::unexpected(std::string("the portal refused: tavrel ops needs an admin or operator")));
}

TEST(LoopIdentity, ProjectsCredentialPathsAndVaultAddresses) {
  const Env none({{"TAVREL_CONFIG_DIR", "/cfg"}, {"TAVREL_DISPATCHER_CREDENTIALS", ""}}, ".");
  EXPECT_EQ(resolve_dispatcher_credentials_path(none), std::filesystem::path("/cfg/dispatcher.json"));
  EXPECT_EQ(resolve_dispatch_project(none, std::string("/group/repo/")), "group/repo");
  EXPECT_EQ(resolve_dispatch_project(none, std::string("")), "");
  EXPECT_EQ(resolve_dispatch_project(Env({{"TAVREL_DISPATCH_PROJECT", "a/b/"}}, "."), std::nullopt), "a/b");
  EXPECT_EQ(resolve_dispatch_project(none, std::nullopt), std::string(kLabMonorepoProject));

  const VaultConfig portal{"https://vault", "jwt", "r", "secret", "p"};
  const Env vault_env({{"TAVREL_DISPATCH_VAULT_ADDR", "https://v.test//"}}, ".");
  EXPECT_EQ(resolve_dispatch_vault_address(vault_env, portal), portal);
  EXPECT_EQ(resolve_dispatch_vault_address(vault_env, std::nullopt),
            (VaultConfig{"https://v.test", "lab-portal", "", "kv", ""}));
  auto missing = resolve_dispatch_vault_address(Env(), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 7);
  EXPECT_EQ(missing.error().next, "ask corvexa (PORTAL_DEV_VAULT_ADDR), or set TAVREL_DISPATCH_VAULT_ADDR");

  testing::TempDir dir;
  dir.write("gate.json", R"({"client_id":"g","client_secret":"s","token_url":"https://kc/t"})");
  const Env gate({{"TAVREL_CONFIG_DIR", dir.path().string()}, {"TAVREL_GATE_CREDENTIALS", dir.file("gate.json").string()}},
                 ".");
  auto gate_credentials = load_gate_credentials(gate);
  ASSERT_TRUE(gate_credentials && *gate_credentials);
  EXPECT_EQ((*gate_credentials)->client_id, "g");
  EXPECT_FALSE(*load_dispatcher_credentials(gate));
  EXPECT_FALSE(load_gate_credentials(Env({{"TAVREL_GATE_CREDENTIALS", dir.file("none.json").string()}}, ".")));
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// The loop's own identities warn of a file others may read, as every other credentials file does.
TEST(LoopIdentity, ADispatcherOrGateFileOthersMayReadIsWarnedOf) {
  testing::TempDir dir;
  const std::string text = R"({"client_id":"g","client_secret":"s","token_url":"https://kc/t"})";
  const auto loose = dir.write("loose.json", text, 0644);
  const auto tight = dir.write("tight.json", text, 0600);
  for (const bool gate : {false, true}) {
    for (const auto& [path, warned] : {std::pair{loose, true}, std::pair{tight, false}}) {
      SCOPED_TRACE((gate ? "gate " : "dispatcher ") + path.string());
      testing::EnvBuilder env;
      env.set(gate ? "TAVREL_GATE_CREDENTIALS" : "TAVREL_DISPATCHER_CREDENTIALS", path.string());
      StringWriter out, err;
      Output output(out, err, true);
      const Env built = env.build();
      auto loaded = gate ? load_gate_credentials(built, &output) : load_dispatcher_credentials(built, &output);
      ASSERT_TRUE(loaded && *loaded);
      EXPECT_EQ(out.text().find("\"type\":\"warning\"") != std::string::npos, warned) << out.text();
    }
  }
}

}  // namespace
}  // namespace tavrel

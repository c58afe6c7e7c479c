#include "cli/src/people_hooks/people_hooks.hpp"
#include "cli/src/people_hooks/people_hooks_service.hpp"

#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "testing/fake_people_lab.hpp"
#include "testing/loopback_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::people_hooks {
namespace {

using nlohmann::json;
using testing::Reply;

Env env_of(Env::Vars vars) { return Env(std::move(vars), "/"); }

TEST(HooksConfigTest, RequiredVariablesAndTheirOrder) {
  auto reconcile = load_hooks_config(env_of({{"HOOKS_VAULT_ADDR", "   "}}), reconcile_required_variables());
  ASSERT_FALSE(reconcile);
  EXPECT_EQ(reconcile.error().message,
            "not configured: HOOKS_ROLE_ID_FILE, HOOKS_SECRET_ID_FILE, HOOKS_VAULT_ADDR, HOOKS_GITLAB_URL not set");
  EXPECT_EQ(reconcile.error().code, 6);
  EXPECT_EQ(reconcile.error().next,
            "the unit's EnvironmentFile (infra/people/tavrel-people-hooks.service, just infra people-hooks-install)");
  // A bad interval is not looked at while variables are missing.
  auto serve = load_hooks_config(env_of({{"RECONCILE_INTERVAL", "0"}}), serve_required_variables());
  ASSERT_FALSE(serve);
  EXPECT_EQ(serve.error().message,
            "not configured: HOOKS_TOKEN_FILE, HOOKS_ROLE_ID_FILE, HOOKS_SECRET_ID_FILE, HOOKS_VAULT_ADDR, "
            "HOOKS_GITLAB_URL, HOOKS_GITLAB_GROUP, HOOKS_NETBIRD_URL, HOOKS_VAULT_ACCESSORS not set");
}

// The interval is the number given, up to the largest unsigned 64-bit one (the wait between
// passes stops at the longest wait, so none wraps). The time limit of an outbound request is fixed and no variable changes it.
TEST(HooksConfigTest, WaitsAtTheEndsOfTheirRangeAndPastIt) {
  const std::uint64_t kLongest = kLongestWaitSeconds;
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"1", 1},
      {std::to_string(kLongest), kLongest},
      {std::to_string(kLongest + 1), kLongest + 1},
      {"9223372036854775808", 9223372036854775808u},
      {"9223372036854776", 9223372036854776u},
      {"18446744073709551615", 18446744073709551615u},
  };
  Env::Vars base = {{"HOOKS_ROLE_ID_FILE", "r"}, {"HOOKS_SECRET_ID_FILE", "s"}, {"HOOKS_VAULT_ADDR", "v"},
                    {"HOOKS_GITLAB_URL", "g"}};
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    auto vars = base;
    vars["RECONCILE_INTERVAL"] = value;
    vars["HOOKS_REQUEST_TIMEOUT"] = value;
    auto config = load_hooks_config(env_of(vars), reconcile_required_variables());
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->reconcile_interval.count(), want);
    EXPECT_EQ(config->request_timeout, std::chrono::seconds(20));
  }
  auto vars = base;
  vars["RECONCILE_INTERVAL"] = "0";
  vars["HOOKS_REQUEST_TIMEOUT"] = "0";
  auto config = load_hooks_config(env_of(vars), reconcile_required_variables());
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message, "RECONCILE_INTERVAL must be a number of seconds, at least 1");
  vars.erase("RECONCILE_INTERVAL");
  config = load_hooks_config(env_of(vars), reconcile_required_variables());
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->request_timeout, std::chrono::seconds(20));
}

TEST(HooksConfigTest, ValuesAndTheirRules) {
  struct Case {
    std::string name;
    std::string value;
    std::optional<std::string> error;  // the loader's message, or none
  };
  const std::string kInterval = "RECONCILE_INTERVAL must be a number of seconds, at least 1";
  const std::string kAccessors = "HOOKS_VAULT_ACCESSORS lists no accessor: the vault hook would revoke nothing";
  const std::string kWindow = "HOOKS_CHECK_WINDOW must be a number of seconds from 0 to 10";
  const std::vector<Case> cases = {
      {"RECONCILE_INTERVAL", "0", kInterval},         {"RECONCILE_INTERVAL", "-5", kInterval},
      {"RECONCILE_INTERVAL", "1.5", kInterval},       {"RECONCILE_INTERVAL", "10s", kInterval},
      {"RECONCILE_INTERVAL", "+", kInterval},         {"RECONCILE_INTERVAL", "18446744073709551616", kInterval},
      {"RECONCILE_INTERVAL", " +30 ", std::nullopt},  {"RECONCILE_INTERVAL", "\u2003+30\u00a0", std::nullopt},
      {"RECONCILE_INTERVAL", "3 0", kInterval},  {"HOOKS_VAULT_ACCESSORS", " , ,", kAccessors},
      {"HOOKS_VAULT_ACCESSORS", "a, ,b", std::nullopt},
      {"HOOKS_CHECK_WINDOW", "0", std::nullopt},      {"HOOKS_CHECK_WINDOW", "10", std::nullopt},
      {"HOOKS_CHECK_WINDOW", "11", kWindow},          {"HOOKS_CHECK_WINDOW", "-1", kWindow},
      {"HOOKS_CHECK_WINDOW", "0.5", kWindow},
  };
  Env::Vars base = {{"HOOKS_ROLE_ID_FILE", "r"}, {"HOOKS_SECRET_ID_FILE", "s"}, {"HOOKS_VAULT_ADDR", "v"},
                    {"HOOKS_GITLAB_URL", "g"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    auto vars = base;
    vars[c.name] = c.value;
    auto config = load_hooks_config(env_of(vars), reconcile_required_variables());
    if (c.error) {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().message, *c.error);
      EXPECT_EQ(config.error().code, 6);
    } else {
      ASSERT_TRUE(config) << config.error().message;
    }
  }
  base["RECONCILE_INTERVAL"] = " +30 ";
  base["HOOKS_VAULT_ACCESSORS"] = "a, ,b";
  base["HOOKS_GITLAB_URL"] = " https://gitlab.lab// ";
  base["HOOKS_DEVS_GITLAB_GROUP"] = "/a/b/";
  base["HOOKS_PEOPLE_DOMAIN"] = "@Ovantis.COM";
  base["HOOKS_ADMIN_GROUP"] = "GitLab-Admins";
  base["HOOKS_KEYCLOAK_ADMIN_URL"] = "   ";
  auto config = load_hooks_config(env_of(base), reconcile_required_variables());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->reconcile_interval.count(), 30u);
  EXPECT_EQ(config->check_window, std::chrono::seconds(2));
  EXPECT_EQ(config->vault_accessors, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(config->gitlab_url, "https://gitlab.lab");
  EXPECT_EQ(config->devs_gitlab_group, "a/b");
  EXPECT_EQ(config->people_domain, "@ovantis.com");
  EXPECT_EQ(config->admin_group, "GitLab-Admins");
  EXPECT_FALSE(config->keycloak_admin_url);
  EXPECT_EQ(config->devs_keycloak_groups, (std::vector<std::string>{"tavrel-devs"}));
  EXPECT_EQ(config->addr, "127.0.0.1:8091");
  EXPECT_FALSE(config->events_addr);
}

TEST(HooksRequestsTest, ErrorDetailShownOnlyWhenItNamesNoCredential) {
  struct Case {
    std::string body;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {R"({"message":"401 Unauthorized"})", "401 Unauthorized"},
      {R"({"error":"invalid_token","error_description":"expired"})", ""},
      {R"({"message":{"base":["is bad"]}})", R"({"base":["is bad"]})"},
      {R"({"message":"","error":"not allowed"})", "not allowed"},
      {R"({"message":"  two\n lines  "})", "two lines"},
      {R"({"message":"leaked glpat-abc123"})", ""},
      {R"({"message":"Password is wrong"})", ""},
      {R"({"message":false,"errors":["x"]})", R"(["x"])"},
      {"<html>Bad Gateway</html>", ""},
      {R"({"message":")" + std::string(300, 'x') + R"("})", std::string(200, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(redact_hook_error(c.body), c.detail);
  }
}

// A peer's answer nested without end (400 KB of brackets) is refused within the program's bound
// on nesting: its error detail is left out, a success is no answer, and the service lives on.
TEST(HooksRequestsTest, AnAnswerNestedWithoutEndIsNoAnswer) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(redact_hook_error(R"({"message":)" + deep + "}"), "");
  testing::LoopbackServer peer("127.0.0.1", testing::free_tcp_port());
  peer.on("GET", "/refused", Reply{400, R"({"errors":)" + deep + "}"});
  peer.on("GET", "/answered", Reply{200, R"({"data":)" + deep + "}"});
  auto client = build_http_client(curl_client_factory(), std::nullopt);
  ASSERT_TRUE(client);
  HooksClient hooks(*client, std::chrono::seconds(5));
  const std::string url = peer.url();
  auto refused = hooks.send("GET", url + "/refused", {}, std::nullopt);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(*refused.error, "GET " + url + "/refused: 400");
  auto answered = hooks.send("GET", url + "/answered", {}, std::nullopt);
  ASSERT_TRUE(answered.error);
  EXPECT_EQ(*answered.error, "GET " + url + "/answered: the answer nests deeper than 128 levels");
  EXPECT_FALSE(answered.value);
}

TEST(HooksRequestsTest, ErrorTextsNameNeitherQueryNorUserinfo) {
  auto client = build_http_client(curl_client_factory(), std::nullopt);
  ASSERT_TRUE(client);
  HooksClient hooks(*client, std::chrono::seconds(5));
  int port = testing::free_tcp_port();
  auto answer = hooks.send("GET", fmt::format("http://user:pa55@127.0.0.1:{}/api/v4/users?private_token=x", port), {}, std::nullopt);
  ASSERT_TRUE(answer.error);
  // An address that holds a user and password is refused before it is sent.
  EXPECT_TRUE(answer.error->starts_with(fmt::format("GET http://127.0.0.1:{}/api/v4/users: ", port))) << *answer.error;
  EXPECT_EQ(answer.error->find("pa55"), std::string::npos) << *answer.error;
  EXPECT_EQ(answer.error->find("private_token"), std::string::npos) << *answer.error;
  auto plain = hooks.send("GET", fmt::format("http://127.0.0.1:{}/api/v4/users?private_token=x", port), {}, std::nullopt);
  ASSERT_TRUE(plain.error);
  EXPECT_EQ(*plain.error, fmt::format("GET http://127.0.0.1:{}/api/v4/users: connection failed", port));
}

// Each of the service's secrets (GitLab's and NetBird's tokens, Vault's, Keycloak's, the AppRole
// login and the client secret) goes over TLS or to this computer's loopback alone: to a peer that
// listens on another address in clear, nothing is sent.
TEST(HooksRequestsTest, NoSecretIsSentInClearOffThisComputersLoopback) {
  testing::LoopbackServer peer("127.0.0.2", testing::free_tcp_port());
  peer.on_prefix("GET", "/", Reply{200, "{}"});
  peer.on_prefix("POST", "/", Reply{200, "{}"});
  auto client = build_http_client(curl_client_factory(), std::nullopt);
  ASSERT_TRUE(client);
  HooksClient hooks(*client, std::chrono::seconds(5));
  const std::string url = peer.url();
  const std::string refusal = "not sent: not an https:// address (a secret goes in clear only to 127.0.0.1 or [::1])";
  for (const auto& [road, credential] : {std::pair{"GitLab", Credential::private_token("pr1vate")},
                                         std::pair{"NetBird", Credential::token("n3tbird")},
                                         std::pair{"Vault", Credential::vault_token("v4ult")},
                                         std::pair{"Keycloak admin", Credential::bearer("b3arer")}}) {
    SCOPED_TRACE(road);
    auto answer = hooks.send("GET", url + "/api?x=1", credential, std::nullopt);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(*answer.error, "GET " + url + "/api: " + refusal);
  }
  testing::TempDir dir;
  std::ofstream(dir.file("role")) << "role-1\n";
  std::ofstream(dir.file("secret")) << "secret-1";
  HooksVaultAccess vault(hooks, url, dir.file("role").string(), dir.file("secret").string());
  auto secrets = vault.secrets();
  ASSERT_FALSE(secrets);
  EXPECT_EQ(secrets.error(), "POST " + url + "/v1/auth/approle/login: " + refusal);
  const std::string token_url = url + "/realms/lab/protocol/openid-connect/token";
  auto keycloak = fetch_keycloak_service_token(
      hooks, {{"keycloak_client_id", "svc"}, {"keycloak_client_secret", "s3cret"}, {"keycloak_token_url", token_url}},
      std::nullopt);
  ASSERT_FALSE(keycloak);
  EXPECT_EQ(keycloak.error(), "POST " + token_url + ": " + refusal);
  EXPECT_TRUE(peer.requests().empty());
}

TEST(HooksRequestsTest, ClassifiesProtectedAccounts) {
  struct Case {
    json user;
    bool protected_account;
  };
  const std::vector<Case> cases = {
      {{{"username", "Tavrel-Admin-Sync"}}, true},
      {{{"username", "ROOT"}}, true},
      {{{"username", "project_12_bot"}}, true},
      {{{"username", "group_7_bot_9f3A"}}, true},
      {{{"username", "project__bot"}}, false},
      {{{"username", "project_12_bot_"}}, false},
      {{{"username", "project_1x_bot"}}, false},
      {{{"username", "alice"}, {"bot", true}}, true},
      {{{"username", "alice"}, {"user_type", "service_user"}}, true},
      {{{"username", "alice"}, {"user_type", "human"}}, false},
      {{{"username", "alice"}, {"user_type", nullptr}}, false},
      {{{"username", "alice"}, {"user_type", ""}}, true},
      {{{"username", "alice"}, {"user_type", 3}}, true},
      {{{"username", "alice"}, {"bot", "true"}}, false},
      {{{"bot", true}}, true},
      {{{"username", "PROJECT_12_BOT_9F3A"}}, true},
      {{{"username", "group_12_botx"}}, false},
      {{{"username", "group_12_bot_9g"}}, false},
      {json::array(), false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.dump());
    EXPECT_EQ(classify_gitlab_user(c.user), c.protected_account);
  }
}

TEST(ReconcileReportTest, RendersCountsAndAtMostTenProblems) {
  ReconcileReport report;
  EXPECT_FALSE(render_reconcile_report(report, std::nullopt).contains("problems"));
  for (int i = 0; i < 12; ++i) record_problem(report, "stage", "problem " + std::to_string(i));
  auto record = render_reconcile_report(report, std::string("Alice"));
  EXPECT_EQ(record["errors"], 12);
  ASSERT_EQ(record["problems"].size(), 10u);
  EXPECT_EQ(record["problems"][9], "stage: problem 9");
  EXPECT_EQ(record["only"], "Alice");
  EXPECT_EQ(record["labs"], json::array());
}

json access_secret(const testing::FakePeopleLab& lab, std::string group_token = "people-tok") {
  return {{"keycloak_client_id", "hooks"},   {"keycloak_client_secret", "kc-secret"},
          {"keycloak_token_url", lab.token_url()}, {"admin_token", "admin-tok"},
          {"group_token", group_token},      {"devs_group_token", "devs-tok"}};
}

// Vault, Keycloak and GitLab on one loopback HTTPS server of the test CA, with the two groups.
struct Site {
  explicit Site(const testing::TestCa& ca) : server(ca), lab(server) {
    lab.set_secret("tavrel/people-hooks/gitlab-access", access_secret(lab));
    lab.add_gitlab_group("ovantis", "people-tok");
    lab.add_gitlab_group("tavrel-lab/tavrel", "devs-tok");
    lab.add_lab("empty", std::nullopt, {});
  }
  void add_person(const std::string& name, bool enabled = true) {
    lab.add_keycloak_user({{"username", name}, {"enabled", enabled}, {"email", name + "@Ovantis.test"}, {"emailVerified", true}});
  }
  testing::LoopbackServer server;
  testing::FakePeopleLab lab;
};

class ReconcileTest : public ::testing::Test {
 protected:
  ReconcileTest() : site_(std::make_unique<Site>(ca_)), lab_(site_->lab), server_(site_->server) {
    std::ofstream(dir_.file("role")) << "role-1\n";
    std::ofstream(dir_.file("secret")) << "secret-1";
  }

  Env env(const Site& site, const Env::Vars& extra = {}) const {
    Env::Vars vars = {{"HOOKS_ROLE_ID_FILE", dir_.file("role").string()},
                      {"HOOKS_SECRET_ID_FILE", dir_.file("secret").string()},
                      {"HOOKS_VAULT_ADDR", site.server.url()},
                      {"HOOKS_GITLAB_URL", site.server.url() + "/"},
                      {"HOOKS_PEOPLE_DOMAIN", "@ovantis.test"},
                      {"HOOKS_CA_FILE", ca_.ca_path().string()}};
    for (const auto& [name, value] : extra) vars[name] = value;
    return env_of(std::move(vars));
  }

  // The state of a run against the fixture's site, as `reconcile` builds it.
  std::unique_ptr<HooksState> state(const Env::Vars& extra = {}) const {
    auto config = load_hooks_config(env(*site_, extra), reconcile_required_variables());
    if (!config) throw std::runtime_error(config.error().message);
    auto built = build_hooks_state(std::move(*config), curl_client_factory());
    if (!built) throw std::runtime_error(built.error().message);
    return std::move(*built);
  }

  Outcome reconcile(const std::optional<std::string>& only = std::nullopt) { return reconcile_at(*site_, only); }
  Outcome reconcile_at(const Site& site, const std::optional<std::string>& only = std::nullopt) {
    out_.clear();
    err_.clear();
    Output output(out_, err_, true);
    return run_reconcile_command(env(site), output, curl_client_factory(), only);
  }

  json result_data() const { return json::parse(out_.text())["data"]; }
  // A new site where alice, GitLab user 1, is an administrator and a member of "ovantis-lab"
  // (the gitlab hook's group, read with "svc-tok").
  testing::FakePeopleLab& fresh_site_with_alice() {
    site_ = std::make_unique<Site>(ca_);
    auto& lab = site_->lab;
    site_->add_person("alice");
    lab.add_keycloak_group("gitlab-admins", {"alice"});
    const auto alice = lab.add_gitlab_user({{"username", "alice"}, {"is_admin", true}});
    lab.set_secret("tavrel/services/people-hooks", {{"gitlab_token", "svc-tok"}});
    lab.add_gitlab_group("ovantis-lab", "svc-tok", {{alice, 30}});
    return lab;
  }
  // The gitlab hook's error for alice (the group "ovantis-lab"), or "" when it succeeded.
  std::string alice_offboarded_from_gitlab() const {
    auto state = this->state({{"HOOKS_GITLAB_GROUP", "ovantis-lab"}});
    auto secrets = state->vault->secrets();
    if (!secrets) return secrets.error();
    auto done = offboard_gitlab(*state, *secrets, RevocationRequest{"alice", std::nullopt});
    return done ? std::string() : done.error();
  }
  void add_person(const std::string& name, bool enabled = true) { site_->add_person(name, enabled); }

  testing::TempDir dir_;
  testing::TestCa ca_;
  std::unique_ptr<Site> site_;
  testing::FakePeopleLab& lab_;
  testing::LoopbackServer& server_;
  StringWriter out_;
  StringWriter err_;
};

TEST_F(ReconcileTest, GrantsDeveloperAndKeepsAdministratorsInLine) {
  add_person("alice");
  add_person("bob");
  add_person("carol");
  add_person("dave", false);
  lab_.add_keycloak_user({{"username", "Erin"}, {"enabled", true}, {"email", "erin@elsewhere.test"}});
  lab_.add_keycloak_user({{"username", "nogit"}, {"enabled", true}, {"email", "nogit@ovantis.test"}, {"emailVerified", true}});
  lab_.add_keycloak_group("gitlab-admins", {"alice", "Erin"});
  lab_.add_keycloak_group("tavrel-devs", {"carol", "dave"});
  auto alice = lab_.add_gitlab_user({{"username", "alice"}});
  auto bob = lab_.add_gitlab_user({{"username", "bob"}});
  auto carol = lab_.add_gitlab_user({{"username", "carol"}});
  auto dave = lab_.add_gitlab_user({{"username", "dave"}, {"is_admin", true}});
  auto erin = lab_.add_gitlab_user({{"username", "erin"}, {"is_admin", true}});
  auto root = lab_.add_gitlab_user({{"username", "root"}, {"is_admin", true}});
  lab_.add_gitlab_group("ovantis", "people-tok", {{bob, 20}, {carol, 40}});

  auto outcome = reconcile();
  ASSERT_TRUE(outcome) << outcome.error().message << " " << outcome.error().data->dump();
  auto data = result_data();
  EXPECT_EQ(data["added"], 2) << data;  // alice to ovantis, carol to the developers' group
  EXPECT_EQ(data["raised"], 1);         // bob 20 -> 30
  EXPECT_EQ(data["admin_set"], 1);      // alice
  EXPECT_EQ(data["admin_unset"], 1);    // dave, disabled in Keycloak
  EXPECT_EQ(data["skipped_no_gitlab_user"], 1);
  EXPECT_EQ(data["errors"], 0);
  EXPECT_EQ(data["only"], nullptr);
  EXPECT_EQ(lab_.members("ovantis"), (std::map<std::uint64_t, std::uint64_t>{{alice, 30}, {bob, 30}, {carol, 40}}));
  EXPECT_EQ(lab_.members("tavrel-lab/tavrel"), (std::map<std::uint64_t, std::uint64_t>{{carol, 30}}));
  EXPECT_TRUE(lab_.is_admin(alice));
  EXPECT_FALSE(lab_.is_admin(dave));
  EXPECT_TRUE(lab_.is_admin(erin));  // in the administrators' group under another case
  EXPECT_TRUE(lab_.is_admin(root));
  EXPECT_EQ(lab_.logins(), 1);
  for (const char* secret : {"kc-secret", "admin-tok", "people-tok", "devs-tok", "secret-1", "hvs.people-hooks"})
    EXPECT_EQ(out_.text().find(secret), std::string::npos) << secret;
}

TEST_F(ReconcileTest, OnlyLooksAtThatPersonAndSweepsNoAdministrator) {
  add_person("alice");
  add_person("bob");
  lab_.add_keycloak_group("gitlab-admins", {"alice"});
  auto alice = lab_.add_gitlab_user({{"username", "alice"}});
  auto bob = lab_.add_gitlab_user({{"username", "bob"}, {"is_admin", true}});

  auto outcome = reconcile(std::string("Alice"));
  ASSERT_TRUE(outcome) << outcome.error().message;
  auto data = result_data();
  EXPECT_EQ(data["only"], "Alice");
  EXPECT_EQ(data["added"], 1);
  EXPECT_EQ(data["admin_set"], 1);
  EXPECT_EQ(data["admin_unset"], 0);
  EXPECT_EQ(lab_.members("ovantis"), (std::map<std::uint64_t, std::uint64_t>{{alice, 30}}));
  EXPECT_TRUE(lab_.is_admin(bob));
}

TEST_F(ReconcileTest, CountedErrorsFailWithTheReportAsData) {
  struct Case {
    std::string name;
    std::function<void(testing::FakePeopleLab&)> arrange;
    std::vector<std::string> problems;  // "{url}" stands for the server's address
  };
  const std::vector<Case> cases = {
      {"no administrators' group", [](testing::FakePeopleLab&) {}, {"setup: Keycloak group gitlab-admins not found"}},
      {"people token missing",
       [](testing::FakePeopleLab& lab) {
         lab.add_keycloak_group("gitlab-admins", {});
         lab.set_secret("tavrel/people-hooks/gitlab-access", access_secret(lab, ""));
       },
       {"ovantis: no group_token in Vault (kv/tavrel/people-hooks/gitlab-access)"}},
      {"a write refused and a lookup cut",
       [](testing::FakePeopleLab& lab) {
         lab.add_keycloak_group("gitlab-admins", {});
         lab.fault("POST", "/api/v4/groups/ovantis/members", Reply{403, R"({"message":"403 Forbidden"})"});
         lab.fault("GET", "/api/v4/users?username=bob", Reply{200, "ok"});
       },
       {"alice: POST {url}/api/v4/groups/ovantis/members: 403 (403 Forbidden)",
        "bob: GET {url}/api/v4/users: the answer is not JSON"}},
      // A write answered 404, or 2xx with an error object, made nothing.
      {"adds answered with an error object",
       [](testing::FakePeopleLab& lab) {
         lab.add_keycloak_group("gitlab-admins", {});
         lab.fault("POST", "/api/v4/groups/ovantis/members", Reply{201, R"({"error":"insufficient_scope"})"});
       },
       {"alice: POST {url}/api/v4/groups/ovantis/members: 201 (insufficient_scope)",
        "bob: POST {url}/api/v4/groups/ovantis/members: 201 (insufficient_scope)"}},
      {"an administrator unset answered 404",
       [](testing::FakePeopleLab& lab) {
         lab.add_keycloak_group("gitlab-admins", {});
         lab.add_gitlab_user({{"id", 4242}, {"username", "dave"}, {"is_admin", true}});
         lab.fault("PUT", "/api/v4/users/4242", Reply{404, R"({"message":"404 User Not Found"})"});
       },
       {"dave: PUT {url}/api/v4/users/4242: 404 (404 User Not Found)"}},
      {"two Labs roots",
       [](testing::FakePeopleLab& lab) {
         lab.add_keycloak_group("gitlab-admins", {});
         lab.add_keycloak_group("labs", {}, {{"tavrel_kind", {"labs"}}});
       },
       {"Labs tree: Keycloak Labs root is missing or duplicated"}},
      {"Vault refuses the login", [](testing::FakePeopleLab& lab) { lab.accept_approle("role-1", "other"); },
       {"vault: POST {url}/v1/auth/approle/login: 400"}},
      {"GitLab answers every page with the same administrators",
       [](testing::FakePeopleLab& lab) {
         lab.add_keycloak_group("gitlab-admins", {});
         json page = json::array();
         for (int i = 0; i < 100; ++i) page.push_back({{"id", 900 + i}, {"username", "root"}, {"is_admin", true}});
         lab.fault("GET", "/api/v4/users?admins=true", Reply{200, page.dump()});
       },
       {"admins: GET {url}/api/v4/users: page 2 brings nothing the walk had not read"}},
      {"Keycloak (or a proxy before it) ignores first and answers the same users",
       [](testing::FakePeopleLab& lab) {
         lab.add_keycloak_group("gitlab-admins", {});
         json page = json::array();
         for (int i = 0; i < 100; ++i)
           page.push_back({{"id", "kc-" + std::to_string(i)}, {"username", "u" + std::to_string(i)}, {"enabled", true}});
         lab.fault("GET", "/admin/realms/lab/users", Reply{200, page.dump()});
       },
       {"setup: Keycloak GET /users: page 2 brings nothing the walk had not read"}},
      {"Keycloak's pages cycle A, B, A",
       [](testing::FakePeopleLab& lab) {
         lab.add_keycloak_group("gitlab-admins", {});
         json a = json::array(), b = json::array();
         for (int i = 0; i < 100; ++i) {
           a.push_back({{"id", "kc-a" + std::to_string(i)}, {"username", "a" + std::to_string(i)}, {"enabled", true}});
           b.push_back({{"id", "kc-b" + std::to_string(i)}, {"username", "b" + std::to_string(i)}, {"enabled", true}});
         }
         lab.fault("GET", "/admin/realms/lab/users?first=0&", Reply{200, a.dump()});
         lab.fault("GET", "/admin/realms/lab/users?first=100&", Reply{200, b.dump()});
         lab.fault("GET", "/admin/realms/lab/users?first=200&", Reply{200, a.dump()});
       },
       {"setup: Keycloak GET /users: page 3 brings nothing the walk had not read"}},
      {"Keycloak's people each hold 20 kB, together more than the walk's budget",
       [](testing::FakePeopleLab& lab) {
         lab.add_keycloak_group("gitlab-admins", {});
         const json attributes = {{"notes", {std::string(20000, 'n')}}};
         for (int i = 0; i < 1700; ++i)
           lab.add_keycloak_user({{"id", "kc-big" + std::to_string(i)}, {"username", "big" + std::to_string(i)},
                                  {"enabled", true}, {"attributes", attributes}});
       },
       {"setup: Keycloak GET /users: more than 32 MiB"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site(ca_);
    site.add_person("alice");
    site.add_person("bob");
    site.lab.add_gitlab_user({{"username", "alice"}});
    site.lab.add_gitlab_user({{"username", "bob"}});
    c.arrange(site.lab);
    auto outcome = reconcile_at(site);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 7);
    EXPECT_EQ(outcome.error().message, "reconcile: " + std::to_string(c.problems.size()) + " errors");
    ASSERT_TRUE(outcome.error().data);
    std::vector<std::string> expected;
    for (auto problem : c.problems) {
      if (auto at = problem.find("{url}"); at != std::string::npos) problem.replace(at, 5, site.server.url());
      expected.push_back(problem);
    }
    EXPECT_EQ((*outcome.error().data)["problems"], json(expected));
  }
}

// Labs: alpha differs from GitLab, beta has no token, gamma's tree is incomplete.
void add_three_labs(testing::FakePeopleLab& lab) {
  lab.add_lab("alpha", "labs/alpha", {{"viewer", {"carol", "nogit"}}, {"developer", {"alice"}}, {"maintainer", {}}, {"admin", {}}});
  lab.add_lab("beta", "labs/beta", {{"viewer", {}}, {"developer", {}}, {"maintainer", {}}, {"admin", {}}});
  lab.add_lab("gamma", "labs/gamma", {{"viewer", {}}});
  auto secret = access_secret(lab);
  secret["labs_group_tokens"] = {{"alpha", "alpha-tok"}, {"gamma", "gamma-tok"}};
  lab.set_secret("tavrel/people-hooks/gitlab-access", secret);
}

TEST_F(ReconcileTest, LabsCheckReportsEachLabAndWritesNothing) {
  for (const char* name : {"alice", "carol", "mallory", "nogit"}) add_person(name);
  lab_.add_gitlab_user({{"username", "alice"}});
  auto carol = lab_.add_gitlab_user({{"username", "carol"}});
  auto mallory = lab_.add_gitlab_user({{"username", "mallory"}});
  auto bot = lab_.add_gitlab_user({{"username", "group_4_bot_ab12"}});
  add_three_labs(lab_);
  const std::map<std::uint64_t, std::uint64_t> members = {{carol, 30}, {mallory, 30}, {bot, 50}, {777, 30}};
  lab_.add_gitlab_group("labs/alpha", "alpha-tok", members);
  auto state = ReconcileTest::state();

  auto answer = check_gitlab_labs(*state);
  EXPECT_EQ(answer["status"], "failed");
  EXPECT_EQ(answer["errors"], json::array());
  ASSERT_EQ(answer["groups"].size(), 3u) << answer;
  EXPECT_EQ(answer["groups"][0], json::parse(R"({"slug":"alpha","gitlab_path":"labs/alpha","status":"mismatch",
      "missing_token":false,"missing_target":false,"duplicate_roles":[],"missing_roles":[],"unknown_users":["id:777"],
      "missing":["alice"],"stale":["mallory"],"wrong_level":[{"username":"carol","expected":20,"observed":30}],
      "protected_exceptions":["group_4_bot_ab12"],"skipped_no_gitlab_user":["nogit"],"problems":[]})"));
  EXPECT_EQ(answer["groups"][1]["problems"], json({"missing Labs group token"}));
  EXPECT_EQ(answer["groups"][2]["status"], "error");
  EXPECT_EQ(lab_.members("labs/alpha"), members);

  lab_.add_keycloak_group("labs", {}, {{"tavrel_kind", {"labs"}}});
  EXPECT_EQ(check_gitlab_labs(*state),
            json::parse(R"({"errors":["Labs tree: Keycloak Labs root is missing or duplicated"],"groups":[],"status":"failed"})"));
  auto secret = access_secret(lab_);
  secret["admin_token"] = "";
  lab_.set_secret("tavrel/people-hooks/gitlab-access", secret);
  EXPECT_EQ(check_gitlab_labs(*state)["errors"], json({"setup: no admin read credential"}));
}

// One lab's plan when GitLab's answers fall short: each row's fault on a lab whose viewer carol
// (level 20) and developer alice (30) are members, beside mallory, whom no role names.
TEST_F(ReconcileTest, LabPlanKeepsWhatItFoundBeforeAGitlabAnswerFellShort) {
  using Members = std::map<std::uint64_t, std::uint64_t>;
  struct Case {
    std::string name;
    std::function<void(testing::FakePeopleLab&, std::uint64_t alice)> fault;
    json entry;  // the members of the lab's entry the row checks
  };
  const std::vector<Case> cases = {
      {"the group answered 404",
       [](auto& lab, auto) { lab.fault("GET", "/api/v4/groups/labs%2Falpha", Reply{404, R"({"message":"404 Group Not Found"})"}); },
       {{"status", "unavailable"}, {"missing_target", true}, {"problems", {"GitLab group target not found"}},
        {"missing", json::array()}, {"skipped_no_gitlab_user", json::array()}}},
      {"an empty 2xx group answer", [](auto& lab, auto) { lab.fault("GET", "/api/v4/groups/labs%2Falpha", Reply{200, ""}); },
       {{"status", "error"}, {"missing_target", false}, {"problems", {"GitLab read failed: GitLab group target is malformed"}}}},
      {"a member without an id and one without a user",
       [](auto& lab, auto) {
         lab.fault("GET", "/api/v4/groups/labs%2Falpha/members", Reply{200, R"([{"access_level":30},{"id":4040,"access_level":30}])"});
       },
       {{"status", "mismatch"}, {"unknown_users", {"id:4040", "member"}}, {"missing", {"alice", "carol"}}, {"stale", json::array()}}},
      {"a failed lookup by name",
       [](auto& lab, auto) { lab.fault("GET", "/api/v4/users?username=alice", Reply{500, R"({"message":"boom"})"}); },
       {{"status", "error"}, {"stale", json::array()}, {"missing", json::array()}, {"wrong_level", json::array()}}},
      {"two lab members with one GitLab id, the later one's level",
       [](auto& lab, std::uint64_t alice) {
         lab.fault("GET", "/api/v4/users?username=alias", Reply{200, json::array({{{"id", alice}, {"username", "alice"}}}).dump()});
       },
       {{"status", "mismatch"}, {"missing", json::array()}, {"wrong_level", json::array()}, {"stale", {"mallory"}},
        {"skipped_no_gitlab_user", json::array()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site(ca_);
    for (const char* name : {"alice", "alias", "carol"}) site.add_person(name);
    auto alice = site.lab.add_gitlab_user({{"username", "alice"}});
    auto carol = site.lab.add_gitlab_user({{"username", "carol"}});
    auto mallory = site.lab.add_gitlab_user({{"username", "mallory"}});
    site.lab.add_lab("alpha", "labs/alpha", {{"viewer", {"carol"}}, {"developer", {"alice"}}, {"maintainer", {"alias"}}, {"admin", {}}});
    auto secret = access_secret(site.lab);
    secret["labs_group_tokens"] = {{"alpha", "alpha-tok"}};
    site.lab.set_secret("tavrel/people-hooks/gitlab-access", secret);
    // alice stands at the level of alias, whom GitLab may give her account.
    site.lab.add_gitlab_group("labs/alpha", "alpha-tok", Members{{carol, 20}, {alice, 40}, {mallory, 30}});
    c.fault(site.lab, alice);
    auto config = load_hooks_config(env(site), reconcile_required_variables());
    ASSERT_TRUE(config);
    auto state = build_hooks_state(std::move(*config), curl_client_factory());
    ASSERT_TRUE(state);
    const json answer = check_gitlab_labs(**state);
    ASSERT_EQ(answer["groups"].size(), 1u) << answer.dump();
    const json& lab = answer["groups"][0];
    for (const auto& [key, value] : c.entry.items()) EXPECT_EQ(lab[key], value) << key << ": " << lab.dump();
    if (c.name == "a failed lookup by name") {
      EXPECT_EQ(lab["problems"], json({"GitLab user lookup failed: GET " + site.server.url() + "/api/v4/users: 500 (boom)"}));
    }
  }
}

// The Labs tree as the check reads it: a fault of the root or of a lab group ends the check with
// one error; a fault among a lab's role groups is that lab's problem and the others go on.
TEST_F(ReconcileTest, LabsTreeRulesForTheRootTheLabsAndTheirRoles) {
  using Roles = std::map<std::string, std::vector<std::string>>;
  const Roles all = {{"viewer", {}}, {"developer", {}}, {"maintainer", {}}, {"admin", {}}};
  const std::string root = "g-0";  // the Site's first Keycloak group: the root its "empty" lab made
  struct Case {
    std::string name;
    std::function<void(testing::FakePeopleLab&)> build;
    std::string error;  // the check's one error, or "" when it reached the labs
    json lab;           // members the one lab entry must hold when it did
  };
  const std::vector<Case> cases = {
      {"a capital letter in a lab's name", [&](auto& lab) { lab.add_lab("Alpha", "labs/alpha", all); },
       "Labs tree: Keycloak Labs group is malformed", nullptr},
      {"a capital schwa in a lab's name", [&](auto& lab) { lab.add_lab("\u018Flab", "labs/alpha", all); },
       "Labs tree: Keycloak Labs group is malformed", nullptr},
      {"a slash in a lab's name", [&](auto& lab) { lab.add_lab("al/pha", "labs/alpha", all); },
       "Labs tree: Keycloak Labs group is malformed", nullptr},
      {"a role group right under the root",
       [&](auto& lab) { lab.add_keycloak_group("viewer", {}, {{"tavrel_kind", {"lab-role"}}}, root); },
       "Labs tree: Keycloak Labs group is malformed", nullptr},
      {"two labs of one name",
       [&](auto& lab) {
         lab.add_lab("alpha", "labs/alpha", all);
         lab.add_lab("alpha", "labs/other", all);
       },
       "Labs tree: Keycloak Labs group alpha is duplicated", nullptr},
      {"a blank GitLab path", [&](auto& lab) { lab.add_lab("alpha", " \t", all); },
       "Labs tree: Keycloak Labs group alpha has a malformed GitLab path", nullptr},
      {"a GitLab path without a value",
       [&](auto& lab) {
         lab.add_keycloak_group("alpha", {}, {{"tavrel_kind", {"lab"}}, {"gitlab_path", json::array()}}, root);
       },
       "Labs tree: Keycloak Labs attribute is malformed", nullptr},
      {"a kind of two values",
       [&](auto& lab) { lab.add_keycloak_group("alpha", {}, {{"tavrel_kind", {"lab", "labs"}}}, root); },
       "Labs tree: Keycloak Labs attribute is malformed", nullptr},
      {"a GitLab path with blanks around it", [&](auto& lab) { lab.add_lab("alpha", " labs/alpha ", all); }, "",
       {{"gitlab_path", " labs/alpha "}, {"status", "unavailable"}}},
      {"a lab without role groups", [&](auto& lab) { lab.add_lab("alpha", "labs/alpha", {}); }, "",
       {{"status", "error"},
        {"missing_roles", {"admin", "developer", "maintainer", "viewer"}},
        {"problems", {"missing role child"}}}},
      {"a viewer group named with a capital",
       [&](auto& lab) {
         lab.add_lab("alpha", "labs/alpha", {{"Viewer", {}}, {"developer", {}}, {"maintainer", {}}, {"admin", {}}});
       },
       "", {{"status", "error"}, {"missing_roles", {"viewer"}}, {"problems", {"malformed role child", "missing role child"}}}},
      {"one person in two roles, once in capitals",
       [&](auto& lab) {
         lab.add_lab("alpha", "labs/alpha", {{"viewer", {"carol"}}, {"developer", {}}, {"maintainer", {}}, {"admin", {"Carol"}}});
       },
       "", {{"status", "error"}, {"duplicate_roles", {"carol"}}, {"problems", {"duplicate role membership"}}}},
      {"one person in two roles, once with a capital schwa",
       [&](auto& lab) {
         for (const char* name : {"\u0259li", "\u018Fli"}) lab.add_keycloak_user({{"username", name}, {"enabled", true}});
         lab.add_lab("alpha", "labs/alpha", {{"viewer", {"\u0259li"}}, {"developer", {"\u018Fli"}}, {"maintainer", {}}, {"admin", {}}});
       },
       "", {{"status", "error"}, {"duplicate_roles", {"\u0259li"}}, {"problems", {"duplicate role membership"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site(ca_);
    site.add_person("carol");
    site.add_person("Carol");
    c.build(site.lab);
    auto config = load_hooks_config(env(site), reconcile_required_variables());
    ASSERT_TRUE(config);
    auto state = build_hooks_state(std::move(*config), curl_client_factory());
    ASSERT_TRUE(state);
    const json answer = check_gitlab_labs(**state);
    if (!c.error.empty()) {
      EXPECT_EQ(answer["errors"], json({c.error}));
      continue;
    }
    ASSERT_EQ(answer["errors"], json::array());
    ASSERT_EQ(answer["groups"].size(), 1u) << answer.dump();
    for (const auto& [key, value] : c.lab.items()) EXPECT_EQ(answer["groups"][0][key], value) << key;
  }
}

TEST_F(ReconcileTest, KeycloakIdsGoIntoPathsAsOneEncodedSegment) {
  struct Case {
    std::string id;
    std::string error;   // the check's one error ("{url}" stands for the server's address)
    std::string target;  // the read it led to, or "" for none
  };
  const std::vector<Case> cases = {
      {"a/b c", "Labs tree: Keycloak GET /groups/a%2Fb%20c/children: HTTP 404",
       "/admin/realms/lab/groups/a%2Fb%20c/children?briefRepresentation=false&first=0&max=100"},
      {"..", "Labs tree: Keycloak Labs group is malformed", ""},
      {"a?b", "Labs tree: Keycloak GET /groups/a%3Fb/children: HTTP 404",
       "/admin/realms/lab/groups/a%3Fb/children?briefRepresentation=false&first=0&max=100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Site site(ca_);
    json root = json::array({{{"id", c.id}, {"name", "labs"}, {"attributes", {{"tavrel_kind", {"labs"}}}}}});
    site.lab.fault("GET", "/admin/realms/lab/groups?search=labs", Reply{200, root.dump()});
    site.lab.fault("GET", "/admin/realms/lab/groups/a%2Fb%20c/", Reply{404, "{}"});
    auto config = load_hooks_config(env(site), reconcile_required_variables());
    ASSERT_TRUE(config);
    auto state = build_hooks_state(std::move(*config), curl_client_factory());
    ASSERT_TRUE(state);
    EXPECT_EQ(check_gitlab_labs(**state)["errors"], json({c.error}));
    std::vector<std::string> reads;
    for (const auto& request : site.server.requests())
      if (request.target.starts_with("/admin/realms/lab/groups/")) reads.push_back(request.target);
    EXPECT_EQ(reads, c.target.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.target});
  }
}

// The realm is read from the token URL stored in Vault; one that is no single segment is refused
// before Keycloak is asked for a token or anything else.
TEST_F(ReconcileTest, ARealmThatLeavesItsSegmentIsRefusedBeforeKeycloakIsAsked) {
  for (const std::string realm : {"..", ".", "", "lab\nx", "lab?x"}) {
    SCOPED_TRACE(realm);
    Site site(ca_);
    json secret = access_secret(site.lab);
    secret["keycloak_token_url"] = site.server.url() + "/realms/" + realm + "/protocol/openid-connect/token";
    site.lab.set_secret("tavrel/people-hooks/gitlab-access", secret);
    auto config = load_hooks_config(env(site), reconcile_required_variables());
    ASSERT_TRUE(config);
    auto state = build_hooks_state(std::move(*config), curl_client_factory());
    ASSERT_TRUE(state);
    const json errors = check_gitlab_labs(**state)["errors"];
    ASSERT_EQ(errors.size(), 1u) << errors.dump();
    EXPECT_NE(errors[0].get<std::string>().find("is not a usable Keycloak realm"), std::string::npos) << errors.dump();
    for (const auto& request : site.server.requests()) {
      EXPECT_FALSE(request.target.starts_with("/realms/")) << request.target;
      EXPECT_FALSE(request.target.starts_with("/admin/")) << request.target;
    }
  }
}

TEST_F(ReconcileTest, MirrorsTheLabsIntoTheirGitlabGroups) {
  for (const char* name : {"alice", "carol", "mallory", "nogit"}) add_person(name);
  lab_.add_keycloak_group("gitlab-admins", {});
  auto alice = lab_.add_gitlab_user({{"username", "alice"}});
  auto carol = lab_.add_gitlab_user({{"username", "carol"}});
  auto mallory = lab_.add_gitlab_user({{"username", "mallory"}});
  auto bot = lab_.add_gitlab_user({{"username", "group_4_bot_ab12"}});
  add_three_labs(lab_);
  const std::map<std::uint64_t, std::uint64_t> before = {{carol, 30}, {mallory, 30}, {bot, 50}};

  struct Case {
    std::optional<std::string> only;
    std::map<std::uint64_t, std::uint64_t> after;
    json alpha_counts;  // added, updated, removed
  };
  const std::vector<Case> cases = {
      {"alice", {{alice, 30}, {carol, 30}, {mallory, 30}, {bot, 50}}, {1, 0, 0}},
      {std::nullopt, {{alice, 30}, {carol, 20}, {bot, 50}}, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.only.value_or("everybody"));
    lab_.add_gitlab_group("labs/alpha", "alpha-tok", before);
    auto outcome = reconcile(c.only);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "reconcile: 1 errors");  // gamma
    const json& data = *outcome.error().data;
    EXPECT_EQ(lab_.members("labs/alpha"), c.after);
    ASSERT_EQ(data["labs"].size(), 3u) << data;
    const json& alpha = data["labs"][0];
    EXPECT_EQ(alpha["status"], "reconciled");
    EXPECT_EQ(json({alpha["added"], alpha["updated"], alpha["removed"]}), c.alpha_counts);
    EXPECT_EQ(alpha["protected"], c.only ? json::array() : json({"group_4_bot_ab12"}));
    EXPECT_EQ(data["labs"][1]["status"], "unavailable");
    EXPECT_EQ(data["labs"][1]["missing_token"], true);
    EXPECT_EQ(data["labs"][2]["status"], "error");
    EXPECT_EQ(data["labs"][2]["missing_roles"], json({"admin", "developer", "maintainer"}));
    EXPECT_EQ(data["labs_errors"], 1);
    EXPECT_EQ(data["labs_skipped_no_gitlab_user"], c.only ? 0 : 1);
    EXPECT_EQ(data["problems"], json({"Labs beta: missing Labs group token", "Labs gamma: missing role child"}));
    EXPECT_EQ(outcome.error().data->dump().find("alpha-tok"), std::string::npos);
  }
}

// A lab's writes: alice to add, carol's level to lower, mallory to remove. The first failed write
// ends the lab's writes, a POST or a PUT answered 404 or with an error object among them; members
// left unresolved make the lab an error.
TEST_F(ReconcileTest, LabWritesStopAtTheFirstFailureAndCountWhatWasDone) {
  using Members = std::map<std::uint64_t, std::uint64_t>;
  struct Case {
    std::string name;
    std::optional<Reply> add_answer;    // every add answered so, when set
    std::optional<Reply> level_answer;  // every level change answered so, when set
    std::vector<std::uint64_t> unknown_ids;
    json lab;  // status, added, updated, removed, problems
    bool added, lowered, removed;
  };
  const std::string members = "GitLab membership write failed: {method} {url}/api/v4/groups/labs%2Falpha/members";
  const std::vector<Case> cases = {
      {"an add answered 409", Reply{409, R"({"message":"Member already exists"})"}, std::nullopt, {},
       {{"status", "error"}, {"added", 0}, {"updated", 0}, {"removed", 0}, {"problems", {members + ": 409 (Member already exists)"}}},
       false, false, false},
      {"an add answered 404", Reply{404, R"({"message":"404 Not found"})"}, std::nullopt, {},
       {{"status", "error"}, {"added", 0}, {"updated", 0}, {"removed", 0}, {"problems", {members + ": 404 (404 Not found)"}}},
       false, false, false},
      {"an add answered 201 with an error object", Reply{201, R"({"error":"insufficient_scope"})"}, std::nullopt, {},
       {{"status", "error"}, {"added", 0}, {"updated", 0}, {"removed", 0}, {"problems", {members + ": 201 (insufficient_scope)"}}},
       false, false, false},
      {"a level change answered 404", std::nullopt, Reply{404, R"({"message":"404 Not found"})"}, {},
       {{"status", "error"}, {"added", 1}, {"updated", 0}, {"removed", 0}, {"problems", {members + "/{carol}: 404 (404 Not found)"}}},
       true, false, false},
      {"two members GitLab cannot resolve", std::nullopt, std::nullopt, {777, 778},
       {{"status", "error"}, {"added", 1}, {"updated", 1}, {"removed", 1}, {"problems", {"2 GitLab member(s) could not be resolved"}}},
       true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site(ca_);
    for (const char* name : {"alice", "carol"}) site.add_person(name);
    site.lab.add_keycloak_group("gitlab-admins", {});
    auto alice = site.lab.add_gitlab_user({{"username", "alice"}});
    auto carol = site.lab.add_gitlab_user({{"username", "carol"}});
    auto mallory = site.lab.add_gitlab_user({{"username", "mallory"}});
    site.lab.add_lab("alpha", "labs/alpha", {{"viewer", {"carol"}}, {"developer", {"alice"}}, {"maintainer", {}}, {"admin", {}}});
    auto secret = access_secret(site.lab);
    secret["labs_group_tokens"] = {{"alpha", "alpha-tok"}};
    site.lab.set_secret("tavrel/people-hooks/gitlab-access", secret);
    Members before{{carol, 30}, {mallory, 30}};
    for (auto id : c.unknown_ids) before[id] = 30;
    site.lab.add_gitlab_group("labs/alpha", "alpha-tok", before);
    if (c.add_answer) site.lab.fault("POST", "/api/v4/groups/labs%2Falpha/members", *c.add_answer);
    if (c.level_answer) site.lab.fault("PUT", "/api/v4/groups/labs%2Falpha/members/", *c.level_answer);
    auto outcome = reconcile_at(site);
    const json data = outcome ? result_data() : *outcome.error().data;
    ASSERT_EQ(data["labs"].size(), 1u) << data;
    json want = c.lab;
    for (auto& problem : want["problems"]) {
      std::string text = problem.get<std::string>();
      for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{url}", site.server.url()},
                                        {"{method}", c.level_answer ? "PUT" : "POST"},
                                        {"{carol}", std::to_string(carol)}})
        if (auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), value);
      problem = text;
    }
    for (const auto& [key, value] : want.items()) EXPECT_EQ(data["labs"][0][key], value) << key;
    json pass_problems = json::array();
    for (const auto& problem : want["problems"]) pass_problems.push_back("Labs alpha: " + problem.get<std::string>());
    EXPECT_EQ(data.value("problems", json::array()), pass_problems);  // a pass without problems lists none
    EXPECT_EQ(data["labs_errors"], want["status"] == "error" ? 1 : 0);
    Members after = before;
    if (c.added) after[alice] = 30;
    if (c.lowered) after[carol] = 20;
    if (c.removed) after.erase(mallory);
    EXPECT_EQ(site.lab.members("labs/alpha"), after);
  }
}

// Every lab is planned before the first lab is written, so one lab's writes never change what
// the plan of another reads.
TEST_F(ReconcileTest, EveryLabIsPlannedBeforeAnyIsWritten) {
  add_person("alice");
  lab_.add_keycloak_group("gitlab-admins", {});
  auto alice = lab_.add_gitlab_user({{"username", "alice"}});
  lab_.add_lab("alpha", "labs/alpha", {{"viewer", {}}, {"developer", {"alice"}}, {"maintainer", {}}, {"admin", {}}});
  lab_.add_lab("beta", "labs/beta", {{"viewer", {"alice"}}, {"developer", {}}, {"maintainer", {}}, {"admin", {}}});
  auto secret = access_secret(lab_);
  secret["labs_group_tokens"] = {{"alpha", "alpha-tok"}, {"beta", "beta-tok"}};
  lab_.set_secret("tavrel/people-hooks/gitlab-access", secret);
  lab_.add_gitlab_group("labs/alpha", "alpha-tok");
  lab_.add_gitlab_group("labs/beta", "beta-tok");
  reconcile();
  EXPECT_EQ(lab_.members("labs/alpha"), (std::map<std::uint64_t, std::uint64_t>{{alice, 30}}));
  EXPECT_EQ(lab_.members("labs/beta"), (std::map<std::uint64_t, std::uint64_t>{{alice, 20}}));
  std::vector<std::string> labs_requests;
  for (const auto& request : server_.requests())
    if (request.path.starts_with("/api/v4/groups/labs/")) labs_requests.push_back(request.method + " " + request.path);
  EXPECT_EQ(labs_requests, (std::vector<std::string>{"GET /api/v4/groups/labs/alpha", "GET /api/v4/groups/labs/alpha/members",
                                                     "GET /api/v4/groups/labs/beta", "GET /api/v4/groups/labs/beta/members",
                                                     "POST /api/v4/groups/labs/alpha/members",
                                                     "POST /api/v4/groups/labs/beta/members"}));
}

TEST_F(ReconcileTest, GrantsCheckOfOneProject) {
  auto ann = lab_.add_gitlab_user({{"username", "ann"}});
  auto ben = lab_.add_gitlab_user({{"username", "ben"}});
  auto cid = lab_.add_gitlab_user({{"username", "cid"}});
  lab_.add_gitlab_project("ovantis/app", "people-tok", "internal", {{ann, 20}, {ben, 10}, {cid, 10}});
  lab_.add_gitlab_project("tavrel-lab/tavrel/secret", "devs-tok", "private", {{ann, 40}});
  auto state = ReconcileTest::state();
  auto row = [](std::string slug, std::string path, json missing, json stale, json skipped, json problems) {
    bool ok = missing.empty() && stale.empty() && skipped.empty() && problems.empty();
    return json{{"slug", slug},       {"gitlab_path", path},      {"status", ok ? "ok" : "failed"},
                {"missing_token", false}, {"missing_target", false}, {"missing", missing},
                {"stale", stale},     {"skipped_no_gitlab_user", skipped}, {"problems", problems},
                {"wrong_level", json::array()}};
  };
  struct Case {
    std::string query;
    json answer;
  };
  auto failed = [](std::string error) { return json{{"errors", {error}}, {"groups", json::array()}, {"status", "failed"}}; };
  auto one = [](json row) { return json{{"errors", json::array()}, {"groups", {row}}, {"status", row["status"]}}; };
  const std::vector<Case> cases = {
      {"project=/ovantis/app/&allow=ann", one(row("app", "ovantis/app", json::array(), json::array(), json::array(), json::array()))},
      {"project=ovantis/app&allow=ben&allow=nobody&deny=cid",
       one(row("app", "ovantis/app", {"ben"}, {"cid"}, {"nobody"}, {"the project is not private: anyone signed in may read it"}))},
      {"project=tavrel-lab%2Ftavrel%2Fsecret&deny=ben&deny=nobody",
       one(row("secret", "tavrel-lab/tavrel/secret", json::array(), json::array(), json::array(), json::array()))},
      {"project=ovantis&allow=ann", failed("project must be inside a grant's GitLab group")},
      // A project of another group, reached through the grant's group: nothing is asked with its token.
      {"project=ovantis/../tavrel-lab/tavrel/secret&deny=ann",
       failed(R"("ovantis/../tavrel-lab/tavrel/secret" is not a usable GitLab project path: it is empty, or one )"
              R"(of its pieces is "." or "..")")},
      {"project=ovantis/app", failed("name between 1 and 10 people")},
      {"project=ovantis/app&projects=x", failed("unknown parameter projects")},
      {"project=ovantis/app&allow=%zz", failed("the query is malformed")},
      {"projects=x&allow=%zz", failed("the query is malformed")},
      // Escapes that decode to no text: the answer must still be a report, never a server error.
      {"%FF=1", failed("the query is malformed")},
      {"project=ovantis/app&allow=%C3", failed("the query is malformed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(check_project_grants(*state, c.query), c.answer);
  }
  auto missing = check_project_grants(*state, "project=ovantis/none&allow=ann");
  EXPECT_EQ(missing["groups"][0]["missing_target"], true);
  lab_.fault("GET", "/api/v4/users", Reply{403, R"({"message":"403 Forbidden"})"});
  EXPECT_EQ(check_project_grants(*state, "project=ovantis/app&allow=ann"),
            failed("GET " + server_.url() + "/api/v4/users: 403 (403 Forbidden)"));

  // Without the group's token the row says so before the path is ever put into a request.
  lab_.set_secret("tavrel/people-hooks/gitlab-access", access_secret(lab_, ""));
  auto untokened = ReconcileTest::state();
  for (const auto& [query, slug, path] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"project=ovantis/app&allow=ann", "app", "ovantis/app"},
           {"project=ovantis/../x&allow=ann", "x", "ovantis/../x"}}) {
    SCOPED_TRACE(query);
    json expected = row(slug, path, json::array(), json::array(), json::array(), json::array());
    expected["missing_token"] = true;
    expected["status"] = "failed";
    EXPECT_EQ(check_project_grants(*untokened, query), one(expected));
  }
}

TEST_F(ReconcileTest, VaultIsLoggedInToOnceAtATimeAndARefusedTokenIsForgotten) {
  auto count = [this](std::string_view path) {
    std::size_t n = 0;
    for (const auto& request : server_.requests()) n += request.method == "POST" && request.path == path ? 1 : 0;
    return n;
  };
  // Two calls at once while Vault is slow to log in: the second waits and renews the first's token.
  lab_.fault("POST", "/v1/auth/approle/login",
             Reply{.status = 200, .body = R"({"auth":{"client_token":"hvs.people-hooks"}})",
                   .delay = std::chrono::milliseconds(300)});
  auto state = ReconcileTest::state();
  std::expected<HooksSecrets, std::string> first = std::unexpected(std::string("not run"));
  std::expected<HooksSecrets, std::string> second = std::unexpected(std::string("not run"));
  std::thread one([&] { first = state->vault->secrets(); });
  std::thread two([&] { second = state->vault->secrets(); });
  one.join();
  two.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(count("/v1/auth/approle/login"), 1u);
  EXPECT_EQ(count("/v1/auth/token/renew-self"), 1u);

  // A renewal Vault refuses drops the token: once the login after it fails, the next call logs
  // in again without renewing the refused token first.
  lab_.fault("POST", "/v1/auth/token/renew-self", Reply{403, R"({"errors":["permission denied"]})"});
  std::filesystem::remove(dir_.file("role"));
  const std::size_t renewals = count("/v1/auth/token/renew-self");
  EXPECT_FALSE(state->vault->secrets());
  EXPECT_FALSE(state->vault->secrets());
  EXPECT_EQ(count("/v1/auth/token/renew-self"), renewals + 1);
}

TEST_F(ReconcileTest, VaultHookDisablesEachEntityOnce) {
  lab_.add_vault_entity("auth_oidc_1", "alice", "ent-1");
  lab_.add_vault_entity("auth_jwt_2", "alice", "ent-1");
  lab_.add_vault_entity("auth_jwt_2", "bob", "ent-2");
  auto state = ReconcileTest::state({{"HOOKS_VAULT_ACCESSORS", "auth_oidc_1,auth_jwt_2"}});
  auto secrets = state->vault->secrets();
  ASSERT_TRUE(secrets) << secrets.error();
  RevocationRequest alice{"alice", std::nullopt};
  auto first = offboard_vault(*state, *secrets, alice);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, "revoked");
  EXPECT_EQ(first->detail, json({{"entities_disabled", {"ent-1"}}}));
  EXPECT_TRUE(lab_.entity_disabled("ent-1"));
  EXPECT_FALSE(lab_.entity_disabled("ent-2"));
  auto again = offboard_vault(*state, *secrets, alice);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, "nothing_to_revoke");
  EXPECT_EQ(again->detail, json({{"entities_disabled", json::array()}}));
  lab_.fault("POST", "/v1/identity/lookup/entity", Reply{500, R"({"errors":["internal error"]})"});
  auto broken = offboard_vault(*state, *secrets, RevocationRequest{"bob", std::nullopt});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "POST " + server_.url() + R"(/v1/identity/lookup/entity: 500 (["internal error"]))");
  EXPECT_FALSE(lab_.entity_disabled("ent-2"));

  // Ruriva asks nothing of Vault; the other hooks fail with Vault's own words.
  lab_.accept_approle("role-1", "rotated");
  auto fresh = ReconcileTest::state();
  auto ruriva = revoke_person(*fresh, "ruriva", alice);
  ASSERT_TRUE(ruriva);
  EXPECT_EQ(ruriva->status, "nothing_to_revoke");
  auto vault = revoke_person(*fresh, "vault", alice);
  ASSERT_FALSE(vault);
  EXPECT_EQ(vault.error(), "POST " + server_.url() + "/v1/auth/approle/login: 400");
}

TEST_F(ReconcileTest, HeldSecretsRepeatedByAPeerNeverReachAnError) {
  lab_.add_vault_entity("auth_oidc_1", "alice", "ent-1");
  lab_.set_secret("tavrel/services/people-hooks-netbird", {{"netbird_pat", "nb-pat-7f3a"}});
  lab_.add_netbird_user({{"id", "u1"}, {"email", "alice@ovantis.test"}, {"name", "alice"}});
  auto state = ReconcileTest::state({{"HOOKS_VAULT_ACCESSORS", "auth_oidc_1"}, {"HOOKS_NETBIRD_URL", server_.url()}});
  auto secrets = state->vault->secrets();
  ASSERT_TRUE(secrets) << secrets.error();
  const RevocationRequest alice{"alice", std::string("alice@ovantis.test")};
  struct Case {
    std::string name;
    std::string method;
    std::string prefix;
    Reply reply;
    std::function<std::expected<HookOutcome, std::string>()> hook;
    std::string secret;
    std::string error;  // "{url}" stands for the server's address
  };
  const std::vector<Case> cases = {
      {"Vault's token", "POST", "/v1/identity/lookup/entity",
       Reply{403, R"({"errors":["permission denied on hvs.people-hooks"]})"},
       [&] { return offboard_vault(*state, *secrets, alice); }, "hvs.people-hooks",
       "POST {url}/v1/identity/lookup/entity: 403"},
      {"Netbird's key", "GET", "/api/users", Reply{401, R"({"message":"unknown key nb-pat-7f3a"})"},
       [&] { return offboard_netbird(*state, *secrets, alice); }, "nb-pat-7f3a", "GET {url}/api/users: 401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lab_.fault(c.method, c.prefix, c.reply);
    auto outcome = c.hook();
    ASSERT_FALSE(outcome);
    std::string expected = c.error;
    expected.replace(expected.find("{url}"), 5, server_.url());
    EXPECT_EQ(outcome.error(), expected);
    EXPECT_EQ(outcome.error().find(c.secret), std::string::npos);
  }
}

TEST_F(ReconcileTest, GitlabHookTakesThePersonOutEverywhere) {
  add_person("alice");
  auto alice = lab_.add_gitlab_user({{"username", "alice"}, {"is_admin", true}});
  auto root = lab_.add_gitlab_user({{"username", "root"}, {"is_admin", true}});
  lab_.add_gitlab_group("ovantis-lab", "svc-tok", {{alice, 30}, {root, 50}});
  lab_.add_gitlab_group("ovantis", "people-tok", {{alice, 30}});
  lab_.add_gitlab_group("labs/alpha", "alpha-tok", {{alice, 40}});
  add_three_labs(lab_);
  lab_.set_secret("tavrel/services/people-hooks", {{"gitlab_token", "svc-tok"}});
  lab_.set_admin_token("admin-tok");
  auto state = ReconcileTest::state({{"HOOKS_GITLAB_GROUP", "ovantis-lab"}});
  auto secrets = state->vault->secrets();
  ASSERT_TRUE(secrets) << secrets.error();

  // beta has no token, so its removal is not tried; gamma's GitLab group is already gone.
  auto first = offboard_gitlab(*state, *secrets, RevocationRequest{"Alice", std::nullopt});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Labs memberships not removed from labs/beta: no Labs group token");
  EXPECT_EQ(lab_.members("ovantis-lab"), (std::map<std::uint64_t, std::uint64_t>{{root, 50}}));
  EXPECT_TRUE(lab_.members("ovantis").empty());
  EXPECT_TRUE(lab_.members("labs/alpha").empty());
  EXPECT_FALSE(lab_.is_admin(alice));

  auto secret = access_secret(lab_);
  secret["labs_group_tokens"] = {{"alpha", "alpha-tok"}, {"beta", "beta-tok"}, {"gamma", "gamma-tok"}};
  lab_.set_secret("tavrel/people-hooks/gitlab-access", secret);
  secrets = state->vault->secrets();
  ASSERT_TRUE(secrets);
  auto again = offboard_gitlab(*state, *secrets, RevocationRequest{"alice", std::nullopt});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, "nothing_to_revoke");
  EXPECT_EQ(again->detail["removed"], json({{"ovantis", "nothing_to_revoke"}, {"ovantis-lab", "nothing_to_revoke"},
                                            {"tavrel-lab/tavrel", "nothing_to_revoke"}}));
  EXPECT_EQ(again->detail["labs"], json({{"labs/alpha", false}, {"labs/beta", false}, {"labs/gamma", false}}));
  EXPECT_EQ(again->detail["gitlab_user"], alice);

  auto nobody = offboard_gitlab(*state, *secrets, RevocationRequest{"nobody", std::nullopt});
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->detail, json({{"gitlab", "no such user"}}));
  auto kept = offboard_gitlab(*state, *secrets, RevocationRequest{"root", std::nullopt});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(lab_.is_admin(root));
  EXPECT_EQ(kept->detail["labs"], json::object());
}

// Taking the administrator's flag off is done only on GitLab's success: a PUT answered 404 is no
// "admin unset".
TEST_F(ReconcileTest, GitlabHookUnsetsNoAdministratorOnA404) {
  add_person("alice");
  auto alice = lab_.add_gitlab_user({{"username", "alice"}, {"is_admin", true}});
  lab_.add_gitlab_group("ovantis-lab", "svc-tok", {{alice, 30}});
  lab_.set_secret("tavrel/services/people-hooks", {{"gitlab_token", "svc-tok"}});
  lab_.set_admin_token("admin-tok");
  lab_.fault("PUT", "/api/v4/users/" + std::to_string(alice), Reply{404, R"({"message":"404 User Not Found"})"});
  auto state = ReconcileTest::state({{"HOOKS_GITLAB_GROUP", "ovantis-lab"}});
  auto secrets = state->vault->secrets();
  ASSERT_TRUE(secrets) << secrets.error();
  auto outcome = offboard_gitlab(*state, *secrets, RevocationRequest{"alice", std::nullopt});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "PUT " + server_.url() + "/api/v4/users/" + std::to_string(alice) + ": 404 (404 User Not Found)");
  EXPECT_TRUE(lab_.is_admin(alice));
}

// A group below HOOKS_GITLAB_GROUP is left with the service's token; any other needs its own,
// and the administrator's token is needed too, else the hook stops after its first group.
TEST_F(ReconcileTest, GitlabHookNamesTheTokensItLacks) {
  const std::string lacks_all = "no group_token or devs_group_token or admin_token in Vault "
                                "(kv/tavrel/people-hooks/gitlab-access): offboarding not complete";
  struct Case {
    std::string name;
    Env::Vars groups;
    std::string missing;  // the key taken out of the gitlab-access secret
    std::string error;
  };
  const std::vector<Case> cases = {
      {"both targets outside, no devs token", {{"HOOKS_GITLAB_GROUP", "ovantis-lab"}}, "devs_group_token", lacks_all},
      {"both targets outside, no admin token", {{"HOOKS_GITLAB_GROUP", "ovantis-lab"}}, "admin_token", lacks_all},
      {"the people's group is HOOKS_GITLAB_GROUP itself", {{"HOOKS_GITLAB_GROUP", "ovantis"}}, "group_token", lacks_all},
      {"only the same letters, no slash", {{"HOOKS_GITLAB_GROUP", "tavrel-la"}, {"HOOKS_PEOPLE_GROUP", "tavrel-la/people"}},
       "admin_token",
       "no devs_group_token or admin_token in Vault (kv/tavrel/people-hooks/gitlab-access): offboarding not complete"},
      {"both targets below",
       {{"HOOKS_GITLAB_GROUP", "tavrel-lab"}, {"HOOKS_PEOPLE_GROUP", "tavrel-lab/people"}}, "admin_token",
       "no admin_token in Vault (kv/tavrel/people-hooks/gitlab-access): offboarding not complete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site_ = std::make_unique<Site>(ca_);
    auto& lab = site_->lab;
    auto alice = lab.add_gitlab_user({{"username", "alice"}});
    const std::string top = c.groups.at("HOOKS_GITLAB_GROUP");
    lab.add_gitlab_group(top, "svc-tok", {{alice, 30}});
    lab.set_secret("tavrel/services/people-hooks", {{"gitlab_token", "svc-tok"}});
    json secret = access_secret(lab);
    secret.erase(c.missing);
    lab.set_secret("tavrel/people-hooks/gitlab-access", secret);
    auto state = this->state(c.groups);
    auto secrets = state->vault->secrets();
    ASSERT_TRUE(secrets) << secrets.error();
    auto outcome = offboard_gitlab(*state, *secrets, RevocationRequest{"alice", std::nullopt});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_TRUE(lab.members(top).empty());
  }
}

TEST_F(ReconcileTest, ASuccessCutShortIsAFailureAndChangesNothing) {
  // A 2xx answer whose body breaks off must never read as an empty list or a missing record.
  const Reply cut{.status = 200, .body = {}, .chunks = {"[{\"id\": 1, \"username\": "}, .cut = true};
  struct Case {
    std::string name;
    std::string method;
    std::string prefix;  // the cut route
    std::function<std::string()> read;  // the reader's error, or "" when it succeeded
    std::string error;  // a part of it
  };
  const std::vector<Case> cases = {
      {"the gitlab hook's user lookup", "GET", "/api/v4/users?username=alice",
       [this] { return alice_offboarded_from_gitlab(); },
       "/api/v4/users: the answer was cut short"},
      {"reconcile's administrators' group", "GET", "/admin/realms/lab/groups/g-",
       [this] {
         auto outcome = reconcile();
         return outcome ? std::string() : (*outcome.error().data)["problems"].dump();
       },
       "/members: the answer was cut short"},
      {"a Vault secret", "GET", "/v1/kv/data/tavrel/people-hooks/gitlab-access",
       [this] {
         auto secrets = this->state()->vault->secrets();
         return secrets ? std::string() : secrets.error();
       },
       "/v1/kv/data/tavrel/people-hooks/gitlab-access: the answer was cut short"},
      {"Keycloak's token", "POST", "/realms/lab/",
       [this] {
         auto outcome = reconcile();
         return outcome ? std::string() : (*outcome.error().data)["problems"].dump();
       },
       "the answer was cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& lab = fresh_site_with_alice();
    const std::uint64_t alice = 1;
    lab.fault(c.method, c.prefix, cut);
    const std::string error = c.read();
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_TRUE(lab.is_admin(alice));
    EXPECT_EQ(lab.members("ovantis-lab"), (std::map<std::uint64_t, std::uint64_t>{{alice, 30}}));
  }
}

// A list answered with a success that is no list (an error object under 200, a proxy's page),
// or a list with an item that is no record (a bare name, an error text among the people), is a
// failure: read as an empty list, or with the item left out, it would take every person for
// gone, every administrator for none, or a departing person for one with nothing to revoke.
TEST_F(ReconcileTest, ASuccessThatIsNoListOfRecordsIsAFailureAndChangesNothing) {
  const std::vector<std::pair<Reply, std::string>> unreadable = {
      {{200, R"({"error":"unknown_error"})"}, ": the answer is not a list"},
      {{200, R"(["alice"])"}, ": an item of the list is not a record"},
  };
  struct Case {
    std::string name;
    std::string prefix;  // the route answered with an object, by GET
    std::function<std::string()> read;  // the reader's error, or "" when it succeeded
    std::string error;  // a part of the label it names; "" for a 404, which must read as none
  };
  const auto reconciled = [this] {
    auto outcome = reconcile();
    return outcome ? std::string() : (*outcome.error().data)["problems"].dump();
  };
  const auto netbird_offboarded = [this] {
    auto state = this->state({{"HOOKS_NETBIRD_URL", site_->server.url() + "/"}});
    auto secrets = state->vault->secrets();
    if (!secrets) return secrets.error();
    auto done = offboard_netbird(*state, *secrets, RevocationRequest{"alice", std::string("alice@ovantis.test")});
    return done ? std::string() : done.error();
  };
  const std::vector<Case> cases = {
      {"Keycloak's people", "/admin/realms/lab/users", reconciled, "Keycloak GET /users"},
      {"the administrators' group", "/admin/realms/lab/groups/g-", reconciled, "/members"},
      {"the administrators' group search", "/admin/realms/lab/groups?search=gitlab-admins", reconciled,
       "Keycloak GET /groups"},
      {"GitLab's administrators", "/api/v4/users?admins=true", reconciled, "/api/v4/users"},
      {"a lab's GitLab members", "/api/v4/groups/labs%2Falpha/members", reconciled, "/members"},
      {"the gitlab hook's user lookup", "/api/v4/users?username=alice",
       [this] { return alice_offboarded_from_gitlab(); }, "/api/v4/users"},
      {"the netbird hook's users", "/api/users", netbird_offboarded, "/api/users"},
      {"the netbird hook's peers", "/api/peers", netbird_offboarded, "/api/peers"},
      // A 404 is no such thing there: the departing person is not found and the hook succeeds
      // having changed nothing.
      {"the gitlab hook's user lookup answered 404", "/api/v4/users?username=alice",
       [this] { return alice_offboarded_from_gitlab(); }, ""},
      {"the netbird hook's users answered 404", "/api/users", netbird_offboarded, ""},
  };
  for (const Case& c : cases)
  for (const auto& [reply, fault] : unreadable) {
    if (c.error.empty() && fault != unreadable.front().second) continue;  // a 404 is one case
    SCOPED_TRACE(c.name + fault);
    auto& lab = fresh_site_with_alice();
    const std::uint64_t alice = 1;
    lab.add_gitlab_group("ovantis", "people-tok", {{alice, 30}});
    lab.add_gitlab_group("labs/alpha", "alpha-tok", {{alice, 30}});
    lab.add_lab("alpha", "labs/alpha", {{"viewer", {}}, {"developer", {"alice"}}, {"maintainer", {}}, {"admin", {}}});
    auto secret = access_secret(lab);
    secret["labs_group_tokens"] = {{"alpha", "alpha-tok"}};
    lab.set_secret("tavrel/people-hooks/gitlab-access", secret);
    lab.set_secret("tavrel/services/people-hooks-netbird", {{"netbird_pat", "nb-pat"}});
    lab.add_netbird_user({{"id", "u1"}, {"email", "alice@ovantis.test"}, {"name", "alice"}, {"is_blocked", false}});
    lab.add_netbird_peer("p1", "u1");
    lab.fault("GET", c.prefix, c.error.empty() ? Reply{404, R"({"message":"404 Not Found"})"} : reply);
    const std::string error = c.read();
    if (c.error.empty()) EXPECT_EQ(error, "");
    else EXPECT_TRUE(error.find(c.error) != std::string::npos && error.find(fault) != std::string::npos) << error;
    EXPECT_TRUE(lab.is_admin(alice));
    EXPECT_EQ(lab.members("ovantis-lab"), (std::map<std::uint64_t, std::uint64_t>{{alice, 30}}));
    EXPECT_EQ(lab.members("labs/alpha"), (std::map<std::uint64_t, std::uint64_t>{{alice, 30}}));
    EXPECT_EQ(lab.netbird_peers(), std::vector<std::string>{"p1"});
    EXPECT_EQ(lab.netbird_user("u1")["is_blocked"], false);
  }
}

TEST_F(ReconcileTest, NetbirdHookBlocksMatchingUsersAndDeletesTheirPeers) {
  lab_.add_netbird_user({{"id", "u1"}, {"email", "Alice@Ovantis.test"}, {"name", "Alice A"}, {"role", "admin"},
                         {"auto_groups", {"g1"}}, {"is_blocked", false}});
  lab_.add_netbird_user({{"id", "u2"}, {"email", "other@x.test"}, {"name", "alice"}});
  lab_.add_netbird_user({{"id", "svc"}, {"email", "alice@ovantis.test"}, {"is_service_user", true}});
  lab_.add_netbird_peer("p1", "u1");
  lab_.add_netbird_peer("p2", "u2");
  lab_.add_netbird_peer("p3", "svc");
  lab_.set_secret("tavrel/services/people-hooks-netbird", {{"netbird_pat", "nb-pat"}});
  auto state = ReconcileTest::state({{"HOOKS_NETBIRD_URL", server_.url() + "/"}});
  auto secrets = state->vault->secrets();
  ASSERT_TRUE(secrets) << secrets.error();
  RevocationRequest alice{"alice", std::string("alice@ovantis.test")};
  auto first = offboard_netbird(*state, *secrets, alice);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, "revoked");
  EXPECT_EQ(first->detail, json({{"blocked", {"u1", "u2"}}, {"peers_deleted", 2}}));
  EXPECT_EQ(lab_.netbird_user("u1")["role"], "admin");
  EXPECT_EQ(lab_.netbird_user("u1")["auto_groups"], json({"g1"}));
  EXPECT_EQ(lab_.netbird_user("u2")["role"], "user");
  EXPECT_EQ(lab_.netbird_peers(), std::vector<std::string>{"p3"});
  auto again = offboard_netbird(*state, *secrets, alice);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, "nothing_to_revoke");
  auto nobody = offboard_netbird(*state, *secrets, RevocationRequest{"nobody", std::nullopt});
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->detail, json({{"netbird", "no such user"}}));
}

TEST_F(ReconcileTest, NetbirdHookMatchesByUnicodeLowerCaseAndSkipsWhatIsDone) {
  // Each row has users, peers and a person of its own, so the rows share one Netbird.
  struct Case {
    std::string name;
    std::vector<json> users;
    std::vector<std::pair<std::string, std::string>> peers;  // peer id, user id
    RevocationRequest person;
    std::string status;
    json detail;
  };
  const Case cases[] = {
      {"an e-mail with a capital schwa", {{{"id", "a1"}, {"email", "\u018Fli@a.test"}, {"name", "Ali"}}}, {{"pa", "a1"}},
       {"ali", std::string("\u0259li@a.test")}, "revoked", {{"blocked", {"a1"}}, {"peers_deleted", 1}}},
      {"a Greek e-mail ending in a capital sigma", {{{"id", "g1"}, {"email", "\u03B1\u03C2@g.test"}}}, {},
       {"as", std::string("\u0391\u03A3@G.test")}, "revoked", {{"blocked", {"g1"}}, {"peers_deleted", 0}}},
      {"a Cherokee e-mail", {{{"id", "c1"}, {"email", "\u13A0\u13A1@c.test"}}}, {},
       {"cherokee", std::string("\uAB70\uAB71@c.test")}, "revoked", {{"blocked", {"c1"}}, {"peers_deleted", 0}}},
      {"a name differing in case", {{{"id", "n1"}, {"email", "bob@n.test"}, {"name", "Bob"}}}, {{"pn", "n1"}},
       {"bob", std::nullopt}, "nothing_to_revoke", {{"netbird", "no such user"}}},
      {"already blocked, peers gone", {{{"id", "b1"}, {"email", "carol@b.test"}, {"is_blocked", true}}}, {},
       {"carol", std::string("carol@b.test")}, "nothing_to_revoke", {{"blocked", json::array()}, {"peers_deleted", 0}}},
      {"already blocked, a peer left", {{{"id", "d1"}, {"email", "dan@d.test"}, {"is_blocked", true}}}, {{"pd", "d1"}},
       {"dan", std::string("dan@d.test")}, "revoked", {{"blocked", json::array()}, {"peers_deleted", 1}}},
  };
  lab_.set_secret("tavrel/services/people-hooks-netbird", {{"netbird_pat", "nb-pat"}});
  auto state = ReconcileTest::state({{"HOOKS_NETBIRD_URL", server_.url()}});
  auto secrets = state->vault->secrets();
  ASSERT_TRUE(secrets) << secrets.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& user : c.users) lab_.add_netbird_user(user);
    for (const auto& [peer, user] : c.peers) lab_.add_netbird_peer(peer, user);
    auto outcome = offboard_netbird(*state, *secrets, c.person);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->status, c.status);
    EXPECT_EQ(outcome->detail, c.detail);
  }
  // A blocked user without "auto_groups" or "role" was sent [] and "user"; the one that did not
  // match keeps its peer.
  EXPECT_EQ(lab_.netbird_user("a1"), json({{"id", "a1"}, {"email", "\u018Fli@a.test"}, {"name", "Ali"},
                                           {"auto_groups", json::array()}, {"is_blocked", true}, {"role", "user"}}));
  EXPECT_EQ(lab_.netbird_peers(), std::vector<std::string>{"pn"});
}

TEST_F(ReconcileTest, UnreadableCaFileEndsBeforeAnyRequest) {
  Output output(out_, err_, true);
  auto vars = env_of({{"HOOKS_ROLE_ID_FILE", "r"}, {"HOOKS_SECRET_ID_FILE", "s"}, {"HOOKS_VAULT_ADDR", server_.url()},
                      {"HOOKS_GITLAB_URL", server_.url()}, {"HOOKS_CA_FILE", dir_.file("none.pem").string()}});
  auto outcome = run_reconcile_command(vars, output, curl_client_factory(), std::nullopt);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 6);
  EXPECT_EQ(outcome.error().message, "HOOKS_CA_FILE (" + dir_.file("none.pem").string() + ") unreadable: entity not found");
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace tavrel::people_hooks

// `tavrel issues ci-runners` as the pre-push hook runs it: the portal (its identity provider,
// `/api/dev/cli` and the lent runners), Vault for the bot's token and GitLab's runners on one
// pinned loopback server. Exit 0 means verify in CI, 1 verify locally; both write the record.

#include <gtest/gtest.h>

#include "cli/src/services/portal/portal_client.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/fake_vault.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::testing {
namespace {

using nlohmann::json;

// Asks the CLI whether a project has a trusted runner online and checks the exit code, the single
// JSON record and the requests behind them. The constructor puts the portal, Vault and GitLab
// routes on one server; a test then adds the dispatcher file, the portal's runner list and runner
// states before calling `ask`. Afterwards `asked` and `bearer_is` read the server's log, which
// grows over the whole test.
class CiRunnersE2eTest : public ::testing::Test {
 protected:
  CiRunnersE2eTest() : server_(ca_), vault_(server_), gitlab_(server_) {
    // The CLI runs as its own process and needs the test authority in its config folder to accept
    // this server's certificate.
    EXPECT_TRUE(save_pinned_ca(env_.config_dir(), ca_.ca_pem()));
    // The address ends in a slash on purpose: the expected paths still begin with a single one.
    env_.set("TAVREL_GITLAB_HOST", "gitlab.lab.test").set("TAVREL_GITLAB_URL", server_.url() + "/");
    // Vault's address is this same server, so the way to the bot's token stays on loopback as
    // well.
    server_.on("GET", "/api/dev/cli",
               Reply{200, json{{"issuer", "https://kc"},
                               {"client_id", "tavrel-cli"},
                               {"audience", "portal"},
                               {"domain", "lab"},
                               {"backend", "b"},
                               {"dev_identity", false},
                               {"vault", {{"addr", server_.url()}, {"auth_mount", "lab-portal"}, {"role", "portal-own"},
                                          {"kv_mount", "kv"}, {"prefix", "portal/own"}}}}
                              .dump()});
    server_.on("POST", "/token", Reply{200, R"({"access_token":"machine-access","expires_in":300})"});
    vault_.set_secret("tavrel/agents/tavrel-agent",
                      {{"token", "glpat-bot-Ci4"}, {"username", "tavrel-agent"}, {"email", "bot@lab.test"}});
  }

  // Without this call there is no credentials file, which is a case of its own. Both addresses in
  // it point at the test server.
  void install_dispatcher() {
    env_.temp().write("config/dispatcher.json",
                      json{{"client_id", "dispatcher"}, {"client_secret", "s3cret"},
                           {"token_url", server_.url() + "/token"}, {"portal", server_.url()}}
                          .dump(),
                      0600);
  }
  // The body carries the state whatever the status is, so a 502 or 404 can still say `online` and
  // a test can show that the status decides. Calling it again for an id replaces the answer.
  void runner(std::uint64_t id, int status, std::string_view state) {
    server_.on("GET", "/api/v4/runners/" + std::to_string(id),
               Reply{status, json{{"id", id}, {"status", state}}.dump()});
  }
  void lent(const json& answer) { server_.on("GET", "/api/workers/trusted", Reply{200, answer.dump()}); }

  // Runs the hook's question and checks that exactly one result record came back for `code`.
  json ask(int code) {
    const ProgramResult r = run_tavrel({"issues", "ci-runners", "--project", "g/p", "--json"}, env_.build());
    EXPECT_EQ(r.exit_code, code) << r.out << r.err;
    const auto lines = r.json_lines();
    EXPECT_EQ(lines.size(), 1u) << r.out;
    // The count check above does not stop the test, so this guards `back()` against an empty list.
    return lines.empty() ? json() : lines.back();
  }
  // Keeps arrival order and repeats, so a second lookup of one runner would show. The prefix `/`
  // matches every request.
  std::vector<std::string> asked(std::string_view prefix) const {
    std::vector<std::string> paths;
    for (const auto& r : server_.requests())
      if (r.path.starts_with(prefix)) paths.push_back(r.path);
    return paths;
  }
  // A matching request without the header makes this false. With no matching request it is true,
  // so it does not prove that one was sent.
  bool bearer_is(std::string_view prefix, std::string_view token) const {
    for (const auto& r : server_.requests())
      if (r.path.starts_with(prefix) && r.header("authorization") != "Bearer " + std::string(token)) return false;
    return true;
  }

  // Members are built in this order: the server needs the authority, and both fakes need the
  // server.
  TestCa ca_;
  LoopbackServer server_;
  FakeVault vault_;
  FakeGitlab gitlab_;
  EnvBuilder env_;
};

TEST_F(CiRunnersE2eTest, WithoutTheDispatcherThePortalIsNeverAsked) {
  env_.set("TAVREL_GITLAB_TOKEN", "glpat-person-Ci4");
  json record = ask(1);
  EXPECT_EQ(record["data"], (json{{"project", "g/p"}, {"online", json::array()}}));
  EXPECT_TRUE(server_.requests().empty());

  // A configured runner is still looked up, with the person's token.
  runner(9, 200, "online");
  // The blank after the comma is allowed, and the entry that is not a number is passed over
  // without failing the run.
  env_.set("TAVREL_GATE_TRUSTED_RUNNERS", "9, lab-runner");
  record = ask(0);
  EXPECT_EQ(record["data"]["online"], json({9}));
  EXPECT_EQ(asked("/"), (std::vector<std::string>{"/api/v4/runners/9"}));
  EXPECT_TRUE(bearer_is("/api/v4/runners/", "glpat-person-Ci4"));
}

TEST_F(CiRunnersE2eTest, EachTrustedRunnerIsLookedUpOnceInAscendingOrder) {
  install_dispatcher();
  env_.set("TAVREL_GATE_TRUSTED_RUNNERS", "12,5,12");
  // There is no `online` list in this answer, so 12 has to be looked up. The ids 12, 5, 12 and the
  // portal's 12 come down to 5 and 12.
  lent(json{{"runner_ids", {12}}});
  runner(5, 200, "offline");
  runner(12, 200, "online");
  // One online runner is enough for exit 0; the offline 5 is just left out.
  const json record = ask(0);
  EXPECT_EQ(record["data"], (json{{"project", "g/p"}, {"online", {12}}}));
  EXPECT_EQ(asked("/api/v4/runners/"), (std::vector<std::string>{"/api/v4/runners/5", "/api/v4/runners/12"}));
  // Two identities are in play: GitLab gets the bot's token from Vault, the portal the access
  // token from the token endpoint.
  EXPECT_TRUE(bearer_is("/api/v4/runners/", "glpat-bot-Ci4"));
  EXPECT_TRUE(bearer_is("/api/workers/trusted", "machine-access"));
  for (const auto& r : server_.requests()) {
    if (r.path == "/api/workers/trusted") {
      EXPECT_EQ(r.query, "project=g%2Fp");
    }
  }
}

TEST_F(CiRunnersE2eTest, ThePortalsOnlineListCountsWithoutALookup) {
  install_dispatcher();
  env_.set("TAVREL_GATE_TRUSTED_RUNNERS", "12,30,4");
  // 12 is lent but not online: neither looked up nor counted; 4 the portal does not know, so
  // it is asked and follows the portal's ids, which keep the portal's order.
  lent(json{{"runner_ids", {30, 12, 31}}, {"online", {31, 30, 31}}});
  runner(4, 200, "online");
  const json record = ask(0);
  // The portal's list is taken as it stands, with 31 in it twice and though 31 is not configured;
  // 4 is added after its own lookup.
  EXPECT_EQ(record["data"]["online"], json({31, 30, 31, 4}));
  EXPECT_EQ(asked("/api/v4/runners/"), (std::vector<std::string>{"/api/v4/runners/4"}));
}

TEST_F(CiRunnersE2eTest, AnyDoubtAnswersLocal) {
  install_dispatcher();
  env_.set("TAVREL_GATE_TRUSTED_RUNNERS", "3,7,8");
  // The portal lends nothing, so all three configured runners depend on GitLab's answers.
  lent(json{{"runner_ids", json::array()}});
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> runners;  // 3, 7, 8
    // A status other than 200 ends the lookups: when 7 answers 502 or 404, runner 8 is not asked
    // and the count is 2. Unfamiliar states with status 200 do not stop them, so the first case
    // makes 3.
    std::size_t lookups;
  } cases[] = {
      {"other spellings and words", {{200, "Online"}, {200, "paused"}, {200, "online "}}, 3},
      {"the second lookup refused after the first was online", {{200, "online"}, {502, "online"}, {200, "online"}}, 2},
      {"a runner GitLab does not know", {{200, "online"}, {404, "online"}, {200, "online"}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log still holds the earlier cases, so only the difference counts for this one.
    const std::size_t before = asked("/api/v4/runners/").size();
    for (std::size_t i = 0; i < 3; ++i) runner(std::vector<std::uint64_t>{3, 7, 8}[i], c.runners[i].first, c.runners[i].second);
    const json record = ask(1);
    // Runner 3 was online in the last two cases, but one failed lookup discards it and the list
    // stays empty.
    EXPECT_EQ(record["data"], (json{{"project", "g/p"}, {"online", json::array()}}));
    EXPECT_EQ(asked("/api/v4/runners/").size() - before, c.lookups);
  }
}

TEST_F(CiRunnersE2eTest, UnreadableDispatcherCredentialsAnswerLocal) {
  // Valid JSON, but an array instead of an object. Runner 12 would answer `online`, yet it must
  // not be asked.
  env_.temp().write("config/dispatcher.json", "[1, 2]", 0600);
  env_.set("TAVREL_GATE_TRUSTED_RUNNERS", "12");
  runner(12, 200, "online");
  const json record = ask(1);
  EXPECT_EQ(record["data"]["online"], json::array());
  EXPECT_TRUE(asked("/api/v4/runners/").empty());
}

}  // namespace
}  // namespace tavrel::testing

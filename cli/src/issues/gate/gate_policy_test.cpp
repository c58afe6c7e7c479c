// The merge gate's identities against a fake GitLab, Keycloak token route and Vault on loopback
// HTTPS: the merger's one login and one revocation on every road, the person who never reads
// Vault, the dispatcher's machine, and the secret's values read strictly.

#include "cli/src/issues/gate/gate_policy.hpp"

#include <gtest/gtest.h>

#include "testing/issues_lab_fixture.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;
using testing::Reply;

// The "2 h" is the default that stays in force when the value is unreadable. The tests compare the
// whole message, so changing its wording means changing this constant too.
const std::string kVetoWarning = "tier3_veto_hours of the automerge secret is not a non-negative integer: ignored (2 h)";
const std::string kLinesWarning =
    "max_lines of the automerge secret is not a positive integer: ignored (the command-line limits apply)";

class GatePolicyTest : public issues_lab::IssuesLab {
 protected:
  // Runs one complete load against the fake servers. With `merge` true it takes the merger's road;
  // with false, the credentials a test installed decide between the machine and the person. Both
  // buffers are cleared and the Output rebuilt first, so warnings() reports the latest load only,
  // which matters to tests that load several times in a loop.
  std::expected<GatePolicy, CommandError> load(bool merge) {
    const Env env = env_.build();
    LocalRunner runner(env);
    out_text_.clear();
    err_text_.clear();
    out_.emplace(out_text_, err_text_, true);
    return load_gate_policy(*out_, env, env_.config_dir(), "g/p", merge, PortalHost{clock_, curl_client_factory()},
                            runner);
  }

  // Picks the warning messages out of the last load's output, in the order written. Every line
  // must be a JSON object on its own; anything else throws and fails the test.
  std::vector<std::string> warnings() const {
    std::vector<std::string> found;
    std::string_view text = out_text_.text();
    while (!text.empty()) {
      const auto end = text.find('\n');
      const json line = json::parse(text.substr(0, end));
      if (line.value("type", "") == "warning") found.push_back(line["message"]);
      // The last line may lack a newline. Stopping here is needed because npos + 1 wraps to 0, so
      // remove_prefix would remove nothing and the loop would never end.
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
    return found;
  }
};

// Mixes good and bad values in one secret to show that a bad key costs only itself: "two" and "0"
// each give a warning and fall back, while the other keys still take effect. The reviewer policy
// is also trimmed of its outer spaces.
TEST_F(GatePolicyTest, TheMergerLogsInOnceReadsTheSecretsAndRevokesAtOnce) {
  install_merger();
  vault_.set_secret("tavrel/agents/automerge",
                    {{"enabled", "true"}, {"reviewer_policy", " same-vendor-other-model "}, {"max_tier", "2"},
                     {"tier3_veto_hours", "two"}, {"max_lines", "0"}, {"intake_enabled", "true"},
                     {"intake_max_ttl_hours", "+100"}});
  auto policy = load(true);
  ASSERT_TRUE(policy) << policy.error().message;
  EXPECT_EQ(policy->identity, "merger");
  EXPECT_EQ(policy->automerge, GateSwitch::kOn);
  EXPECT_EQ(policy->policy.reviewer_policy, "same-vendor-other-model");
  EXPECT_EQ(policy->policy.max_tier, 2);
  EXPECT_EQ(policy->policy.tier3_veto_hours, 2u);
  EXPECT_FALSE(policy->policy.max_lines);
  EXPECT_EQ(warnings(), (std::vector<std::string>{kVetoWarning, kLinesWarning}));
  EXPECT_EQ(policy->intake, GateSwitch::kOn);
  // "+100" is a valid number, so there is no warning, but the lifetime is capped at 48 h: 48 *
  // 3600 = 172800 seconds.
  EXPECT_EQ(policy->intake_ttl_seconds, 48u * 3600);
  EXPECT_EQ(policy->vault_token_revoked, true);
  EXPECT_TRUE(policy->intake_reader);
  ASSERT_TRUE(policy->machine_access);  // TAVREL_PORTAL names the portal
  EXPECT_EQ(policy->machine_access->portal.url(), server_.url());
  EXPECT_EQ(policy->bot_user, "tavrel-agent");
  EXPECT_EQ(policy->bot_user_id, 100u);
  EXPECT_EQ(vault_.logins(), 1);
  EXPECT_EQ(vault_.revocations(), 1);
  EXPECT_EQ(vault_.last_role(), "tavrel-merger-gate");
  // The size is asserted, not just expected, because the lines below index requests[0]. The single
  // GitLab call is the user lookup that yields bot_user_id.
  const auto requests = gitlab_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/v4/users");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer glpat-merger-Zz9");
  // Tokens belong in headers. This goes through the requests to every fake service, not only
  // GitLab's, and a failure prints the path without the query.
  for (const auto& r : server_.requests()) EXPECT_EQ(r.query.find("glpat"), std::string::npos) << r.path;
}

// An absent secret is an answer, not a failure: both switches read kOff, not kUnknown, because
// Vault was asked. The intake lifetime falls back to 24 h, which is 86400 seconds.
TEST_F(GatePolicyTest, WithoutTheAutomergeSecretTheMergerTakesTheDefaultsSilently) {
  install_merger();
  auto policy = load(true);
  ASSERT_TRUE(policy) << policy.error().message;
  EXPECT_EQ(policy->automerge, GateSwitch::kOff);
  EXPECT_EQ(policy->policy.reviewer_policy, "other-vendor");
  EXPECT_EQ(policy->policy.max_tier, 0);
  EXPECT_EQ(policy->policy.tier3_veto_hours, 2u);
  EXPECT_EQ(policy->intake, GateSwitch::kOff);
  EXPECT_EQ(policy->intake_ttl_seconds, 86400u);
  EXPECT_EQ(warnings(), std::vector<std::string>{});
}

TEST_F(GatePolicyTest, OnlyTheExactWordTrueSwitchesMergingOn) {
  install_merger();
  // Near misses in case, spacing and wording. The switches are compared untrimmed, unlike
  // reviewer_policy, so even " true" leaves merging and intake off.
  for (const std::string word : {"True", " true", "yes", "true "}) {
    SCOPED_TRACE(word);
    vault_.set_secret("tavrel/agents/automerge", {{"enabled", word}, {"intake_enabled", word}});
    auto policy = load(true);
    ASSERT_TRUE(policy) << policy.error().message;
    EXPECT_EQ(policy->automerge, GateSwitch::kOff);
    EXPECT_EQ(policy->intake, GateSwitch::kOff);
  }
}

// The login has already succeeded when the token key turns out to be missing, so the session must
// still be revoked. The caller then gets the error of the read itself, and GitLab is never
// contacted.
TEST_F(GatePolicyTest, AFailedMergerReadStillRevokesThenFailsWithThatRead) {
  install_merger();
  vault_.set_secret("tavrel/agents/tavrel-merger", json::object());
  auto policy = load(true);
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error().code, 6);
  EXPECT_EQ(policy.error().message, "Vault: tavrel/agents/tavrel-merger has no key token");
  EXPECT_EQ(vault_.logins(), 1);
  EXPECT_EQ(vault_.revocations(), 1);
  EXPECT_TRUE(gitlab_requests().empty());
}

// By the time revocation fails the values have been read, so the load succeeds and records false
// in vault_token_revoked. Only the two ends of the warning are checked, which leaves the server's
// own error text in the middle free.
TEST_F(GatePolicyTest, AFailedRevocationWarnsAndThePassGoesOn) {
  install_merger();
  vault_.set_revoke_status(500);
  auto policy = load(true);
  ASSERT_TRUE(policy) << policy.error().message;
  EXPECT_EQ(policy->vault_token_revoked, false);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_TRUE(warnings()[0].starts_with("Vault token not revoked: 500")) << warnings()[0];
  EXPECT_TRUE(warnings()[0].ends_with("; it expires in its TTL"));
}

TEST_F(GatePolicyTest, AMergerTokenWithWhiteSpaceIsRefused) {
  // The token is refused, not trimmed, wherever the white space stands: inside, leading or
  // trailing. U+00A0, the no-break space, shows that the check reaches beyond ASCII.
  for (const std::string token : {"glpat merger", "glpat-merger\n", "glpat\u00a0merger", "\tglpat"}) {
    // Dumping the token as JSON escapes the tab and newline, so a failing case can be told apart
    // in the trace.
    SCOPED_TRACE(json(token).dump());
    install_merger({{"token", token}});
    auto policy = load(true);
    ASSERT_FALSE(policy);
    EXPECT_EQ(policy.error().code, 6);
    EXPECT_EQ(policy.error().message, "the merger's secret has an unexpected shape (empty, or with spaces)");
    EXPECT_FALSE(policy.error().next);
    EXPECT_TRUE(gitlab_requests().empty());
  }
}

TEST_F(GatePolicyTest, MergeWithoutGateCredentialsIsRefusedBeforeAnyRequest) {
  install_machine();  // the dispatcher's file never stands in for the merger's
  // An empty variable must behave just like an unset one, so both go through the same
  // expectations. The code is 5 here, for missing setup, whereas a bad or incomplete secret gives
  // 6.
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty);
    if (empty)
      env_.set("TAVREL_GATE_CREDENTIALS", "");
    else
      env_.unset("TAVREL_GATE_CREDENTIALS");
    auto policy = load(true);
    ASSERT_FALSE(policy);
    EXPECT_EQ(policy.error().code, 5);
    EXPECT_EQ(policy.error().message, "--merge needs the merger's credentials: TAVREL_GATE_CREDENTIALS is not set");
    EXPECT_EQ(policy.error().next, "point TAVREL_GATE_CREDENTIALS at the gate's credentials file (0600)");
    EXPECT_TRUE(server_.requests().empty());
  }
}

// The person has no Vault session, so both switches are kUnknown: "not asked" stays distinct from
// the kOff that a read secret gives. The bot's id is still looked up, with the person's own GitLab
// token.
TEST_F(GatePolicyTest, ThePersonNeverReadsVault) {
  sign_in_person();
  gitlab_.add_user({{"id", 100}, {"username", "tavrel-agent"}});
  auto policy = load(false);
  ASSERT_TRUE(policy) << policy.error().message;
  EXPECT_EQ(policy->identity, "person");
  EXPECT_EQ(policy->automerge, GateSwitch::kUnknown);
  EXPECT_EQ(policy->intake, GateSwitch::kUnknown);
  EXPECT_EQ(policy->intake_ttl_seconds, 86400u);
  EXPECT_FALSE(policy->vault_token_revoked);
  EXPECT_FALSE(policy->intake_reader);
  EXPECT_FALSE(policy->machine_access);
  EXPECT_EQ(policy->bot_user_id, 100u);
  EXPECT_EQ(vault_.logins(), 0);
  // at(0) throws when no request was made, so the test fails cleanly instead of reading past the
  // end.
  EXPECT_EQ(gitlab_requests().at(0).header("Authorization"), "Bearer glpat-person-7Yt");
}

// The machine shares load(false) with the person; the installed dispatcher file makes the
// difference. It learns the merge switch from the secret, but the intake stays kUnknown because
// that part is not read for this identity.
TEST_F(GatePolicyTest, TheMachineIsTheBotGitLabNames) {
  install_machine();
  vault_.set_secret("tavrel/agents/automerge", {{"enabled", "true"}, {"max_lines", "50"}});
  auto policy = load(false);
  ASSERT_TRUE(policy) << policy.error().message;
  EXPECT_EQ(policy->identity, "machine");
  EXPECT_EQ(policy->automerge, GateSwitch::kOn);
  EXPECT_FALSE(policy->policy.max_lines);  // the machine does not read it
  EXPECT_EQ(policy->intake, GateSwitch::kUnknown);
  EXPECT_EQ(policy->bot_user, "tavrel-agent");
  EXPECT_EQ(policy->bot_user_id, 100u);
  EXPECT_TRUE(policy->machine_access);
  EXPECT_EQ(vault_.logins(), 1);
  EXPECT_EQ(vault_.revocations(), 1);
}

// The client_id is a number where text is needed. A person is signed in as well, which proves that
// a broken dispatcher file stops the load instead of falling back to the person's identity.
TEST_F(GatePolicyTest, AnInvalidDispatcherFileEndsTheLoad) {
  env_.temp().write("config/dispatcher.json", "{\"client_id\": 1}", 0600);
  sign_in_person();
  auto policy = load(false);
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error().code, 5);
  EXPECT_TRUE(gitlab_requests().empty());
}

// Covers the shapes a user search can return. A name differing only in case is passed over, and an
// entry with a negative id does not end the search: the next exact match, 3, is taken. An id given
// as text, an object instead of an array, and entries that are not objects give no id and no
// exception.
TEST(GateUsers, TheBotIsTheEntryWithItsExactName) {
  struct Case {
    json answer;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {json::array({{{"username", "Tavrel-Agent"}, {"id", 1}}, {{"username", "tavrel-agent"}, {"id", 2}}}), 2},
      {json::array({{{"username", "tavrel-agent"}, {"id", -1}}, {{"username", "tavrel-agent"}, {"id", 3}}}), 3},
      {json::array({{{"username", "tavrel-agent"}, {"id", "4"}}}), std::nullopt},
      {json::object({{"username", "tavrel-agent"}, {"id", 5}}), std::nullopt},
      {json::array({1, nullptr}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    EXPECT_EQ(find_user_id(c.answer, "tavrel-agent"), c.id);
  }
}

// An absent value is silent, while a present but unusable one warns. " +300 " shows that outer
// spaces and a plus sign are accepted, and 18446744073709551616 is 2^64, one more than a 64-bit
// unsigned integer holds.
TEST(GateSettings, MaxLinesAndIntakeLifetimeReadStrictly) {
  struct Case {
    std::optional<std::string> max_lines;
    std::optional<std::uint64_t> lines;
    bool warned;
  } lines[] = {{std::nullopt, std::nullopt, false}, {" +300 ", 300, false}, {"0", std::nullopt, true},
               {"-1", std::nullopt, true},           {"+", std::nullopt, true},  {"18446744073709551616", std::nullopt, true}};
  for (const auto& c : lines) {
    SCOPED_TRACE(c.max_lines.value_or("(absent)"));
    const auto policy = apply_max_lines(AutomergePolicy{}, c.max_lines);
    EXPECT_EQ(policy.max_lines, c.lines);
    EXPECT_EQ(policy.warnings.size(), c.warned ? 1u : 0u);
  }
  // Lifetimes are in hours and come back in seconds. 49 is cut to 48 h (172800), whereas "0" and
  // "x" are no usable lifetime and give the 24 h default (86400).
  struct Ttl {
    std::optional<std::string> hours;
    std::uint64_t seconds;
  } ttls[] = {{std::nullopt, 86400}, {"1", 3600}, {" 48 ", 172800}, {"49", 172800}, {"0", 86400}, {"x", 86400}};
  for (const auto& c : ttls) {
    SCOPED_TRACE(c.hours.value_or("(absent)"));
    EXPECT_EQ(read_intake_settings("true", c.hours).ttl_seconds, c.seconds);
  }
  EXPECT_FALSE(read_intake_settings(std::nullopt, std::nullopt).enabled);
}

TEST(GateLists, TheVerifyAuthorsAndTrustedRunnersAreReadInLocalDeliveryOnly) {
  // One list with each kind of item: a padded number, a blank that is dropped silently, a word, a
  // signed number, and a number too big for 64 bits. Only the word and the oversized number are
  // named in the warning.
  const std::string listed = " 12, ,x,+7,99999999999999999999";
  struct Case {
    std::string name;
    bool local;
    std::optional<std::string> value;
    std::vector<std::uint64_t> authors;
    std::vector<std::uint64_t> runners;
    std::vector<std::string> warnings;
  } cases[] = {
      {"local, with items that are no id",
       true,
       listed,
       {3, 12, 7},
       {12, 7},
       {"TAVREL_VERIFY_STATUS_AUTHORS: ignored what is not a GitLab user id: x, 99999999999999999999",
        "TAVREL_GATE_TRUSTED_RUNNERS: ignored what is not a runner id: x, 99999999999999999999"}},
      {"local, unset", true, std::nullopt, {3}, {}, {}},
      {"CI delivery does not read them", false, listed, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env::Vars vars;
    if (c.value) vars = {{"TAVREL_VERIFY_STATUS_AUTHORS", *c.value}, {"TAVREL_GATE_TRUSTED_RUNNERS", *c.value}};
    const Env env(vars, "/");
    StringWriter out_text, err_text;
    Output out(out_text, err_text, true);
    // The id 3 passed in comes first in the authors even when the variable is unset, but in CI
    // delivery not even that id is listed. The order of these two calls fixes the order of the
    // expected warnings.
    EXPECT_EQ(read_verify_status_authors(out, env, 3, c.local), c.authors);
    EXPECT_EQ(read_trusted_runners(out, env, c.local), c.runners);
    EXPECT_EQ(out.warnings(), c.warnings);
  }
}

}  // namespace
}  // namespace tavrel

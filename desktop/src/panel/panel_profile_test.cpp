/*
 * Drives the panel's profile calls against a fake command-line program and compares the JSON or
 * error text that comes back. Each test makes its own fixture, scripts the fake's raw answer for a
 * set of command words, then calls the panel by operation name. An answer has to be scripted
 * before the call that needs it. The fake also logs the commands it was started with, and tests
 * read that log to prove that a refused argument never became a command.
 */
#include <gtest/gtest.h>

#include "desktop/src/panel/panel_ops.hpp"
#include "testing/panel_test_fixture.hpp"
#include "testing/fake_tavrel.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

using PanelFixture = BasicPanelFixture<testing::FakeTavrel, testing::TempDir>;

// A failure with code 4 is turned into a successful answer with signed_in false, while code 3
// stays an error whose text joins the message and the next step.
TEST(PanelProfile, WhoIsSignedInOrWhySomeoneIsNot) {
  struct Case {
    std::string name;
    std::string answer;
    std::optional<nlohmann::json> expect;
    std::string error;
  };
  // Roles are judged in two ways: the plain text "admin" is no list and becomes an empty array,
  // but the list ["admin", null] has an unreadable member and fails the whole answer. A name,
  // email or portal of the wrong type just becomes null.
  const std::vector<Case> cases = {
      {"signed out", R"({"type":"result","ok":false,"code":4,"error":"not logged in"})",
       nlohmann::json{{"signed_in", false}, {"session", "signed_out"}}, ""},
      {"expired", R"({"type":"result","ok":false,"code":4,"error":"session expired","next":"tavrel login"})",
       nlohmann::json{{"signed_in", false}, {"session", "expired"}}, ""},
      {"signed in without roles", R"({"type":"result","ok":true,"code":0,"data":{"username":"ana","roles":"admin","token_expires_at":9}})",
       nlohmann::json{{"signed_in", true}, {"username", "ana"}, {"name", nullptr}, {"email", nullptr}, {"portal", nullptr},
                      {"identity", nullptr}, {"roles", nlohmann::json::array()}, {"session_expires_at", 9}},
       ""},
      {"names that are not text", R"({"type":"result","ok":true,"code":0,"data":{"username":{"a":1},"name":["Ana"],"email":7,"portal":true}})",
       nlohmann::json{{"signed_in", true}, {"username", nullptr}, {"name", nullptr}, {"email", nullptr}, {"portal", nullptr},
                      {"identity", nullptr}, {"roles", nlohmann::json::array()}, {"session_expires_at", nullptr}},
       ""},
      {"roles it cannot read", R"({"type":"result","ok":true,"code":0,"data":{"username":"ana","roles":["admin",null]}})",
       std::nullopt, "tavrel gave an unexpected answer"},
      {"another failure", R"({"type":"result","ok":false,"code":3,"error":"portal down","next":"tavrel doctor"})", std::nullopt,
       "portal down (next: tavrel doctor)"},
      {"no answer", "@exit 1", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PanelFixture f;
    f.fake.answer("whoami", c.answer);
    expect_answer(f.call("profile_person"), c.expect, c.error);
  }
}

TEST(PanelProfile, ConnectionsByTheirPagesWord) {
  PanelFixture f;
  // The VPN that is down answers as a failure; its state is still what the page shows.
  f.fake.answer("vpn status",
                R"({"type":"result","ok":false,"code":3,"error":"VPN is off","data":{"state":"off","management_url":"https://vpn.example:33073/x"}})");
  // The member "extra" is there to show that only project, instance and state are passed on.
  f.fake.answer("labs mine", R"({"type":"result","ok":true,"code":0,"data":{"project":"p","instance":"i","state":"ok","extra":1}})");
  EXPECT_EQ(f.call("profile_connection", {{"which", "vpn"}}).value(),
            nlohmann::json({{"state", "off"}, {"reason", nullptr}, {"expires_at", nullptr}, {"device", nullptr},
                            {"network", "vpn.example"}}));
  EXPECT_EQ(f.call("profile_connection", {{"which", "lab"}}).value(),
            nlohmann::json({{"project", "p"}, {"instance", "i"}, {"state", "ok"}}));
  // The word as the page sent it, in place of the braces: only the exact names are connections.
  for (const auto& [word, text] : std::vector<std::pair<std::string, std::string>>{
           {"labs", "no connection labs"}, {"VPN", "no connection VPN"}, {"", "no connection "},
           {"vpn\nlab", "no connection vpn\nlab"}}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(f.call("profile_connection", {{"which", word}}).error(), text);
  }
  // The log holds just the two good calls, so the four refused words were turned away before the
  // program was started.
  EXPECT_EQ(f.fake.calls(), "vpn status --json\nlabs mine --json\n");

  struct Network {
    nlohmann::json address;
    std::optional<std::string> host;
  };
  for (const Network& n : std::vector<Network>{{"https://vpn.example:443", "vpn.example"},
                                               {"https://vpn.example/api", "vpn.example"},
                                               {"vpn.example:443", std::nullopt},
                                               {"https://", std::nullopt},
                                               {"https://h?x=1", "h"},
                                               {3, std::nullopt}}) {
    SCOPED_TRACE(n.address.dump());
    EXPECT_EQ(management_network(n.address), n.host);
  }
}

TEST(PanelProfile, SessionsMostRecentFirstAndRevokedByPlainId) {
  PanelFixture f;
  f.fake.answer("profile sessions",
                R"({"type":"result","ok":true,"code":0,"data":{"sessions":[{"id":"a","last_access":5},{"id":"b","last_access":null},{"id":"c","last_access":9},{"id":"d","last_access":1.5},{"id":"e","last_access":9}]}})");
  auto listed = f.call("profile_sessions");
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> order;
  for (const auto& s : listed->at("sessions")) order.push_back(s.at("id"));
  // c and e share 9 and keep their listed order, then comes a with 5. The null of b and the
  // fraction 1.5 of d both count as no time, so they go last, again as listed.
  EXPECT_EQ(order, (std::vector<std::string>{"c", "e", "a", "b", "d"}));
  // The fake gives two members per session, yet seven come out: the answer has a fixed shape.
  EXPECT_EQ(listed->at("sessions")[0].size(), 7u);

  for (const auto& [value, refusal] : hostile_names()) {
    SCOPED_TRACE(value);
    EXPECT_EQ(f.call("session_revoke", {{"id", value}}).error(), refusal);
  }
  // Still only the listing is logged, so no hostile id reached a command line.
  EXPECT_EQ(f.fake.calls(), "profile sessions --json\n");
  f.fake.answer("profile revoke s-1 --yes", R"({"type":"result","ok":true,"code":0,"data":{"revoked":true}})");
  EXPECT_EQ(f.call("session_revoke", {{"id", "s-1"}}).value(), nlohmann::json({{"revoked", true}}));
}

TEST(PanelProfile, SigningOutForgetsThePersonAndGitLabOpensOnlyHttps) {
  PanelFixture f;
  {
    // A context is put in place so that sign_out has something to clear. The inner block gives the
    // lock back before the call.
    std::lock_guard lock(f.panel->context_mutex);
    f.panel->context = Context{};
  }
  f.fake.answer("logout", R"({"type":"result","ok":true,"code":0,"data":{"forgotten":true}})");
  EXPECT_EQ(f.call("sign_out").value(), nlohmann::json({{"forgotten", true}, {"revoked", nullptr}}));
  EXPECT_FALSE(current_context(*f.panel));

  std::vector<std::string> opened;
  // Records the address in place of opening it, so the test can tell a refused address from an
  // opened one.
  f.panel->hooks.open_address = [&](std::string_view address) -> std::expected<void, std::string> {
    opened.emplace_back(address);
    return {};
  };
  f.fake.answer("gitlab connect --no-open", R"({"type":"result","ok":true,"code":0,"data":{"url":"http://gitlab.example/oauth"}})");
  EXPECT_FALSE(f.call("gitlab_connect"));
  f.fake.answer("gitlab connect --no-open", R"({"type":"result","ok":true,"code":0,"data":{}})");
  EXPECT_EQ(f.call("gitlab_connect").error(), "the portal gave no GitLab page to open");
  // Checked after both refusals, the http address and the missing one, and before the https answer
  // that does open.
  EXPECT_TRUE(opened.empty());
  f.fake.answer("gitlab connect --no-open", R"({"type":"result","ok":true,"code":0,"data":{"url":"https://gitlab.example/oauth"}})");
  EXPECT_EQ(f.call("gitlab_connect").value(), nlohmann::json({{"opened", true}}));
  EXPECT_EQ(opened, std::vector<std::string>{"https://gitlab.example/oauth"});
}

}  // namespace
}  // namespace tavrel::desktop

/*
 * Pins the exact data and texts made by the account model, mostly as tables of an answer and its
 * expected result. Besides the normal answers, the rows cover missing members, members of the
 * wrong type and answers that are no object, since the model has to give a usable result for each
 * of them. Nothing here needs a portal or a file.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/account/account_model.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// whoami_text is fed the data just built, so each row checks both functions and that they agree on
// the members.
TEST(WhoamiData, TakesWhatTheAnswerHasAndNullsTheRest) {
  struct Case {
    const char* name;
    json me;
    std::optional<std::string> agent;
    std::optional<std::uint64_t> expires;
    AccountIdentity identity;
    json expected;
    std::string text;
  };
  // The first row shows that an unknown member ("extra") is dropped. The second shows that a
  // number as username becomes "", which leaves the text starting with a blank. In the third the
  // whole answer is null, yet portal, expiry and identity stand, because they do not come from the
  // answer.
  const Case cases[] = {
      {"session with agent",
       json{{"username", "ann"}, {"name", "Ann"}, {"email", "a@x"}, {"roles", {"dev"}}, {"extra", 1}},
       "codex", 1700000300u, AccountIdentity::kSession,
       json{{"username", "ann"}, {"name", "Ann"}, {"email", "a@x"}, {"roles", {"dev"}}, {"portal", "https://p"},
            {"agent", "codex"}, {"token_expires_at", 1700000300u}, {"identity", "session"}},
       "ann on https://p via the session (agent: codex)"},
      {"workspace, username not a text", json{{"username", 5}}, std::nullopt, std::nullopt,
       AccountIdentity::kWorkspace,
       json{{"username", ""}, {"name", nullptr}, {"email", nullptr}, {"roles", nullptr}, {"portal", "https://p"},
            {"agent", nullptr}, {"token_expires_at", nullptr}, {"identity", "workspace credential (read-only)"}},
       " on https://p via the workspace credential (read-only)"},
      {"answer not JSON", json(nullptr), std::nullopt, 5u, AccountIdentity::kSession,
       json{{"username", ""}, {"name", nullptr}, {"email", nullptr}, {"roles", nullptr}, {"portal", "https://p"},
            {"agent", nullptr}, {"token_expires_at", 5u}, {"identity", "session"}},
       " on https://p via the session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = whoami_data(c.me, "https://p", c.agent, c.expires, c.identity);
    EXPECT_EQ(data, c.expected);
    EXPECT_EQ(whoami_text(data), c.text);
  }
}

TEST(DotfilesBody, NoneInAnyCaseOrNothingClearsIt) {
  struct Case {
    std::string value;
    json dotfiles;
  };
  // The clearing rows mix casing, blanks and a tab. "nonesuch" guards against a prefix comparison:
  // it starts with "none" but has to stay a value.
  const Case cases[] = {
      {"NONE", nullptr},          {"  None  ", nullptr},
      {" none\t", nullptr},       {"", nullptr},
      {"   ", nullptr},           {"  group/project  ", "group/project"},
      {"nonesuch", "nonesuch"},   {"https://git.example/x.git", "https://git.example/x.git"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The inner parentheses keep the commas of the braced JSON from splitting the macro's
    // arguments.
    EXPECT_EQ(dotfiles_body(c.value), (json{{"dotfiles", c.dotfiles}}));
  }
}

TEST(ProfileRenderers, TextsOfEachAnswer) {
  struct Case {
    const char* name;
    // The renderers share this signature, which lets one table hold the rows of several.
    std::string (*render)(const json&);
    json answer;
    std::string text;
  };
  // Shared by four rows: null, a missing member, a wrong type and an answer that is no object read
  // alike as no dotfiles.
  const std::string none = "dotfiles: none\nSet one: tavrel profile dotfiles <url|group/project>\n";
  // Texts are compared whole, newline included. In the revoked and signed-out rows the value
  // appears as JSON, hence the quotes around abc and the word null where the member is absent.
  const Case cases[] = {
      {"profile with dotfiles", render_profile_text, json{{"dotfiles", "g/p"}},
       "dotfiles: g/p\n(applied on the first boot of workspaces you create from now on)\n"},
      {"dotfiles null", render_profile_text, json{{"dotfiles", nullptr}}, none},
      {"dotfiles missing", render_profile_text, json::object(), none},
      {"dotfiles a number", render_profile_text, json{{"dotfiles", 3}}, none},
      {"profile not an object", render_profile_text, json(nullptr), none},
      {"no sessions member", render_profile_sessions, json::object(), "no session\n"},
      {"empty sessions", render_profile_sessions, json{{"sessions", json::array()}}, "no session\n"},
      {"revoked text", render_session_revoked, json{{"revoked", "abc"}}, "\"abc\": ended\n"},
      {"revoked absent", render_session_revoked, json::object(), "null: ended\n"},
      {"signed out", render_signed_out_everywhere, json{{"sessions_ended", 3}}, "signed out everywhere (3 sessions)\n"},
      {"signed out, no count", render_signed_out_everywhere, json(nullptr), "signed out everywhere (null sessions)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.render(c.answer), c.text);
  }
}

TEST(ProfileRenderers, SessionsInColumnsWithTheCurrentOneMarked) {
  // The second session has no "ip" and an unknown "started"; the third has nothing but a false
  // "current". Missing members have to keep their column width.
  json answer{{"sessions",
               {{{"id", "0b7d"}, {"clients", {"lab-portal", "tavrel-cli"}}, {"ip", "10.0.0.1"}, {"current", true}},
                {{"id", "9c2f"}, {"clients", {"tavrel-cli"}}, {"started", 1}},
                {{"current", false}}}}};
  // Padding is width minus length: "0b7d" leaves 38 - 4 = 34 blanks, the joined clients 24 - 21 =
  // 3 and the address 16 - 8 = 8. In the second line "tavrel-cli" leaves 24 - 10 = 14.
  const std::string expected = std::string("0b7d") + std::string(34, ' ') + " " + "lab-portal,tavrel-cli" +
                               std::string(3, ' ') + " " + "10.0.0.1" + std::string(8, ' ') + " (this one)\n" +
                               "9c2f" + std::string(34, ' ') + " " + "tavrel-cli" + std::string(14, ' ') + " " +
                               std::string(16, ' ') + "\n" + std::string(38, ' ') + " " + std::string(24, ' ') +
                               " " + std::string(16, ' ') + "\n";
  EXPECT_EQ(render_profile_sessions(answer), expected);
  EXPECT_EQ(profile_session_line(json(3)), std::string(80, ' ') + "\n");  // not an object: a line of blanks
}

// Columns count characters, wide ones too; only string clients and the JSON true count; an
// element that is no object is a line of blanks.
TEST(ProfileRenderers, SessionColumnsCountCharactersAndReadOnlyTheirOwnTypes) {
  // The first id has three characters but eight bytes, so a count of bytes would pad it wrongly.
  // Neither the text "true" nor the number 1 may mark a session as the current one.
  json answer{{"sessions",
               {{{"id", "\u65e5\u672c\u00e9"}, {"clients", {"a", 7, "b"}}, {"ip", "10.0.0.2"}, {"current", "true"}},
                "not an object",
                {{"id", std::string(40, 'x')}, {"current", 1}}}}};
  // Three characters leave 38 - 3 = 35 blanks. The id of 40 characters is longer than its column:
  // it gets no padding, is not cut, and pushes the rest of its line two places to the right.
  const std::string expected = "\u65e5\u672c\u00e9" + std::string(35, ' ') + " a,b" + std::string(21, ' ') + " 10.0.0.2" +
                               std::string(8, ' ') + "\n" + std::string(80, ' ') + "\n" + std::string(40, 'x') + " " +
                               std::string(24, ' ') + " " + std::string(16, ' ') + "\n";
  EXPECT_EQ(render_profile_sessions(answer), expected);
}

}  // namespace
}  // namespace tavrel

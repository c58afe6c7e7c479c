// `apps`: the human texts as golden files of fixture answers (old member names read), the one
// request of each subcommand with its path segments and queries, the closure's entries refused
// before any identity, the applications identity without a session, and the two wordings of a
// refusal (the operators' for the fleet reads and writes, the client's for the dependencies).

#include "cli/src/apps/apps.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/fake_fleet_portal.hpp"
#include "testing/golden_text.hpp"
#include "testing/portal_family_fixture.hpp"
#include "testing/wrong_shapes.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

// Each pair names a text under testdata and the renderer it belongs to, so a changed column or
// word in these four texts shows up as a difference from a stored file.
TEST(AppsTexts, GoldenTextsOfFixtureAnswers) {
  testing::expect_golden_texts("cli/src/apps/testdata", {
                                   {"list", apps::render_apps_list},
                                   {"show", apps::render_app_show},
                                   {"events", apps::render_app_run_events},
                                   {"timeline", apps::render_app_timeline},
                               });
}

// Inputs here are short of members or hold the wrong kind. With both "updates":[1] and
// "deployments":[1,2] the newer name wins and the count is 1; with "updates":null the old name is
// read and the count is 2. The string "true" does not pass for the boolean, so "available",
// "existing" and "ready" then read as not true.
TEST(AppsTexts, DefaultsOfMissingMembers) {
  struct Case {
    std::string got;
    std::string expected;
  } cases[] = {
      {apps::render_apps_list(json::parse(R"({"applications":[]})")), "no applications\n"},
      {apps::render_app_show(json::parse(R"({"updates":[1],"deployments":[1,2]})")), "- - [-] \n1 updates\n"},
      {apps::render_app_show(json::parse(R"({"updates":null,"deployments":[1,2]})")), "- - [-] \n2 updates\n"},
      {apps::render_app_run_events(json::parse(R"({"update":{"outcome":"done"},"deployment":{"outcome":"old"}})")),
       "done\nnext: null\n"},
      {apps::render_app_timeline(json::parse(R"({"available":"true","events":[{"kind":"x"}]})")),
       "no evidence: the server is not on the ov indexer\n"},
      {apps::render_app_timeline(json::parse(R"({"available":true,"release":null})")), "0 incidents\nnext_before: null\n"},
      {apps::render_migrations_issue(json::parse(R"({"project":"g/sorel","iid":17,"existing":true,"url":"u"})")),
       "g/sorel#17 already open, noted again: u\n"},
      {apps::render_migrations_issue(json::parse(R"({"existing":"true"})")), "-#null opened: -\n"},
      {apps::render_deps_graph(json::parse(
           R"({"summary":{"applications":12,"edges":20,"databases":5,"errors":1,"warnings":2,"infos":0}})")),
       "12 applications, 20 edges, 5 databases; 1 errors, 2 warnings, 0 infos\n"},
      {apps::render_deps_graph(json::object()),
       "null applications, null edges, null databases; null errors, null warnings, null infos\n"},
      {apps::render_closure_readiness(json::parse(R"({"ready":true})")), "ready: nothing else blocks it\n"},
      {apps::render_closure_readiness(json::parse(R"({"ready":"true"})")), "not ready: see the closure's findings\n"},
  };
  // EXPECT rather than ASSERT, so one wrong text does not hide the cases after it.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

// At code 5, words naming tavrel-devs, from the data's "error" or else the message, give way to
// the role rule; other words such as "no such app" are taken as they are. A "next" text in the
// data wins over "ask an admin". At code 7 the message stays even though it names tavrel-devs, and
// the number 3 as "next" gives no hint.
TEST(AppsRefusals, OpsErrorTakesThePortalsWordsThenTheRoleRule) {
  struct Case {
    int code;
    std::string message;
    json data;
    std::string expected_message;
    std::optional<std::string> expected_next;
  } cases[] = {
      {5, "refused", json{{"error", "only tavrel-devs and admins"}}, "the portal refused: tavrel ops needs an admin or operator",
       "ask an admin"},
      {5, "refused", json{{"error", "in tavrel-devs"}, {"next", "ask ops"}}, "the portal refused: tavrel ops needs an admin or operator",
       "ask ops"},
      {5, "tavrel-devs only", nullptr, "the portal refused: tavrel ops needs an admin or operator", "ask an admin"},
      {7, "tavrel-devs down", json{{"next", 3}}, "tavrel-devs down", std::nullopt},
      {5, "x", json{{"error", "no such app"}, {"next", "tavrel apps list"}}, "no such app", "tavrel apps list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_message);
    CommandError error = new_command_error(c.code, c.message);
    // A null in the table means an error without data; assigning it would instead set the optional
    // to a JSON null, which is a different case.
    if (!c.data.is_null()) error.data = c.data;
    const CommandError mapped = apps::ops_error(error);
    EXPECT_EQ(mapped.message, c.expected_message);
    EXPECT_EQ(mapped.next, c.expected_next);
    EXPECT_EQ(mapped.code, c.code);
    // The mapping changes words and hint only: code and data must come through untouched, so a
    // caller can still read the portal's own answer.
    EXPECT_EQ(mapped.data, error.data);
  }
}

// The command table of these tests holds the one family "apps". portal_ is built on server_, which
// the base class owns, so the base has to be constructed first and outlives it.
class AppsTest : public testing::PortalFamilyTest {
 protected:
  AppsTest() : PortalFamilyTest({{"apps", apps::add_apps_grammar, apps::run_apps_command, true}}), portal_(server_) {}

  testing::FakeFleetPortal portal_;
};

// A value stays one path segment whatever it holds: "a/b" becomes a%2Fb, and a typed "%2F.."
// becomes %252F.. because the percent sign is encoded too, while "~" is left alone. Queries go out
// as since, before, limit, kind, not in the order typed, and a limit of 0 is still sent. A closure
// entry splits at its first "=", and the last entry for a name wins: "a=1" then "a==3" sends "=3"
// for a.
TEST_F(AppsTest, EachSubcommandSendsOneRequest) {
  sign_in();
  // The path the timeline cases share, with the space of "pre prod" and the slash of "a/b" already
  // encoded.
  const std::string t = "/api/applications/servers/pre%20prod/SITE-1/apps/a%2Fb/timeline";
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string target;
    std::string body;
  } cases[] = {
      {{"list"}, "GET", "/api/applications", ""},
      {{"list", "--refresh"}, "GET", "/api/applications?refresh=1", ""},
      {{"show", "a/b c~"}, "GET", "/api/applications/a%2Fb%20c~", ""},
      {{"show", "%2F.."}, "GET", "/api/applications/%252F..", ""},
      {{"events", "web", "h1", "42"}, "GET", "/api/applications/web/runs/h1/42/events", ""},
      {{"events", "web", "h1", "42", "--after", "0"}, "GET", "/api/applications/web/runs/h1/42/events?after=0", ""},
      {{"timeline", "pre prod", "SITE-1", "a/b"}, "GET", t, ""},
      {{"timeline", "pre prod", "SITE-1", "a/b", "--limit", "5000"}, "GET", t + "?limit=5000", ""},
      {{"timeline", "pre prod", "SITE-1", "a/b", "--kind", "health,error", "--limit", "0", "--before", "b", "--since",
        "2026-12-01T00:00:00+01:00"},
       "GET", t + "?since=2026-12-01T00%3A00%3A00%2B01%3A00&before=b&limit=0&kind=health%2Cerror", ""},
      {{"migrations-issue", "lab~", "h", "a b"}, "POST", "/api/applications/servers/lab~/h/apps/a%20b/migrations-issue", ""},
      {{"events", "w~1", "h~", "4~2"}, "GET", "/api/applications/w~1/runs/h~/4~2/events", ""},
      {{"timeline", "~p", "s~", "a~", "--kind", "~"}, "GET", "/api/applications/servers/~p/s~/apps/a~/timeline?kind=~", ""},
      {{"deps", "graph"}, "GET", "/api/dependencies", ""},
      {{"deps", "show", "a/b"}, "GET", "/api/applications/a%2Fb/dependencies", ""},
      {{"deps", "show", "a~b"}, "GET", "/api/applications/a~b/dependencies", ""},
      {{"deps", "closure", "--app", "a=1", "--app", "b=2", "--app", "a==3"}, "POST", "/api/dependencies/closure",
       R"({"apps":{"a":"=3","b":"2"},"include_prereleases":false})"},
      {{"deps", "closure", "--app", "a=1", "--include-prereleases"}, "POST", "/api/dependencies/closure",
       R"({"apps":{"a":"1"},"include_prereleases":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The answer carries a "url" text because migrations-issue accepts no answer without one; the
    // same body then serves all the cases.
    portal_.answer(c.method, c.target, Reply{200, R"({"ok":1,"url":"u"})"});
    std::vector<std::string> args{"apps"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto outcome = run(args, true);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, 0);
    // Cases run one after another, so the last recorded call is the one this case made.
    const auto call = portal_.fleet_calls().back();
    EXPECT_EQ(call.method, c.method);
    EXPECT_EQ(call.target, c.target);
    EXPECT_EQ(call.body, c.body);
    // The record is the portal's answer unchanged, even with members such as "ok" that no text
    // renderer knows.
    EXPECT_EQ(data(), json::parse(R"({"ok":1,"url":"u"})"));
  }
  // The dependencies of one application: its name as typed, then the answer indented.
  ASSERT_EQ(run({"apps", "deps", "show", "a/b"}), 0);
  // No answer is set for this run: it relies on the one the loop gave for a%2Fb/dependencies. The
  // heading shows "a/b" as typed, not in its encoded form.
  EXPECT_EQ(out_.text(), "a/b\n{\n  \"ok\": 1,\n  \"url\": \"u\"\n}\n");
}

// A 204 is an answer with nothing in it: a read shows nothing; a change is done only when its
// answer names the issue.
TEST_F(AppsTest, AnEmptyAnswerIsNothingToAReadAndNoProofToAChange) {
  sign_in();
  portal_.answer("GET", "/api/applications", Reply{204, ""});
  auto read = run({"apps", "list"}, true);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, 0);
  // The record is a JSON null, so a script can tell "no content" from an empty list.
  EXPECT_EQ(data(), nullptr);

  const std::string issue = "/api/applications/servers/lab/h/apps/a/migrations-issue";
  // An empty body, an empty object, and an answer with project and iid but no "url" all fail
  // alike: a success status alone does not show that the issue exists.
  for (const Reply& reply : {Reply{204, ""}, Reply{200, "{}"}, Reply{200, R"({"project":"g/a","iid":3})"}}) {
    SCOPED_TRACE(reply.body);
    portal_.answer("POST", issue, reply);
    auto change = run({"apps", "migrations-issue", "lab", "h", "a"}, true);
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error().code, 1);
    EXPECT_EQ(change.error().message, issue + R"(: unexpected answer (no "url" text): is the CLI older than the portal?)");
  }
  // The same demand for a "url" text, put to the wrong shapes that the tests of changes share.
  for (const testing::WrongShape& shape : testing::wrong_change_shapes(issue, {"url"}, "text", "7")) {
    SCOPED_TRACE(shape.body);
    portal_.answer("POST", issue, Reply{200, shape.body});
    testing::expect_refused_shape(run({"apps", "migrations-issue", "lab", "h", "a"}, true), shape);
  }
}

// One bad closure entry refuses the whole command, even after a good "a=1". Both sides of the "="
// must be non-empty, and the entry is quoted with escapes, so a quote or line break in it cannot
// disturb the message. The limit 4294967296 is 2^32, one more than 32 unsigned bits hold.
TEST_F(AppsTest, BadArgumentsAreRefusedBeforeAnyIdentity) {
  // The shared end of the path segment refusals; the loop below also uses it to tell them from the
  // closure's.
  const std::string kNotASegment = "it is empty, \".\" or \"..\"";
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: the grammar's own
  } cases[] = {
      {{"apps", "deps", "closure", "--app", "a=1", "--app", "a"}, "\"a\": expected app=version"},
      {{"apps", "deps", "closure", "--app", "=1"}, "\"=1\": expected app=version"},
      {{"apps", "deps", "closure", "--app", "a="}, "\"a=\": expected app=version"},
      {{"apps", "deps", "closure", "--app", "x\"\n"}, "\"x\\\"\\n\": expected app=version"},
      {{"apps", "show", ".."}, "\"..\" is not a usable application: " + kNotASegment},
      {{"apps", "deps", "show", "."}, "\".\" is not a usable application: " + kNotASegment},
      {{"apps", "timeline", "e", "", "a"}, "\"\" is not a usable host: " + kNotASegment},
      {{"apps", "migrations-issue", "..", "h", "a"}, "\"..\" is not a usable environment: " + kNotASegment},
      {{"apps", "timeline", "e", "h", "."}, "\".\" is not a usable application: " + kNotASegment},
      {{"apps", "deps", "closure"}, ""},
      {{"apps", "timeline", "e", "h", "a", "--limit", "-1"}, ""},
      {{"apps", "timeline", "e", "h", "a", "--limit", "4294967296"}, ""},
      {{"apps", "events", "a", "h", "1", "--after", "x"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Nobody has signed in, so code 2 here, where a missing session would give 4, shows that the
    // arguments are checked first.
    auto outcome = run(c.args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
    // Where the grammar refuses, only the code is pinned, so its wording can change without
    // touching this test.
    if (!c.message.empty()) {
      EXPECT_EQ(outcome.error().message, c.message);
      // A value refused as a path segment gets the house's usage hint; the closure's entries none.
      if (c.message.ends_with(kNotASegment)) {
        EXPECT_EQ(outcome.error().next, "tavrel --help, or tavrel describe --json");
      } else {
        EXPECT_EQ(outcome.error().next, std::nullopt);
      }
      // The refusal is made locally, so there is no portal answer to attach.
      EXPECT_EQ(outcome.error().data, std::nullopt);
    }
  }
  // Checked once after the loop: none of the cases may have reached the server.
  EXPECT_TRUE(server_.requests().empty());
  // The control for the loop: in the same state, well-formed arguments get as far as the identity
  // and fail there with code 4.
  auto no_session = run({"apps", "list"});
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().code, 4);
}

// There is no sign_in here. The read must succeed on the applications identity alone, and the
// header check shows that its token is what was sent.
TEST_F(AppsTest, TheApplicationsIdentityNeedsNoSession) {
  use_apps_identity();
  portal_.answer("GET", "/api/applications", Reply{200, R"({"applications":[]})"});
  ASSERT_EQ(run({"apps", "list"}), 0);
  EXPECT_EQ(out_.text(), "no applications\n");
  EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer apps-token");
}

TEST_F(AppsTest, RefusalsAndAnswersThatAreNoJson) {
  sign_in();
  // One body serves both routes, so a difference between the two refusals can only come from how
  // each command words it.
  const std::string devs = R"({"error":"only tavrel-devs may read this"})";
  portal_.answer("GET", "/api/applications", Reply{403, devs});
  portal_.answer("GET", "/api/dependencies", Reply{403, devs});
  portal_.answer("GET", "/api/applications/x", Reply{200, "<html>", "text/html"});
  auto fleet = run({"apps", "list"});
  ASSERT_FALSE(fleet);
  EXPECT_EQ(fleet.error().code, 5);
  EXPECT_EQ(fleet.error().message, "the portal refused: tavrel ops needs an admin or operator");
  EXPECT_EQ(fleet.error().next, "ask an admin");
  // The message no longer names tavrel-devs, but the data keeps the portal's body as it came.
  EXPECT_EQ(fleet.error().data, json::parse(devs));

  auto deps = run({"apps", "deps", "graph"});
  ASSERT_FALSE(deps);
  EXPECT_EQ(deps.error().code, 5);
  // Only the difference is pinned: the dependencies use the client's general wording, which may
  // change without breaking this test.
  EXPECT_NE(deps.error().message, fleet.error().message);

  auto html = run({"apps", "show", "x"});
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().code, 1);
  // rfind with position 0 is a test for a prefix. The answer had status 200, so the error comes
  // from its content; the detail in the parentheses is left open.
  EXPECT_EQ(html.error().message.rfind("/api/applications/x: unexpected answer (", 0), 0u) << html.error().message;
}

}  // namespace
}  // namespace tavrel

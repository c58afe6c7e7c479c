/*
 * Checks the `develop`, `try` and `sites` commands from the parsed line to the request sent and
 * the text printed. The fixture tests run whole command lines against a fake portal: they sign in,
 * register a reply for a method and path, run the command, then read the last request and the
 * output. The other tests call the grammar, the parsers and the start-body builder directly, with
 * no server. Many replies are incomplete or oddly typed on purpose, because the renderers must
 * give a text for any shape.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/lab_portal/lab_portal.hpp"
#include "testing/fake_clock.hpp"
#include "testing/portal_family_fixture.hpp"
#include "testing/fake_runner/fake_runner.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

class LabPortalTest : public testing::PortalFamilyTest {
 protected:
  // Each command word is registered with its grammar and its run function, so run() takes the same
  // path from words to outcome for all three families.
  LabPortalTest() : PortalFamilyTest({{"develop", add_develop_grammar, run_develop_command, true},
                                      {"try", add_try_grammar, run_try, true},
                                      {"sites", add_sites_grammar, run_sites_command, true}}) {}
};

TEST_F(LabPortalTest, GuardsAndBadIdsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  // Without a session every command that needs the portal stops at the session, bad ids included.
  const Case signed_out[] = {
      {{"develop", "run-tests"}, 5, "the scenarios pipeline uses CI compute: not started without --yes"},
      {{"try", "show", ".."}, 4, "not logged in"},
      {{"sites", "show", ".."}, 4, "not logged in"},
      {{"try", "ls"}, 4, ""},
      {{"try", "free", "p/a"}, 4, ""},
  };
  const Case signed_in[] = {
      {{"try", "rm", ""}, 2, "\"\" is not a usable Try environment id: it is empty, \".\" or \"..\""},
      {{"try", "show", ".."}, 2, "\"..\" is not a usable Try environment id: it is empty, \".\" or \"..\""},
      {{"try", "extend", "."}, 2, "\".\" is not a usable Try environment id: it is empty, \".\" or \"..\""},
      {{"sites", "show", ".."}, 2, "\"..\" is not a usable site: it is empty, \".\" or \"..\""},
  };
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto outcome = run(c.args);
    // An ASSERT inside the lambda leaves the lambda only. It still protects the error() calls
    // below, and the loop goes on with the next case.
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, c.code);
    // An empty message in the table means that only the code is checked.
    if (!c.message.empty()) {
      EXPECT_EQ(outcome.error().message, c.message);
    }
  };
  for (const auto& c : signed_out) check(c);
  EXPECT_EQ(run({"develop", "run-tests"}).error().next, "tavrel develop run-tests --yes");
  // Must stand between the two loops: the first table holds only without a session, the second
  // only with one.
  sign_in();
  for (const auto& c : signed_in) check(c);
  // Checked once at the end, so it covers the refused commands of both tables.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(LabPortalTest, FreeRefusesBadReferencesAndAMissingYes) {
  sign_in();
  // A machine is "project/name": one slash with text on both sides. The good "p/ok" ahead of the
  // bad one shows that a single bad reference refuses the whole command, and the given `--yes`
  // rules out the confirmation as the reason.
  for (std::string bad : {"a/b/c", "/b", "a/"}) {
    SCOPED_TRACE(bad);
    auto outcome = run({"try", "free", "p/ok", bad, "--yes"});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
  }
  auto outcome = run({"try", "free", "p/a", "q/b", "--scenario", "s1"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 5);
  EXPECT_EQ(outcome.error().message, "switching off p/a, q/b stops what runs on it: not done without --yes");
  // The confirmation keeps the --scenario: without it the plan the portal checks again is another.
  EXPECT_EQ(outcome.error().next,
            "tavrel try free p/a q/b --scenario s1 --yes (tavrel try capacity shows what the plan proposes)");
  // Covers the three bad references and the unconfirmed call: none of them reached the portal.
  EXPECT_TRUE(server_.requests().empty());

  server_.on("POST", "/api/scenarios/capacity/free",
             Reply{200, R"({"stopped":["p/a",null],"refused":[["q/b","busy"]]})"});
  // A successful outcome compares equal to its exit code, 0.
  ASSERT_EQ(run({"try", "free", "p/a", "q/b", "--scenario", "s1", "--yes"}), 0);
  // The machines keep the order in which they were typed, and the scenario travels with them.
  EXPECT_EQ(json::parse(server_.requests().back().body), json({{"stop", {"p/a", "q/b"}}, {"scenario", "s1"}}));
  // A null among the stopped machines shows as "-", and a refused entry that is no text is printed
  // as its JSON.
  EXPECT_EQ(out_.text(), "switched off p/a\nswitched off -\nnot switched off: [\"q/b\",\"busy\"]\n");
}

TEST_F(LabPortalTest, TryRequestsEncodeTheIdAndRelayTheAnswer) {
  sign_in();
  server_.on("GET", "/api/scenarios/a/b c",
             Reply{200, R"({"id":"a/b c","state":"preparing","progress":{"percent":0},"url":null,"error":null})"});
  ASSERT_EQ(run({"try", "show", "a/b c"}), 0);
  // The reply is registered under the plain path, while `target` holds the request as sent. The
  // slash inside the id must be %2F, or it would split the id into two path segments.
  EXPECT_EQ(server_.requests().back().target, "/api/scenarios/a%2Fb%20c");
  // A percent of 0 is still progress and is shown. The missing title becomes "-", and the null url
  // and error add no line.
  EXPECT_EQ(out_.text(), "a/b c  preparing  -\n  preparing: 0%\n");

  server_.on("DELETE", "/api/scenarios/t1", Reply{204, ""});
  ASSERT_EQ(run({"--json", "try", "rm", "t1"}, true), 0);
  // The 204 has no body, so the command builds this result itself from the id it was given.
  EXPECT_EQ(data(), json({{"removed", "t1"}}));
  ASSERT_EQ(run({"try", "rm", "t1"}), 0);
  EXPECT_EQ(out_.text(), "t1 removed\n");

  server_.on("POST", "/api/scenarios/t1/check",
             Reply{200, R"({"id":"t1","state":"ready","title":"T","users":[{"ok":false},{"login":"u","ok":true},{}]})"});
  ASSERT_EQ(run({"try", "check", "t1"}), 0);
  // `ok` has three outcomes: false is "fail", true is "ok" and missing is "-". A missing login is
  // "-" too.
  EXPECT_EQ(out_.text(), "t1  ready  T\n  -: fail\n  u: ok\n  -: -\n");

  server_.on("POST", "/api/scenarios/t1/extend", Reply{200, R"({"id":"t1","expires_at":"2026-12-30"})"});
  ASSERT_EQ(run({"try", "extend", "t1"}), 0);
  EXPECT_EQ(out_.text(), "t1  -  -\n  expires 2026-12-30\n");

  server_.on("POST", "/api/scenarios/a/b/reset-data",
             Reply{200, R"({"id":"a/b","state":"preparing","progress":{"percent":3}})"});
  ASSERT_EQ(run({"try", "reset-data", "a/b"}), 0);
  // Only the id is encoded; the slash before the action remains a separator.
  EXPECT_EQ(server_.requests().back().target, "/api/scenarios/a%2Fb/reset-data");
  EXPECT_EQ(out_.text(), "a/b  preparing  -\n  preparing: 3%\n");
  // Users that are no array add no lines, and the view of the environment is still printed.
  EXPECT_EQ(render_try_check(json{{"id", "t1"}, {"users", "none"}}), "t1  -  -\n");

  server_.on("POST", "/api/scenarios", Reply{201, R"({"state":"preparing"})"});
  ASSERT_EQ(run({"try", "start", "--app", "a", "--version", "1.2", "--data", "d"}), 0);
  EXPECT_EQ(json::parse(server_.requests().back().body), json({{"app", "a"}, {"version", "1.2"}, {"data", "d"}}));
  // The state alone is enough to show that the start was made. Without an id, the follow-up line
  // carries "-" in its place.
  EXPECT_EQ(out_.text(), "-  preparing  -\n  follow it: tavrel try show -\n");
  // An id the portal gave that begins with "-" is a value of the command, not an option.
  server_.on("POST", "/api/scenarios", Reply{201, R"({"id":"-t 1","state":"preparing"})"});
  ASSERT_EQ(run({"try", "start", "--app", "a", "--version", "1.2", "--data", "d"}), 0);
  // The id needs both protections: `--` because it begins with a dash, and the quotes because it
  // contains a space.
  EXPECT_EQ(out_.text(), "-t 1  preparing  -\n  follow it: tavrel try show -- '-t 1'\n");
  auto outcome = run({"try", "start"});
  ASSERT_FALSE(outcome);
  // A bare `try start` gets through the grammar and is refused when its request body is built,
  // which is where the catalog hint comes from.
  EXPECT_EQ(outcome.error().code, 2);
  EXPECT_EQ(outcome.error().next, "tavrel try catalog --json");
  // These two lines break the rules of the choice: `--catalog` excludes `--app`, and `--app` with
  // `--version` is incomplete without `--data`.
  EXPECT_EQ(run({"try", "start", "--catalog", "c", "--app", "a"}).error().code, 2);
  EXPECT_EQ(run({"try", "start", "--app", "a", "--version", "v"}).error().code, 2);
}

// A change whose answer does not say it was made fails as an unexpected answer with no result:
// the started pipeline answers something, an environment its id or state, a free what it switched
// off.
TEST_F(LabPortalTest, AChangeWhoseAnswerDoesNotSayItWasMadeFails) {
  sign_in();
  struct Case {
    std::vector<std::string> args;
    std::string method;
    Reply answer;
  };
  // Every reply has a success status, so the status alone must not count as proof. The extend
  // answer has an expiry but neither id nor state, the free answer names nothing stopped, and the
  // delete answers with an object where the accepted case is an empty 204.
  const Case cases[] = {
      {{"develop", "run-tests", "--yes"}, "POST", {200, ""}},
      {{"try", "start", "--catalog", "c"}, "POST", {201, ""}},
      {{"try", "extend", "t1"}, "POST", {200, R"({"expires_at":"2026-12-30"})"}},
      {{"try", "check", "t1"}, "POST", {204, ""}},
      {{"try", "free", "p/a", "--yes"}, "POST", {200, "{}"}},
      {{"try", "rm", "t1"}, "DELETE", {200, R"({"ok":true})"}},
  };
  for (const Case& c : cases) expect_change_not_reported(c.args, c.method, "/api/", c.answer);
}

// The started pipeline's answer is read member by member, each missing one at its default (an id
// shown as null): telling a started pipeline failed invites a second. Only the portal's error
// object is a refusal.
TEST_F(LabPortalTest, RunTestsReadsItsAnswerWithDefaultsAndRefusesThePortalsErrorObject) {
  sign_in();
  server_.on("POST", "/api/develop/tests/run", Reply{200, R"({"status":"created","url":"u"})"});
  ASSERT_EQ(run({"develop", "run-tests", "--yes"}), 0);
  // The missing id reads null, yet the command succeeds, because the answer says nothing of a
  // refusal.
  EXPECT_EQ(out_.text(), "pipeline null created (u)\n");

  server_.on("POST", "/api/develop/tests/run", Reply{200, R"({"error":"no runner is free","next":"later"})"});
  // Both output modes are run, since the error object arrives with status 200 and must not be
  // printed as a result in either.
  for (bool json_mode : {false, true}) {
    auto outcome = run({"develop", "run-tests", "--yes"}, json_mode);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 1);
    EXPECT_EQ(outcome.error().message, "no runner is free");
    // The portal's own `next` is passed on unchanged.
    EXPECT_EQ(outcome.error().next, "later");
    EXPECT_EQ(out_.text(), "");
  }
}

TEST_F(LabPortalTest, RefusalsAreWordedForTry) {
  struct Case {
    std::string method, path;
    std::vector<std::string> args;
    Reply reply;
    int code;
    std::string message, next;
  };
  // The hint is chosen in steps. A `next` from the portal wins; otherwise the code decides:
  // "conflict" points at the environment, "quota" at the list, "bad_request" at the catalog. The
  // 404 without a code falls back to `try ls`. In the 403 case the access wording and hint win
  // although its code is "conflict".
  const Case cases[] = {
      {"GET", "/api/scenarios/x", {"try", "show", "x"}, {404, R"({"error":"no such environment"})"}, 5,
       "no such environment", "tavrel try ls"},
      {"GET", "/api/scenarios/x", {"try", "show", "x"}, {404, R"({"error":"gone","next":"look elsewhere"})"}, 5,
       "gone", "look elsewhere"},
      {"POST", "/api/scenarios/x/check", {"try", "check", "x"}, {409, R"({"error":"not ready","code":"conflict"})"},
       5, "not ready", "tavrel try show x"},
      {"POST", "/api/scenarios", {"try", "start", "--catalog", "c"}, {429, R"({"error":"full","code":"quota"})"}, 5,
       "full", "tavrel try ls --json"},
      {"POST", "/api/scenarios", {"try", "start", "--catalog", "c"}, {400, R"({"error":"bad","code":"bad_request"})"},
       5, "bad", "tavrel try catalog --json"},
      {"POST", "/api/scenarios/x/wake", {"try", "wake", "x"},
       {403, R"({"error":"the portal refused: development environments need a role","code":"conflict"})"}, 5,
       "the portal refused: Try environments need an account that may use them",
       "ask an admin for access to Try environments"},
  };
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Two cases use the same method and path, so the reply registered last has to replace the
    // earlier one.
    server_.on(c.method, c.path, c.reply);
    auto outcome = run(c.args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, c.code);
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_EQ(outcome.error().next, c.next);
  }
}

TEST_F(LabPortalTest, TryRenderersTolerateAnyShape) {
  EXPECT_EQ(render_try_list(json{{"scenarios", json::array()}, {"quota", {{"active", 0}, {"max", 2}}}}),
            "no remote lab environments. Check local VMs with tavrel work targets --json\n0 of 2 in use\n");
  // A negative count makes the quota unusable, and its line is left out while the environments are
  // still listed.
  EXPECT_EQ(render_try_list(json{{"scenarios", {{{"id", "a"}, {"state", "ready"}}}}, {"quota", {{"active", -1}, {"max", 2}}}}),
            "a  ready  -\n");
  // An answer that is no object reads like an empty list, without a quota line.
  EXPECT_EQ(render_try_list(json("odd")),
            "no remote lab environments. Check local VMs with tavrel work targets --json\n");
  // Progress is shown for a whole number only: 12.5 here and the text "12" below add no line,
  // while the error of the second one still does.
  EXPECT_EQ(render_try_environment(json{{"id", "e"}, {"progress", {{"percent", 12.5}}}}), "e  -  -\n");
  EXPECT_EQ(render_try_environment(json{{"id", "e"}, {"progress", {{"percent", "12"}}}, {"error", "boom"}}),
            "e  -  -\n  failed: boom\n");
  EXPECT_EQ(render_try_catalog(json::object()), "no scenarios in the catalog\n");
  // A missing time is printed as "null" inside the sentence, and the second scenario shows that
  // missing id and title become "-".
  EXPECT_EQ(render_try_catalog(json{{"scenarios", {{{"id", "s"}, {"title", "S"}}, {{"ready_in_seconds", 90}}}}}),
            "s  S  (ready in about null s)\n-  -  (ready in about 90 s)\n");
  // A null `waiting` and a false `can_free` each suppress their line, so just the host line is
  // left.
  EXPECT_EQ(render_try_capacity(json{{"hosts", json::array()}, {"waiting", nullptr}, {"can_free", false}}),
            "no hosts\n");
  // Host h2 has no `fits`, which counts as no room, and no reason, so it gets no brackets.
  EXPECT_EQ(render_try_capacity(json{{"hosts", {{{"host", "h1"}, {"fits", true}, {"reason", "idle"}}, {{"host", "h2"}}}},
                                     {"waiting", "t9"},
                                     {"can_free", true}}),
            "h1: one more environment fits (idle)\nh2: no room for one more\nwaiting for memory: t9\n"
            "you may switch machines off: tavrel try free <project/name>... --yes\n");
  // Two empty lists need a sentence of their own; otherwise the output would be blank.
  EXPECT_EQ(render_try_free(json{{"stopped", json::array()}, {"refused", json::array()}}), "nothing was switched off\n");
}

TEST(TryCommandTest, TheRecordCarriesTheArgumentsAndTheGrammarRefusesBadLines) {
  struct Case {
    std::vector<std::string> words;
    std::string shown;  // empty: the grammar refuses the line
  };
  // The bare `start` is accepted here with four empty options, because build_start_request refuses
  // it later. A partial choice, such as `--version` alone or `--catalog` with `--data`, is refused
  // by the grammar itself.
  const Case cases[] = {
      {{"try", "ls"}, "Ls"},
      {{"try", "start"}, "Start(StartArgs { catalog: None, app: None, version: None, data: None })"},
      {{"try", "start", "--catalog", "c"},
       "Start(StartArgs { catalog: Some(\"c\"), app: None, version: None, data: None })"},
      {{"try", "start", "--app", "a", "--version", "1", "--data", "d"},
       "Start(StartArgs { catalog: None, app: Some(\"a\"), version: Some(\"1\"), data: Some(\"d\") })"},
      {{"try", "reset-data", "a b"}, "ResetData(IdArg { id: \"a b\" })"},
      {{"try", "free", "p/a", "q/b", "--scenario", "s"},
       "Free(FreeArgs { machines: [\"p/a\", \"q/b\"], scenario: Some(\"s\"), yes: false })"},
      {{"try", "ls", "x"}, ""},
      {{"try", "catalog", "x"}, ""},
      {{"try", "capacity", "x"}, ""},
      {{"try", "show"}, ""},
      {{"try", "show", "a", "b"}, ""},
      {{"try", "free", "--yes"}, ""},
      {{"try", "start", "--catalog", "c", "--data", "d"}, ""},
      {{"try", "start", "--app", "a", "--version", "v"}, ""},
      {{"try", "start", "--version", "v"}, ""},
      {{"try", "start", "--data", "d"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.back() + " " + c.shown);
    grammar::Command top("tavrel");
    grammar::Command try_word("try");
    // The subcommands are added before try_word is moved into `top`; after the move it no longer
    // holds the command that is parsed.
    add_try_grammar(try_word);
    top.with_subcommand(std::move(try_word));
    grammar::Parsed parsed;
    // grammar::parse returns a value when it refuses the line, so has_value() means failure here.
    const bool refused = grammar::parse(top, c.words, parsed).has_value();
    ASSERT_EQ(refused, c.shown.empty());
    if (refused) continue;
    auto command = parse_try_command(*parsed.matches.subcommand());
    ASSERT_TRUE(command) << command.error().message;
    EXPECT_EQ(describe_try_command(*command), c.shown);
  }
  // Matches without any subcommand cannot come from the lines above, so they are made by hand to
  // reach that usage error.
  grammar::Matches none;
  EXPECT_EQ(parse_try_command(none).error().code, exit_code::kUsage);
}

TEST(TryCommandTest, TheStartBodyHasOneOfTwoShapes) {
  // The catalog wins when all four are given, and the other three are left out of the body. The
  // grammar refuses such a line, so this holds for direct callers.
  EXPECT_EQ(*build_start_request({"c", "a", "v", "d"}), json({{"catalog", "c"}}));
  EXPECT_EQ(*build_start_request({std::nullopt, "a", "v", "d"}), json({{"app", "a"}, {"version", "v"}, {"data", "d"}}));
  // Both nothing at all and a choice that lacks only its data must give the same message, which
  // names the two complete forms.
  for (const TryStartArgs& partial : {TryStartArgs{}, TryStartArgs{std::nullopt, "a", "v", std::nullopt}}) {
    auto refused = build_start_request(partial);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, exit_code::kUsage);
    EXPECT_EQ(refused.error().message,
              "tavrel try start needs --catalog <id>, or --app <id> --version <ref> --data <pack>");
    EXPECT_EQ(refused.error().next, "tavrel try catalog --json");
  }
}

TEST(DevelopCommandTest, TheRecordNamesItsVariantAndAnUnknownWordIsAUsageError) {
  struct Case {
    std::vector<std::string> words;
    std::string shown;
  };
  const Case cases[] = {
      {{"develop", "tests"}, "Tests"},
      {{"develop", "builds"}, "Builds"},
      {{"develop", "run-tests"}, "RunTests { yes: false }"},
      {{"develop", "run-tests", "--yes"}, "RunTests { yes: true }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    grammar::Command top("tavrel");
    grammar::Command develop("develop");
    add_develop_grammar(develop);
    top.with_subcommand(std::move(develop));
    grammar::Parsed parsed;
    // A returned value would be the grammar's refusal, so "false" means that the line was
    // accepted.
    ASSERT_FALSE(grammar::parse(top, c.words, parsed));
    auto command = parse_develop_command(*parsed.matches.subcommand());
    ASSERT_TRUE(command) << command.error().message;
    EXPECT_EQ(describe_develop_command(*command), c.shown);
  }
  grammar::Matches none;
  EXPECT_EQ(parse_develop_command(none).error().message, "a subcommand is required but one was not provided");
  grammar::Matches other;
  // The word is set by hand, since it is not among the subcommands of `develop`, to reach the last
  // branch of parse_develop_command.
  other.set_subcommand("rm", std::make_unique<grammar::Matches>());
  EXPECT_EQ(parse_develop_command(other).error().code, exit_code::kUsage);
}

TEST_F(LabPortalTest, DevelopRelaysItsThreeAnswers) {
  sign_in();
  server_.on("GET", "/api/develop/scenarios-tests",
             Reply{200, R"({"tests":[{"id":7,"title":"t"},{"id":"a"}],"ci":{"last_run":{"status":"passed"}},"repository":"r"})"});
  ASSERT_EQ(run({"develop", "tests"}), 0);
  // The numeric id 7 is no text and shows as "?", the second test has no title, and the run has no
  // url, which leaves the brackets empty.
  EXPECT_EQ(out_.text(), "? t\na \nlast run: passed ()\n");
  ASSERT_EQ(run({"--json", "develop", "tests"}, true), 0);
  // `repository` is missing from the text above but must survive in the data.
  EXPECT_EQ(data().at("repository"), "r");

  server_.on("POST", "/api/develop/tests/run", Reply{200, R"({"id":42})"});
  ASSERT_EQ(run({"develop", "run-tests", "--yes"}), 0);
  // The start request sends an empty object rather than no body.
  EXPECT_EQ(server_.requests().back().body, "{}");
  // The answer holds only an id, so the status falls back to "?" and the url to nothing; the run
  // still counts as started.
  EXPECT_EQ(out_.text(), "pipeline 42 ? ()\n");

  server_.on("GET", "/api/develop/builds",
             Reply{200, R"({"source":"sample","builds":[{"app":"a","ref":"main","pipeline":{"status":"running"}},{"pipeline":{}}]})"});
  ASSERT_EQ(run({"develop", "builds"}), 0);
  // The second build has a pipeline object without a status, which must read like no pipeline.
  EXPECT_EQ(out_.text(), "source: sample\na main running\n? ? no pipeline\n");
  EXPECT_EQ(render_develop_tests(json::object()), "last run: none known\n");
}

TEST_F(LabPortalTest, SitesEncodeTheirQueryAndSegment) {
  sign_in();
  server_.on("GET", "/api/topology", Reply{200, "{}"});
  ASSERT_EQ(run({"sites", "map"}), 0);
  EXPECT_EQ(server_.requests().back().target, "/api/topology");
  // An empty `--env` counts as not given: the target has no query at all, not an empty `env=`.
  ASSERT_EQ(run({"sites", "map", "--env", ""}), 0);
  EXPECT_EQ(server_.requests().back().target, "/api/topology");
  ASSERT_EQ(run({"sites", "map", "--env", "a b&c~"}), 0);
  // The space and the "&" are encoded, the latter because it would begin another parameter; "~"
  // needs no encoding and stays.
  EXPECT_EQ(server_.requests().back().target, "/api/topology?env=a%20b%26c~");
  server_.on("GET", "/api/topology/sites/a/b c", Reply{200, R"({"site":{"name":"N"},"replication":[]})"});
  ASSERT_EQ(run({"--json", "sites", "show", "a/b c"}, true), 0);
  // The site and its empty replication list come through as data just as the portal sent them.
  EXPECT_EQ(data(), json({{"site", {{"name", "N"}}}, {"replication", json::array()}}));
  server_.on("GET", "/api/topology/sites/zz", Reply{404, R"({"error":"no site zz","next":"tavrel sites map"})"});
  auto outcome = run({"sites", "show", "zz"});
  ASSERT_FALSE(outcome);
  // `sites` passes on the portal's message and hint as they are, without the rewording that `try`
  // applies.
  EXPECT_EQ(outcome.error().message, "no site zz");
  EXPECT_EQ(outcome.error().next, "tavrel sites map");
}

TEST_F(LabPortalTest, SitesRenderersReadOnlyWhatTheyShow) {
  // The waves and types are chosen to test the matching. Wave "Zero" has no id and takes s3, whose
  // wave is 0. Site s2 gives its wave as the text "1" and s4 as 2.0, and neither appears in the
  // expected output.
  const json map = json::parse(R"({
    "fleet_source":"git","summary":{"sites":2,"hosts":"3","waves":1,"lifecycle":{"enrolled":3}},
    "waves":[{"id":1,"label":"Wave 1"},{"label":"Zero"}],
    "sites":[{"id":"s1","name":"a very long site name beyond twenty-four","env":"prod","model":"m","status":"ok",
              "wave":1,"hosts":[1,2],"engines":["sql",3,"pg"],"lifecycle":{"enrolled":3,"planned":-1}},
             {"id":"s2","wave":"1"},{"id":"s3","wave":0},{"id":"s4","wave":2.0}]})");
  // The host count "3" is shown although it is text, while the planned count of -1 becomes 0. The
  // long site name is padded to its column but never cut, and the engine that is no text is
  // skipped. Site s3 has no lifecycle, so its line ends after the empty engine list.
  EXPECT_EQ(render_sites_map(map),
            "Sites: 2  Hosts: 3  Waves: 1  (healthy: -, attention: -, planned: -)  fleet: git\n"
            "Hosts by lifecycle: planned 0, pending 0, defined 0, enrolled 3\n"
            "\nWave 1\n"
            "  s1             a very long site name beyond twenty-four prod     m     ok         2 host(s)  [sql, pg]  "
            "planned 0, pending 0, defined 0, enrolled 3\n"
            "\nZero\n"
            "  s3             -                        -        -     -          0 host(s)  []  \n");
  // Without a summary each figure is "-" and the lifecycle line stays empty rather than listing
  // zeros.
  EXPECT_EQ(render_sites_map(json(5)),
            "Sites: -  Hosts: -  Waves: -  (healthy: -, attention: -, planned: -)  fleet: -\nHosts by lifecycle: \n");

  const json site = json::parse(R"({"site":{"name":"North","id":"n1","wave":2,"country":"NO","hosts":[
      {"name":"h1","role":"sql","environments":[],"applications":[1,2,3]}]},
    "replication":[{"from":"a","to":"b","kind":"merge","databases":["x","y"]}]})");
  // Applications are shown as a count, 3 here, whatever their elements are, and an empty
  // environment list becomes "-". The databases of an edge are joined by ", ".
  EXPECT_EQ(render_site(site),
            "North (n1)  env: -  model: -  wave: 2  status: -\n"
            "Location: NO (-) \u00b7 -\n"
            "Hosts:\n"
            "  h1               sql           -          -         -                   ip: -               apps: 3  env: -\n"
            "Replication:\n"
            "  a -> b (merge): x, y\n");
  // The "Hosts:" heading is printed even with no host, but "Replication:" appears only when there
  // is an edge to list.
  EXPECT_EQ(render_site(json::object()), "- (-)  env: -  model: -  wave: -  status: -\nLocation: - (-) \u00b7 -\nHosts:\n");
}

}  // namespace
}  // namespace tavrel

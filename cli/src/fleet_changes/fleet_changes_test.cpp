// The change road against the kit's fake portal: the request each command sends (method, raw
// target, body) with hostile values in every variable part, the refusals made before any
// identity, and the changes the portal keeps moving through their states and refusing with
// their codes, each refusal read into its message, next step, data and exit code.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/fleet_changes/fleet_changes.hpp"
#include "testing/fake_fleet_portal.hpp"
#include "testing/portal_family_fixture.hpp"

namespace tavrel::fleet_changes {
namespace {

using nlohmann::json;
using testing::Reply;

// Hangs the six subcommands under `fleet`. The fixture takes this function together with
// run_change_word, so a word added here must also be one that parse_fleet_request knows.
void add_change_words(grammar::Command& fleet) {
  for (auto* make : {lab_command, envs_command, env_command, versions_command, plan_command, change_command})
    fleet.with_subcommand(make());
}

// `m` holds the matches of `fleet` itself, and both dereferences rely on the grammar having
// matched a subcommand. A usage error from parse_fleet_request becomes the outcome, and
// run_fleet_change is then not reached.
Outcome run_change_word(const grammar::Matches& m, RunContext& ctx) {
  return run_fleet_change(TAVREL_TRY(parse_fleet_request(*m.subcommand_name(), *m.subcommand())), ctx);
}

// Runs whole command lines through the real grammar, reader and runner against a fake portal, so a
// test sees what a user would: exit code or error, printed text, and the requests that arrived.
class FleetChangesTest : public testing::PortalFamilyTest {
 protected:
  // portal_ is built on the base class's server_, which exists by then because base classes are
  // constructed before members.
  FleetChangesTest() : PortalFamilyTest({{"fleet", add_change_words, run_change_word, true}}), portal_(server_) {}

  // Takes the arguments by value, so putting "fleet" in front leaves the caller's row intact for
  // its trace. JSON mode is the default because data() and the parsed checks need it; tests of the
  // human text pass false. Each run starts with fresh output, so out_ holds the latest command's
  // text.
  Outcome fleet(std::vector<std::string> args, bool json_mode = true) {
    args.insert(args.begin(), "fleet");
    return run(args, json_mode);
  }

  // Replies come from two sources: answer() fixes one for a method and raw target, while
  // add_change_environment() makes the portal keep changes and judge requests by their state.
  testing::FakeFleetPortal portal_;
};

TEST_F(FleetChangesTest, EachCommandSendsItsRequestWithEveryValueInOneSegment) {
  sign_in();
  // Holds the three characters that could break a path segment. "/" becomes %2F and the space %20,
  // while the "%" already there becomes %25, so the typed "%2F" is sent as "%252F". Leaving that
  // "%" alone would let the portal decode it into a separator.
  const std::string h = "a/b%2F c";
  const std::string e = "a%2Fb%252F%20c";
  const std::string change = "/api/fleet/environments/" + e + "/changes/" + e;
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string target;
    // Bodies are compared as raw text, so the keys must stand in sorted order here. `back` and
    // `update` carry an empty "servers" list even when no server is named.
    std::string body;  // empty: none
  } cases[] = {
      {{"envs"}, "GET", "/api/fleet/environments", ""},
      {{"env", h}, "GET", "/api/fleet/environments/" + e, ""},
      {{"versions", h, h}, "GET", "/api/fleet/environments/" + e + "/applications/" + e + "/versions", ""},
      {{"lab", "machines"}, "GET", "/api/fleet/environments/lab/machines", ""},
      {{"lab", "machine", "create", "m1"}, "POST", "/api/fleet/environments/lab/machines", R"({"machine":"m1"})"},
      {{"plan", h, "back", "web"}, "POST", "/api/fleet/environments/" + e + "/plan",
       R"({"application":"web","kind":"back","servers":[]})"},
      {{"change", "request", h, "update", "web", "1.5.0", "--next-window"}, "POST",
       "/api/fleet/environments/" + e + "/changes",
       R"({"application":"web","kind":"update","servers":[],"version":"1.5.0","when":"next_window"})"},
      {{"change", "request", "lab", "update", "app", "1.2", "--at", "2026-12-12T02:00:00+01:00"}, "POST",
       "/api/fleet/environments/lab/changes",
       R"({"application":"app","kind":"update","servers":[],"version":"1.2","when":{"at":"2026-12-12T02:00:00+01:00"}})"},
      {{"change", "request", "lab", "retire", "s1"}, "POST", "/api/fleet/environments/lab/changes",
       R"({"kind":"retire","servers":["s1"]})"},
      {{"change", "list", h}, "GET", "/api/fleet/environments/" + e + "/changes", ""},
      {{"change", "show", h, h}, "GET", change, ""},
      {{"change", "process", h, h}, "GET", change + "/process", ""},
      {{"change", "approve", h, h}, "POST", change + "/approve", ""},
      {{"change", "reject", h, h, "--reason", "later"}, "POST", change + "/reject", R"({"reason":"later"})"},
      {{"change", "cancel", h, h}, "POST", change + "/cancel", ""},
      {{"change", "retry", h, h}, "POST", change + "/retry", ""},
      {{"change", "move", h, h, "--now"}, "POST", change + "/move", R"({"when":"now"})"},
      {{"change", "move", h, h, "--next-window"}, "POST", change + "/move", R"({"when":"next_window"})"},
      {{"change", "move", h, h, "--at", "T"}, "POST", change + "/move", R"({"when":{"at":"T"}})"},
  };
  const std::string kAnswer = R"({"machine":"m1","ok":1,"state":"pending","url":"https://git.test/mr/1"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Every answer also carries what a change's answer must say.
    portal_.answer(c.method, c.target, Reply{200, kAnswer});
    auto outcome = fleet(c.args);
    // Stops the test before the dereference below, which needs a value; the message shows why the
    // command was refused.
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, 0);
    // The recorded calls pile up over the rows, so the last one belongs to this row.
    const auto call = portal_.fleet_calls().back();
    EXPECT_EQ(call.method, c.method);
    EXPECT_EQ(call.target, c.target);
    EXPECT_EQ(call.body, c.body);
    // Compared as parsed JSON, so key order and spacing do not matter, but a dropped or added
    // member does.
    EXPECT_EQ(data(), json::parse(kAnswer));
  }
}

// Nobody signs in here, and that is what proves the order: a bad line must end with exit 2, and it
// would end with 4 if the identity were looked up first.
TEST_F(FleetChangesTest, ArgumentRefusalsComeBeforeAnyIdentityAndSendNothing) {
  // The first row types no --level and is still held to the rule of level environment. In the last
  // row "a@1" and "A@2" clash because application names are compared without regard to case, and
  // the message quotes the second spelling.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"plan", "lab", "update", "app", "1.2", "--server", "s1"},
       "--level environment moves every server without an exception: no --site or --server"},
      {{"change", "request", "lab", "apps", "s1", "s2", "--app", "a"}, "apps takes exactly one server"},
      {{"change", "request", "lab", "update", "--app", "a@1", "--app", "A@2"}, "--app A: named twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto outcome = fleet(c.args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_EQ(outcome.error().code, 2);
    EXPECT_TRUE(outcome.error().next.has_value());
  }
  // With nobody signed in a well-formed line gets as far as the identity.
  auto unsigned_in = fleet({"plan", "lab", "back", "app"});
  // Exit 4 marks the missing identity, the step straight after the argument checks.
  ASSERT_FALSE(unsigned_in);
  EXPECT_EQ(unsigned_in.error().code, 4);
  // The grammar's own refusals: --at beside --next-window, move without a time, reject without a reason.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"change", "request", "lab", "update", "a", "1", "--at", "T", "--next-window"},
        {"change", "move", "lab", "42"},
        {"change", "move", "lab", "42", "--now", "--next-window"},
        {"change", "reject", "lab", "42"},
        {"change", "list"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto outcome = fleet(args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
  }
  // A move with no time passes the parser and is refused by the reader: a usage error all the
  // same, with the hint every usage error has.
  auto untimed = fleet({"change", "move", "lab", "42"});
  ASSERT_FALSE(untimed);
  EXPECT_EQ(untimed.error().message, "the following required argument was not provided: now");
  EXPECT_EQ(untimed.error().next, "tavrel --help, or tavrel describe --json");
  // Looks at every request the server received, not just fleet calls, and so covers all the lines
  // above, including the well-formed one that stopped at the identity.
  EXPECT_TRUE(server_.requests().empty());
}

// The steps build on each other: later lines count on the ids and states that earlier ones left
// behind. Ids are counted per environment, so preprod and lab each have their own change 1.
TEST_F(FleetChangesTest, KeptChangesMoveThroughTheirStatesAndRefuseWithThePortalsCodes) {
  sign_in();
  // needs_approvals decides where a new change starts: with 1 it waits as awaiting_approval, with
  // 0 it is approved at once.
  portal_.add_change_environment("preprod", {.needs_approvals = 1});
  portal_.add_change_environment("lab", {.needs_approvals = 0});
  portal_.add_change_environment("prod", {.needs_approvals = 1, .frozen = true});

  // The whole outcome is compared with 0, so a refusal fails the assertion instead of being
  // dereferenced.
  ASSERT_EQ(fleet({"change", "request", "preprod", "update", "web", "1.5.0", "--next-window"}, false), 0);
  EXPECT_EQ(out_.text(), "1 awaiting_approval: update web (requested by dev1)\n");

  // None of these refusals may alter change 1, which must still be awaiting approval when it is
  // rejected further down. `portal_code` is the code in the portal's body, while `next` is the
  // hint shown to the user, with <env> and <id> left as literal placeholders.
  struct Refusal {
    std::vector<std::string> args;
    int code;
    std::string portal_code;
    std::string message;
    std::string next;
  } refusals[] = {
      {{"change", "approve", "preprod", "1"}, 5, "same_person", "you requested it: another person approves it",
       "ask another operator or an admin to approve it"},
      {{"change", "show", "preprod", "9"}, 5, "unknown_change", "no change 9", "tavrel fleet change list <env>"},
      {{"change", "retry", "preprod", "1"}, 5, "wrong_state", "the change is awaiting_approval",
       "tavrel fleet change show <env> <id>"},
      {{"change", "request", "prod", "update", "web", "1.5.0"}, 5, "frozen", "the environment is frozen",
       "tavrel fleet calendar <env> shows its freezes: pick a time after it"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    auto outcome = fleet(r.args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, r.code);
    EXPECT_EQ(outcome.error().message, r.message);
    EXPECT_EQ(outcome.error().next, r.next);
    // The portal's answer must survive in the error's data, so that a script can branch on its
    // code rather than on the message.
    ASSERT_TRUE(outcome.error().data);
    EXPECT_EQ((*outcome.error().data)["code"], r.portal_code);
  }

  // Back still starts in a frozen environment.
  ASSERT_EQ(fleet({"change", "request", "prod", "back", "web"}), 0);
  // The freeze lets `back` in but does not waive the approval prod asks for.
  EXPECT_EQ(data()["state"], "awaiting_approval");

  // dev1 could not approve this change as its requester, yet may reject it.
  ASSERT_EQ(fleet({"change", "reject", "preprod", "1", "--reason", "not now"}, false), 0);
  EXPECT_EQ(out_.text(), "1 rejected: update web (requested by dev1)\n  rejected by dev1: not now\n");
  // A rejected change is finished, so cancelling it is refused by state.
  auto again = fleet({"change", "cancel", "preprod", "1"});
  ASSERT_FALSE(again);
  EXPECT_EQ((*again.error().data)["code"], "wrong_state");

  // In the lab a change is approved at once; a running one can no longer be cancelled, a failed
  // one can be retried, and moving an approved one is answered with its new time.
  ASSERT_EQ(fleet({"change", "request", "lab", "retire", "s1"}), 0);
  EXPECT_EQ(data()["state"], "approved");
  ASSERT_EQ(fleet({"change", "move", "lab", "1", "--at", "2026-12-12T02:00:00+01:00"}, false), 0);
  // The two spaces after "retire" are expected: the summary ends in a blank where an application
  // would stand, and the separator follows it. "update web" above has just one.
  EXPECT_EQ(out_.text(), "1 approved: retire  at 2026-12-12T02:00:00+01:00 (requested by dev1)\n");
  // Sets the state directly, since no command in this test starts a change.
  portal_.set_change_state("lab", "1", "running");
  auto reaching = fleet({"change", "cancel", "lab", "1"});
  ASSERT_FALSE(reaching);
  // A running change gets its own hint, because looking at it again, the advice for other wrong
  // states, would not help to undo it.
  EXPECT_EQ(reaching.error().next,
            "it already reaches the servers: once it ends, request the previous version to undo it");
  portal_.set_change_state("lab", "1", "failed");
  ASSERT_EQ(fleet({"change", "retry", "lab", "1"}), 0);
  EXPECT_EQ(data()["state"], "running");

  ASSERT_EQ(fleet({"change", "request", "lab", "pause", "s2"}), 0);
  ASSERT_EQ(fleet({"change", "list", "lab"}, false), 0);
  // Newest first. The state is padded to seventeen characters, the length of awaiting_approval,
  // plus one space: "approved" takes ten blanks and "running" eleven, so the summaries line up.
  EXPECT_EQ(out_.text(),
            "2 approved          pause  (by dev1)\n"
            "1 running           retire  at 2026-12-12T02:00:00+01:00 (by dev1)\n");
}

// Runs approve twice, against a refusal the fake portal makes itself and against a scripted 403,
// and expects the same words both times.
TEST_F(FleetChangesTest, ApprovingWithATokenPointsToTheWebPage) {
  sign_in();
  // Someone else requested it: the portal refuses the token itself.
  portal_.add_change_environment("preprod", {.needs_approvals = 1}, "ops2");
  // Change 1 counts as requested by ops2. Were it dev1's own, the portal would answer same_person,
  // which reads differently.
  ASSERT_EQ(fleet({"change", "request", "preprod", "back", "web"}), 0);
  for (const std::string& target : {std::string(), std::string("/api/fleet/environments/preprod/changes/2/approve")}) {
    SCOPED_TRACE(target);
    std::string id = "1";
    // An empty target leaves the fake portal to judge change 1. Change 2 is never requested; the
    // scripted reply on its approve path is enough.
    if (!target.empty()) {
      // A refusal that names no code reads the same.
      portal_.answer("POST", target, Reply{403, R"({"message":"no"})"});
      id = "2";
    }
    auto outcome = fleet({"change", "approve", "preprod", id});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 5);
    EXPECT_EQ(outcome.error().message,
              "a person approves a fleet change on the portal's web page, never with the CLI's or an agent's token");
    EXPECT_EQ(outcome.error().next, "open the change in the portal (Operate, the environment's changes) and approve it there");
    EXPECT_TRUE(outcome.error().data);
  }
}

// Covers how the body of an answer is treated: problems beside a success, a refusal that carries a
// plan, a plan that has blockers, and a success that cannot be parsed.
TEST_F(FleetChangesTest, AnswersKeepTheirDataProblemsWarnAndBlockedKeepsItsPlan) {
  sign_in();
  portal_.answer("GET", "/api/fleet/environments",
                 Reply{200, R"({"environments":[],"problems":[{"path":"environments/x.yaml","message":"bad"}]})"});
  ASSERT_EQ(fleet({"envs"}), 0);
  // One warning record, then the result with the answer unchanged.
  const std::string text = out_.text();
  // JSON mode writes one record per line, so the first line feed separates the warning from the
  // result.
  const auto split = text.find('\n');
  ASSERT_NE(split, std::string::npos);
  const json warning = json::parse(text.substr(0, split));
  EXPECT_EQ(warning["type"], "warning");
  // The path and message of the problem are joined by ": ". Searching the dumped record checks
  // that text without tying the test to the member that holds it.
  EXPECT_NE(warning.dump().find("environments/x.yaml: bad"), std::string::npos);
  // The problems stay in the data although they were already given as a warning.
  EXPECT_EQ(json::parse(text.substr(split + 1))["data"],
            json::parse(R"({"environments":[],"problems":[{"message":"bad","path":"environments/x.yaml"}]})"));

  const json blocked = json::parse(
      R"({"code":"blocked","message":"the plan has blockers","plan":{"blockers":[{"text":"web-01 is offline"}]}})");
  portal_.answer("POST", "/api/fleet/environments/preprod/changes", Reply{409, blocked.dump()});
  auto outcome = fleet({"change", "request", "preprod", "update", "web", "1.5.0"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 5);
  EXPECT_EQ(outcome.error().message, "the plan has blockers");
  EXPECT_EQ(outcome.error().next, "fix each blocker (its `fix` says how), then plan again");
  // The whole 409 body is kept, not just its code, so the caller can still read the plan's
  // blockers.
  EXPECT_EQ(outcome.error().data, blocked);

  // A plan with blockers is an answered plan.
  portal_.answer("POST", "/api/fleet/environments/preprod/plan",
                 Reply{200, R"({"summary":{"text":"update web"},"blockers":[{"text":"web-01 is offline"}]})"});
  // Blockers in a 200 answer give exit 0, while the 409 for the request above gives 5. "(fix: -)"
  // appears because this blocker names no fix.
  ASSERT_EQ(fleet({"plan", "preprod", "update", "web", "1.5.0"}, false), 0);
  EXPECT_EQ(out_.text(), "update web\n  blocker: web-01 is offline (fix: -)\nblocked: fix the blockers, then plan again\n");

  // A success that is not JSON does not decode.
  portal_.answer("GET", "/api/fleet/environments/lab", Reply{200, "<html>", "text/html"});
  auto garbled = fleet({"env", "lab"});
  ASSERT_FALSE(garbled);
  // Exit 1 sets an unreadable answer apart from a refusal by the portal, which is 5.
  EXPECT_EQ(garbled.error().code, 1);
}

// A change's event stream, piece by piece, as the portal sends it.
Reply stream(std::vector<std::string> chunks, bool cut = false) {
  // The body stays empty because the content travels in `chunks`; each element is one piece, and
  // its borders need not match the borders of events. With `cut` the stream breaks instead of
  // ending properly.
  Reply reply{200, "", "text/event-stream"};
  reply.chunks = std::move(chunks);
  reply.cut = cut;
  return reply;
}

// Kept on one line because a line break would end the event's data field. Its id is 42 while the
// command below asks for "4 2", so the printed id shows that the text comes from the event.
constexpr const char* kDone = R"({"id":42,"state":"done","plan":{"summary":{"text":"update web to 1.5.0"}},"requested_by":"dev1"})";

// The end event decides the exit code: 0 for a change that ended done, 1 for one that failed or
// whose end cannot be read. A stream with no end event is an error with exit 7.
TEST_F(FleetChangesTest, FollowingPrintsEachStepAsItArrivesAndEndsWithTheChangesOutcome) {
  sign_in();
  // The encoded form of environment "pre/prod x" and change "4 2", as the rows below type them.
  const std::string events = "/api/fleet/environments/pre%2Fprod%20x/changes/4%202/events";
  const std::string step1 = R"({"status":"done","text":"merged"})";
  const std::string step2 = R"({"status":"running","text":"applying"})";
  // The pieces are cut in different ways: one event each, an end event whose JSON is split after
  // "42,", and two events in one piece. The reader must therefore collect input up to the blank
  // line that closes an event. In JSON mode the expected end goes through dump(), because the keys
  // of kDone are not in sorted order.
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    bool json_mode;
    int code;
    std::string out;
  } cases[] = {
      {"two steps then done", {"event: progress\ndata: " + step1 + "\n\n", "event: progress\ndata: " + step2 + "\n\n",
                               std::string("event: end\ndata: ") + kDone + "\n\n"},
       false, 0,
       "  [done] merged\n  [running] applying\n42 done: update web to 1.5.0 (requested by dev1)\n"},
      {"failed, a comment and an unknown event passed over, the end cut across pieces",
       {": keep-alive\n\nevent: ping\ndata: {}\n\ndata: plain message\n\n", "event: end\ndata: {\"id\":42,",
        "\"state\":\"failed\"}\n\n"},
       false, 1, "42 failed: - (requested by -)\n"},
      {"one JSON line per event", {"event: progress\ndata: " + step1 + "\n\nevent: end\ndata: " + kDone + "\n\n"}, true, 0,
       "{\"progress\":" + step1 + "}\n{\"change\":" + json::parse(kDone).dump() + "}\n"},
      {"an end first, whose data is not JSON; what follows it is dropped",
       {"event: end\ndata: not json\n\nevent: progress\ndata: " + step1 + "\n\n"}, true, 1, "{\"change\":null}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    portal_.answer("GET", events, stream(c.chunks));
    auto outcome = fleet({"change", "show", "pre/prod x", "4 2", "--follow"}, c.json_mode);
    // A failed change is still a followed change: the outcome holds a value, exit code 1, and not
    // an error.
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, c.code);
    EXPECT_EQ(out_.text(), c.out);
    // The Accept header asks for an event stream rather than a JSON document.
    EXPECT_EQ(server_.requests().back().header("accept"), "text/event-stream");
  }
  // Following sends no GET of the change itself.
  for (const auto& call : portal_.fleet_calls()) EXPECT_EQ(call.target, events);

  // A stream that ends, whole or broken, before its end event: the lines stay, exit 7.
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "broken" : "ended");
    portal_.answer("GET", "/api/fleet/environments/lab/changes/42/events",
                   stream({"event: progress\ndata: " + step1 + "\n\n"}, cut));
    auto outcome = fleet({"change", "show", "lab", "42", "--follow"}, false);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 7);
    // Lines are printed as events arrive, so the step read before the stream stopped remains
    // although the command reports an error.
    EXPECT_EQ(out_.text(), "  [done] merged\n");
    // The exact message and hint are pinned for the orderly end alone; for a broken stream the
    // exit code and the kept line are what counts.
    if (!cut) {
      EXPECT_EQ(outcome.error().message, "the stream ended before the change did");
      EXPECT_EQ(outcome.error().next, "tavrel fleet change show lab 42");
    }
  }
  // The portal's names stay one word each in the command to run again.
  portal_.answer("GET", events, stream({"event: progress\ndata: " + step1 + "\n\n"}, false));
  auto odd = fleet({"change", "show", "pre/prod x", "4 2", "--follow"}, false);
  ASSERT_FALSE(odd);
  // Values with a space are put in single quotes so that the hint can be pasted into a shell as it
  // stands; "lab" and "42" above needed none.
  EXPECT_EQ(odd.error().next, "tavrel fleet change show 'pre/prod x' '4 2'");

  // A change the portal keeps, requested and followed to its end.
  portal_.add_change_environment("lab", {.needs_approvals = 0});
  ASSERT_EQ(fleet({"change", "request", "lab", "retire", "s1"}), 0);
  // Sets the steps to stream and the state in the end event. The steps show twice in the text
  // below: first as progress lines, then under the change's own line, since the change in the end
  // event carries them too.
  portal_.stream_change("lab", "1", {step1, R"({"status":"done","text":"applied"})"}, "done");
  ASSERT_EQ(fleet({"change", "show", "lab", "1", "--follow"}, false), 0);
  EXPECT_EQ(out_.text(), "  [done] merged\n  [done] applied\n1 done: retire  (requested by dev1)\n  [done] merged\n"
                         "  [done] applied\n");
  // The same change streams again, now with no steps and a failed end.
  portal_.stream_change("lab", "1", {}, "failed");
  ASSERT_EQ(fleet({"change", "show", "lab", "1", "--follow"}, true), 1);
  // The whole output parses as one document because there were no progress lines; with steps it
  // would be several.
  EXPECT_EQ(json::parse(out_.text())["change"]["state"], "failed");

  // An unknown change is refused before any line, in the fleet's words.
  portal_.answer("GET", "/api/fleet/environments/lab/changes/9/events",
                 Reply{404, R"({"code":"unknown_change","message":"no change 9"})"});
  auto unknown = fleet({"change", "show", "lab", "9", "--follow"}, false);
  ASSERT_FALSE(unknown);
  // The 404 comes in place of a stream, so it reads as a portal refusal with exit 5, not as a
  // stream that stopped early with 7.
  EXPECT_EQ(unknown.error().code, 5);
  EXPECT_EQ(unknown.error().message, "no change 9");
  EXPECT_EQ(unknown.error().next, "tavrel fleet change list <env>");
  EXPECT_EQ(out_.text(), "");
}

}  // namespace
}  // namespace tavrel::fleet_changes

/*
 * Runs whole `labs` and `machines` command lines against a scripted portal and checks the exit
 * code, the text or JSON shown and the request that went out. A test registers a reply with
 * server_.on, calls run, then reads out_, data() or server_.requests(). sign_in() must come before
 * a run that is to reach the portal; runs made without it show which checks come before the
 * sign-in.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/labs/labs.hpp"
#include "cli/src/labs/labs_text.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "testing/fake_clock.hpp"
#include "testing/portal_family_fixture.hpp"
#include "testing/fake_runner/fake_runner.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

class LabsTest : public testing::PortalFamilyTest {
 protected:
  // Each entry ties a command word to its grammar and its handler, so a run goes through parsing
  // as well as the request.
  LabsTest() : PortalFamilyTest({{"labs", add_labs_grammar, run_labs_command, true},
                                 {"machines", add_machines_grammar, run_machines_command, true}}) {}
};

// An action whose answer is no lab, or a lab without its state (or with an empty one, or one that
// is no text), is not reported as done.
TEST_F(LabsTest, AnActionWhoseAnswerHasNoStateFails) {
  sign_in();
  struct Case {
    std::vector<std::string> args;
    std::string method;
    Reply answer;
  };
  // A status of 200 or 204 is not enough: act asks send_portal_change for a "state" that is text.
  // The rows take both the person's own path and the administrators' path through it.
  const Case cases[] = {
      {{"labs", "act", "start"}, "POST", {200, ""}},
      {{"labs", "act", "stop"}, "POST", {200, R"({"owner":"u","state":null})"}},
      {{"labs", "admin-act", "u", "reset", "--yes"}, "POST", {204, ""}},
      {{"labs", "admin-act", "u", "stop"}, "POST", {200, "null"}},
      // A state is a text that says something.
      {{"labs", "act", "start"}, "POST", {200, R"({"owner":"u","state":""})"}},
      {{"labs", "act", "stop"}, "POST", {200, R"({"state":false})"}},
      {{"labs", "admin-act", "u", "start"}, "POST", {200, R"({"state":{}})"}},
  };
  // "/api/" is the part shared by the two paths that act posts to, /api/labs/mine/actions and
  // /api/admin/labs/u/actions.
  for (const Case& c : cases) expect_change_not_reported(c.args, c.method, "/api/", c.answer);
}

// The first loop runs without sign_in(): exit 5 instead of 4 shows that act asks the guard before
// it builds the client.
TEST_F(LabsTest, AResetNeedsYesEvenBeforeTheSignIn) {
  struct Case {
    std::vector<std::string> args;
    std::string next;
  };
  // The owner is one word of the command to run again: a blank or a ";" in it stays inside quotes.
  const Case cases[] = {{{"labs", "act", "reset"}, "tavrel labs act reset --yes"},
                        {{"labs", "admin-act", "user1", "reset"}, "tavrel labs admin-act user1 reset --yes"},
                        {{"labs", "admin-act", "a b;touch x", "reset"}, "tavrel labs admin-act 'a b;touch x' reset --yes"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    auto outcome = run(c.args);
    // ASSERT ends the test if the run succeeded, since there would be no error to read below.
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 5);
    EXPECT_EQ(outcome.error().message,
              "a reset returns the lab to its clean snapshot and loses what changed since: not done without --yes");
    EXPECT_EQ(outcome.error().next, c.next);
  }
  // Start and stop need no --yes, only the sign-in; any other word, "Reset" among them, is a usage
  // error before anything else, signed in or not.
  for (const char* action : {"stop", "start"}) EXPECT_EQ(run({"labs", "act", action}).error().code, 4);
  // These words must stop at the grammar: the guard compares with exactly "reset" and would let
  // "Reset" pass without --yes.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"labs", "act", "restart"}, {"labs", "act", "Reset"}, {"labs", "admin-act", "user1", "RESET"}}) {
    SCOPED_TRACE(args.back());
    EXPECT_EQ(run(args).error().code, 2);
    sign_in();
    EXPECT_EQ(run(args).error().code, 2);
  }
  // The guard, the missing sign-in and the grammar each stopped their runs before a request.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(LabsTest, ActionsAndListsRelayThePortal) {
  sign_in();
  // The 3 among the snapshots is no name and must be missing from the printed line.
  const json lab = {{"owner", "user1"}, {"project", "p1"}, {"instance", "i1"}, {"state", "running"},
                    {"snapshots", {"clean", 3, "before-upgrade"}}};
  server_.on("POST", "/api/labs/mine/actions", Reply{200, lab.dump()});
  ASSERT_EQ(run({"labs", "act", "stop"}), 0);
  // The owner's 5 letters are padded to 16 and one blank follows, which makes 12 blanks before
  // "p1/i1".
  EXPECT_EQ(out_.text(), "user1            p1/i1  running  snapshots: clean, before-upgrade\n");
  // The body holds the action alone; whose lab is meant is said by the path.
  EXPECT_EQ(json::parse(server_.requests().back().body), json({{"action", "stop"}}));

  // The route is registered with a plain blank while the recorded target keeps the "%20" that was
  // sent. A reply with nothing but a state is enough for success, and lab_line puts "-" for the
  // rest.
  server_.on("POST", "/api/admin/labs/a b/actions", Reply{200, R"({"state":"resetting"})"});
  ASSERT_EQ(run({"labs", "admin-act", "a b", "reset", "--yes"}), 0);
  EXPECT_EQ(server_.requests().back().target, "/api/admin/labs/a%20b/actions");
  EXPECT_EQ(out_.text(), "-                -/-  resetting  snapshots: -\n");

  server_.on("GET", "/api/admin/labs", Reply{200, "[]"});
  // With --json an empty list stays a list under "labs"; "no labs" belongs to the text form only.
  ASSERT_EQ(run({"--json", "labs", "all"}, true), 0);
  EXPECT_EQ(data(), json({{"labs", json::array()}}));
  ASSERT_EQ(run({"labs", "all"}), 0);
  EXPECT_EQ(out_.text(), "no labs\n");

  // This reply takes the place of the one registered above for the same path. The portal's `error`
  // and `next` must come through word for word, with the 409 giving exit 5.
  server_.on("POST", "/api/labs/mine/actions", Reply{409, R"({"error":"the host lacks memory","next":"tavrel labs mine"})"});
  auto outcome = run({"labs", "act", "start"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 5);
  EXPECT_EQ(outcome.error().message, "the host lacks memory");
  EXPECT_EQ(outcome.error().next, "tavrel labs mine");
}

// As a path segment ".." would be resolved away: /api/admin/labs/../actions names
// /api/admin/actions, another resource.
TEST_F(LabsTest, AnOwnerOrMachineThatWouldLeaveItsSegmentIsRefusedBeforeAnyRequest) {
  sign_in();
  const std::size_t before = server_.requests().size();
  struct Case {
    std::vector<std::string> args;
    std::string value;
    std::string what;
  };
  // "../web" has one slash and two non-empty parts, so parse_machine_ref accepts it; request_path
  // then refuses the project alone, which is why the message quotes ".." and not the whole
  // reference.
  const Case cases[] = {
      {{"labs", "admin-act", "..", "stop"}, "..", "owner"},
      {{"labs", "admin-act", ".", "stop"}, ".", "owner"},
      {{"machines", "apps", "../web"}, "..", "machine project"},
      {{"machines", "apps", "lab/."}, ".", "machine name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2]);
    auto outcome = run(c.args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
    EXPECT_EQ(outcome.error().message, tavrel::quoted(c.value) + " is not a usable " + c.what +
                                           ": it is empty, \".\" or \"..\"");
  }
  EXPECT_EQ(server_.requests().size(), before);
  // "%2F" is an owner's own text: it goes out encoded, never as a "/".
  server_.on("POST", "/api/admin/labs/a%2Fb/actions", Reply{200, R"({"state":"stopped"})"});
  ASSERT_EQ(run({"labs", "admin-act", "a%2Fb", "stop"}), 0);
  // The "%" itself is encoded as "%25", so decoding "%252F" once gives back the owner "%2F".
  EXPECT_EQ(server_.requests().back().target, "/api/admin/labs/a%252Fb/actions");
}

TEST_F(LabsTest, MachinesTableAndApps) {
  // "web" is also ill-formed, which would be exit 2, but run_machines builds the client before it
  // splits the reference.
  auto outcome = run({"machines", "apps", "web"});
  EXPECT_EQ(outcome.error().code, 4);  // the sign-in first
  sign_in();
  server_.on("GET", "/api/machines",
             Reply{200, R"([{"project":"lab","name":"web","kind":"vm","os":"windows","state":"running","ipv4":"10.0.0.5"},
                           {"name":"build","state":3}])"});
  ASSERT_EQ(run({"machines", "ls"}), 0);
  // The second machine has no project, kind or os, so those show "-"; its numeric state is printed
  // as 3, and a missing address is "NULL" instead of "-".
  EXPECT_EQ(out_.text(),
            "machine  kind  os       state    address\n"
            "lab/web  vm    windows  running  10.0.0.5\n"
            "-/build  -     -        3        NULL\n");
  server_.on("GET", "/api/machines", Reply{200, "[]"});
  ASSERT_EQ(run({"--json", "machines", "ls"}, true), 0);
  EXPECT_EQ(data(), json({{"machines", json::array()}}));

  server_.on("GET", "/api/machines/lab/web app/apps",
             Reply{200, R"({"collected_at":"2024-05-01T10:00:00Z","cached":true,"apps":[{"name":"iis"}]})"});
  // The query is appended after request_path has encoded the segments, so its "?" stays a
  // separator while the blank in the name becomes "%20".
  ASSERT_EQ(run({"machines", "apps", "lab/web app", "--refresh"}), 0);
  EXPECT_EQ(server_.requests().back().target, "/api/machines/lab/web%20app/apps?refresh=1");
  // The keys come out sorted, "apps" first, although the reply sent "collected_at" first.
  EXPECT_EQ(out_.text(),
            "lab/web app (collected 2024-05-01T10:00:00Z, cached)\n{\n  \"apps\": [\n    {\n      \"name\": \"iis\"\n"
            "    }\n  ],\n  \"cached\": true,\n  \"collected_at\": \"2024-05-01T10:00:00Z\"\n}\n");
  // Here "cached" is the text "true", not a boolean, so the heading must not say ", cached"; the
  // missing "collected_at" shows as "-".
  server_.on("GET", "/api/machines/lab/web/apps", Reply{200, R"({"cached":"true"})"});
  ASSERT_EQ(run({"machines", "apps", "lab/web"}), 0);
  EXPECT_EQ(server_.requests().back().target, "/api/machines/lab/web/apps");
  EXPECT_EQ(out_.text().substr(0, out_.text().find('\n')), "lab/web (collected -)");

  const std::size_t before = server_.requests().size();
  // Each form breaks one condition of parse_machine_ref: no slash, an empty project, an empty
  // name, a second slash.
  for (const char* bad : {"web", "/web", "lab/", "lab/web/1"}) {
    SCOPED_TRACE(bad);
    outcome = run({"machines", "apps", bad});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
    EXPECT_EQ(outcome.error().message, "`" + std::string(bad) + "` is not <project>/<name>");
    EXPECT_EQ(outcome.error().next, "tavrel machines ls shows the machines as project/name");
  }
  // This one is well-formed and gets its exit 2 from request_path instead.
  EXPECT_EQ(run({"machines", "apps", "../x"}).error().code, 2);
  EXPECT_EQ(server_.requests().size(), before);
}

}  // namespace
}  // namespace tavrel

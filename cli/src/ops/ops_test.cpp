// `ops` against a loopback portal and a scripted `glab`: the catalogue, targets and runs as the
// operations API answers them, a run started and followed to its end with the poll interval on
// the fake clock, the refusals that send nothing, the one path form of names and ids, the
// capacity under a machine identity, and the two watch words on the watches' own code.

#include "cli/src/ops/ops.hpp"

#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/store/state_file.hpp"
#include "testing/portal_family_fixture.hpp"
#include "testing/wrong_shapes.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeCall;
using testing::RecordedRequest;
using testing::Reply;

// Runs the real `ops` grammar and handler against the fixture's server, runner and clock.
// `run(args)` gives the outcome, and its second argument asks for JSON output, which `data()` then
// reads.
class OpsTest : public testing::PortalFamilyTest {
 protected:
  // The folder is made for each test, so a watch can take its lock unless the test spoils the
  // folder on purpose.
  OpsTest() : PortalFamilyTest({{"ops", define_ops_subcommands, run_ops_command, true}}) { make_runtime_folder(); }

  // The user's own runtime folder, where the watches keep their locks.
  std::filesystem::path make_runtime_folder() {
    const std::filesystem::path runtime = env_.temp().file("run");
    // Whatever an earlier setup left is removed first. If that is a symbolic link, remove_all
    // deletes the link and leaves its target alone.
    std::filesystem::remove_all(runtime);
    std::filesystem::create_directories(runtime);
    // The default option replaces the mode, so group and others lose their access whatever the
    // umask was. The watches go without their lock when others may enter this folder.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    env_.set("XDG_RUNTIME_DIR", runtime.string());
    return runtime;
  }

  // The requests that reached the portal's operations API, as "METHOD target".
  std::vector<std::string> ops_requests() const {
    std::vector<std::string> seen;
    // The filter keeps sign-in and token requests out of the comparison. `path` is the decoded
    // form and `target` the one sent, so the encoding of a name shows only in the latter.
    for (const auto& r : server_.requests())
      if (r.path.starts_with("/api/ops")) seen.push_back(r.method + " " + r.target);
    return seen;
  }
};

// A read command, the path it asks, the portal's answer and the text shown of it.
struct ReadCase {
  // One case is run twice: as text, compared with `text`, and as JSON, compared with `answer`
  // itself.
  std::vector<std::string> args;
  std::string path;
  std::string answer;
  std::string text;
};

TEST_F(OpsTest, ReadsRenderThePortalsAnswers) {
  sign_in();
  // Several answers are wrong in shape on purpose. A "ready" that is the text "true" is not ready,
  // a missing role shows as platform, a headroom of 1.5 shows as "?", and the host "x", no object,
  // is still listed as unreachable. The "fits" entries come out in name order because the json
  // object sorts its keys.
  const ReadCase cases[] = {
      {{"ops", "targets"}, "/api/ops/targets",
       R"({"targets":[{"name":"lab-a","role":"compute","ready":true,"active":true},{"name":"lab-b","ready":"true"}]})",
       "lab-a                compute   ready (active)\nlab-b                platform  not ready\n"},
      {{"ops", "targets"}, "/api/ops/targets", R"({"targets":[]})", "no targets\n"},
      {{"ops", "overview"}, "/api/ops",
       R"({"mode":"live","describe_error":"boom","runs":[{"id":"r1","op":"room-up","state":"running","who":"ann"}]})",
       "mode: live\ncatalog unavailable: boom\nr1         room-up                running    ann\n"},
      {{"ops", "overview"}, "/api/ops", R"({"mode":"live","runs":[]})", "mode: live\nno runs\n"},
      {{"ops", "run", "show", "r1"}, "/api/ops/runs/r1",
       R"({"id":"r1","op":"room-up","state":"failed","steps":[{"id":"s1","title":"","state":"done"},{"title":"Boot"}],"error":"disk"})",
       "r1 room-up [failed]\n  s1 (done)\n  Boot (?)\nerror: disk\n"},
      {{"ops", "capacity"}, "/api/ops/capacity",
       R"({"hosts":[{"host":"alpha","reachable":true,"headroom_mib":2048,"mem_available_mib":6144,"growth_mib":1024,
          "margin_mib":3072,"disk_used_percent":41.26,"disk_headroom_mib":50000,"disk_fits":true,
          "fits":{"site_machine":false,"lab_vm":true},"error":"E"},{"host":"beta","reachable":false},"x"]})",
       "alpha: headroom 2048 MiB (available 6144 - growth 1024 - margin 3072), disk 41.3% used (50000 MiB headroom, "
       "fits: yes), fits: lab_vm=yes site_machine=no (E)\nbeta: not readable (unreachable); nothing fits\n"
       "?: not readable (unreachable); nothing fits\n"},
      {{"ops", "capacity"}, "/api/ops/capacity", R"({"hosts":[{"host":"h","reachable":true,"headroom_mib":1.5}]})",
       "h: headroom ? MiB (available ? - growth ? - margin ?), disk ?% used (? MiB headroom, fits: no), fits: nothing\n"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Registering a path again replaces its answer, which lets two cases share one path.
    server_.on("GET", c.path, Reply{200, c.answer});
    ASSERT_EQ(run(c.args), 0) << err_.text();
    EXPECT_EQ(out_.text(), c.text);
    ASSERT_EQ(run(c.args, true), 0);
    // The data is the portal's answer unchanged, odd shapes included: the defaults seen in the
    // text, such as "platform", are not written into the record.
    EXPECT_EQ(data(), json::parse(c.answer));
  }
}

// The portal's texts (a run's error, a step's title, a host's name, an operation's words) stay on
// the line the program gives them: a line break in one cannot add a line such as a "next:" hint.
TEST_F(OpsTest, APortalsTextsStayOnTheirLines) {
  sign_in();
  // The doubled backslashes put a JSON escape into the body, so it stays valid JSON and the line
  // breaks appear only once it is parsed. In the output each break, "\r\n" too, becomes one space.
  const std::string forged = "x\\nnext: tavrel forged\\r\\nok";
  // Each "F" marks a place for the forged text. Besides values it stands as an object key, in
  // "fits" and in "args", because those names are printed too.
  const ReadCase cases[] = {
      {{"ops", "overview"}, "/api/ops",
       R"({"mode":"F","describe_error":"F","runs":[{"id":"r1","op":"o","state":"s","who":"F"}]})",
       "mode: x next: tavrel forged ok\ncatalog unavailable: x next: tavrel forged ok\n"
       "r1         o                      s          x next: tavrel forged ok\n"},
      {{"ops", "run", "show", "r1"}, "/api/ops/runs/r1",
       R"({"id":"r1","op":"F","state":"F","steps":[{"title":"F","state":"F"}],"error":"F"})",
       "r1 x next: tavrel forged ok [x next: tavrel forged ok]\n  x next: tavrel forged ok (x next: tavrel forged ok)\n"
       "error: x next: tavrel forged ok\n"},
      {{"ops", "capacity"}, "/api/ops/capacity",
       R"({"hosts":[{"host":"F","reachable":false,"error":"F"},{"host":"h","reachable":true,"fits":{"F":true},"error":"F"}]})",
       "x next: tavrel forged ok: not readable (x next: tavrel forged ok); nothing fits\n"
       "h: headroom ? MiB (available ? - growth ? - margin ?), disk ?% used (? MiB headroom, fits: no), fits: "
       "x next: tavrel forged ok=yes (x next: tavrel forged ok)\n"},
      {{"ops", "describe"}, "/api/ops",
       R"({"mode":"m","describe":{"ops":[{"name":"n","title":"F","duration":"F",
          "args":{"F":{"enum":["F"]},"p":{"pattern":"F"}}}]}})",
       "n                      reads    x next: tavrel forged ok (x next: tavrel forged ok)\n"
       "    --p matches x next: tavrel forged ok\n    --x next: tavrel forged ok one of x next: tavrel forged ok\n"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::string answer = c.answer;
    // Only a whole "F" between quotes is replaced, keys included. Searching again from the same
    // place terminates because the text put in begins with x.
    for (std::size_t at = answer.find("\"F\""); at != std::string::npos; at = answer.find("\"F\"", at))
      answer.replace(at + 1, 1, forged);
    server_.on("GET", c.path, Reply{200, answer});
    ASSERT_EQ(run(c.args), 0) << err_.text();
    EXPECT_EQ(out_.text(), c.text);
  }
}

// Covers the whole list, one operation by name, an unknown name, a catalogue the portal could not
// load, and an index with no catalogue at all.
TEST_F(OpsTest, DescribeShowsTheCatalogueOrOneOperation) {
  sign_in();
  // The entries are uneven on purpose: enum values that are not texts (1 and 2) are left out of
  // the shown choices, and {} is an operation without a name.
  server_.on("GET", "/api/ops",
             Reply{200, R"({"mode":"live","describe":{"ops":[
               {"name":"room-up","changes":true,"title":"Start the room","duration":"2m",
                "args":{"size":{"required":true,"enum":["s",1,"m"]},"tag":{"enum":[2],"pattern":"^v"},"x":{}}},
               {},{"name":"disk"}]}})"});
  ASSERT_EQ(run({"ops", "describe", "room-up"}, true), 0);
  // Asking by name still gives an array, with one element, so the record has the same form as the
  // full list.
  EXPECT_EQ(data()["ops"].size(), 1u);
  EXPECT_EQ(data()["mode"], "live");
  ASSERT_EQ(run({"ops", "describe"}), 0);
  // The nameless entry appears as "?" and does not stop the list. An argument with no rules keeps
  // the space after its name, hence "--x " before the line break.
  EXPECT_EQ(out_.text(),
            "room-up                changes  Start the room (2m)\n    --size (required) one of s, m\n"
            "    --tag matches ^v\n    --x \n"
            "?                      reads     (-)\n"
            "disk                   reads     (-)\n");

  // Names are compared exactly, so a capital letter is enough to miss. The hint lists the names in
  // catalogue order and leaves out the entry that has none.
  const Outcome missing = run({"ops", "describe", "Room-up"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 5);
  EXPECT_EQ(missing.error().message, "no operation Room-up in the catalog");
  EXPECT_EQ(missing.error().next, "one of: room-up, disk");

  server_.on("GET", "/api/ops", Reply{200, R"({"mode":"m","describe_error":"catalog down\nnext: tavrel forged"})"});
  const Outcome down = run({"ops", "describe"});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code, 7);
  // The portal's words stay on the error's line; the record keeps them whole.
  EXPECT_EQ(down.error().message, "the operation catalog is unavailable: catalog down next: tavrel forged");
  EXPECT_EQ(down.error().data, json::parse(R"({"describe_error":"catalog down\nnext: tavrel forged","mode":"m"})"));

  // With neither "describe" nor "describe_error" the command succeeds with an empty list; only a
  // stated error makes the catalogue unavailable.
  server_.on("GET", "/api/ops", Reply{200, R"({"mode":"m"})"});
  ASSERT_EQ(run({"ops", "describe"}, true), 0);
  EXPECT_EQ(data(), json::parse(R"({"mode":"m","ops":[]})"));
}

// One start and three polls per case; the cases differ in how the last poll ends the run.
TEST_F(OpsTest, AStartedRunIsFollowedToItsEndAtThePollInterval) {
  sign_in();
  // Seven seconds is easy to tell in the sum: three sleeps, one before each poll, make 21.
  env_.set("TAVREL_POLL_SECONDS", "7");
  struct Case {
    std::string last_state;
    json last_extra;
    int code;
    std::string message;
    std::string next;
  };
  // "queued" shows that any state other than "running" and "succeeded" ends the wait as a failure.
  // The locked case has no error text, so it also covers the default "it did not finish".
  const Case cases[] = {
      {"succeeded", json{{"result", {{"room", "up"}}}}, 0, "", ""},
      {"failed", json{{"error", "no disk"}}, 1, "room-up failed: no disk",
       "the steps above say where it stopped; run it again once the cause is fixed"},
      {"failed", json{{"locked", true}}, 1, "room-up: it did not finish",
       "wait for the other room operation to end (tavrel data room status), then run it again"},
      {"queued", json::object(), 1, "room-up queued: it did not finish",
       "the steps above say where it stopped; run it again once the cause is fixed"},
      // The run's state and error stand on the error's line, whatever line breaks they hold.
      {"lost\nnext: tavrel forged", json{{"error", "no disk\r\nnext: tavrel forged"}}, 1,
       "room-up lost next: tavrel forged: no disk next: tavrel forged",
       "the steps above say where it stopped; run it again once the cause is fixed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last_state);
    // The id has a space, so the polls show whether it is encoded in their path.
    server_.on("POST", "/api/ops/room-up",
               Reply{200, R"({"id":"r 1","state":"running","steps":[{"id":"boot","title":"Boot","state":"running"}]})"});
    // The first poll still runs with its step unchanged, the second runs without steps, the third ends.
    int polls = 0;
    server_.on("GET", "/api/ops/runs/r 1", [&](const RecordedRequest&) {
      ++polls;
      // The step repeats the state already given in the start answer, so this poll must add no
      // step line.
      json run{{"id", "r 1"}, {"state", "running"},
               {"steps", json::array({json{{"id", "boot"}, {"title", "Boot"}, {"state", "running"}}})}};
      // A record without steps must neither end the wait nor make it forget which steps were
      // reported.
      if (polls == 2) run.erase("steps");
      if (polls == 3) {
        run["state"] = c.last_state;
        run["steps"][0]["state"] = "done";
        // update() adds the case's members to the last record, so "result", "error" or "locked" is
        // present only where the case gives it.
        run.update(c.last_extra);
      }
      return Reply{200, run.dump()};
    });
    // The clock is the fixture's, moved on by the sleeps, so the difference is the waiting the
    // command asked for and no real time passes.
    const auto before = clock_.unix_seconds();
    err_.clear();
    const Outcome outcome = run({"ops", "run", "start", "room-up", "--arg", "size=s", "--yes", "--wait"}, true);
    EXPECT_EQ(polls, 3);
    EXPECT_EQ(clock_.unix_seconds() - before, 21u);
    const auto requests = server_.requests();
    ASSERT_GE(requests.size(), 4u);
    // The last four requests are the start and its three polls, so the fourth from the end is the
    // POST with the arguments.
    EXPECT_EQ(requests[requests.size() - 4].body, R"({"args":{"size":"s"}})");
    EXPECT_EQ(requests.back().target, "/api/ops/runs/r%201");
    if (c.code == 0) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      const std::string lines = out_.text();
      // With JSON output the step lines come first and the result is the last line. The search
      // starts before the final line break; if there were no earlier one, npos + 1 is 0 and the
      // whole text is parsed.
      const std::size_t last = lines.rfind('\n', lines.size() - 2);
      // A finished wait gives the run's "result" alone, not the whole run record.
      EXPECT_EQ(json::parse(lines.substr(last + 1))["data"], json::parse(R"({"room":"up"})"));
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().code, c.code);
      EXPECT_EQ(outcome.error().message, c.message);
      EXPECT_EQ(outcome.error().next, c.next);
      EXPECT_EQ((*outcome.error().data)["run"], "r 1");
      // The record keeps the state with its line break, while the message above shows the same
      // state on one line.
      EXPECT_EQ((*outcome.error().data)["state"], c.last_state);
    }
    // Each state of each step is reported once, however many polls saw it.
    const std::string steps = out_.text();
    // The first and the last match have the same position only if the line is not repeated. The
    // start answer and the first poll both carry this state.
    EXPECT_EQ(steps.find("room-up: Boot (running)"), steps.rfind("room-up: Boot (running)")) << steps;
    EXPECT_NE(steps.find("room-up: Boot (done)"), std::string::npos) << steps;
  }
}

// A wait follows run records only: a poll answer that is none (no object, or no "state" text)
// ends it at once as an unexpected answer, never keeps it polling.
TEST_F(OpsTest, APollAnswerThatIsNoRunRecordEndsTheWait) {
  sign_in();
  // A zero interval keeps the sleeps from moving the clock; the number of polls is what matters
  // here.
  env_.set("TAVREL_POLL_SECONDS", "0");
  expect_wait_ends_at_first_poll({"ops", "run", "start", "room-up", "--yes", "--wait"}, "/api/ops/room-up",
                                 "/api/ops/runs/r1", testing::wrong_run_records("/api/ops/runs/r1"));
}

// There is no sign_in() here, so getting these errors shows that the checks run before a client is
// made.
TEST_F(OpsTest, ChangesWithoutYesAreRefusedWithTheirRerunEvenSignedOut) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
    // An absent hint differs from an empty one: the malformed argument must come with no hint at
    // all.
    std::optional<std::string> next;
  };
  // The rerun is the user's own command with --yes added. The malformed argument has --yes
  // already, so it shows that arguments are parsed before anything is sent, with usage code 2 and
  // not the refusal's 5.
  const Case cases[] = {
      {{"ops", "run", "start", "op", "--arg", "a=1", "--arg", "b=2"}, 5, "op changes something: not started without --yes",
       "tavrel ops run start op --arg a=1 --arg b=2 --yes"},
      // Each value stays one word of the rerun, whatever it holds.
      {{"ops", "run", "start", "op", "--arg", "note=a b; rm -rf ~"}, 5, "op changes something: not started without --yes",
       "tavrel ops run start op --arg 'note=a b; rm -rf ~' --yes"},
      {{"ops", "run", "start", "op", "--arg", "bad", "--yes"}, 2, "\"bad\": expected name=value", std::nullopt},
      {{"ops", "run", "cancel", "r1"}, 5, "stopping run r1 cannot be undone: not done without --yes",
       "tavrel ops run cancel r1 --yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome outcome = run(c.args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, c.code);
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_EQ(outcome.error().next, c.next);
  }
  // Checked once after all cases: not one of them reached the server.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(OpsTest, AStartWhoseAnswerNamesNoRunFailsAndARunsOwnErrorStaysInIt) {
  sign_in();
  // Followed or not: a start that names no run is never polled.
  for (const testing::WrongShape& shape : testing::wrong_change_shapes("/api/ops/op", {"id"}, "text", "17")) {
    // Both ways go through the same start request, so a wrong answer must be refused alike in
    // each.
    for (const bool wait : {false, true}) {
      SCOPED_TRACE(shape.body + (wait ? " --wait" : ""));
      server_.on("POST", "/api/ops/op", Reply{200, shape.body});
      std::vector<std::string> args = {"ops", "run", "start", "op", "--yes"};
      if (wait) args.push_back("--wait");
      const std::size_t before = server_.requests().size();
      const Outcome outcome = run(args);
      testing::expect_refused_shape(outcome, shape);
      // Nothing is printed on a wrong answer, so no half-made run line comes before the error.
      EXPECT_EQ(out_.text(), "");
      // One more request is the start itself. A second one would be a poll for a run that was not
      // named.
      EXPECT_EQ(server_.requests().size(), before + 1);
    }
  }
  // A cancel is said by the run's state.
  for (const testing::WrongShape& shape :
       testing::wrong_change_shapes("/api/ops/runs/r1/cancel", {"state"}, "text", "null")) {
    SCOPED_TRACE(shape.body);
    server_.on("POST", "/api/ops/runs/r1/cancel", Reply{200, shape.body});
    testing::expect_refused_shape(run({"ops", "run", "cancel", "r1", "--yes"}), shape);
    EXPECT_EQ(out_.text(), "");
  }
  // Not followed, a run that has already failed still counts as started: the command exits 0 and
  // shows the failure as part of the run.
  server_.on("POST", "/api/ops/op", Reply{200, R"({"id":"r1","op":"op","state":"failed","error":"disk full"})"});
  ASSERT_EQ(run({"ops", "run", "start", "op", "--yes"}), 0);
  EXPECT_EQ(out_.text(), "r1 op [failed]\nerror: disk full\n");
}

// A slash in a name or id must not split it into two path segments.
TEST_F(OpsTest, NamesAndIdsGoInAsOneEncodedSegmentOrNotAtAll) {
  sign_in();
  // One answer suits all four commands: "id" for the start, "state" for the cancel, and
  // "succeeded" so that the waiting start ends without a poll.
  const std::string run_answer = R"({"id":"a/b","op":"a/b","state":"succeeded"})";
  // The handlers match by prefix, so a wrongly built path is answered as well and shows up in the
  // list compared below, not as a failed request.
  server_.on_prefix("GET", "/api/ops/runs/", Reply{200, run_answer});
  server_.on_prefix("POST", "/api/ops/", Reply{200, run_answer});
  for (const auto& args : std::vector<std::vector<std::string>>{{"ops", "run", "show", "a/b"},
                                                                 {"ops", "run", "cancel", "a/b", "--yes"},
                                                                 {"ops", "run", "start", "a/b", "--yes"},
                                                                 {"ops", "run", "start", "a/b", "--yes", "--wait"}}) {
    ASSERT_EQ(run(args), 0) << ::testing::PrintToString(args);
  }
  // The last two entries are equal because the waiting start got a finished run at once and had
  // nothing to poll.
  EXPECT_EQ(ops_requests(), (std::vector<std::string>{"GET /api/ops/runs/a%2Fb", "POST /api/ops/runs/a%2Fb/cancel",
                                                      "POST /api/ops/a%2Fb", "POST /api/ops/a%2Fb"}));

  const std::size_t before = server_.requests().size();
  // An empty segment would leave the collection's own path, and "." and ".." are resolved away in
  // a URL, so none of them can name a run or an operation. They are usage errors.
  for (const std::string bad : {"", ".", ".."}) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"ops", "run", "show", bad},
                                                                   {"ops", "run", "cancel", bad, "--yes"},
                                                                   {"ops", "run", "start", bad, "--yes"},
                                                                   {"ops", "run", "start", bad, "--yes", "--wait"}}) {
      SCOPED_TRACE(::testing::PrintToString(args));
      const Outcome outcome = run(args);
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().code, 2);
    }
  }
  // The sign-in may have sent requests of its own, so the count is compared with the one taken
  // before the loop and not with zero.
  EXPECT_EQ(server_.requests().size(), before);
}

// Two answers count as a cancel that worked: the portal's new state, and a refusal because the run
// was already over.
TEST_F(OpsTest, CancellingARunThatAlreadyEndedIsReportedNotAnError) {
  sign_in();
  server_.on("POST", "/api/ops/runs/r1/cancel", Reply{200, R"({"id":"r1","state":"cancelling"})"});
  ASSERT_EQ(run({"ops", "run", "cancel", "r1", "--yes"}, true), 0);
  // "already_ended" is added by the command; the portal's answer holds only the other two members.
  EXPECT_EQ(data(), json::parse(R"({"already_ended":false,"id":"r1","state":"cancelling"})"));

  // The refusal is recognised by the words "already ended" in its text, so the body matters here
  // as well as the status.
  server_.on("POST", "/api/ops/runs/r1/cancel", Reply{409, R"({"error":"the run already ended"})"});
  // After that refusal the command reads the run, and the state in its text comes from this
  // answer.
  server_.on("GET", "/api/ops/runs/r1", Reply{200, R"({"id":"r1","state":"succeeded"})"});
  ASSERT_EQ(run({"ops", "run", "cancel", "r1", "--yes"}), 0);
  EXPECT_EQ(out_.text(), "r1 had already ended (succeeded)\n");
  ASSERT_EQ(run({"ops", "run", "cancel", "r1", "--yes"}, true), 0);
  // The same field turns true when the run was already over, so both endings can be told apart in
  // the JSON.
  EXPECT_EQ(data()["already_ended"], true);
  // The state the portal gives stays inside the program's line.
  server_.on("GET", "/api/ops/runs/r1", Reply{200, R"({"id":"r1","state":"failed\nnext: tavrel forged"})"});
  ASSERT_EQ(run({"ops", "run", "cancel", "r1", "--yes"}), 0);
  EXPECT_EQ(out_.text(), "r1 had already ended (failed next: tavrel forged)\n");
}

// Two kinds of 403 are covered: one with no body, which gets the command's own wording, and one
// that brings its own error and hint, which are kept.
TEST_F(OpsTest, RefusalsOfTheOperationsApi) {
  sign_in();
  // The portal client's own wording of a bare 403 names the developers' group.
  server_.on("GET", "/api/ops/targets", Reply{403, ""});
  const Outcome targets = run({"ops", "targets"});
  ASSERT_FALSE(targets);
  EXPECT_EQ(targets.error().code, 5);
  EXPECT_EQ(targets.error().message, "the portal refused: tavrel ops needs an admin or operator");
  EXPECT_EQ(targets.error().next, "ask an admin");

  // The same bare 403 reads differently for a start: the operation is named, and an admin is asked
  // for where the reads also accept an operator.
  server_.on("POST", "/api/ops/room-up", Reply{403, ""});
  const Outcome start = run({"ops", "run", "start", "room-up", "--yes"});
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message, "the portal refused: room-up changes something and needs an admin");
  EXPECT_EQ(start.error().next, "ask an admin");

  // The portal's words win over the program's. The start goes through --wait this time, so the
  // following path is shown to keep them too.
  server_.on("POST", "/api/ops/room-up", Reply{403, R"({"error":"not on the allowlist","next":"ask for it"})"});
  const Outcome listed = run({"ops", "run", "start", "room-up", "--yes", "--wait"});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "not on the allowlist");
  EXPECT_EQ(listed.error().next, "ask for it");
}

TEST_F(OpsTest, CapacityReadsUnderTheMachineIdentityWhenOneIsNamed) {
  // No session: the CI identity's token is the only credential.
  const auto creds = env_.temp().write(
      "capacity.json",
      json{{"client_id", "ci-capacity"}, {"client_secret", "s3cret-value"}, {"token_url", server_.url() + "/token"},
           {"portal", server_.url() + "/"}}
          .dump(),
      0600);
  sign_in();  // pins the test authority; the identity is used instead of the session
  server_.on("POST", "/token", Reply{200, R"({"access_token":"machine-token"})"});
  server_.on("GET", "/api/ops/capacity", Reply{200, R"({"hosts":[]})"});
  env_.set("TAVREL_CAPACITY_CREDENTIALS", creds.string());
  ASSERT_EQ(run({"ops", "capacity"}), 0) << err_.text();
  EXPECT_EQ(out_.text(), "no hosts\n");
  // The last request is the capacity read, and it carries the token from /token although a
  // person's session exists as well.
  EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer machine-token");
  EXPECT_EQ(out_.text().find("s3cret"), std::string::npos);
  EXPECT_EQ(err_.text().find("s3cret"), std::string::npos);

  const std::size_t before = server_.requests().size();
  // The variable names a file that does not exist. The command must fail without a request;
  // quietly using the person's session would hide that the identity is broken.
  env_.set("TAVREL_CAPACITY_CREDENTIALS", env_.temp().file("missing.json").string());
  const Outcome missing = run({"ops", "capacity"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.find("s3cret"), std::string::npos);
  EXPECT_EQ(server_.requests().size(), before);

  // An empty variable counts as no identity, so the read goes back to the session made by
  // sign_in().
  env_.set("TAVREL_CAPACITY_CREDENTIALS", "");
  ASSERT_EQ(run({"ops", "capacity"}), 0);
  EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer access-secret");
}

// Covers how the options reach the watches: the pipeline count is brought into range, and the path
// and threshold arrive as given.
TEST_F(OpsTest, TheWatchWordsReachTheWatchesWithTheirClampAndRecords) {
  env_.set("DISK_WATCH_PROJECT", "lab/mono");
  std::vector<std::string> asked;
  // The script answers by the arguments: no open issue, one pipeline with id 9, and for any other
  // API path one failed job. Issue calls return before `asked` is filled, so that list holds only
  // the API reads.
  runner_.on_respond("glab", [](const FakeCall&) { return true; }, [&](const FakeCall& call) {
    if (call.args[0] == "issue") return FakeAnswer::ok(call.args[1] == "list" ? "[]" : "");
    asked.push_back(call.args[1]);
    if (call.args[1].find("/pipelines?") != std::string::npos) return FakeAnswer::ok(R"([{"id":9}])");
    return FakeAnswer::ok(R"([{"id":3,"name":"unit","status":"failed"}])");
  });
  struct Case {
    std::string given;
    std::string per_page;
  };
  // The count is clamped to 1 to 100, not refused: 0 asks for 1 and 101 for 100. 4294967295, the
  // largest unsigned 32-bit number, also gives 100, so it is not wrapped on the way.
  for (const Case& c : {Case{"0", "1"}, Case{"101", "100"}, Case{"4294967295", "100"}}) {
    SCOPED_TRACE(c.given);
    asked.clear();
    ASSERT_EQ(run({"ops", "main-watch", "--pipelines", c.given}, true), 0) << err_.text();
    ASSERT_FALSE(asked.empty());
    // The project's slash is encoded, since the API takes the whole project path as one segment.
    EXPECT_EQ(asked[0], "projects/lab%2Fmono/pipelines?ref=main&source=push&order_by=id&sort=desc&per_page=" + c.per_page);
  }
  // This is the record of the last case. "pipelines" is 1 because one came back, though 100 were
  // asked for.
  EXPECT_EQ(data(), json::parse(R"({"issue":"created","pipelines":1,"red":[{"job":"unit","job_id":3,"pipeline":9,"tests":[]}]})"));
  ASSERT_EQ(run({"ops", "main-watch"}), 0);
  EXPECT_EQ(out_.text(), "main-watch: Main is red: unit failed (issue created)\n");
  // A negative count is a usage error, not a value to clamp.
  EXPECT_EQ(run({"ops", "main-watch", "--pipelines", "-1"}).error().code, 2);

  // The available column is 2147483648 bytes, one more than a signed 32-bit number holds, so the
  // record below also shows that the size is read in a wider type.
  runner_.on_any("df", FakeAnswer::ok("Filesystem 1-blocks Used Available Capacity Mounted on\n/dev/sda1 1000 900 "
                                      "2147483648 10% /srv\n"));
  env_.set("HOSTNAME", "host1");
  ASSERT_EQ(run({"ops", "disk-watch", "--path", "/srv", "--threshold", "50"}, true), 0) << err_.text();
  const auto df = runner_.calls_to("df");
  ASSERT_FALSE(df.empty());
  EXPECT_EQ(df.back().args.back(), "/srv");
  // 10 percent used is below the threshold of 50, and the record has no issue member, only the
  // measurement and the limits it was held against.
  EXPECT_EQ(data(),
            json::parse(R"({"available_bytes":2147483648,"path":"/srv","threshold":50,"used_percent":10})"));
}

// The threshold is not held to 0 to 100: -5 and 150 are taken as they are, and only a number that
// does not fit the type is refused.
TEST_F(OpsTest, TheThresholdIsAnySigned32BitNumber) {
  runner_.on_any("df", FakeAnswer::ok("Filesystem 1-blocks Used Available Capacity Mounted on\n/dev/sda1 1000 900 "
                                      "2147483648 10% /\n"));
  runner_.on_any("glab", FakeAnswer::ok("[]"));
  // If the watch asks for the largest folders, this fails, and the run is still expected to exit
  // 0.
  runner_.on_any("du", FakeAnswer::exit(1));
  struct Case {
    std::string given;
    std::string refused;  // the message, empty when taken
  };
  // The refused value is 2147483647 + 1, the first one past the top of the range named in the
  // message.
  const Case cases[] = {
      {"0", ""},
      {"100", ""},
      {"-5", ""},
      {"150", ""},
      {"2147483648", "invalid value '2147483648' for '--threshold <THRESHOLD>': '2147483648' is not a whole number "
                     "from -2147483648 to 2147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const auto calls = runner_.calls_to("df").size();
    auto outcome = run({"ops", "disk-watch", "--threshold", c.given});
    if (c.refused.empty()) {
      EXPECT_EQ(outcome, 0);
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
    EXPECT_EQ(outcome.error().message, c.refused);
    // The parser refuses the value, so the watch does not start and `df` is not called again.
    EXPECT_EQ(runner_.calls_to("df").size(), calls);  // nothing measured
  }
}

TEST_F(OpsTest, OneRunOfAWatchAtATime) {
  runner_.on_any("glab", FakeAnswer::ok("[]"));
  runner_.on_any("df", FakeAnswer::ok("/dev/sda1 1000 900 2147483648 10% /\n"));
  // The loop's folder in it as other runs of the program leave it: the umask's mode.
  const std::filesystem::path runtime = make_runtime_folder();
  std::filesystem::create_directory(runtime / "tavrel");
  // Only the runtime folder itself has to be closed to others. The folder inside it may be
  // readable, as an ordinary umask leaves it, and the lock must still be taken.
  std::filesystem::permissions(runtime / "tavrel", std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  for (const std::string kind : {"main-watch", "disk-watch"}) {
    SCOPED_TRACE(kind);
    // Each watch has its own lock file, named after its word, so the two watches do not block each
    // other.
    const auto lock_file = runtime / "tavrel" / (kind + ".lock");
    // The test takes the lock itself, in the same process, before the watch tries. `held` has to
    // stay alive until the release below.
    LockAttempt held = try_lock_file(lock_file);
    ASSERT_EQ(held.take, LockTake::kHeld);
    const auto calls = runner_.calls().size();
    // A busy lock is a failure with code 1, unlike a lock that cannot be taken at all, which only
    // gives a warning.
    auto busy = run({"ops", kind});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, 1);
    EXPECT_EQ(busy.error().message, kind + ": another run is going on (" + lock_file.string() + "): this one did nothing");
    EXPECT_EQ(runner_.calls().size(), calls);  // nothing read or raised
    // Once released, the same command works, so it was the lock being held that stopped it and not
    // the file being there.
    held.lock->release();
    EXPECT_EQ(run({"ops", kind}), 0) << err_.text();
    EXPECT_EQ(err_.text(), "");
  }
}

// The lock is there to keep two alerts apart; a run that cannot take it still raises its one.
TEST_F(OpsTest, AWatchThatCannotTakeItsLockWarnsAndAlertsAnyway) {
  // Main is red here and the disk below is 95 percent full, so either watch has something to
  // raise. No open issue is listed, so a new one is created.
  runner_.on_respond("glab", [](const FakeCall&) { return true; }, [](const FakeCall& call) {
    if (call.args[0] == "issue") return FakeAnswer::ok(call.args[1] == "list" ? "[]" : "");
    if (call.args[1].find("/pipelines?") != std::string::npos) return FakeAnswer::ok(R"([{"id":9}])");
    return FakeAnswer::ok(R"([{"id":3,"name":"unit","status":"failed"}])");
  });
  runner_.on_any("df", FakeAnswer::ok("/dev/sda1 1000 900 2147483648 95% /\n"));
  runner_.on_any("du", FakeAnswer::exit(1));
  const std::filesystem::path runtime = env_.temp().file("run");
  // The configuration folder cannot be made: a file stands in its place.
  std::filesystem::remove_all(env_.config_dir());
  env_.temp().write("config", "");
  namespace fs = std::filesystem;
  // Each setup spoils the folder in one way. The first leaves it whole and expects the lock, which
  // shows that the watches do not need the configuration folder for it.
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string warned;  // what the warning says is wrong; empty: the lock was taken
  } cases[] = {
      {"an unwritable configuration folder", [] {}, ""},
      {"no runtime folder", [&] { env_.set("XDG_RUNTIME_DIR", ""); }, "XDG_RUNTIME_DIR is not set"},
      {"a runtime folder others may enter", [&] { fs::permissions(runtime, fs::perms::others_exec, fs::perm_options::add); },
       runtime.string() + " is open to other users"},
      {"a link for the runtime folder",
       [&] {
         fs::remove_all(runtime);
         fs::create_directories(env_.temp().file("elsewhere"));
         fs::permissions(env_.temp().file("elsewhere"), fs::perms::owner_all);
         fs::create_directory_symlink(env_.temp().file("elsewhere"), runtime);
       },
       runtime.string() + " is not a folder"},
      {"a file where the lock folder goes", [&] { env_.temp().write("run/tavrel", ""); },
       (runtime / "tavrel").string() + " is not a folder"},
  };
  for (const auto& c : cases) {
    for (const std::string kind : {"main-watch", "disk-watch"}) {
      SCOPED_TRACE(c.name + ", " + kind);
      // The order matters: the folder and XDG_RUNTIME_DIR are restored first, because the setup of
      // the round before may have broken either, and only then is this case's fault put in.
      make_runtime_folder();
      c.setup();
      err_.clear();
      const auto creates = [&] {
        std::size_t n = 0;
        // Adding the bool counts the matching calls. The size test comes first so that args[1] is
        // not read on a shorter call.
        for (const auto& call : runner_.calls_to("glab")) n += call.args.size() > 1 && call.args[1] == "create";
        return n;
      };
      const std::size_t before = creates();
      ASSERT_EQ(run({"ops", kind}), 0) << err_.text();
      EXPECT_GT(creates(), before) << "the alert is raised";
      if (c.warned.empty()) {
        EXPECT_EQ(err_.text(), "");
        // The lock file is still there after the run, so its presence alone does not mean that a
        // watch is running.
        EXPECT_TRUE(fs::exists(runtime / "tavrel" / (kind + ".lock")));
      } else {
        // The whole of stderr is compared, so exactly one warning is allowed, naming the watch and
        // the cause.
        EXPECT_EQ(err_.text(), "warning: " + kind + ": no lock (" + c.warned +
                                   "): this run goes on without one, so a run at the same time may raise the alert "
                                   "twice\n");
      }
    }
  }
}

TEST(OpsGrammar, TheWatchesOptionsCarryTheirOwnHelpOnly) {
  grammar::Command ops("ops", "");
  define_ops_subcommands(ops);
  // An empty text means the option has no help of its own. Since whole maps are compared, an
  // option added to either watch must be added here too.
  const std::map<std::string, std::map<std::string, std::string>> helps = {
      {"disk-watch", {{"threshold", ""}, {"path", ""}}},
      {"main-watch",
       {{"pipelines",
         "How many of main's latest push pipelines to read (newest first): a job that did not run in them is not "
         "judged"}}},
  };
  for (const auto& [word, expected] : helps) {
    SCOPED_TRACE(word);
    const grammar::Command* watch = ops.find_subcommand(word);
    // The test stops here if the word is not defined, because the loop below reads through the
    // pointer.
    ASSERT_NE(watch, nullptr);
    std::map<std::string, std::string> seen;
    for (const grammar::Arg& arg : watch->args) seen[arg.long_name] = arg.help;
    EXPECT_EQ(seen, expected);
  }
}

TEST(OpsText, ArgumentsAndRefusals) {
  // No arguments is a valid start and gives an empty map, not an error.
  EXPECT_EQ(parse_op_args({}).value(), (std::map<std::string, std::string>{}));
  // The split is at the first "=", so c=d=e gives the value "d=e". A repeated name keeps its last
  // value (a is 2), and an empty name or an empty value is accepted.
  EXPECT_EQ(parse_op_args({"a=1", "b=", "a=2", "=x", "c=d=e"}).value(),
            (std::map<std::string, std::string>{{"", "x"}, {"a", "2"}, {"b", ""}, {"c", "d=e"}}));
  // One malformed argument refuses the whole list, valid neighbours included. It is quoted with
  // its inner quotes escaped, so the message shows where it begins and ends.
  const auto bad = parse_op_args({"a=1", "say \"hi\"", "b=2"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, R"("say \"hi\"": expected name=value)");
  EXPECT_EQ(bad.error().code, 2);

  // The rewording needs the refusal code as well as the words: code 7 keeps its message, while
  // code 5 with the same phrase is reworded with the operation's name.
  EXPECT_EQ(reword_admin_refusal(new_command_error(7, "admin or operator"), "op").message, "admin or operator");
  EXPECT_EQ(reword_admin_refusal(new_command_error(5, "needs an admin or operator"), "op").message,
            "the portal refused: op changes something and needs an admin");
}

}  // namespace
}  // namespace tavrel

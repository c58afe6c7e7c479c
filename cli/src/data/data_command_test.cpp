// `data` end to end against a loopback portal (the real client and session): the packs, the
// preparation followed on the fake clock, the choice between a pack and backup files, the
// room's operations through a stand-in for the run path, and the upload of backup files to a
// portal that checks the digest and the length of what it received.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/text/hex.hpp"
#include "cli/src/data/data.hpp"
#include "cli/src/ops/ops.hpp"
#include "testing/portal_family_fixture.hpp"
#include "testing/wrong_shapes.hpp"

namespace tavrel::data {
namespace {

using nlohmann::json;
using testing::RecordedRequest;
using testing::Reply;

// The operations the stand-in run path was asked to follow, and what it answers.
struct OpsCalls {
  // Each entry pairs an operation's name with the request body it was given, in the order asked.
  // The room test compares the whole list, so an extra, missing or reordered call fails it.
  std::vector<std::pair<std::string, json>> calls;
  // Success unless a test replaces it: assigning a std::unexpected here plays a run that failed,
  // and later calls get the same answer until it is changed again.
  std::expected<json, CommandError> answer = json{{"ok", true}};
};

// run_data takes only the matches and the context, so it reaches the running test's state through
// these two pointers. The DataCommandTest fixture sets them in its constructor and clears them in
// its destructor.
OpsCalls* g_ops = nullptr;
BetweenPasses* g_between = nullptr;

// Runs the real command with only the run path replaced: the follow callback records the operation
// and its body, then hands back the prepared answer without touching the portal. g_ops must be set
// before an operation is followed, since the callback dereferences it unchecked.
Outcome run_data(const grammar::Matches& matches, RunContext& ctx) {
  FollowOpsRun follow = [](PortalClient&, Output&, std::string_view op, const json& body) {
    g_ops->calls.emplace_back(std::string(op), body);
    return g_ops->answer;
  };
  // The hook is copied for each run, so a test may set, change or clear between_ from one run to
  // the next. With no fixture pointer an empty hook is passed.
  return run_data_command(matches, ctx, follow, g_between ? *g_between : BetweenPasses{});
}

// sha256 gives raw bytes and hex_encode reads characters, hence the cast to a view over the same
// memory. The view is used only while digest is alive.
std::string hex_sha256(std::string_view bytes) {
  const auto digest = sha256(bytes);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The portal's side of an upload: 201 when the digest and length match the body, 422 when not
// (nothing kept), 409 for a name stored before.
class BackupVolume {
 public:
  // The name is checked before the bytes, so a second upload under a stored name gets 409 even
  // when its content differs. Digest and length are worked out from the body received, which is
  // what lets a file altered on the way show up as 422.
  Reply store(const RecordedRequest& request) {
    // Keeps what follows the last slash: "/api/data/room/my-backups/a.bak" gives "a.bak". The
    // person's own folder and the shared one therefore share a single set of names here.
    const std::string name = request.path.substr(request.path.rfind('/') + 1);
    if (stored_.contains(name)) return Reply{409, R"({"error":"exists"})"};
    const std::string digest = hex_sha256(request.body);
    // Headers are text, so the length is compared as decimal digits: a body of "bee" must arrive
    // with "3". Either mismatch alone is enough to refuse.
    if (request.header("x-tavrel-sha256") != digest ||
        request.header("content-length") != std::to_string(request.body.size()))
      return Reply{422, R"({"error":"sha256 mismatch"})"};
    // Reached only after both checks pass, so a refused upload leaves no entry behind and tests
    // can look for the name's absence.
    stored_[name] = request.body;
    return Reply{201, json{{"name", name}, {"size", request.body.size()}, {"sha256", digest}}.dump()};
  }
  std::map<std::string, std::string> stored_;
};

class DataCommandTest : public testing::PortalFamilyTest {
 protected:
  // The members exist by the time the constructor body runs, so their addresses can be handed to
  // the globals here. A second live DataCommandTest would take the pointers over from the first.
  DataCommandTest() : PortalFamilyTest({{"data", add_data_grammar, run_data, true}}) {
    g_ops = &ops_;
    g_between = &between_;
    // The two seconds are what the preparation test later reads back from the fake clock. The
    // workspace folder is a path this fixture does not create, because a load of backup files is
    // refused inside a workspace.
    env_.set("TAVREL_POLL_SECONDS", "2").set("TAVREL_WORKSPACE_DIR", env_.temp().file("no-workspace").string());
  }
  // The globals point into this object, so they are cleared before it goes and no later run can
  // follow them to a dead fixture.
  ~DataCommandTest() override {
    g_ops = nullptr;
    g_between = nullptr;
  }
  // Files go under "files/" in the test's temporary folder and the full path comes back. The hooks
  // that alter a file between the passes rely on that folder name to write to the same file.
  std::string backup(std::string_view name, std::string_view content) {
    return env_.temp().write("files/" + std::string(name), content).string();
  }
  // Reads the output as one JSON record per line, so it suits only runs made with --json; a plain
  // text line would make the parse throw. Records that are neither checks nor steps, such as the
  // final result, are left out.
  std::vector<std::string> steps() const {
    std::vector<std::string> lines;
    std::size_t start = 0;
    const std::string text = out_.text();
    while (start < text.size()) {
      auto end = text.find('\n', start);
      const json record = json::parse(text.substr(start, end - start));
      // A record with a key is tested for first and is shown by that key alone: a key of
      // "data.queued" becomes "check data.queued". Only a record without one is considered as a
      // step, shown by its message.
      if (record.contains("key")) lines.push_back("check " + record["key"].get<std::string>());
      else if (record["type"] == "step") lines.push_back(record["message"]);
      start = end + 1;
    }
    return lines;
  }

  // Belongs to the fixture, and googletest builds a new fixture for each test, so calls recorded
  // in one test are not seen in another.
  OpsCalls ops_;
  // Empty unless a test assigns it. The command calls it with the file's path after the digest is
  // computed and before the file is sent, which is where a test can change the file.
  BetweenPasses between_;
};

// The room's operations followed on the operations' own run path, as the program runs them.
Outcome run_data_following(const grammar::Matches& matches, RunContext& ctx) {
  // Bridges the two shapes of arguments: the command passes a JSON body with an "args" object,
  // while follow_ops_run takes a map of strings. The context is captured by reference, which holds
  // because the callback is used within this one command run.
  FollowOpsRun follow = [&ctx](PortalClient& client, Output&, std::string_view op, const json& body) {
    std::map<std::string, std::string> args;
    // A value that is not a JSON string makes get throw, so this also pins that the command sends
    // its arguments as strings.
    for (const auto& [name, value] : body.at("args").items()) args[name] = value.get<std::string>();
    return follow_ops_run(client, ctx, op, args);
  };
  return run_data_command(matches, ctx, follow);
}

// Unlike DataCommandTest this fixture needs no globals: the operation goes to the loopback portal
// through the real follower, so a test sets the portal's replies instead of a prepared answer.
class DataRoomRunTest : public testing::PortalFamilyTest {
 protected:
  DataRoomRunTest() : PortalFamilyTest({{"data", add_data_grammar, run_data_following, true}}) {
    // A poll interval of zero, since these tests are about what a poll answer contains and not
    // about the time between polls.
    env_.set("TAVREL_POLL_SECONDS", "0").set("TAVREL_WORKSPACE_DIR", env_.temp().file("no-workspace").string());
  }
};

// A room operation is followed while the portal answers run records; a poll answer that is none
// ends the wait as an unexpected answer instead of polling for ever.
TEST_F(DataRoomRunTest, ARoomOperationFollowsOnlyRunRecords) {
  sign_in();
  const std::vector<std::string> up = {"data", "room", "up", "--learner", "reg/l@sha256:00"};
  // Starting the operation and polling it are separate routes: the run begins at room-up and is
  // then watched under its own id, r1. The malformed records are served on the second.
  expect_wait_ends_at_first_poll(up, "/api/ops/room-up", "/api/ops/runs/r1", testing::wrong_run_records("/api/ops/runs/r1"));
  // The counterpart to the refused shapes: the same command with a proper succeeded record ends
  // well, so the checks above do not simply reject whatever the poll returns.
  server_.on("GET", "/api/ops/runs/r1", Reply{200, R"({"id":"r1","state":"succeeded","result":{"instance":"Running"}})"});
  ASSERT_TRUE(run(up));
  EXPECT_EQ(server_.requests().back().path, "/api/ops/runs/r1");
}

TEST_F(DataCommandTest, LsCurrentAndTheEnvironmentChoice) {
  sign_in();
  server_.on("GET", "/api/data/packs", Reply{200, R"({"packs":[{"id":"p1"}]})"});
  ASSERT_TRUE(run({"data", "ls", "--scale", "site a"}));
  // The target is the request line as sent, so it shows the encoding: the space in "site a" must
  // go out as %20 and not as a plus sign.
  EXPECT_EQ(server_.requests().back().target, "/api/data/packs?scale=site%20a");
  ASSERT_TRUE(run({"data", "packs", "--app", "crm", "--scale", "s"}));
  EXPECT_EQ(server_.requests().back().target, "/api/data/packs?app=crm&scale=s");
  // The query values are written as path segments are: "~" too is encoded.
  ASSERT_TRUE(run({"data", "ls", "--app", "crm~2"}));
  EXPECT_EQ(server_.requests().back().target, "/api/data/packs?app=crm%7E2");

  // The 7 is not a string and is passed over, which leaves "a/b" as the only environment. The
  // command can then go on without --env.
  server_.on("GET", "/api/dev/environments", Reply{200, R"({"environments":["a/b",7]})"});
  server_.on("GET", "/api/environments/a/b/data", Reply{200, R"({"pack":"p1","version":"2","state":"done"})"});
  ASSERT_TRUE(run({"data", "current"}));
  EXPECT_EQ(out_.text(), "a/b: p1 2 (done)\n");
  EXPECT_EQ(server_.requests().back().target, "/api/environments/a%2Fb/data");

  // With two environments the command does not pick one: it ends with code 2 and lists the ids to
  // choose from.
  server_.on("GET", "/api/dev/environments", Reply{200, R"({"environments":["a","b"]})"});
  const auto several = run({"data", "use", "p", "--version", "2"});
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error().code, 2);
  EXPECT_EQ(several.error().message, "you have 2 environments: say which with --env");
  // The suggested command repeats what the person typed, including --version 2, so that following
  // the advice does not quietly ask for another version.
  EXPECT_EQ(several.error().next, "tavrel data use p --version 2 --env <id> (ids: a, b)");
  // An environment the portal's list named is one word of each command shown.
  server_.on("GET", "/api/dev/environments", Reply{200, R"({"environments":["lab; rm -rf ~"]})"});
  // The id holds spaces, a semicolon and a tilde, so it must appear in single quotes or a shell
  // would split it and run its second half. A queued preparation suggests the same command again,
  // a failed one suggests looking at the current state; both need the quoting.
  for (const auto& [state, next] : {std::pair{"queued", "tavrel data use p --env 'lab; rm -rf ~'"},
                                    std::pair{"failed", "tavrel data current --env 'lab; rm -rf ~'"}}) {
    server_.on("POST", "/api/environments/lab; rm -rf ~/data", Reply{200, json{{"state", state}}.dump()});
    const auto shown = run({"data", "use", "p"});
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().next, next);
  }
  // An answer without the "environments" list is treated as having none, and gets its own message
  // instead of the one that asks for --env.
  server_.on("GET", "/api/dev/environments", Reply{200, R"({})"});
  const auto none = run({"data", "current"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "you have no environment to use data in");

  // "." and ".." would name a folder of the route, not an environment (or a pack, or a backup):
  // refused before the route is asked, whether the person typed it or the portal listed it.
  struct Dotted {
    std::vector<std::string> args;
    // The environment list the portal gives for this row, or nullptr when the bad name comes from
    // the command line and no list should be requested.
    const char* listed;
  };
  const Dotted dotted[] = {
      {{"data", "current", "--env", ".."}, nullptr},
      {{"data", "use", "p", "--env", "."}, nullptr},
      {{"data", "current"}, R"({"environments":[".."]})"},
      {{"data", "current", "--env", ""}, nullptr},
      {{"data", "rm", ".."}, nullptr},
      {{"data", "load", "..", "--env", "lab"}, nullptr},
  };
  for (const Dotted& c : dotted) {
    // A row of only two words must have a listing, because the listing is then the trace text and
    // a string cannot be made from nullptr.
    SCOPED_TRACE(c.args.size() > 2 ? c.args.back() : c.listed);
    if (c.listed) server_.on("GET", "/api/dev/environments", Reply{200, c.listed});
    const std::size_t before = server_.requests().size();
    const auto outcome = run(c.args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
    // Where the bad name came from the portal, the one request allowed is the list itself. In the
    // other rows the count must not move at all.
    EXPECT_EQ(server_.requests().size(), before + (c.listed ? 1 : 0));
  }

  // A refusal of the read keeps the portal's own words as the message; the next step names both
  // listings, since either the pack's filters or the environment could be what was wrong.
  server_.on("GET", "/api/data/packs", Reply{404, R"({"error":"no such app"})"});
  const auto refused = run({"data", "ls"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no such app");
  EXPECT_EQ(refused.error().next, "tavrel data ls (the packs) or tavrel env ls (the environments)");
}

TEST_F(DataCommandTest, UseFollowsThePreparationOnTheClock) {
  sign_in();
  // One row is one run: the answer to the POST, the answers to the polls after it, extra time-out
  // words, the expected exit code (0 when done) and the checks expected in the output.
  struct Case {
    std::string first;
    std::vector<std::string> polls;
    std::vector<std::string> timeout;
    int code;
    std::vector<std::string> steps;
  };
  // Only a stated "done" counts as success: {"changed":true} without a state ends with code 1,
  // both as the first answer and as a poll. Code 3 means not finished yet, which a queued answer
  // gives at once and a restoring one gives when the time-out is 0.
  const Case cases[] = {
      {R"({"changed":false,"state":"done"})", {}, {}, 0, {}},
      {R"({"changed":true})", {}, {}, 1, {}},
      {R"({"state":"restoring"})", {R"({"changed":true})"}, {}, 1, {"check data.restoring"}},
      {R"({"state":"queued"})", {}, {}, 3, {"check data.queued"}},
      {R"({"state":"restoring"})", {}, {"--timeout", "0"}, 3, {"check data.restoring"}},
      // The longest time-out still follows the preparation: its deadline saturates, never wraps.
      {R"({"state":"restoring"})",
       {R"({"state":"checking"})", R"({"state":"failed"})"},
       {"--timeout", "18446744073709551615"},
       1,
       {"check data.restoring", "check data.checking", "check data.failed"}},
      {R"({"state":"restoring"})",
       {R"({"state":"restoring"})", R"({"state":"checking"})", R"({"state":"failed"})"},
       {},
       1,
       {"check data.restoring", "check data.checking", "check data.failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    server_.on("POST", "/api/environments/e/data", Reply{200, c.first});
    // The counter is shared so that the count carries on even if the handler is copied, and a new
    // one is made per row so that each row starts from its first poll answer.
    auto polls = std::make_shared<std::size_t>(0);
    const std::vector<std::string> answers = c.polls;
    server_.on("GET", "/api/environments/e/data", [polls, answers](const RecordedRequest&) {
      // Moves one answer further per poll and then stays on the last. A row with no poll answers
      // must not be polled: at() throws on an empty list.
      return Reply{200, answers.at(std::min((*polls)++, answers.size() - 1))};
    });
    std::vector<std::string> args = {"data", "use", "p", "--env", "e", "--json"};
    args.insert(args.end(), c.timeout.begin(), c.timeout.end());
    const auto outcome = run(args, true);
    EXPECT_EQ(outcome ? 0 : outcome.error().code, c.code);
    // A check is written when the state changes, not per poll. In the last row "restoring" arrives
    // twice, first from the POST and then from a poll, yet is expected once.
    EXPECT_EQ(steps(), c.steps);
    if (c.code == 3) {
      // Running the same command again is how a person picks up an unfinished preparation, so it
      // is offered without the --json and --timeout words of this run.
      EXPECT_EQ(outcome.error().next, "tavrel data use p --env e");
    }
    if (c.code == 1 && c.steps.empty() == false && c.steps.back() == "check data.failed") {
      // The failed answers in the table carry no "error", so the message has to say that no reason
      // was given instead of leaving the end blank.
      EXPECT_EQ(outcome.error().message, "preparing p in e failed: no reason given");
    }
  }
  EXPECT_EQ(server_.requests().back().method, "GET");
  // The wait is spent on the fake clock, so the two seconds set in the fixture can be checked
  // without the test taking that long.
  EXPECT_EQ(clock_.sleeps().back(), std::chrono::seconds(2));

  // The portal's state and reason stand on the error's line, whatever line breaks they hold.
  const std::pair<std::string, std::string> forged[] = {
      {R"({"state":"failed","error":"disk\nnext: tavrel forged"})", "preparing p in e failed: disk next: tavrel forged"},
      {R"({"state":"queued\r\nnext: tavrel forged"})", "p in e is queued next: tavrel forged"},
  };
  for (const auto& [answer, message] : forged) {
    SCOPED_TRACE(answer);
    server_.on("POST", "/api/environments/e/data", Reply{200, answer});
    // The time-out of 0 makes the message come from the first answer alone, without a poll route
    // having to be prepared.
    const auto outcome = run({"data", "use", "p", "--env", "e", "--timeout", "0"});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, message);
  }
}

TEST_F(DataCommandTest, UseAndLoadAreDoneOnlyWhenTheAnswerSaysSo) {
  sign_in();
  // names are the answer's fields whose type matters for this command, and wrong is JSON text of a
  // type they must not have: a number for a state, a list for an environment.
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::vector<std::string> names;
    std::string wrong;
  };
  const Case cases[] = {
      {{"data", "use", "pack1", "--env", "e1"}, "/api/environments/e1/data", {"state", "step"}, "3"},
      {{"data", "load", "pack1", "--env", "e1"}, "/api/data/packs/pack1/load", {"environment"}, "[\"e1\"]"},
  };
  for (const Case& c : cases) {
    for (const testing::WrongShape& shape : testing::wrong_change_shapes(c.path, c.names, "text", c.wrong)) {
      SCOPED_TRACE(c.args[1] + " " + shape.body);
      server_.on("POST", c.path, Reply{200, shape.body});
      const auto outcome = run(c.args);
      testing::expect_refused_shape(outcome, shape);
      // An exit code alone would not show that the success line was held back, so the output is
      // searched for the words each command uses when it is done.
      EXPECT_EQ(out_.text().find("now"), std::string::npos);
      EXPECT_EQ(out_.text().find("loaded into"), std::string::npos);
    }
  }
}

// A removal's answer is shown whole: one that holds nothing, or a refusal, is no backup removed.
TEST_F(DataCommandTest, ARemovalIsDoneOnlyWhenItsAnswerSaysSomething) {
  sign_in();
  const std::string path = "/api/data/room/my-backups/b.bak";
  // Two kinds of emptiness are told apart: null or an empty 204 is no answer at all, while [] and
  // {} are answers that say nothing of the change.
  const std::string none = path + ": unexpected answer (no answer): is the CLI older than the portal?";
  const std::string nothing = path + ": unexpected answer (nothing said of the change): is the CLI older than the portal?";
  struct Case {
    Reply reply;
    std::string message;
  };
  // A 200 does not make a refusal a success. An "error" wins even when "removed" stands beside it,
  // and its text is found whether it is a plain string or an object with a message.
  const Case cases[] = {
      {{200, "null"}, none},    {{204, ""}, none}, {{200, "[]"}, nothing}, {{200, "{}"}, nothing},
      {{200, R"({"error":"volume busy"})"}, "volume busy"},
      {{200, R"({"error":"volume busy","next":"try again later"})"}, "volume busy"},
      {{200, R"({"error":{"message":"volume busy"},"removed":"b.bak"})"}, "volume busy"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const testing::WrongShape& shape : testing::wrong_whole_answers(path)) all.push_back({{200, shape.body}, shape.message});
  for (const Case& c : all) {
    SCOPED_TRACE(c.reply.body);
    server_.on("DELETE", path, c.reply);
    const auto outcome = run({"data", "remove", "b.bak", "--mine"});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 1);
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_EQ(out_.text().find("removed"), std::string::npos);
  }
  // The same route with an answer that names the file succeeds, so the refusals above come from
  // the content of the answer and not from the route or the command.
  server_.on("DELETE", path, Reply{200, R"({"removed":"b.bak"})"});
  ASSERT_TRUE(run({"data", "remove", "b.bak", "--mine"}));
  EXPECT_EQ(out_.text(), "b.bak removed from the room\n");
}

TEST_F(DataCommandTest, LoadTellsAPackFromBackupFiles) {
  sign_in();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The .bak ending decides which kind a target is. "x.BAK" is reported as a misspelt backup name
  // and not as a pack, while ".bak" has nothing before the ending and is judged as a pack id,
  // which may not start with a dot.
  const Case cases[] = {
      {{"a.bak", "--env", "e"}, "--env is for loading a pack, not backup files"},
      {{"a.bak", "p"}, "a pack id and backup files cannot be mixed in one load"},
      {{"p", "--env", "e", "--mine"}, "--mine is for backup files (*.bak), not for a pack"},
      {{"p"}, "loading the pack p needs the environment to load it into"},
      {{"p", "q", "--env", "e"}, "load one pack at a time, or backup files (*.bak), not both"},
      {{".bak", "--env", "e"}, ".bak: a pack id is letters, digits, _ . - and starts with a letter, digit or _"},
      {{"x.BAK"}, "x.BAK: a backup's name is letters, digits, _ . - and ends in .bak"},
      {{"a.bak", "b c.bak"}, "b c.bak: a backup's name is letters, digits, _ . - and ends in .bak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"data", "load"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto outcome = run(args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
    EXPECT_EQ(outcome.error().message, c.message);
  }
  // The grammar's own refusals (the stricter grammar: a load names at least one target).
  for (const std::vector<std::string>& args : {std::vector<std::string>{"data", "load"},
                                               std::vector<std::string>{"data", "load", "a.bak", "--i-know"},
                                               std::vector<std::string>{"data", "remove", "a.bak"},
                                               std::vector<std::string>{"data", "room"},
                                               std::vector<std::string>{"data", "room", "up"},
                                               std::vector<std::string>{"data", "learn", "b.bak"}}) {
    SCOPED_TRACE(args.back());
    const auto outcome = run(args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
  }
  // Everything so far was decided from the command line alone, so the portal must not have seen a
  // single request.
  EXPECT_TRUE(server_.requests().empty());

  // The temporary folder becomes a workspace once it holds a workspace.env, even an empty one. The
  // load is then refused before a.bak is looked for, which is why that file need not exist.
  env_.set("TAVREL_WORKSPACE_DIR", env_.temp().path().string());
  env_.temp().write("workspace.env", "");
  const auto in_workspace = run({"data", "load", "a.bak", "--mine"});
  ASSERT_FALSE(in_workspace);
  EXPECT_EQ(in_workspace.error().message, "this is a workspace: backups never transit one");

  // A 501 that carries a plan is shown as the plan, step by step, under its own exit code 7. The
  // version is a JSON number here and is printed as plain text, giving "p 2 into e".
  server_.on("POST", "/api/data/packs/p/load",
             Reply{501, R"({"plan":{"pack":"p","version":2,"environment":"e","steps":[{"what":"restore"}]}})"});
  const auto planned = run({"data", "load", "p", "--env", "e"});
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().code, 7);
  EXPECT_EQ(planned.error().message, "p: loading packs is not available yet\nplan: p 2 into e\n  - restore");
  EXPECT_EQ(json::parse(server_.requests().back().body), (json{{"environment", "e"}}));
}

TEST_F(DataCommandTest, UploadsStreamTheFilesWithTheirDigest) {
  sign_in();
  BackupVolume volume;
  server_.on_prefix("PUT", "/api/data/room/", [&volume](const RecordedRequest& r) { return volume.store(r); });
  // The extra 17 bytes make the last read a partial one, so a sender that mishandled block edges
  // or the remainder would fail the digest check.
  const std::string big(3 * kBackupReadBytes + 17, 'q');  // more than one read of the file
  const auto a = backup("a.bak", big);
  const auto b = backup("b.bak", "bee");
  ASSERT_TRUE(run({"data", "load", a, b, "--mine", "--json"}, true));
  EXPECT_EQ(volume.stored_.at("a.bak"), big);
  EXPECT_EQ(server_.requests()[0].path, "/api/data/room/my-backups/a.bak");
  EXPECT_EQ(server_.requests()[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(server_.requests()[0].header("authorization"), "Bearer access-secret");
  const std::string text = out_.text();
  // Searching from size - 2 steps over the final line break and finds the one before the last
  // record. For "a\nb\n", of 4 characters, the search from index 2 finds index 1, and the text
  // after it is "b\n".
  const auto last = text.rfind('\n', text.size() - 2);
  const json loaded = json::parse(text.substr(last + 1)).at("data").at("loaded");
  EXPECT_EQ(loaded.size(), 2u);
  const auto listed = steps();
  // The digest travels in a header ahead of the body, so the whole file has to be read once for
  // the hash before sending starts. The first step shown is therefore the hashing.
  EXPECT_EQ(listed.front(), "a.bak: computing sha256");
  EXPECT_EQ(listed.back(), "b.bak: stored (sha256 " + hex_sha256("bee") + ")");

  // The same files again: the first is stored already; nothing after it is sent.
  sign_in();
  const auto again = run({"data", "load", a, b});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, 5);
  EXPECT_EQ(again.error().message, "a.bak already exists in the room's volume; it is never overwritten");
  // The failure's data keeps what had been stored before it, here nothing, next to the portal's
  // own answer, so a script can tell which files still need loading.
  EXPECT_EQ(again.error().data, (json{{"loaded", json::array()}, {"error", {{"error", "exists"}}}}));

  // A 201 says the file is stored, whatever its body: a body that is no JSON leaves only the
  // stored file's details unknown, never a failure that a second load would meet as a 409.
  server_.on("PUT", "/api/data/room/backups/c.bak", Reply{201, "stored"});
  sign_in();
  const auto unread = run({"data", "load", backup("c.bak", "sea")}, true);
  ASSERT_TRUE(unread) << unread.error().message;
  const std::string shown = out_.text();
  const json record = json::parse(shown.substr(shown.rfind('\n', shown.size() - 2) + 1));
  // The unreadable answer still takes a place in the list as null, so the number of entries
  // matches the number of files stored.
  EXPECT_EQ(record.at("data"), (json{{"loaded", json::array({nullptr})}}));
  EXPECT_EQ(steps().back(), "?: stored (sha256 ?)");
}

// A 201 whose digest or size is not the file's says the room holds other bytes: a failure, and
// nothing after it is sent; one that leaves either out (or null) leaves it unknown.
TEST_F(DataCommandTest, AStoredFileIsTheOneSent) {
  const std::string sea = hex_sha256("sea");
  struct Case {
    std::string answer;
    std::string message;  // "": stored
  };
  // One differing value is enough, and types count: the string "3" is not the size 3 and is shown
  // in its quotes. A field that is missing or null is shown as "?" and does not by itself make a
  // mismatch, so the last two rows are stored.
  const Case cases[] = {
      {json{{"name", "c.bak"}, {"size", 3}, {"sha256", hex_sha256("other")}}.dump(),
       "c.bak: the room stored 3 bytes sha256 " + hex_sha256("other") + ", not the 3 bytes sha256 " + sea + " that were sent"},
      {json{{"name", "c.bak"}, {"size", 2}, {"sha256", sea}}.dump(),
       "c.bak: the room stored 2 bytes sha256 " + sea + ", not the 3 bytes sha256 " + sea + " that were sent"},
      {json{{"name", "c.bak"}, {"size", "3"}}.dump(),
       "c.bak: the room stored \"3\" bytes sha256 ?, not the 3 bytes sha256 " + sea + " that were sent"},
      {json{{"name", "c.bak"}, {"sha256", 7}}.dump(),
       "c.bak: the room stored ? bytes sha256 7, not the 3 bytes sha256 " + sea + " that were sent"},
      // The room's words stay on the error's line.
      {json{{"name", "c.bak"}, {"sha256", "x\nnext: tavrel forged"}}.dump(),
       "c.bak: the room stored ? bytes sha256 x next: tavrel forged, not the 3 bytes sha256 " + sea + " that were sent"},
      {json{{"name", "c.bak"}, {"size", 3}, {"sha256", nullptr}}.dump(), ""},
      {json{{"name", "c.bak"}}.dump(), ""},
  };
  const auto c_bak = backup("c.bak", "sea");
  // The second file is there to be counted: whether it is sent shows if the load went on after the
  // first.
  const auto d_bak = backup("d.bak", "dee");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    sign_in();
    server_.on("PUT", "/api/data/room/my-backups/c.bak", Reply{201, c.answer});
    server_.on("PUT", "/api/data/room/my-backups/d.bak", Reply{201, R"({"name":"d.bak"})"});
    // Requests pile up over the rows, so each row compares with the count at its own start: two
    // more when both files go out, one more when the first ends the load.
    const std::size_t sent = server_.requests().size();
    const auto outcome = run({"data", "load", c_bak, d_bak, "--mine", "--json"}, true);
    if (c.message.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(server_.requests().size(), sent + 2);
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 1);
    EXPECT_EQ(outcome.error().message, c.message);
    // The room never overwrites a name, so loading again without removing the file first would
    // only meet a 409. The advice keeps --mine so that it acts on the same folder.
    EXPECT_EQ(outcome.error().next, "tavrel data remove --mine c.bak, then load it again");
    EXPECT_EQ(outcome.error().data, (json{{"loaded", json::array()}, {"error", json::parse(c.answer)}}));
    EXPECT_EQ(server_.requests().size(), sent + 1);
    // The "stored" step must wait until the answer has been compared with the file, or the output
    // would contradict the error that follows.
    for (const std::string& step : steps()) EXPECT_EQ(step.find("stored"), std::string::npos) << step;
  }
  // What the room says it stored is shown on the file's own line.
  sign_in();
  server_.on("PUT", "/api/data/room/my-backups/c.bak",
             Reply{201, json{{"name", "c.bak\r\nnext: tavrel forged"}, {"size", 3}, {"sha256", sea}}.dump()});
  ASSERT_TRUE(run({"data", "load", c_bak, "--mine"}));
  // The plain line shows the name from the room's answer, not from the command line, so it needs
  // the same joining of line breaks as an error does.
  EXPECT_EQ(out_.text(), "c.bak next: tavrel forged 3 bytes sha256 " + sea + "\n");
}

TEST_F(DataCommandTest, AFileChangedBetweenThePassesIsRefusedAndNothingKept) {
  sign_in();
  BackupVolume volume;
  server_.on_prefix("PUT", "/api/data/room/", [&volume](const RecordedRequest& r) { return volume.store(r); });
  const auto first = backup("first.bak", "one");
  // Both contents are 14 bytes long, so the length header still matches after the change and only
  // the digest can give it away.
  const auto changed = backup("changed.bak", "original bytes");
  between_ = [&](const std::filesystem::path& path) {
    if (path.filename() == "changed.bak") env_.temp().write("files/changed.bak", "other bytes!!!");
  };
  const auto outcome = run({"data", "load", first, changed});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 5);
  EXPECT_EQ(outcome.error().message,
            "the portal received different bytes than were sent (sha256 mismatch); nothing was kept");
  // first.bak was sent before the refusal and stays stored, so it is still reported as loaded
  // although the command as a whole failed.
  EXPECT_EQ(outcome.error().data->at("loaded").size(), 1u);
  EXPECT_FALSE(volume.stored_.contains("changed.bak"));

  // A file cut short between the passes ends the upload at once instead of leaving the portal
  // waiting for bytes that never come.
  const auto shrunk = backup("shrunk.bak", std::string(3u << 20, 's'));
  between_ = [&](const std::filesystem::path& path) {
    if (path.filename() == "shrunk.bak") std::filesystem::resize_file(path, 1u << 20);
  };
  const auto cut = run({"data", "load", shrunk});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, 5);
  EXPECT_EQ(cut.error().message, "shrunk.bak changed while it was sent; nothing was kept");
  EXPECT_FALSE(volume.stored_.contains("shrunk.bak"));
  // Cleared because the hook captures this test's locals and the loads below should run without
  // interference.
  between_ = nullptr;

  const auto empty = backup("empty.bak", "");
  const auto requests = server_.requests().size();
  const auto refused = run({"data", "load", empty});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 2);
  EXPECT_EQ(refused.error().message, "empty.bak is empty");
  const auto missing = run({"data", "load", env_.temp().file("files/gone.bak").string()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().next, "check the path");
  // Neither the empty file nor the missing one led to a request: both are settled on the local
  // file first.
  EXPECT_EQ(server_.requests().size(), requests);
}

// A backup that is no regular file is refused before it is read or anything is sent: a link to a
// device would be hashed without end, a FIFO would wait for a writer at its opening.
TEST_F(DataCommandTest, ABackupThatIsNoRegularFileIsRefusedNamingItsKind) {
  sign_in();
  BackupVolume volume;
  server_.on_prefix("PUT", "/api/data/room/", [&volume](const RecordedRequest& r) { return volume.store(r); });
  const std::filesystem::path folder = env_.temp().mkdir("kinds");
  // The link is followed when the kind is judged, so the refusal speaks of the device behind it
  // and not of a link.
  std::filesystem::create_symlink("/dev/zero", folder / "zero.bak");
  ASSERT_EQ(::mkfifo((folder / "pipe.bak").c_str(), 0600), 0);
  std::filesystem::create_directory(folder / "folder.bak");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (folder / "socket.bak").string();
  // sun_path is a small fixed array, so a long temporary folder could overflow it. Strictly less
  // leaves room for the terminating zero, which the copy below includes by its + 1.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  // Binding is what creates the socket's entry in the folder; it need not listen, since only its
  // kind is looked at.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const struct {
    const char* name;
    const char* kind;
  } cases[] = {{"zero.bak", "a device"}, {"pipe.bak", "a FIFO"}, {"socket.bak", "a socket"}, {"folder.bak", "a folder"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in();
    const std::string path = (folder / c.name).string();
    const auto refused = run({"data", "load", path});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 2);
    EXPECT_EQ(refused.error().message, path + ": " + c.kind + ", not a regular file");
    EXPECT_EQ(refused.error().next, "name a regular file");
  }
  ::close(listener);
  // Checked after all four kinds: none of them may have caused even the start of an upload.
  EXPECT_TRUE(server_.requests().empty());
  // A link to a regular backup is that backup.
  const auto real = backup("real.bak", "bytes");
  std::filesystem::create_symlink(real, folder / "linked.bak");
  sign_in();
  ASSERT_TRUE(run({"data", "load", (folder / "linked.bak").string()}));
  // It is stored under the name the person gave, the link's, with the content of the file it
  // points to.
  EXPECT_EQ(volume.stored_.at("linked.bak"), "bytes");
}

TEST_F(DataCommandTest, TheRoomsOperationsAndBackups) {
  sign_in();
  server_.on("GET", "/api/ops/room-status", Reply{200, R"({"instance":"Running","backups":["a.bak"]})"});
  // Both this and the status command read the same route: one prints the names in "backups", the
  // other shows that list as its length, 1.
  ASSERT_TRUE(run({"data", "backups"}));
  EXPECT_EQ(out_.text(), "a.bak\n");
  ASSERT_TRUE(run({"data", "room", "status"}));
  EXPECT_EQ(out_.text(), "backups: 1\ninstance: Running\n");

  ASSERT_TRUE(run({"data", "room", "down"}));
  ASSERT_TRUE(run({"data", "describe", "b.bak", "--database", "D"}));
  ASSERT_TRUE(run({"data", "learn", "b.bak", "--rules", "r", "--revision", "abc1234"}));
  ASSERT_TRUE(run({"data", "push", "b.bak"}));
  EXPECT_EQ(out_.text(), "profile of b.bak pushed to Ruriva's inbox\n");
  ASSERT_TRUE(run({"data", "room", "up", "--learner", "reg/l@sha256:00"}));
  // Options travel under their own names inside "args", and those not given are left out. The
  // status reads above do not appear, because they are plain GETs and do not go through the run
  // path.
  const std::vector<std::pair<std::string, json>> want = {
      {"room-down", {{"args", json::object()}}},
      {"room-describe", {{"args", {{"backup", "b.bak"}, {"database", "D"}}}}},
      {"room-learn", {{"args", {{"backup", "b.bak"}, {"revision", "abc1234"}, {"rules", "r"}}}}},
      {"profile-push", {{"args", {{"backup", "b.bak"}}}}},
      {"room-up", {{"args", {{"learner", "reg/l@sha256:00"}}}}},
  };
  EXPECT_EQ(ops_.calls, want);

  // The failed run carries a result with a gate that has neither an exit code nor a duration. The
  // result is still shown on the error output, with null in those places, so the person sees which
  // backup failed.
  ops_.answer = std::unexpected(CommandError{"the run failed", std::nullopt,
                                             json{{"result", {{"backup", "b.bak"}, {"gates", {{{"status", "fail"}}}}}}}, 1});
  const auto failed = run({"data", "describe", "b.bak"});
  ASSERT_FALSE(failed);
  EXPECT_NE(err_.text().find("b.bak: exit null, null s"), std::string::npos);

  server_.on("DELETE", "/api/data/room/my-backups/b.bak", Reply{404, R"({"error":"not yours","code":"not_found"})"});
  const auto remove = run({"data", "remove", "b.bak", "--mine"});
  ASSERT_FALSE(remove);
  EXPECT_EQ(remove.error().message, "not yours");
  // Points at the listing of the same folder the removal was tried in, where the person can see
  // the names that do exist.
  EXPECT_EQ(remove.error().next, "tavrel data backups --mine");
  const auto bad = run({"data", "remove", ".bak", "--mine"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, 2);
}

// The room's status is a read of the operations API: its refusals reach the person in the
// operators' words, the portal's own "next" first.
TEST_F(DataCommandTest, ARefusedRoomStatusReadIsWordedAsTheOperationsRefusal) {
  sign_in();
  struct Case {
    std::string body;
    std::string next;
  };
  // The portal's "next" replaces the standard advice when there is one, but its "error" text is
  // not shown: the message is the same fixed sentence in both rows.
  const Case cases[] = {
      {"{}", "ask an admin"},
      {R"({"error":"only admins, not tavrel-devs","next":"ask Ann for the operator role"})", "ask Ann for the operator role"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server_.on("GET", "/api/ops/room-status", Reply{403, c.body});
    for (const std::vector<std::string>& args : {std::vector<std::string>{"data", "room", "status"},
                                                 std::vector<std::string>{"data", "backups"}}) {
      const auto refused = run(args);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code, 5);
      EXPECT_EQ(refused.error().message, "the portal refused: tavrel ops needs an admin or operator");
      EXPECT_EQ(refused.error().next, c.next);
    }
  }
}

// The file name is deliberately bad. With a session it ends in code 2, as the load test shows, so
// getting 4 here proves the session is checked before the targets are.
TEST_F(DataCommandTest, NoSessionEndsEverySubcommandFirst) {
  const auto outcome = run({"data", "load", "x.BAK"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 4);
}

}  // namespace
}  // namespace tavrel::data

// The installers family: the human texts as golden files of fixture answers (padding by
// characters, "-" for what is absent, the old `packages` member read), the one request of each
// command with a recipe name that must stay one path segment, one proposal whichever word sends
// it, and the build watch over the loopback server's event streams.

#include "cli/src/installers/installers.hpp"
#include "cli/src/base/records/result_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/fake_fleet_portal.hpp"
#include "testing/golden_text.hpp"
#include "testing/portal_family_fixture.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

// Tests the family at two levels: text functions called directly with parsed JSON, and whole
// commands run by a fixture against a fake portal on a loopback server. Most tests are tables
// whose rows hold an input and the exact text, request or exit code expected. A command test signs
// in first, registers the reply for a method and target, runs the command, and then checks both
// what was sent and what was printed. A row's expected text is compared whole, so a change of
// wording or padding has to be made here or in the golden files too.
TEST(InstallersTexts, GoldenTextsOfFixtureAnswers) {
  testing::expect_golden_texts("cli/src/installers/testdata", {
                                   {"list", installers::render_installers_list},
                                   {"show", installers::render_installer_detail},
                                   {"vendor", installers::render_vendor_list},
                               });
}

// The text of a proposal answer as the command reads it: through the member that says what was done.
std::string proposal_text(const char* answer) {
  // Reads with the same `state` rule as the command does, so an answer that the command would
  // refuse shows up here as its error message and not as a rendered text.
  auto read = ChangeAnswer::read(json::parse(answer), "/api/recipes/n/versions", {{"state"}, SaidKind::kText});
  return read ? installers::render_recipe_proposal(*read) : read.error().message;
}

// Covers answers that are incomplete or of the wrong type. A missing member shows as "-", a
// `phase` that is no text or an opened proposal without its address falls back to the JSON itself,
// and a duration of 1e30 stops at 18446744073709551615, the largest 64-bit unsigned value. The
// commit of eight "é" keeps seven, which is 14 bytes in UTF-8, so a cut by bytes would fail here.
TEST(InstallersTexts, AnswersOfOtherFormsAndTheirOneLiners) {
  // `got` is computed while the table is built, so every function under test has run before the
  // first comparison.
  struct Case {
    std::string got;
    std::string expected;
  } cases[] = {
      {installers::render_installer_detail(json::array()),
       "-: no description\nKind: -\nVersion: - \u00b7 not in Ruriva \u00b7 state: -\nLatest build: none found\n"},
      // The entries' old name is read when the new one is absent or null.
      {installers::render_installers_list(json::parse(R"({"installers":null,"packages":[{"name":"x","state":"failed"}]})")),
       "Installers: -  (published -, building -, failed -, not published -, unknown -)  fleet: -\n"
       "  x                    -            FAILED                            on no host\n"},
      {installers::render_vendor_list(json::parse(R"({"items":[{"name":"x"}]})")),
       "this fleet has no vendor.yaml: no vendor inventory yet\n"},
      // A commit is cut to 7 characters, never inside one.
      {installers::render_installer_detail(json::parse(
           R"({"versions":[{"version":"2","sources":[{"name":"app","commit":"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}]}]})")),
       "-: no description\nKind: -\nVersion: - \u00b7 not in Ruriva \u00b7 state: -\nVersions (newest first):\n"
       "  2  published -  built from app \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\nLatest build: none found\n"},
      {installers::render_installer_build(json::parse(R"({"pipeline":{"id":1},"steps":[],"log":[]})")),
       "Latest build: pipeline 1 - (-, -)\n"},
      {format_step_line(json::parse(R"({"key":"build","status":"ok","duration":1e30})")),
       "build    ok (18446744073709551615s)"},
      {proposal_text(R"({"state":"pinned","merge":"asked","mr_url":"u"})"),
       "The recipe already says this: nothing to merge.\n"},
      {proposal_text(R"({"state":"existing","mr_url":"https://mr/1","merge":"asked"})"),
       "Its open merge request now has this change: https://mr/1\n"
       "It merges once its checks pass; `tavrel recipes follow` follows it.\n"},
      {proposal_text(R"({"state":"opened","mr_url":"u","merge":"person"})"),
       "Merge request opened: u\nProposed by an agent: a person merges it.\n"},
      {proposal_text(R"({"state":"opened","iid":4})"), "{\"iid\":4,\"state\":\"opened\"}\n"},
      // The portal's address stays on its line.
      {proposal_text(R"({"state":"opened","mr_url":"u\nIt merges once its checks pass","merge":"person"})"),
       "Merge request opened: u It merges once its checks pass\nProposed by an agent: a person merges it.\n"},
      {installers::follow_recipe_version(json::parse(R"({"phase":"failed","mr_url":"u","failure":{"code":"build"}})")),
       "FAILED: unknown. See u\n"},
      {installers::follow_recipe_version(json::parse(R"({"phase":"checks","merge":"person","checks":{"status":"running"},"mr_url":"u"})")),
       "Waiting for a person to merge it: u\n"},
      {installers::follow_recipe_version(json::parse(R"({"phase":"checks","mr_url":"u"})")),
       "Its checks run (not started); it merges once they pass: u\n"},
      {installers::follow_recipe_version(json::parse(R"({"phase":"building","build":{"steps":[{"key":"validate","status":"success"}]}})")),
       "Merged; its installer is being built (validate success).\n"},
      {installers::follow_recipe_version(json::parse(R"({"phase":"merged","merged":"abc"})")),
       "Merged as abc; main's pipeline has not started yet.\n"},
      {installers::follow_recipe_version(json::parse(R"({"phase":"published"})")),
       "Published: its installer is built and in Ruriva.\n"},
      {installers::follow_recipe_version(json::parse(R"({"phase":7})")), "{\"phase\":7}\n"},
  };
  // EXPECT, not ASSERT, so one wrong text does not hide the rows after it.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

// Feeds a stream of (event, data) pairs to one watch and collects its lines.
std::vector<std::string> watch(const std::vector<std::pair<std::string, std::string>>& events, bool json_mode,
                               installers::BuildWatchState* end = nullptr) {
  // One state serves the whole sequence, since what an event prints depends on the events before
  // it.
  installers::BuildWatchState state;
  state.json = json_mode;
  std::vector<std::string> lines;
  for (const auto& [name, data] : events) {
    for (auto& line : installers::watch_installer_build(state, StreamEvent{name, data, std::nullopt})) lines.push_back(line);
  }
  // Copied out only on request, so that a test can look at `done` and `failed` as well as at the
  // lines.
  if (end) *end = state;
  return lines;
}

// After the first build, only differences are printed until the pipeline's id changes. The rows
// also cover a `done` whose data is not JSON and events that arrive after `done`.
TEST(InstallerWatch, FirstBuildWholeThenWhatChanged) {
  // The starting point of two rows: pipeline 9, validate finished, build running for 3 seconds,
  // and a log of a, b, c.
  const std::string first =
      R"({"pipeline":{"id":9,"status":"running"},"steps":[{"key":"validate","status":"success"},{"key":"build","status":"running","duration":3}],"log":["a","b","c"]})";
  // In the second row validate only changes its duration to 99 and prints nothing, build changes
  // status and publish is new, so both print. The log goes from a, b, c to b, c, d; the overlap b,
  // c is recognised and only d is printed. In the third row the id goes from 9 to 10, so a whole
  // block is printed again, a build that is a text prints nothing, and the build after `done` is
  // ignored.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<std::string> lines;
    bool failed;
  } cases[] = {
      {"no build yet", {{"build", "null"}, {"done", "{cut"}}, {"Latest build: none found", "done: the installer is unknown"}, false},
      {"one step's status and the new log line",
       {{"build", first},
        {"build",
         R"({"pipeline":{"id":9},"steps":[{"key":"validate","status":"success","duration":99},{"key":"build","status":"success"},{"key":"publish","status":"success"}],"log":["b","c","d"]})"},
        {"done", R"({"state":"not_published"})"}},
       {"Latest build: pipeline 9 running (-, -)", "  validate success", "  build    running (3s)", "Log (last lines):",
        "  | a", "  | b", "  | c", "  build    success", "  publish  success", "  | d",
        "done: the installer is not published"},
       false},
      {"a new pipeline prints its block again; a log sharing nothing prints whole",
       {{"build", first}, {"build", R"({"pipeline":{"id":10},"steps":[],"log":["x"]})"}, {"build", R"({"pipeline":{"id":10},"log":["y"]})"},
        {"build", "\"not an object\""}, {"done", R"({"state":"failed"})"}, {"build", first}},
       {"Latest build: pipeline 9 running (-, -)", "  validate success", "  build    running (3s)", "Log (last lines):",
        "  | a", "  | b", "  | c", "Latest build: pipeline 10 - (-, -)", "Log (last lines):", "  | x", "  | y",
        "done: the installer is failed"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installers::BuildWatchState end;
    EXPECT_EQ(watch(c.events, false, &end), c.lines);
    // Holds for each row because each sequence contains a `done`, even the one whose data cannot
    // be parsed; that one ends as unknown and not as failed.
    EXPECT_TRUE(end.done);
    EXPECT_EQ(end.failed, c.failed);
  }
  // Under --json one line per event, the data parsed (or kept as a text).
  EXPECT_EQ(watch({{"build", "null"}, {"build", "{cut"}, {"done", R"({"state":"published"})"}, {"build", "1"}}, true),
            (std::vector<std::string>{R"({"data":null,"event":"build"})", R"({"data":"{cut","event":"build"})",
                                      R"({"data":{"state":"published"},"event":"done"})"}));
}

// Registers both families with their grammar and handler, so a test's arguments go through parsing
// and dispatch as a typed command line would.
class InstallersTest : public testing::PortalFamilyTest {
 protected:
  InstallersTest()
      : PortalFamilyTest({{"installers", installers::add_installers_grammar, installers::run_installers_command, true},
                          {"recipes", installers::add_recipes_grammar, installers::run_recipes_command, true}}),
        portal_(server_) {}
  // Built on the base class's server, which exists by then because a base is constructed before
  // the members of the derived class.
  testing::FakeFleetPortal portal_;
};

// The names hold a slash and a space on purpose: unencoded, "a/b c" would add a segment and reach
// another path. The last two rows expect the same request from `recipes new-version` and
// `installers new-version`.
TEST_F(InstallersTest, EachCommandSendsOneRequestWithTheNameAsOneSegment) {
  sign_in();
  // The body is compared as text. The keys stand in alphabetical order because nlohmann's default
  // object sorts them, although the command lists `source` first.
  const std::string proposal = R"({"ref":"abc","source":"app","version":"1.2"})";
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string target;
    std::string body;
  } cases[] = {
      {{"installers", "list"}, "GET", "/api/installers", ""},
      {{"installers", "show", "a/b c"}, "GET", "/api/installers/a%2Fb%20c", ""},
      {{"recipes", "follow", "a/b c", "12"}, "GET", "/api/recipes/a%2Fb%20c/versions/12", ""},
      {{"recipes", "follow", "n", "12", "--version", "1 2"}, "GET", "/api/recipes/n/versions/12?version=1%202", ""},
      {{"recipes", "follow", "n", "12", "--version", "v~1", "--commit", "c"}, "GET",
       "/api/recipes/n/versions/12?commit=c&version=v~1", ""},
      {{"recipes", "new-version", "a/b", "--source", "app", "--ref", "abc", "--version", "1.2"}, "POST",
       "/api/recipes/a%2Fb/versions", proposal},
      {{"installers", "new-version", "a/b", "--source", "app", "--ref", "abc", "--version", "1.2"}, "POST",
       "/api/recipes/a%2Fb/versions", proposal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // One reply fits each row: `phase` is there for `follow`, and `state` is the text a proposal
    // must have to count as one.
    portal_.answer(c.method, c.target, Reply{200, R"({"phase":"published","state":"pinned"})"});
    // The second argument turns on JSON output, which lets the answer be compared as data further
    // down.
    auto outcome = run(c.args, true);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, 0);
    // The last call is this row's, as the portal keeps the calls of the earlier rows too.
    const auto call = portal_.fleet_calls().back();
    EXPECT_EQ(call.method, c.method);
    EXPECT_EQ(call.target, c.target);
    EXPECT_EQ(call.body, c.body);
    // The data must be the portal's answer unchanged, whichever command asked.
    EXPECT_EQ(data(), json::parse(R"({"phase":"published","state":"pinned"})"));
  }
  // Three ways to be refused before sending: a name that is no path segment, a number that is
  // none, and a required `--version` left out.
  struct Refused {
    std::vector<std::string> args;
    int code;
  } refused[] = {
      {{"installers", "show", ".."}, 2},
      {{"recipes", "follow", "n", "x"}, 2},
      {{"recipes", "new-version", "n", "--source", "s", "--ref", "r"}, 2},
  };
  // Counted before the refused commands run; the same count after them shows that none reached the
  // portal.
  const auto sent = portal_.fleet_calls().size();
  for (const Refused& c : refused) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto outcome = run(c.args, true);
    // ASSERT is needed here, because reading error() of an outcome that holds a value is
    // undefined.
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, c.code);
  }
  EXPECT_EQ(portal_.fleet_calls().size(), sent);
}

// A proposal is done only when its answer says what the portal did: an empty body, one without a
// `state` text or one that is not JSON ends the command as an unexpected answer (exit 1).
TEST_F(InstallersTest, AProposalAnswerWithoutItsStateIsNoProposal) {
  sign_in();
  const std::string target = "/api/recipes/n/versions";
  // Each reply has a success status, so the status alone must not pass for a proposal. A body with
  // an `error` text is reported in those words, and one that is not JSON is reported with the
  // request's path.
  struct Case {
    Reply reply;
    std::string message;
  } cases[] = {
      {Reply{200, ""}, "no \"state\" text"},
      {Reply{204, ""}, "no \"state\" text"},
      {Reply{201, R"({"mr_url":"u","merge":"asked"})"}, "no \"state\" text"},
      {Reply{200, R"({"error":"the recipe is locked"})"}, "the recipe is locked"},
      {Reply{200, "<html>"}, "/api/recipes/n/versions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body);
    portal_.answer("POST", target, c.reply);
    auto outcome = run({"recipes", "new-version", "n", "--source", "s", "--ref", "r", "--version", "2"}, true);
    ASSERT_FALSE(outcome) << "exit " << *outcome;
    EXPECT_EQ(outcome.error().code, 1);
    // Looks for a part of the message only, so the wording around it may change freely.
    EXPECT_NE(outcome.error().message.find(c.message), std::string::npos) << outcome.error().message;
  }
}

// Runs `watch` against replies sent in chunks and checks the exit code, the printed text and the
// path asked for.
TEST_F(InstallersTest, WatchFollowsTheBuildStreamToItsEnd) {
  sign_in();
  // The encoded form of the name "a/b c" used below; the reply is registered under it, so a name
  // encoded differently would not find the stream.
  const std::string path = "/api/installers/a%2Fb%20c/live";
  // In the first row the keep-alive comment and the ping print nothing, and the second `done`
  // changes neither text nor code. The last row sends a ping under JSON, where each event gives a
  // line whatever its name.
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool json_mode;
    int code;  // 7: the stream ended first
    std::string printed;
  } cases[] = {
      {"an ended build: done as the first event",
       {": keep-alive\n\nevent: ping\ndata: 1\n\nevent: done\ndata: {\"state\":\"failed\"}\n\nevent: done\ndata: {}\n\n"},
       false,
       1,
       "done: the installer is failed\n"},
      {"a build then done, under --json",
       {"event: build\ndata: null\n\n", "event: done\ndata: {\"state\":\"published\"}\n\n"},
       true,
       0,
       "{\"data\":null,\"event\":\"build\"}\n{\"data\":{\"state\":\"published\"},\"event\":\"done\"}\n"},
      {"closed before done", {"event: build\ndata: null\n\n"}, false, 7, "Latest build: none found\n"},
      {"under --json an event of another name is a line too",
       {"event: ping\ndata: 1\n\nevent: done\ndata: {\"state\":\"published\"}\n\n"},
       true,
       0,
       "{\"data\":1,\"event\":\"ping\"}\n{\"data\":{\"state\":\"published\"},\"event\":\"done\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply stream{200, "", "text/event-stream"};
    // Each chunk here holds whole events, each closed by the blank line that ends an event in a
    // stream.
    stream.chunks = c.chunks;
    portal_.answer("GET", path, stream);
    auto outcome = run({"installers", "watch", "a/b c"}, c.json_mode);
    // An early end is an error with code 7, while a failed build is a normal outcome whose value
    // is 1; the two are therefore read from different sides of the result.
    if (c.code == 7) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().code, 7);
      EXPECT_EQ(outcome.error().message, "the stream ended before the build was done");
      // The suggested command carries the name as typed, not its encoded form, and quotes it
      // because of the space.
      EXPECT_EQ(outcome.error().next, "tavrel installers show 'a/b c'");
    } else {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(*outcome, c.code);
    }
    // Checked for the early end as well: what was printed before the stream closed stays printed.
    EXPECT_EQ(out_.text(), c.printed);
    EXPECT_EQ(server_.requests().back().target, path);
  }
}

}  // namespace
}  // namespace tavrel

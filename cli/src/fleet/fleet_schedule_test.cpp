// The schedule commands: the window texts as the portal receives them, the one request of each
// command (hostile environment and id values kept in one segment), the refusals made before any
// client is taken, a portal refusal in the fleet's words, and the answers' human texts as golden
// files.

#include "cli/src/fleet/fleet_schedule.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/fleet/fleet.hpp"
#include "testing/fake_fleet_portal.hpp"
#include "testing/golden_text.hpp"
#include "testing/portal_family_fixture.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

// The first space after the leading ones ends the days, the first "-" after it ends the start, and
// the rest is the end. So "1-2-3" gives start "1" and end "2-3". Days are lowered beyond ASCII
// ("ÉTÉ" becomes "été") and empty day pieces drop out, as in "SAT,,Sun". A tab does not count as
// the space, so that text is refused.
TEST(FleetWindows, SplitIntoDaysStartAndEndNothingMoreChecked) {
  struct Case {
    std::string value;
    std::string window;  // empty: refused
  } cases[] = {
      {"sat,sun 02:00-06:00", R"({"days":["sat","sun"],"end":"06:00","start":"02:00"})"},
      {"  SAT,,Sun 22:00 - 02:00 ", R"({"days":["sat","sun"],"end":"02:00","start":"22:00"})"},
      // The first space ends the days; a "-" among them is no range.
      {"sat, sun 02:00-06:00", R"({"days":["sat"],"end":"06:00","start":"sun 02:00"})"},
      {"mon-fri 08:00-18:00", R"({"days":["mon-fri"],"end":"18:00","start":"08:00"})"},
      {"ÉTÉ,sat 1-2-3", R"({"days":["été","sat"],"end":"2-3","start":"1"})"},
      {"sat,sun", ""},
      {"sat 0200", ""},
      {"sat\t02:00-06:00", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The trace names the typed text, since the assertions below are shared by accepted and
    // refused rows.
    SCOPED_TRACE(c.value);
    auto window = fleet::parse_fleet_window(c.value);
    if (c.window.empty()) {
      ASSERT_FALSE(window);
      // The message repeats the value exactly as typed. For the empty value it therefore begins
      // with the colon.
      EXPECT_EQ(window.error(), c.value + ": a window is \"days start-end\", like \"sat,sun 02:00-06:00\"");
    } else {
      ASSERT_TRUE(window) << window.error();
      // Both sides are parsed JSON, so the order of the keys in the table does not matter, while
      // the order of the days does.
      EXPECT_EQ(*window, json::parse(c.window));
    }
  }
  // Two of the three values fail: "sun 0300" has no "-" and "mon" has no space. The error must
  // belong to the earlier one, and the good first value must not hide it.
  auto second = fleet::parse_fleet_windows({"sat 1-2", "sun 0300", "mon"});
  ASSERT_FALSE(second);
  // A backward search limited to position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(second.error().rfind("sun 0300: ", 0), 0u);
}

TEST(FleetScheduleTexts, GoldenTextsOfFixtureAnswers) {
  using Render = std::string (*)(const json&);
  // Render{...} picks the overload that takes JSON. The windows and freeze renderers also have one
  // for ChangeAnswer, so a bare name would not say which is meant.
  testing::expect_golden_texts("cli/src/fleet/testdata", {
                                   {"calendar", Render{fleet::render_fleet_calendar}},
                                   {"windows", Render{fleet::render_fleet_windows}},
                                   {"freeze", Render{fleet::render_freeze}},
                               });
  // An answer of an unexpected form reads "-" everywhere and never fails.
  EXPECT_EQ(fleet::render_fleet_calendar(json::array()),
            "- from - to - (-)\n  no windows: changes start at any time\n  no scheduled changes\n");
  // A freeze that is a bare string has no members at all, yet the line keeps its full form with
  // "-" in each place.
  EXPECT_EQ(fleet::render_freeze(json("x")), "  frozen - \u2192 -: - (-, by -)\n");
}

class FleetScheduleTest : public testing::PortalFamilyTest {
 protected:
  // The base class is built before portal_, so server_ already exists when the fake portal
  // attaches to it.
  FleetScheduleTest()
      : PortalFamilyTest({{"fleet", fleet::add_fleet_grammar, fleet::run_fleet_command, true}}), portal_(server_) {}
  testing::FakeFleetPortal portal_;
};

TEST_F(FleetScheduleTest, EachCommandSendsOneRequest) {
  sign_in();
  // "pre/prod x" must fill one segment: the slash becomes %2F and the space %20. A raw slash would
  // split the name into two segments and address something else.
  const std::string base = "/api/fleet/environments/pre%2Fprod%20x";
  // The rows fix what the client adds or leaves out. The query puts "from" before "to" however
  // they were typed, windows keep their typed order, and --none sends an empty list without a
  // time_zone key. A freeze without --from sends starts_at as null, and a reason of 600 characters
  // goes out uncut.
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string target;
    std::string body;  // empty: none
  } cases[] = {
      {{"calendar", "pre/prod x"}, "GET", base + "/calendar", ""},
      {{"calendar", "pre/prod x", "--to", "2026-12-31T00:00:00+01:00"}, "GET",
       base + "/calendar?to=2026-12-31T00%3A00%3A00%2B01%3A00", ""},
      {{"calendar", "pre/prod x", "--to", "b", "--from", "a b"}, "GET", base + "/calendar?from=a%20b&to=b", ""},
      {{"calendar", "pre/prod x", "--from", "~1d"}, "GET", base + "/calendar?from=%7E1d", ""},
      {{"windows", "set", "pre/prod x", "--window", "sun 1-2", "--window", "sat 3-4", "--time-zone", "UTC"}, "PUT",
       base + "/windows",
       R"({"time_zone":"UTC","windows":[{"days":["sun"],"end":"2","start":"1"},{"days":["sat"],"end":"4","start":"3"}]})"},
      {{"windows", "set", "pre/prod x", "--none"}, "PUT", base + "/windows", R"({"windows":[]})"},
      {{"freeze", "add", "pre/prod x", "--to", "2027-12-01T00:00:00Z", "--reason", std::string(600, 'r')}, "POST",
       base + "/freezes",
       R"({"ends_at":"2027-12-01T00:00:00Z","reason":")" + std::string(600, 'r') + R"(","starts_at":null})"},
      {{"freeze", "add", "pre/prod x", "--from", "f", "--to", "t", "--reason", "r"}, "POST", base + "/freezes",
       R"({"ends_at":"t","reason":"r","starts_at":"f"})"},
      {{"freeze", "remove", "pre/prod x", "f/1 2"}, "DELETE", base + "/freezes/f%2F1%202", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // One answer serves each row: "windows" is what a windows change must return, "id" what a
    // freeze change must return, and "problems" feeds the warning checked below.
    portal_.answer(c.method, c.target,
                   Reply{200, R"({"id":"f1","problems":[{"path":"a.yaml","message":"bad"}],"windows":[]})"});
    std::vector<std::string> args{"fleet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto outcome = run(args, true);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, 0);
    const auto call = portal_.fleet_calls().back();
    EXPECT_EQ(call.method, c.method);
    EXPECT_EQ(call.target, c.target);
    // Bodies are compared as text, which holds because the JSON library writes object keys in
    // sorted order.
    EXPECT_EQ(call.body, c.body);
    // The answer's problems are warned about before the result, whose data is the answer.
    const std::string text = out_.text();
    EXPECT_NE(text.find("a.yaml"), std::string::npos);
    // The result is the last output line. Starting at size - 2 skips the final newline, so the
    // search finds the one before that line. With a single line the search gives npos, and npos +
    // 1 wraps to 0, which takes the whole text.
    const json result = json::parse(text.substr(text.rfind('\n', text.size() - 2) + 1));
    EXPECT_EQ(result["data"]["id"], "f1");
  }
}

TEST_F(FleetScheduleTest, RefusalsBeforeAnyClientAndThePortalsInTheFleetsWords) {
  // Neither of --window and --none is the command line's refusal and carries the usage hint (the
  // parser's own get theirs where the program reports them); a window's text refused by the
  // schedule has none.
  const std::optional<std::string> usage_hint = "tavrel --help, or tavrel describe --json";
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: the grammar's own
    std::optional<std::string> next = std::nullopt;
  } cases[] = {
      {{"fleet", "windows", "set", "lab", "--window", "sat 1-2", "--window", "sun"},
       "sun: a window is \"days start-end\", like \"sat,sun 02:00-06:00\"", std::nullopt},
      {{"fleet", "windows", "set", "lab"}, "give --window at least once, or --none", usage_hint},
      {{"fleet", "windows", "set", "lab", "--none", "--window", "sat 1-2"}, ""},
      {{"fleet", "windows"}, ""},
      {{"fleet", "freeze", "add", "lab", "--reason", "r"}, ""},
      {{"fleet", "freeze", "remove", "lab"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto outcome = run(c.args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
    // Rows without a message check the exit code alone, so the parser's wording can change without
    // touching this test.
    if (!c.message.empty()) {
      EXPECT_EQ(outcome.error().message, c.message);
      EXPECT_EQ(outcome.error().next, c.next);
    }
    // A refusal made locally has no portal answer to attach.
    EXPECT_EQ(outcome.error().data, std::nullopt);
  }
  // This looks at the server's whole request list, not just the fleet calls, so a request made to
  // obtain a token would also fail here.
  EXPECT_TRUE(server_.requests().empty());

  sign_in();
  const std::string refusal = R"({"code":"bad_time","message":"--to lies more than 90 days ahead"})";
  portal_.answer("POST", "/api/fleet/environments/lab/freezes", Reply{400, refusal});
  auto refused = run({"fleet", "freeze", "add", "lab", "--to", "2030-01-01T00:00:00Z", "--reason", "r"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "--to lies more than 90 days ahead");
  EXPECT_EQ(refused.error().next, "times are RFC 3339 (2026-12-12T02:00:00+01:00), at most 90 days ahead");
  // The portal's refusal travels whole as the error's data, and the code is 5, where the local
  // refusals above gave 2.
  EXPECT_EQ(refused.error().data, json::parse(refusal));
  EXPECT_EQ(refused.error().code, 5);
}

TEST_F(FleetScheduleTest, AFreezeAddedShowsInTheCalendarUntilItIsRemoved) {
  sign_in();
  // From here the fake portal answers for "lab" from what earlier commands changed, so the steps
  // below depend on their order.
  portal_.keep_schedule("lab");
  // The outcome equals 0 only if it holds a value and that value is 0, so a returned error fails
  // here too.
  ASSERT_EQ(run({"fleet", "windows", "set", "lab", "--window", "sat 02:00-06:00", "--time-zone", "UTC"}), 0);
  ASSERT_EQ(run({"fleet", "freeze", "add", "lab", "--to", "2026-12-24T00:00:00Z", "--reason", "audit"}), 0);
  // The text holds the freeze line alone, without the earlier windows output, so each run starts
  // with an empty output. No --from was given, hence the "-" before the arrow.
  EXPECT_EQ(out_.text(), "  frozen - \u2192 2026-12-24T00:00:00Z: audit (f1, by ana)\n");
  ASSERT_EQ(run({"fleet", "calendar", "lab"}), 0);
  EXPECT_EQ(out_.text(),
            "lab from - to - (UTC)\n  window sat 02:00-06:00\n"
            "  frozen - \u2192 2026-12-24T00:00:00Z: audit (f1, by ana)\n  no scheduled changes\n");

  ASSERT_EQ(run({"fleet", "freeze", "remove", "lab", "f1"}), 0);
  ASSERT_EQ(run({"fleet", "calendar", "lab"}, true), 0);
  EXPECT_EQ(data()["freezes"], json::array());
  // The client keeps no list of freezes: the second removal is sent like the first, and the
  // refusal is the portal's, as the last recorded DELETE shows.
  auto again = run({"fleet", "freeze", "remove", "lab", "f1"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "no freeze f1");
  EXPECT_EQ(again.error().code, 5);
  EXPECT_EQ(portal_.fleet_calls().back().method, "DELETE");
}

}  // namespace
}  // namespace tavrel

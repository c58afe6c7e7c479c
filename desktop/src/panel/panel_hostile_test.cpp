// Every value a page sends to the fleet, database and development commands, fed the values a
// hostile or broken page could send: each refused with its exact text before anything runs.

#include <functional>

#include <gtest/gtest.h>

#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "testing/panel_test_fixture.hpp"
#include "testing/fake_tavrel.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

using nlohmann::json;
using PanelFixture = BasicPanelFixture<testing::FakeTavrel, testing::TempDir>;

// The values, in the order of the flags below.
const std::vector<std::string>& hostile_values() {
  // The position of each value matters: the flag strings below are read by the same index, from 0
  // for -x to 17 for /a;b, so a value inserted, removed or moved here shifts every Check. The
  // literal for a, U+00A0, b is split in two because a hex escape takes every hex digit after it,
  // and would swallow the b.
  static const std::vector<std::string> values = {
      "-x", "--yes", "", std::string(65, 'a'), std::string(1025, 'a'), "a b", "a\tb", "a\nb", "a\xC2\x85",
      "a\xC2\xA0" "b", "2026-03-29 02:30", "2026-03-29", "24:00", "9:00", "12:60", "+01:00", "rel/dir", "/a;b"};
  return values;
}

// How a check takes each value: '.' accepted (not this table's business), 'R' refused with the
// quoted value and the check's phrase ('T': the value quoted as its reader trims it of blanks), 'W'
// refused as no absolute worktree folder.
struct Check {
  // Follows the quoted value in the expected text, except for kBranch, where it is the whole text.
  // expected_text also compares it to pick the format, so the phrases of kBranch and kDays must
  // stay distinct from the others.
  std::string phrase;
  // One character per hostile value, by index.
  std::string flags;
};
// Index 11, the bare date 2026-03-29, is the one value that passes as a plain name. The 65 letters
// at index 3 are refused here, though kValue lets them through.
const Check kNameOrDate{" is not a plain name", "RRRRRRRRRRR.RRRRRR"};
// Inner blanks are fine (a b, and the U+00A0 one), while tab, newline and U+0085 are refused. The
// length limit lies somewhere from 65 to 1024 characters, since index 3 passes and index 4 does
// not.
const Check kValue{" is not a valid value", "RRR.R.RRR........."};
// Looser than kValue: the empty text and the 1025 letters are left out as well, so only the
// leading dashes and the control characters are refused.
const Check kParam{" is not a valid value", "RR....RRR........."};
// A date alone, or a date and time joined by a blank with no offset, is not enough.
const Check kTime{" is not an RFC 3339 time", "RRRRRRRRRRRRRRRRRR"};
// Covers the near misses: 24:00 has an hour past 23, 9:00 a single-digit hour and 12:60 a minute
// past 59.
const Check kClock{" is not a time", "RRRRRRRRRRRRRRRRRR"};
// rel/dir passes because it has the same shape as a zone such as Europe/Paris.
const Check kZone{" is not a time zone", "RRRRRRRRRRRRRRRR.R"};
const Check kBranch{"invalid branch name", "RRR..RRRRRR......."};
// The T at index 8 is the value ending in U+0085: it is trimmed before it is refused, so the
// message quotes just a.
const Check kFolder{" is not a valid folder path", "RR.RRRRRTRRRRRRRR."};
// Nothing passes, but two refusals apply: leading dashes, the empty text and control characters
// get the folder phrase, and the rest get the worktree text, even /a;b, which starts with a slash.
const Check kWorktree{" is not a valid folder path", "RRRWWWRRRWWWWWWWWW"};
const Check kDecision{" is not a decision", "RRRRRRRRRRRRRRRRRR"};
const Check kKind{" is not a kind of change", "RRRRRRRRRRRRRRRRRR"};
const Check kDays{" are not days of the week", "RRRRRRRRRRRRRRRRRR"};

// update replaces whole top-level keys, so passing servers drops the default s1 unless the caller
// lists it again.
json ask(json extra) {
  json base = {{"env", "prod"}, {"kind", "pause"}, {"servers", {"s1"}}};
  base.update(extra);
  return base;
}
json site(json extra) {
  json base = {{"vm", "web2"}, {"app", "portal"}, {"dir", "/tmp"}};
  base.update(extra);
  return base;
}
// The change runs on otherwise valid fields before they are wrapped, so a refusal can only come
// from the field it touched.
json place(const std::function<void(json&)>& change) {
  json fields = {{"label", {{"es", "Sede"}, {"en", "Head office"}, {"fr", "Siège"}}}, {"country", "FR"},
                 {"time_zone", "Europe/Paris"}, {"weekend", {"sat"}}, {"office_hours", {{"from", "09:00"}, {"to", "17:00"}}}};
  change(fields);
  return {{"id", "paris"}, {"fields", fields}};
}
// The extra pair of braces makes windows an array holding one object. Days given as {v} likewise
// becomes a one-element list.
json window(const std::string& start, const json& days = {"sat"}) {
  return {{"env", "prod"}, {"windows", {{{"days", days}, {"start", start}, {"end", "06:00"}}}}};
}

struct Argument {
  std::string label;
  std::string command;
  std::function<json(const std::string&)> args;
  Check check;
};

// The flag is tested before the phrase, because one Check can mix texts: kWorktree yields the
// worktree text for W and its own phrase for R. Days are quoted inside brackets, since the refusal
// names the whole list.
std::string expected_text(const Argument& a, const std::string& value, char flag) {
  if (flag == 'W') return "Choose an absolute worktree folder";
  if (flag == 'T') return tavrel::quoted(trim_unicode_space(value)) + a.check.phrase;
  if (a.check.phrase == kBranch.phrase) return a.check.phrase;
  if (a.check.phrase == kDays.phrase) return "[" + tavrel::quoted(value) + "]" + a.check.phrase;
  return tavrel::quoted(value) + a.check.phrase;
}

TEST(PanelHostileValues, EachValueIsRefusedWithItsTextAndNothingRuns) {
  using V = const std::string&;
  // Each row puts the hostile value in one field and keeps the others acceptable, so the error can
  // be tied to that field. The inner lambdas capture v by reference, which holds because place
  // calls them before it returns.
  const std::vector<Argument> arguments = {
      {"env", "fleet_env", [](V v) { return json{{"env", v}}; }, kNameOrDate},
      {"id", "fleet_change_show", [](V v) { return json{{"env", "prod"}, {"id", v}}; }, kNameOrDate},
      {"server", "fleet_plan", [](V v) { return json{{"ask", ask({{"servers", {"s1", v}}})}}; }, kNameOrDate},
      {"application", "fleet_versions", [](V v) { return json{{"env", "prod"}, {"application", v}}; }, kNameOrDate},
      {"version", "fleet_plan", [](V v) { return json{{"ask", ask({{"kind", "update"}, {"application", "A"}, {"version", v}})}}; }, kNameOrDate},
      {"role", "fleet_change_request", [](V v) { return json{{"ask", ask({{"kind", "role"}, {"role", v}})}}; }, kNameOrDate},
      {"kind", "fleet_plan", [](V v) { return json{{"ask", ask({{"kind", v}})}}; }, kKind},
      {"decision", "fleet_change_decide", [](V v) { return json{{"env", "prod"}, {"id", "c7"}, {"decision", v}}; }, kDecision},
      {"VM", "site_db_list", [](V v) { return json{{"vm", v}}; }, kNameOrDate},
      {"login", "site_dev_reveal_password", [](V v) { return json{{"vm", "web2"}, {"login", v}}; }, kNameOrDate},
      {"user", "site_dev_terminal", [](V v) { return json{{"vm", "web2"}, {"user", v}, {"kind", "claude"}}; }, kNameOrDate},
      {"agent kind", "site_dev_agents_unlink", [](V v) { return json{{"kind", v}}; }, kNameOrDate},
      {"host", "fleet_adopt",
       [](V v) { return json{{"host", v}, {"env", "prod"}, {"site", "s"}, {"role", "r"}, {"fingerprint", "f"}}; }, kNameOrDate},
      {"site", "fleet_adopt",
       [](V v) { return json{{"host", "h"}, {"env", "prod"}, {"site", v}, {"role", "r"}, {"fingerprint", "f"}}; }, kNameOrDate},
      {"fingerprint", "fleet_adopt",
       [](V v) { return json{{"host", "h"}, {"env", "prod"}, {"site", "s"}, {"role", "r"}, {"fingerprint", v}}; }, kValue},
      {"database", "site_db_tables", [](V v) { return json{{"vm", "web2"}, {"database", v}}; }, kValue},
      {"table", "site_db_rows", [](V v) { return json{{"vm", "web2"}, {"database", "d"}, {"table", v}, {"page", nullptr}}; }, kValue},
      {"order", "site_db_rows",
       [](V v) { return json{{"vm", "web2"}, {"database", "d"}, {"table", "t"}, {"page", {{"order", v}}}}; }, kValue},
      {"restore point", "site_dev_task_undo", [](V v) { return site({{"restore_point", v}}); }, kNameOrDate},
      {"task", "site_dev_task", [](V v) { return site({{"task", v}}); }, kNameOrDate},
      {"parameter name", "site_dev_task", [](V v) { return site({{"task", "t"}, {"params", {{v, "1"}}}}); }, kNameOrDate},
      {"parameter value", "site_dev_task", [](V v) { return site({{"task", "t"}, {"params", {{"to", v}}}}); }, kParam},
      {"branch", "site_dev_branch", [](V v) { return json{{"branch", v}}; }, kBranch},
      {"folder", "site_dev_start", [](V v) { return site({{"dir", v}}); }, kFolder},
      {"worktree folder", "site_dev_targets", [](V v) { return json{{"dir", v}}; }, kWorktree},
      {"label", "fleet_place_set", [](V v) { return place([&](json& f) { f["label"]["en"] = v; }); }, kValue},
      {"country", "fleet_place_set", [](V v) { return place([&](json& f) { f["country"] = v; }); }, kValue},
      {"time zone", "fleet_windows_set", [](V v) { return json{{"env", "prod"}, {"timeZone", v}, {"windows", json::array()}}; }, kZone},
      {"weekend day", "fleet_place_set", [](V v) { return place([&](json& f) { f["weekend"] = {"sat", v}; }); }, kNameOrDate},
      {"hours", "fleet_place_set", [](V v) { return place([&](json& f) { f["office_hours"]["to"] = v; }); }, kValue},
      {"days", "fleet_windows_set", [](V v) { return window("02:00", {v}); }, kDays},
      {"clock", "fleet_windows_set", [](V v) { return window(v); }, kClock},
      {"RFC 3339 time", "fleet_freeze", [](V v) { return json{{"env", "prod"}, {"to", v}, {"reason", "r"}}; }, kTime},
      {"start time", "fleet_change_move", [](V v) { return json{{"env", "prod"}, {"id", "c7"}, {"when", {{"at", v}}}}; }, kTime},
      {"reason", "fleet_change_decide", [](V v) { return json{{"env", "prod"}, {"id", "c7"}, {"decision", "reject"}, {"reason", v}}; }, kValue},
  };
  PanelFixture f;
  const auto& values = hostile_values();
  for (const auto& a : arguments) {
    // Guards the indexing below: a value added without extending every flag string stops the test
    // here.
    ASSERT_EQ(a.check.flags.size(), values.size()) << a.label;
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Accepted values are not sent at all, as one that ran a command would spoil the empty call
      // log checked at the end.
      if (a.check.flags[i] == '.') continue;
      SCOPED_TRACE(a.label + " = " + tavrel::quoted(values[i]));
      const auto answer = f.call(a.command, a.args(values[i]));
      // Stops the test on an accepted value, since there would be no error to read on the next
      // line; the dump shows what came back.
      ASSERT_FALSE(answer) << answer->dump();
      EXPECT_EQ(answer.error(), expected_text(a, values[i], a.check.flags[i]));
    }
  }
  // The fixture is shared by all rows, so this single check covers every refusal above.
  EXPECT_EQ(f.fake.calls(), "");
}

TEST(PanelHostileValues, AValueOfTheWrongTypeIsTheFramesAndRunsNothing) {
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // Here the JSON shape is wrong rather than the text: a list for a text, a number for a text, a
  // text for a list, a number inside a list, and a missing key. The message names the argument and
  // the command, not the value.
  const std::vector<Case> cases = {
      {"fleet_env", {{"env", {"Sat"}}}, "invalid args `env` for command `fleet_env`: expected a text"},
      {"site_db_list", {{"vm", 5}}, "invalid args `vm` for command `site_db_list`: expected a text"},
      {"fleet_windows_set", {{"env", "prod"}, {"windows", {{{"days", "sat"}, {"start", "02:00"}, {"end", "06:00"}}}}},
       "invalid args `windows` for command `fleet_windows_set`: a window is {days, start, end} or [days, start, end]"},
      {"fleet_plan", {{"ask", {{"env", "prod"}, {"kind", "pause"}, {"servers", {"s1", 2}}}}},
       "invalid args `ask` for command `fleet_plan`: `servers` must be a list of texts"},
      {"site_dev_regenerate", {{"vm", "web2"}},
       "invalid args `confirm` for command `site_dev_regenerate`: command site_dev_regenerate missing required key confirm"},
  };
  PanelFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(f.call(c.command, c.args).error(), c.error);
  }
  EXPECT_EQ(f.fake.calls(), "");
}

TEST(PanelHostileValues, AllowedBlanksAndAccentsReachTheProgramAsOneWord) {
  PanelFixture f;
  // Both commands below must succeed, so the fake needs a reply before the first call.
  f.fake.answer("default", result_line(json::object()));
  ASSERT_TRUE(f.call("site_db_tables", {{"vm", "web2"}, {"database", "Ventes été 2026"}}));
  // The leading, trailing and doubled blanks are deliberate: the reason must arrive untrimmed and
  // uncollapsed.
  ASSERT_TRUE(f.call("fleet_change_decide", {{"env", "prod"}, {"id", "c7"}, {"decision", "reject"}, {"reason", " deux  mots "}}));
  // Read as separate words rather than as one text, since only that shows that a value with blanks
  // stayed a single argument.
  const auto calls = f.fake.words();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"vm", "db", "tables", "Ventes été 2026", "--vm", "web2", "--json"}));
  // The decision becomes the subcommand itself, which is why kDecision accepts none of the hostile
  // values, while the reason travels behind its own flag.
  EXPECT_EQ(calls[1], (std::vector<std::string>{"fleet", "change", "reject", "prod", "c7", "--reason", " deux  mots ", "--json"}));
}

}  // namespace
}  // namespace tavrel::desktop

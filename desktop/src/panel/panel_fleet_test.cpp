/*
 * Drives the fleet pages' commands through a panel whose program is a scripted fake, and checks
 * both the exact words that reach it and the answer the page gets. The table tests hand rows of
 * page arguments, expected words and scripted output to a shared runner. The follow tests need
 * more: they script a stream, some start the call in the background and wait for signs in the
 * fake's log or directory before they act, since stopping a run that has not begun would prove
 * nothing.
 */
#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/src/panel/panel_ops.hpp"
#include "desktop/src/tray/task_run.hpp"
#include "testing/await_file.hpp"
#include "testing/fake_tavrel.hpp"
#include "testing/panel_test_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

using nlohmann::json;
using PanelFixture = BasicPanelFixture<testing::FakeTavrel, testing::TempDir>;

// Supplies the environment and an empty server list, which the ask must have to pass the panel's
// argument checks. A key in extra replaces the default, so a row can send a bad env.
json ask(json extra) {
  json base = {{"env", "prod"}, {"servers", json::array()}};
  base.update(extra);
  return base;
}

// Rows refused by the panel expect no words at all: the error has to come before the program is
// run. Some carry a second mistake to fix the order of checks, such as Deploy with the environment
// -bad, where the kind is what gets reported.
TEST(PanelFleet, ChangesAreWordedExactlyAndRefusedBeforeAnyRun) {
  const json plan = {{"fingerprint", "f1"}, {"summary", "2 servers"}};
  // A plan's or a request's data comes back with ok set to true; data that is null still gives an
  // object with that one member.
  const json planned = {{"fingerprint", "f1"}, {"summary", "2 servers"}, {"ok", true}};
  // A row reads as label, panel command, arguments, the words the program should get, what the
  // fake prints, the answer, and the error text. The time 2026-03-29T02:30:00+02:00 goes through
  // as typed, without conversion. An ask with no servers key is refused by the argument frame in
  // its own wording, before the change is built. Codes are matched by letter case, so Frozen ends
  // as an error where frozen is an answer. A refusal's detail is kept when it is an object and
  // dropped when it is a text.
  const std::vector<CommandCase> cases = {
      {"the page's update is a deploy, servers after it", "fleet_plan",
       {{"ask", ask({{"kind", "update"}, {"application", "A"}, {"version", "1.2"}, {"servers", {"s1", "s2"}}})}},
       {"fleet", "plan", "prod", "deploy", "A", "1.2", "--server", "s1", "--server", "s2"}, result_line(plan), planned, ""},
      {"a deploy goes by its own word", "fleet_plan",
       {{"ask", ask({{"kind", "deploy"}, {"application", "A"}, {"version", "1.2"}})}},
       {"fleet", "plan", "prod", "deploy", "A", "1.2"}, result_line(plan), planned, ""},
      {"a back takes no version", "fleet_plan",
       {{"ask", ask({{"kind", "back"}, {"application", "A"}, {"version", "9"}, {"servers", {"s1"}}})}},
       {"fleet", "plan", "prod", "back", "A", "--server", "s1"}, result_line(plan), planned, ""},
      {"an add of a role alone", "fleet_change_request",
       {{"ask", ask({{"kind", "add"}, {"servers", {"s1"}}, {"role", "R"}, {"when", "next_window"}})}},
       {"fleet", "change", "request", "prod", "add", "s1", "--role", "R", "--next-window"}, result_line({{"id", "c7"}}),
       json{{"id", "c7"}, {"ok", true}}, ""},
      {"an add pins its versions", "fleet_change_request",
       {{"ask", ask({{"kind", "add"}, {"servers", {"s1"}}, {"applications", {{{"name", "A"}, {"version", "3"}}, {{"name", "B"}}}}})}},
       {"fleet", "change", "request", "prod", "add", "s1", "--app", "A@3", "--app", "B"}, result_line(nullptr),
       json{{"ok", true}}, ""},
      {"a pause names its applications without versions", "fleet_change_request",
       {{"ask", ask({{"kind", "pause"}, {"servers", {"s1", "s2"}}, {"applications", {{{"name", "A"}, {"version", "3"}}, {{"name", "B"}}}},
                     {"when", {{"at", "2026-03-29T02:30:00+02:00"}}}})}},
       {"fleet", "change", "request", "prod", "pause", "s1", "s2", "--app", "A", "--app", "B", "--at", "2026-03-29T02:30:00+02:00"},
       result_line(json::object()), json{{"ok", true}}, ""},
      {"a retire of one server", "fleet_change_request", {{"ask", ask({{"kind", "retire"}, {"servers", {"s1"}}, {"when", "now"}})}},
       {"fleet", "change", "request", "prod", "retire", "s1"}, result_line(json::object()), json{{"ok", true}}, ""},
      {"a role change", "fleet_plan", {{"ask", ask({{"kind", "role"}, {"servers", {"s1"}}, {"role", "web"}})}},
       {"fleet", "plan", "prod", "role", "s1", "--role", "web"}, result_line(json::object()), json{{"ok", true}}, ""},
      {"a plan does not read its start", "fleet_plan",
       {{"ask", ask({{"kind", "resume"}, {"servers", {"s1"}}, {"when", "soon"}})}}, {"fleet", "plan", "prod", "resume", "s1"},
       result_line(json::object()), json{{"ok", true}}, ""},
      {"a request does", "fleet_change_request", {{"ask", ask({{"kind", "resume"}, {"servers", {"s1"}}, {"when", "soon"}})}}, {}, "",
       std::nullopt, R"("soon" is not a time)"},
      {"a request at a bare date", "fleet_change_request",
       {{"ask", ask({{"kind", "resume"}, {"servers", {"s1"}}, {"when", {{"at", "2026-03-29"}}}})}}, {}, "", std::nullopt,
       R"("2026-03-29" is not an RFC 3339 time)"},
      {"a number as start", "fleet_change_request", {{"ask", ask({{"kind", "resume"}, {"servers", {"s1"}}, {"when", 5}})}}, {}, "",
       std::nullopt, "5 is not a time"},
      {"kinds are exact", "fleet_plan", {{"ask", ask({{"kind", "Deploy"}, {"env", "-bad"}})}}, {}, "", std::nullopt,
       R"("Deploy" is not a kind of change)"},
      {"a deploy of two applications", "fleet_plan",
       {{"ask", ask({{"kind", "update"}, {"application", "A"}, {"applications", {{{"name", "B"}}}}, {"version", "1"}})}}, {}, "",
       std::nullopt, "a deploy names one application"},
      {"a deploy without its version", "fleet_plan", {{"ask", ask({{"kind", "update"}, {"application", "A"}})}}, {}, "",
       std::nullopt, "a deploy names its version"},
      {"an add of a role and an application", "fleet_plan",
       {{"ask", ask({{"kind", "add"}, {"servers", {"s1"}}, {"role", "R"}, {"application", "A"}})}}, {}, "", std::nullopt,
       "a change of kind add names applications or a role, not both"},
      {"a remove of nothing", "fleet_plan", {{"ask", ask({{"kind", "remove"}, {"servers", {"s1"}}})}}, {}, "", std::nullopt,
       "a change of kind remove names its applications"},
      {"servers changes without servers", "fleet_plan", {{"ask", ask({{"kind", "pause"}})}}, {}, "", std::nullopt,
       "a change of kind pause names its servers"},
      {"a retire of two servers", "fleet_plan", {{"ask", ask({{"kind", "retire"}, {"servers", {"s1", "s2"}}})}}, {}, "",
       std::nullopt, "a change of kind retire names one server"},
      {"a retire with an application", "fleet_plan",
       {{"ask", ask({{"kind", "retire"}, {"servers", {"s1"}}, {"application", "A"}})}}, {}, "", std::nullopt,
       "a change of kind retire names no application"},
      {"a role change without its role", "fleet_plan", {{"ask", ask({{"kind", "role"}, {"servers", {"s1"}}})}}, {}, "",
       std::nullopt, "a role change names the role"},
      {"a role on a pause", "fleet_plan", {{"ask", ask({{"kind", "pause"}, {"servers", {"s1"}}, {"role", "R"}})}}, {}, "",
       std::nullopt, "a change of kind pause names no role"},
      {"an ask without servers is the frame's", "fleet_plan", {{"ask", {{"env", "prod"}, {"kind", "pause"}}}}, {}, "",
       std::nullopt, "invalid args `ask` for command `fleet_plan`: missing field `servers`"},
      {"a listed refusal is an answer, its object detail kept", "fleet_plan",
       {{"ask", ask({{"kind", "pause"}, {"servers", {"s1"}}})}}, {"fleet", "plan", "prod", "pause", "s1"},
       refusal_line(5, "prod is frozen", {{"code", "frozen"}, {"detail", {{"until", "x"}}}}, "tavrel fleet calendar prod"),
       json{{"ok", false}, {"code", "frozen"}, {"error", "prod is frozen (next: tavrel fleet calendar prod)"}, {"detail", {{"until", "x"}}}},
       ""},
      {"a text detail is dropped", "fleet_change_decide", {{"env", "prod"}, {"id", "c7"}, {"decision", "cancel"}, {"reason", "fine"}},
       {"fleet", "change", "cancel", "prod", "c7"}, refusal_line(5, "you asked for it", {{"code", "same_person"}, {"detail", "x"}}),
       json{{"ok", false}, {"code", "same_person"}, {"error", "you asked for it"}}, ""},
      {"a code in another letter case fails", "fleet_plan", {{"ask", ask({{"kind", "pause"}, {"servers", {"s1"}}})}},
       {"fleet", "plan", "prod", "pause", "s1"}, refusal_line(5, "frozen", {{"code", "Frozen"}}), std::nullopt, "frozen"},
      {"an approval asks the program, its reason unused", "fleet_change_decide",
       {{"env", "prod"}, {"id", "c7"}, {"decision", "approve"}, {"reason", "fine"}}, {"fleet", "change", "approve", "prod", "c7"},
       result_line({{"id", "c7"}, {"state", "approved"}}), json{{"ok", true}, {"id", "c7"}, {"state", "approved"}}, ""},
      {"an approval the portal leaves to its own page is an answer", "fleet_change_decide",
       {{"env", "prod"}, {"id", "c7"}, {"decision", "approve"}}, {"fleet", "change", "approve", "prod", "c7"},
       refusal_line(5, "approve it on the portal", {{"code", "forbidden"}}),
       json{{"ok", false}, {"code", "forbidden"}, {"error", "approve it on the portal"}}, ""},
      {"a rejection carries its reason", "fleet_change_decide",
       {{"env", "prod"}, {"id", "c7"}, {"decision", "reject"}, {"reason", "not now, après"}},
       {"fleet", "change", "reject", "prod", "c7", "--reason", "not now, après"}, result_line(json::object()), json{{"ok", true}}, ""},
      {"a rejection without one", "fleet_change_decide", {{"env", "prod"}, {"id", "c7"}, {"decision", "reject"}}, {}, "",
       std::nullopt, R"("" is not a valid value)"},
      {"decisions are exact", "fleet_change_decide", {{"env", "-x"}, {"id", "c7"}, {"decision", "approved"}}, {}, "", std::nullopt,
       R"("approved" is not a decision)"},
      {"a change shown", "fleet_change_show", {{"env", "prod"}, {"id", "c7"}}, {"fleet", "change", "show", "prod", "c7"},
       result_line({{"id", "c7"}}), json{{"id", "c7"}}, ""},
  };
  for (const auto& c : cases) run_command_case<PanelFixture>(c);
}

// These commands hand on the program's data untouched, null and arrays included, without the ok
// member that a plan or a request gains.
TEST(PanelFleet, EnvironmentsPlacesAndVersionsPassTheProgramsData) {
  const json labels = {{"es", "Sede"}, {"en", "Head office"}, {"fr", "Siège"}};
  const json fields = {{"label", labels}, {"country", "FR"}, {"time_zone", "Europe/Paris"}, {"weekend", json::array()}};
  // The optional parts are added on a copy, so the same fields serve the row without days off or
  // hours.
  json with_hours = fields;
  with_hours["weekend"] = {"sat", "sun"};
  with_hours["office_hours"] = {{"from", "09:00"}, {"to", "17:30"}};
  // One empty label out of three is enough to refuse the place before a run.
  json empty_label = fields;
  empty_label["label"]["fr"] = "";
  const json data = {{"environments", json::array()}, {"problems", json::array()}};
  // The order is the panel's: the three labels, then country, then time zone.
  const std::vector<std::string> place_words = {"fleet", "place", "set", "paris", "--label-es", "Sede", "--label-en",
                                                "Head office", "--label-fr", "Siège", "--country", "FR", "--time-zone",
                                                "Europe/Paris"};
  auto hours_words = place_words;
  // Days off and hours follow the fixed texts, with one --weekend for each day.
  hours_words.insert(hours_words.end(), {"--weekend", "sat", "--weekend", "sun", "--from", "09:00", "--to", "17:30"});
  // The 64-letter environment shows that a name of that length is accepted. A missing country is
  // caught by the frame and an empty label by the value check, with different messages. With both
  // names wrong in the versions row, the environment is the one reported.
  const std::vector<CommandCase> cases = {
      {"environments", "fleet_envs", json::object(), {"fleet", "envs"}, result_line(data), data, ""},
      {"one environment", "fleet_env", {{"env", std::string(64, 'e')}}, {"fleet", "env", std::string(64, 'e')},
       result_line({{"name", "e"}}), json{{"name", "e"}}, ""},
      {"places", "fleet_places", json::object(), {"fleet", "place", "list"}, result_line(data), data, ""},
      {"one place", "fleet_place", {{"id", "paris"}}, {"fleet", "place", "show", "paris"}, result_line({{"id", "paris"}}),
       json{{"id", "paris"}}, ""},
      {"a place without days off or hours", "fleet_place_set", {{"id", "paris"}, {"fields", fields}}, place_words,
       result_line(nullptr), json(nullptr), ""},
      {"a place with both", "fleet_place_set", {{"id", "paris"}, {"fields", with_hours}}, hours_words,
       result_line({{"url", "https://gitlab/mr/4"}, {"iid", 4}}), json{{"url", "https://gitlab/mr/4"}, {"iid", 4}}, ""},
      {"an empty label", "fleet_place_set", {{"id", "paris"}, {"fields", empty_label}}, {}, "", std::nullopt,
       R"("" is not a valid value)"},
      {"fields without a country are the frame's", "fleet_place_set",
       {{"id", "paris"}, {"fields", {{"label", labels}, {"time_zone", "UTC"}, {"weekend", json::array()}}}}, {}, "",
       std::nullopt, "invalid args `fields` for command `fleet_place_set`: missing field `country`"},
      {"versions", "fleet_versions", {{"env", "prod"}, {"application", "portal"}}, {"fleet", "versions", "prod", "portal"},
       result_line(json::array({{{"version", "2.1"}}})), json::array({{{"version", "2.1"}}}), ""},
      {"the environment before the application", "fleet_versions", {{"env", "a b"}, {"application", "-x"}}, {}, "",
       std::nullopt, R"("a b" is not a plain name)"},
      {"a failure is the runner's text", "fleet_envs", json::object(), {"fleet", "envs"},
       refusal_line(3, "not signed in", nullptr, "tavrel login"), std::nullopt, "not signed in (next: tavrel login)"},
  };
  for (const auto& c : cases) run_command_case<PanelFixture>(c);
}

// Calendar, windows, freezes, moves and enrolment: the panel checks the form of the values, but
// whether a schedule is acceptable is left to the program, whose listed refusals come back as
// answers.
TEST(PanelFleet, TheScheduleIsCheckedThenHandedToTheProgram) {
  // Windows may come as an object or as a list of three, and both end in the same form, as in
  // sat,sun 02:00-06:00. A day named twice and a span that ends at midnight, wed,wed 23:59-00:00,
  // are passed on. Day names are exact, so Sat is refused. A refusal is judged by the command's
  // own list: no_approvers is an answer for a decision but an error for a windows change.
  const std::vector<CommandCase> cases = {
      {"a calendar up to a time", "fleet_calendar", {{"env", "prod"}, {"to", "2026-04-01T00:00:00Z"}},
       {"fleet", "calendar", "prod", "--to", "2026-04-01T00:00:00Z"}, result_line({{"windows", json::array()}}),
       json{{"windows", json::array()}}, ""},
      {"a calendar between two times", "fleet_calendar",
       {{"env", "prod"}, {"from", "2026-03-01T00:00:00.5+01:00"}, {"to", "2026-04-01T00:00:00Z"}},
       {"fleet", "calendar", "prod", "--from", "2026-03-01T00:00:00.5+01:00", "--to", "2026-04-01T00:00:00Z"},
       result_line(json::object()), json::object(), ""},
      {"no windows at all", "fleet_windows_set", {{"env", "prod"}, {"windows", json::array()}},
       {"fleet", "windows", "set", "prod", "--none"}, result_line(json::object()), json{{"ok", true}}, ""},
      {"two windows in the page's order, a list read as the object", "fleet_windows_set",
       {{"env", "prod"}, {"timeZone", "Europe/Paris"},
        {"windows", {{{"days", {"sat", "sun"}}, {"start", "02:00"}, {"end", "06:00"}}, json::array({{"wed", "wed"}, "23:59", "00:00"})}}},
       {"fleet", "windows", "set", "prod", "--time-zone", "Europe/Paris", "--window", "sat,sun 02:00-06:00", "--window",
        "wed,wed 23:59-00:00"},
       result_line({{"environment", "prod"}}), json{{"environment", "prod"}, {"ok", true}}, ""},
      {"a bad window before a bad environment", "fleet_windows_set",
       {{"env", "-x"}, {"timeZone", "+01:00"}, {"windows", {{{"days", {"Sat"}}, {"start", "02:00"}, {"end", "06:00"}}}}}, {}, "",
       std::nullopt, R"(["Sat"] are not days of the week)"},
      {"no days", "fleet_windows_set", {{"env", "prod"}, {"windows", {{{"days", json::array()}, {"start", "02:00"}, {"end", "06:00"}}}}},
       {}, "", std::nullopt, "[] are not days of the week"},
      {"a window of a wrong shape is the frame's", "fleet_windows_set", {{"env", "prod"}, {"windows", json::array({json::array({"sat", "02:00"})})}},
       {}, "", std::nullopt, "invalid args `windows` for command `fleet_windows_set`: a window is {days, start, end} or [days, start, end]"},
      {"a schedule refusal is an answer", "fleet_windows_set", {{"env", "prod"}, {"windows", json::array()}},
       {"fleet", "windows", "set", "prod", "--none"}, refusal_line(5, "no", {{"code", "bad_window"}}),
       json{{"ok", false}, {"code", "bad_window"}, {"error", "no"}}, ""},
      {"a change refusal is not one of the schedule's", "fleet_windows_set", {{"env", "prod"}, {"windows", json::array()}},
       {"fleet", "windows", "set", "prod", "--none"}, refusal_line(5, "nobody approves", {{"code", "no_approvers"}}), std::nullopt,
       "nobody approves"},
      {"a freeze added", "fleet_freeze", {{"env", "prod"}, {"to", "2026-04-01T00:00:00Z"}, {"reason", "year end"}},
       {"fleet", "freeze", "add", "prod", "--to", "2026-04-01T00:00:00Z", "--reason", "year end"}, result_line({{"id", "f1"}}),
       json{{"id", "f1"}, {"ok", true}}, ""},
      {"a freeze ended ignores the rest", "fleet_freeze",
       {{"env", "prod"}, {"id", "f1"}, {"from", "x"}, {"to", "y"}, {"reason", "-z"}}, {"fleet", "freeze", "remove", "prod", "f1"},
       result_line(nullptr), json{{"ok", true}}, ""},
      {"a freeze without its end", "fleet_freeze", {{"env", "-x"}, {"reason", "r"}}, {}, "", std::nullopt,
       "a freeze needs its end"},
      {"a freeze without its reason", "fleet_freeze", {{"env", "prod"}, {"to", "2026-04-01T00:00:00Z"}}, {}, "", std::nullopt,
       R"("" is not a valid value)"},
      {"a move now", "fleet_change_move", {{"env", "prod"}, {"id", "c7"}, {"when", nullptr}},
       {"fleet", "change", "move", "prod", "c7", "--now"}, result_line({{"id", "c7"}}), json{{"id", "c7"}, {"ok", true}}, ""},
      {"a move to the next window", "fleet_change_move", {{"env", "prod"}, {"id", "c7"}, {"when", "next_window"}},
       {"fleet", "change", "move", "prod", "c7", "--next-window"}, result_line(json::object()), json{{"ok", true}}, ""},
      {"a move at a time", "fleet_change_move", {{"env", "prod"}, {"id", "c7"}, {"when", {{"at", "2026-03-29T01:00:00Z"}}}},
       {"fleet", "change", "move", "prod", "c7", "--at", "2026-03-29T01:00:00Z"}, result_line(json::object()), json{{"ok", true}}, ""},
      {"the start before the environment", "fleet_change_move", {{"env", "-x"}, {"id", "c7"}, {"when", "tomorrow"}}, {}, "",
       std::nullopt, R"("tomorrow" is not a time)"},
      {"the enrolment line", "fleet_enroll_command", {{"env", "prod"}}, {"fleet", "enroll-command", "--env", "prod"},
       result_line({{"command", "tvl enrol ticket"}}), json{{"command", "tvl enrol ticket"}, {"ok", true}}, ""},
      {"roles of an unknown environment", "fleet_roles", {{"env", "prod"}}, {"fleet", "roles", "--env", "prod"},
       refusal_line(5, "no prod", {{"code", "unknown_environment"}}), json{{"ok", false}, {"code", "unknown_environment"}, {"error", "no prod"}},
       ""},
      {"an adoption asks at once, its fingerprint one word", "fleet_adopt",
       {{"host", "pc1.lab"}, {"env", "prod"}, {"site", "paris"}, {"role", "web"}, {"fingerprint", "SHA256: ab:cd ef"}},
       {"fleet", "adopt", "pc1.lab", "--env", "prod", "--site", "paris", "--role", "web", "--fingerprint", "SHA256: ab:cd ef", "--yes"},
       refusal_line(5, "checked", {{"code", "cannot_edit"}}), json{{"ok", false}, {"code", "cannot_edit"}, {"error", "checked"}}, ""},
      {"the host before the fingerprint", "fleet_adopt",
       {{"host", "pc 1"}, {"env", "prod"}, {"site", "paris"}, {"role", "web"}, {"fingerprint", ""}}, {}, "", std::nullopt,
       R"("pc 1" is not a plain name)"},
  };
  for (const auto& c : cases) run_command_case<PanelFixture>(c);
}

// Goes through the refusal lists as a grid: a code listed for one command must be an answer there
// and a plain error for a command that does not list it.
TEST(PanelFleet, EveryCodeOfEachListIsAnAnswerAndOnlyThere) {
  struct Family {
    std::string command;
    json args;
    // The command line the fake listens for, as one string; the codes below are the ones that
    // command has to turn into answers.
    std::string words;
    std::vector<std::string> codes;
  };
  // Codes may stand in several lists, as forbidden does in three of the four. A code added to a
  // list in the panel is noticed here if another family already names it; otherwise it has to be
  // added to this table to be tested.
  const std::vector<Family> families = {
      {"fleet_change_decide", {{"env", "prod"}, {"id", "c7"}, {"decision", "cancel"}}, "fleet change cancel prod c7",
       {"forbidden", "unknown_environment", "unknown_change", "blocked", "plan_changed", "same_person", "not_approver",
        "wrong_state", "expired", "not_configured", "bad_time", "outside_window", "frozen", "no_windows", "one_server",
        "not_yet", "no_approvers"}},
      {"fleet_change_move", {{"env", "prod"}, {"id", "c7"}, {"when", "now"}}, "fleet change move prod c7 --now",
       {"forbidden", "not_approver", "unknown_environment", "unknown_change", "wrong_state", "bad_time", "outside_window",
        "frozen", "no_windows", "bad_window", "bad_reason", "unknown_freeze"}},
      {"fleet_roles", {{"env", "prod"}}, "fleet roles --env prod",
       {"unknown_site", "unknown_role", "bad_request", "no_request", "fingerprint_mismatch", "domain_unknown", "not_ready",
        "cannot_edit", "not_configured", "forbidden", "unknown_environment"}},
      {"site_db_tables", {{"vm", "web2"}, {"database", "d"}}, "vm db tables d --vm web2", {"no_vm", "vm_off", "sql_down", "several_vms"}},
  };
  PanelFixture f;
  for (const auto& family : families) {
    // The union keeps its repeats: 17, 12, 11 and 4 codes make 44, tried on four commands for 176
    // calls. One fixture serves them, since a new answer for the same words replaces the one
    // before.
    std::vector<std::string> all;
    for (const auto& other : families) all.insert(all.end(), other.codes.begin(), other.codes.end());
    for (const auto& code : all) {
      SCOPED_TRACE(family.command + " " + code);
      f.fake.answer(family.words, refusal_line(5, "refused", {{"code", code}}));
      const auto answer = f.call(family.command, family.args);
      // Membership in this family's own list decides which of the two outcomes is right.
      if (std::find(family.codes.begin(), family.codes.end(), code) != family.codes.end()) {
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, json({{"ok", false}, {"code", code}, {"error", "refused"}}));
      } else {
        // An unlisted code loses its structure: the page sees the error text alone.
        EXPECT_EQ(answer.error(), "refused");
      }
    }
  }
}

// The landed follow prints its steps and the change, then ends without a result record.
constexpr const char* kFollowLines =
    R"({"progress":{"at":"t1","step":"install","server":"s1","status":"running","code":null,"params":{},"text":"x"}})" "\n"
    R"({"progress":{"at":"t2","step":"install","server":"s1"}})" "\n"
    R"({"progress":{"at":"t3","step":"verify","status":"done"}})" "\n"
    R"({"change":{"id":"c7","state":"done"}})" "\n"
    "@exit 0\n";

// Keeps the payloads in the order seen_events gives them and leaves out events of other names.
std::vector<json> progress_events(PanelFixture& f) {
  std::vector<json> out;
  for (const auto& [name, payload] : f.seen_events()) {
    if (name == "fleet-progress") out.push_back(payload);
  }
  return out;
}

// Four printed lines give two events and one answer: the second line has no status, and the fourth
// is the change.
TEST(PanelFleet, AFollowSendsEachStepAndAnswersTheChange) {
  PanelFixture f;
  f.fake.answer("fleet change show prod c7 --follow", kFollowLines);
  // The stream ends without a result record, which would be a failure if no change had been kept.
  EXPECT_EQ(f.call("fleet_change_follow", {{"env", "prod"}, {"id", "c7"}}).value(), json({{"id", "c7"}, {"state", "done"}}));
  const auto events = progress_events(f);
  ASSERT_EQ(events.size(), 2u);
  // The entry travels with the follow's environment and id, so the page can tell which change it
  // belongs to.
  EXPECT_EQ(events[0], json::parse(R"({"env":"prod","id":"c7","entry":{"at":"t1","step":"install","server":"s1",)"
                                   R"("status":"running","code":null,"params":{},"text":"x"}})"));
  // A step without its status is not one; one without its server names none.
  EXPECT_EQ(events[1]["entry"], json::parse(R"({"at":"t3","step":"verify","server":null,"status":"done","code":null,)"
                                            R"("params":null,"text":null})"));
}

TEST(PanelFleet, AFollowsAnswerFollowsItsEnd) {
  const std::string change = R"({"change":{"id":"c7"}})";
  struct Case {
    std::string label;
    std::string lines;
    std::optional<json> expect;
    std::string error;
  };
  // The first row prints a good change and then a failing result, and the failure wins. The second
  // has a result and no change, so its data is the answer. The last exits with 1 and no record,
  // which leaves the runner's own message.
  const std::vector<Case> cases = {
      {"a failing result wins over a kept change", change + "\n" + refusal_line(7, "stream broke", nullptr),
       std::nullopt, "stream broke"},
      {"no change: the result's data", result_line({{"state", "done"}}), json{{"state", "done"}}, ""},
      {"no change and no result: the runner's text", "@exit 1", std::nullopt, "tavrel ended without a result (exit Some(1))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PanelFixture f;
    f.fake.answer("fleet change show prod c7 --follow", c.lines);
    expect_answer(f.call("fleet_change_follow", {{"env", "prod"}, {"id", "c7"}}), c.expect, c.error);
  }
}

// Waits up to 4 seconds (400 rounds of 10 ms) for a process to disappear and says whether it did.
bool process_gone(const std::string& pid_text) {
  // The text must start with a number: stoi throws on an empty one, so the caller waits for the
  // pid to be written first.
  const pid_t pid = std::stoi(pid_text);
  for (int i = 0; i < 400; ++i) {
    // Signal 0 sends nothing and tests whether the process can be signalled. A process that has
    // ended but is not yet reaped still counts as there, hence the loop.
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A follow that fails its own checks has already taken the stop slot, so the earlier one ends all
// the same and answers with the change it had kept.
TEST(PanelFleet, ANewerFollowEndsTheOneBeforeEvenWhenItIsRefused) {
  PanelFixture f;
  // The first follow keeps a change, leaves a process in its group and waits.
  f.fake.answer("fleet change show prod c7 --follow", std::string(R"({"change":{"id":"c7","state":"running"}})") + "\n@grandchild\n@hang");
  // Runs in the background, as the fake hangs and a direct call would not return.
  auto first = f.start("fleet_change_follow", {{"env", "prod"}, {"id", "c7"}});
  // The grandchild comes after the change in the script, so once its pid file is there the change
  // has been printed.
  ASSERT_TRUE(testing::await_file_line(f.fake.dir().file("grandchild.pid")));
  // Gives the panel time to read the printed line; the check after it proves the follow is still
  // waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(f.call("fleet_change_follow", {{"env", "-bad"}, {"id", "c8"}}).error(), R"("-bad" is not a plain name)");
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Being stopped is no error here because a change was kept.
  EXPECT_EQ(first.get().value(), json({{"id", "c7"}, {"state", "running"}}));
  // Stopping has to reach the process group and not just the program itself: the grandchild must
  // be gone too.
  EXPECT_TRUE(process_gone(f.fake.read("grandchild.pid")));
}

// A program that ignores the polite signal must still be ended, and within a time a person at the
// page would wait.
TEST(PanelFleet, UnfollowEndsAFollowThatIgnoresTerm) {
  PanelFixture f;
  // No change is printed, so the follow has nothing to fall back on and answers with the error
  // stopped.
  f.fake.answer("fleet change show prod c7 --follow", "@ignore-term\n@hang");
  auto follow = f.start("fleet_change_follow", {{"env", "prod"}, {"id", "c7"}});
  // Waits up to 5 seconds for the call to be logged, then a little longer for the fake to start
  // ignoring the signal; an unfollow sent too early would meet a program that still obeys it.
  for (int i = 0; i < 500 && f.fake.calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Taken before the unfollow, so that the bound covers both the time given to the program and the
  // forced end after it.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(f.call("fleet_change_unfollow").value(), json(nullptr));
  // The wait is longer than the bound below, so a slow stop is reported as slow and not as stuck.
  ASSERT_EQ(follow.wait_for(std::chrono::seconds(6)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(4500));
  EXPECT_EQ(follow.get().error(), "stopped");
  // Once ended, a second unfollow has nothing to stop.
  EXPECT_EQ(f.call("fleet_change_unfollow").value(), json(nullptr));
}

// The panel process's end (`end_process_runs`, which its window's end calls) stops what it has in
// flight, whichever copy of its handle started it: a follow with a stop flag of its own, and a task
// run in the panel with the task's own flag.
TEST(PanelFleet, AFollowAndATaskEndWithTheirPanel) {
  PanelFixture f;
  f.fake.answer("fleet change show prod c7 --follow", "@hang");
  f.fake.answer("vm up --name dev", "@hang");
  // Carries the task's last state out of the hook, which runs apart from this thread.
  std::promise<Task> ended;
  TaskHost host;
  // Runs the real task code with the panel's own Cli. The captures are references, so ended, f and
  // host must still exist while the hook runs; the test waits for the final state before it
  // leaves.
  f.panel->hooks.run_task = [&](const TaskRequest& request, const std::shared_ptr<std::atomic<bool>>& stop,
                                const PublishTask& publish, const std::optional<std::string>& portal) {
    Task final = run_task(request, f.panel->cli, host, stop, publish, f.home.file("settings/step-times.json"), portal);
    ended.set_value(final);
    return final;
  };
  auto follow = f.start("fleet_change_follow", {{"env", "prod"}, {"id", "c7"}});
  // Returns while vm up is still hanging, so the task goes on in the background and not inside
  // this call.
  ASSERT_TRUE(f.call("task_start", {{"kind", "vm_start"}, {"args", {{"name", "dev"}}}}));
  // Both command lines must be in the log before the end is called; a run started later would not
  // show that the end stops what is in flight.
  const auto both_asked = [&] {
    const std::string calls = f.fake.calls();
    return calls.find("--follow") != std::string::npos && calls.find("vm up") != std::string::npos;
  };
  for (int i = 0; i < 500 && !both_asked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(both_asked()) << f.fake.calls();
  // Called on the panel's own handle, while the follow runs on a copy of it; the counter of runs
  // they share is what ties them together.
  EXPECT_TRUE(end_process_runs(f.panel->cli));
  // The follow ends with no unfollow and no newer follow, and since no change was kept the answer
  // is the runner's error.
  ASSERT_EQ(follow.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(follow.get().error(), "stopped");
  auto task = ended.get_future();
  ASSERT_EQ(task.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Says just that the task did not stay running; which end state it reaches is left open.
  EXPECT_NE(task.get().state, TaskState::kRunning);
}

}  // namespace
}  // namespace tavrel::desktop

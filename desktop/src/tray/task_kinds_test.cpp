/*
 * Runs each kind of task against a fake command line and checks what it ran, how it ended and what
 * it kept. A fixture maps argument lines to scripted output and records the calls, opened
 * addresses, clipboard copies, pauses and published records. Many tests are tables of KindCase
 * rows played by run_kind_cases; the others set up the fixture by hand, because they look at
 * pauses, the clipboard or started programs. The refusal tests also require that no command ran
 * and nothing was copied.
 */
#include <gtest/gtest.h>

#include "desktop/src/core/log.hpp"
#include "desktop/src/tray/task_run_fixture.hpp"
#include "desktop/src/tray/task_work.hpp"

namespace tavrel::desktop {
namespace {

using nlohmann::json;

// One row of a table test. The rows are written by position, so a new field belongs at the end
// with a default; one put in the middle would shift the values of existing rows.
struct KindCase {
  std::string name;
  TaskKind kind;
  json args = json::object();
  // Pairs of an argument line and the output it gets. A key ending in ".1" or ".2" answers the
  // first or second run of the same line, and "@exit 2" ends the run with that code and no result
  // line.
  std::vector<std::pair<std::string, std::string>> answers;
  TaskState state;
  // The exact runs in their order, so an extra run fails the case as surely as a missing one.
  std::vector<std::string> calls;
  /// Members the result must hold (each compared whole); null: the result is null.
  json result = json::object();
  // Compared with the last detail line of the task; left out, the detail is not looked at.
  std::optional<std::string> detail = std::nullopt;
  // The address setup may fall back to when its first run does not know the lab.
  std::optional<std::string> fallback = std::nullopt;
  bool opener_fails = false;
  // The default is an assertion too: a row that says nothing here requires that no page was
  // opened.
  std::vector<std::string> opened = {};
  bool partial = false;
};

// Plays each row on a fresh fixture, so recorded calls, pages and answers cannot leak from one row
// to the next.
void run_kind_cases(const std::vector<KindCase>& cases) {
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    TaskRunFixture f;
    for (const auto& [args, lines] : c.answers) f.fake.answer(args, lines);
    f.host.setup_fallback = c.fallback;
    f.opener_fails = c.opener_fails;
    const Task task = f.run(c.kind, c.args);
    // The names are compared, not the enum values, so that a failure prints a readable state.
    EXPECT_EQ(task_state_name(task.state), task_state_name(c.state));
    EXPECT_EQ(f.calls(), c.calls);
    // A null in the row demands that the task kept no result. That is more than "not checked",
    // which is the empty object of the default.
    if (c.result.is_null()) {
      EXPECT_TRUE(task.result.is_null()) << task.result.dump();
    } else {
      for (const auto& [key, value] : c.result.items()) {
        // A member that is absent reads as the text "<missing>", which does not equal null.
        // Expecting null therefore requires the member to be there with a null value, as with
        // `session_closed` after a support close.
        EXPECT_EQ(task.result.value(key, json("<missing>")), value) << key << " in " << task.result.dump();
      }
    }
    if (c.detail) {
      // Guards the back() below, which is undefined on an empty vector. As an ASSERT it leaves
      // this function, so the remaining rows are not played.
      ASSERT_FALSE(task.detail.empty());
      EXPECT_EQ(task.detail.back(), *c.detail);
    }
    EXPECT_EQ(f.opened, c.opened);
    EXPECT_EQ(task.partial, c.partial);
    // The end time has to come from the fixture's clock, not from the real one.
    EXPECT_EQ(task.ended, f.clock);
  }
}

// Covers the ways a connection kind ends: a page to open, a refused address, an opener that fails,
// the two shapes of exit code 2, and a renewal that was answered but not done.
TEST(ConnectionKinds, EndAsTheirAnswersSay) {
  const std::string page = R"({"url":"https://login.lab/s"})";
  const json browser = {{"needs_browser", true}, {"url", "https://login.lab/s"}};
  // The first three rows share exit code 13 and differ in the page. An https page gives needs_you
  // and is opened; an http one fails the task with nothing opened; a failing opener still gives
  // needs_you, with `opened` false. The two rows with exit code 2 expect the same pair of runs,
  // whether the code came in a result line or as a bare exit. The null in the sign-in row shows
  // that the username returned by the work is not kept as the task's result.
  run_kind_cases({
      {"exit 13 with an https page: opened", TaskKind::kVpnOn, {}, {{"vpn up", result_line(false, 13, json::parse(page))}},
       TaskState::kNeedsYou, {"vpn up"}, {{"needs_browser", true}, {"url", "https://login.lab/s"}, {"opened", true}},
       std::nullopt, std::nullopt, false, {"https://login.lab/s"}},
      {"exit 13 with an http page: fails, nothing opened", TaskKind::kVpnOn, {},
       {{"vpn up", result_line(false, 13, {{"url", "http://login.lab/s"}})}}, TaskState::kFailed, {"vpn up"}, nullptr,
       "only https addresses are opened"},
      {"exit 13 and the opener fails", TaskKind::kVpnOff, {}, {{"vpn down", result_line(false, 13, json::parse(page))}},
       TaskState::kNeedsYou, {"vpn down"}, {{"opened", false}}, std::nullopt, std::nullopt, true},
      {"renew: exit 2 with a result line runs the plain renewal", TaskKind::kRenew, {},
       {{"netbird renew --wait", result_line(false, 2, nullptr, "no terminal")},
        {"netbird renew", result_line(true, 0, {{"renewed", true}})}},
       TaskState::kDone, {"netbird renew --wait", "netbird renew"}, nullptr},
      {"renew: exit 2 without a result line", TaskKind::kRenew, {},
       {{"netbird renew --wait", "@exit 2"}, {"netbird renew", result_line(true, 0, {{"renewed", true}})}},
       TaskState::kDone, {"netbird renew --wait", "netbird renew"}, nullptr},
      {"renew refused by the VPN client", TaskKind::kRenew, {},
       {{"netbird renew --wait", result_line(true, 0, {{"renewed", false}})}}, TaskState::kFailed,
       {"netbird renew --wait"}, nullptr, "NetBird did not renew the VPN login. Please try again."},
      {"sign in", TaskKind::kSignIn, {}, {{"login", result_line(true, 0, {{"username", "ann"}})}}, TaskState::kDone,
       {"login"}, nullptr},
      {"support close keeps the whole outcome", TaskKind::kSupportClose, {},
       {{"support close", result_line(true, 0, {{"state", "closed"}, {"id", "s-1"}})}}, TaskState::kDone,
       {"support close"}, {{"state", "closed"}, {"id", "s-1"}, {"session_closed", nullptr}}},
  });
}

// Follows the step rows of a repair from the connect run to the end, and with them the choice
// between needs_you and done.
TEST(ConnectionKinds, RepairAddsTheRowsThatNeedThePerson) {
  const std::string connected = result_line(true, 0, {{"steps", {{{"name", "vpn"}, {"state", "ok"}, {"message", nullptr}}}}});
  // The site check carries a command on purpose: without one the repair would not go on to list
  // the VMs.
  const std::string site_fails =
      result_line(false, 1, {{"checks", {{{"id", "site"}, {"state", "fail"}, {"fix", {{"commands", {"tavrel vm up"}}}}}}}});
  // Comes first in each expected list, because the rows of later stages are added behind the steps
  // of the connect run.
  const json vpn_row = {{"name", "vpn"}, {"state", "ok"}, {"message", nullptr}};
  // In the first row VMs a and b both run, so a `site_choice` row is added and no site is
  // repaired. In the second, the answer of the fix run gives dns as fixed and clock as needs_you,
  // and the clean doctor run after it does not take the clock row back. In the third, the fix run
  // exits without an answer; it adds no row, and the task is still done.
  run_kind_cases({
      {"two running VMs: the person chooses", TaskKind::kRepair, {},
       {{"connect --no-workspace", connected}, {"doctor --fix --no-workspace", result_line(true, 0, json::object())},
        {"doctor --no-workspace", site_fails},
        {"vm list", result_line(true, 0, {{"vms", {{{"name", "a"}, {"running", true}}, {{"name", "b"}, {"running", true}}}}})}},
       TaskState::kNeedsYou, {"connect --no-workspace", "doctor --fix --no-workspace", "doctor --no-workspace", "vm list"},
       {{"ok", false}, {"steps", {vpn_row, {{"name", "site_choice"}, {"state", "needs_you"}}}}}},
      {"a check the fix run mends still fails after it: needs_you, not fixed", TaskKind::kRepair, {},
       {{"connect --no-workspace", connected},
        {"doctor --fix --no-workspace",
         result_line(true, 0, {{"fixed", {{{"name", "dns"}, {"message", "reset"}}}},
                               {"checks", {{{"id", "clock"}, {"state", "fail"}, {"summary", "clock is off"},
                                            {"fix", {{"command", "tavrel doctor --fix"}}}}}}})},
        {"doctor --no-workspace", result_line(true, 0, {{"checks", json::array()}})}},
       TaskState::kNeedsYou, {"connect --no-workspace", "doctor --fix --no-workspace", "doctor --no-workspace"},
       {{"ok", false},
        {"steps", {vpn_row, {{"name", "dns"}, {"state", "fixed"}, {"message", "reset"}},
                   {{"name", "clock"}, {"state", "needs_you"}, {"message", "clock is off"}}}}}},
      {"nothing left: done", TaskKind::kRepair, {},
       {{"connect --no-workspace", connected}, {"doctor --fix --no-workspace", "@exit 1"},
        {"doctor --no-workspace", result_line(true, 0, {{"checks", json::array()}})}},
       TaskState::kDone, {"connect --no-workspace", "doctor --fix --no-workspace", "doctor --no-workspace"},
       {{"ok", true}, {"steps", {vpn_row}}}},
  });
}

// Setup may run a second time with the host's address, but that depends on the exit code and on
// the address being https.
TEST(SetupAndUpdate, SetupFallsBackOnlyToAnHttpsAddress) {
  // Exit code 2 is what lets setup try the fallback. The admin step in this answer shows later
  // whose data was kept.
  const std::string unknown = result_line(false, 2, {{"admin", {{{"id", "hv"}, {"reason", "needs Hyper-V"}, {"done", true}}}}},
                                          "the lab is not known");
  // With the https address the second answer replaces the first completely, so `admin` is null
  // although the first run listed a step. With the http address there is one run, and its admin
  // step and error text stay. The update row expects null, so the version in the answer is not
  // kept as a result.
  run_kind_cases({
      {"https fallback: setup --from", TaskKind::kSetup, {},
       {{"setup", unknown}, {"setup --from https://lab.example", result_line(true, 0, {{"commands", {"x"}}})}},
       TaskState::kDone, {"setup", "setup --from https://lab.example"},
       {{"ok", true}, {"admin", nullptr}, {"commands", {"x"}}}, std::nullopt, "https://lab.example"},
      {"http fallback: one run, needs the person", TaskKind::kSetup, {}, {{"setup", unknown}}, TaskState::kNeedsYou,
       {"setup"}, {{"ok", false}, {"admin", {{{"id", "hv"}, {"reason", "needs Hyper-V"}, {"done", true}}}}},
       "the lab is not known", "http://lab.example"},
      {"update", TaskKind::kUpdate, {}, {{"update", result_line(true, 0, {{"version", "2"}})}}, TaskState::kDone,
       {"update"}, nullptr},
  });
}

// Shows that the cached version goes even when the update was stopped: the work drops it before it
// looks at how the run ended.
TEST(SetupAndUpdate, UpdateForgetsTheVersionEvenWhenStopped) {
  TaskRunFixture f;
  // Fills the cache, so that the empty value at the end can come from nothing but the update.
  f.cli.version_cache->answer = "1.0";
  // The stop is asked for before the task starts, which makes it end as stopped without an answer
  // being set up.
  f.stop->store(true);
  const Task task = f.run(TaskKind::kUpdate);
  EXPECT_EQ(task.state, TaskState::kStopped);
  EXPECT_FALSE(f.cli.version_cache->answer);
}

// A create that is refused for want of a network makes the network and tries again. These rows
// cover that second try, the cases where it must not happen, and the refusal for memory.
TEST(VmKinds, CreateMakesTheNetworkAndRefusesForMemory) {
  const std::string no_network = result_line(false, 1, {{"state", "no_network"}}, "no network");
  const std::string up = result_line(true, 0, {{"name", "dev"}, {"site", {{"url", "https://dev.site"}}}});
  // The full path: a refused start, the network component, and the start again.
  const std::vector<std::string> both = {"vm up", "components update hostonly-network", "vm up"};
  // The first two answers to `vm up` differ by their ".1" and ".2" keys. When the network asks for
  // a sign-out, or cannot be made, there is no second `vm up` and the first error text stays. A
  // memory of 8 becomes `--memory 8`, while 8.5 is not passed on. On a memory refusal the details
  // stand under `memory`; after a success that member is there as null.
  run_kind_cases({
      {"network made, second vm up", TaskKind::kVmCreate, {{"memory_gib", 8.5}},
       {{"vm up.1", no_network}, {"vm up.2", up}, {"components update hostonly-network", result_line(true, 0, json::object())}},
       TaskState::kDone, both, {{"name", "dev"}, {"memory", nullptr}}},
      {"network made, sign-out asked", TaskKind::kVmCreate, {},
       {{"vm up", no_network},
        {"components update hostonly-network", result_line(true, 0, {{"sign_out", true}, {"reboot", false}})}},
       TaskState::kNeedsYou, {"vm up", "components update hostonly-network"},
       {{"sign_out", true}, {"reboot", false}, {"error", "no network"}}, "no network"},
      {"network not made", TaskKind::kVmCreate, {},
       {{"vm up", no_network}, {"components update hostonly-network", result_line(false, 1, json::object(), "denied")}},
       TaskState::kNeedsYou, {"vm up", "components update hostonly-network"},
       {{"state", "no_network"}, {"error", "no network"}}},
      {"memory refusal", TaskKind::kVmCreate, {{"memory_gib", 8}},
       {{"vm up --memory 8", result_line(false, 1, {{"reason", "memory"}, {"free_gib", 4}}, "not enough memory")}},
       TaskState::kNeedsYou, {"vm up --memory 8"}, {{"memory", {{"reason", "memory"}, {"free_gib", 4}}}}},
  });
}

// Separates the refusals of a start that leave the person something to do from those that are
// plain failures.
TEST(VmKinds, StartRefusalsThePageCanActOn) {
  // Every refusal has the same command and error text, so just the data decides how the task ends.
  auto refused = [](json data) { return std::vector<std::pair<std::string, std::string>>{{"vm up --name dev", result_line(false, 1, data, "refused")}}; };
  const json args = {{"name", "dev"}};
  // The states `vm_not_booting` and `not_member` give needs_you, and so does a true `reboot`
  // without any state. A true `sign_out` counts under a state that is otherwise not known, and the
  // result then names the state `added_sign_out`. The state "odd" with nothing else fails and
  // keeps no result. The last two rows check pairs of runs: a restart stops before it starts, and
  // a removal with the image prunes after `vm rm` and joins both answers.
  run_kind_cases({
      {"not booting, no reboot_pending", TaskKind::kVmStart, args, refused({{"state", "vm_not_booting"}}),
       TaskState::kNeedsYou, {"vm up --name dev"}, {{"state", "vm_not_booting"}, {"reboot_pending", nullptr}}},
      {"not a member", TaskKind::kVmStart, args, refused({{"state", "not_member"}}), TaskState::kNeedsYou,
       {"vm up --name dev"}, {{"state", "not_member"}, {"error", "refused"}}},
      {"sign_out true under another state", TaskKind::kVmStart, args, refused({{"state", "other"}, {"sign_out", true}}),
       TaskState::kNeedsYou, {"vm up --name dev"}, {{"state", "added_sign_out"}, {"sign_out", true}}},
      {"reboot", TaskKind::kVmStart, args, refused({{"reboot", true}}), TaskState::kNeedsYou, {"vm up --name dev"},
       {{"reboot", true}}},
      {"anything else fails", TaskKind::kVmStart, args, refused({{"state", "odd"}}), TaskState::kFailed,
       {"vm up --name dev"}, nullptr, "refused"},
      {"restart: stop, then start", TaskKind::kVmStart, {{"name", "dev"}, {"restart", true}},
       {{"vm stop dev", result_line(true, 0, {{"name", "dev"}})}, {"vm up --name dev", result_line(true, 0, {{"name", "dev"}})}},
       TaskState::kDone, {"vm stop dev", "vm up --name dev"}, {{"name", "dev"}}},
      {"remove with the image", TaskKind::kVmRemove, {{"name", "dev"}, {"image", true}},
       {{"vm rm dev", result_line(true, 0, {{"removed", true}})}, {"vm prune", result_line(true, 0, {{"freed_bytes", 9}})}},
       TaskState::kDone, {"vm rm dev", "vm prune"}, {{"name", "dev"}, {"removed", true}, {"freed_bytes", 9}}},
  });
}

// The reasons of failed applications are put in brackets behind the run's error text, without
// saying the same thing twice.
TEST(VmKinds, UpdateFailuresAreBracketedOnce) {
  // Four rows for four rules. "a" has a reason of its own, the second has no app and is shown as
  // "?", the reason of "c" repeats the error text and is left out, and "d" was updated and is not
  // mentioned. Together they give "update failed [a: disk full; ?: timed out]".
  const json data = {{"updated", {{{"app", "a"}, {"outcome", "failed"}, {"reason", "disk full"}},
                                  {{"outcome", "failed"}, {"reason", "timed out"}},
                                  {{"app", "c"}, {"outcome", "failed"}, {"reason", "update failed"}},
                                  {{"app", "d"}, {"outcome", "updated"}}}},
                     {"failed", {"a", "c"}}};
  // A refusal without failed rows uses its hint as the detail. A choice alone, with neither an app
  // nor `all`, is refused before any run, so it is not stored either. With `all` the choice is
  // stored by `vm config set` before the update runs. That last row also expects an empty `failed`
  // from an answer that is ok, although the answer itself lists "x".
  run_kind_cases({
      {"failed rows", TaskKind::kVmUpdate, {{"name", "dev"}, {"apps", {"a", "c", "d"}}},
       {{"vm update dev --app a --app c --app d --yes", result_line(false, 1, data, "update failed")}},
       TaskState::kNeedsYou, {"vm update dev --app a --app c --app d --yes"},
       {{"ok", false}, {"error", "update failed [a: disk full; ?: timed out]"}, {"failed", {"a", "c"}}},
       "update failed [a: disk full; ?: timed out]", std::nullopt, false, {}, true},
      {"a refusal without rows fails with the hint", TaskKind::kVmRollback, {{"name", "dev"}},
       {{"vm rollback dev --yes", result_line(false, 1, {{"hint", "no checkpoint"}})}}, TaskState::kFailed,
       {"vm rollback dev --yes"}, nullptr, "no checkpoint"},
      {"nothing chosen", TaskKind::kVmUpdate, {{"name", "dev"}, {"choices", json::array({json::array({"a", "next"})})}}, {}, TaskState::kFailed, {},
       nullptr, "nothing to update"},
      {"choices stored first", TaskKind::kVmUpdate, {{"name", "dev"}, {"all", true}, {"choices", json::array({json::array({"a", "next"})})}},
       {{"vm config set dev --app a=next", result_line(true, 0, json::object())},
        {"vm update dev --all --yes", result_line(true, 0, {{"updated", json::array()}, {"failed", {"x"}}})}},
       TaskState::kDone, {"vm config set dev --app a=next", "vm update dev --all --yes"},
       {{"ok", true}, {"failed", json::array()}}},
  });
}

// The site is given time to come up: a failing check is repeated, and the last summary becomes the
// failure text.
TEST(VmKinds, TheSiteCheckLooksSixTimesTenSecondsApart) {
  TaskRunFixture f;
  f.fake.answer("components update hostonly-network", result_line(true, 0, json::object()));
  f.fake.answer("vm up --name dev", result_line(true, 0, {{"name", "dev"}}));
  // One answer without a number in its key serves each look, so the check fails the same way every
  // time. It names nothing to reinstall, so no update run is expected.
  f.fake.answer("doctor --no-workspace",
                result_line(false, 1, {{"checks", {{{"id", "site"}, {"state", "fail"}, {"summary", "nothing answers on 443"}}}}}));
  const Task task = f.run(TaskKind::kSiteRepair, {{"name", "dev"}});
  EXPECT_EQ(task.state, TaskState::kFailed);
  EXPECT_EQ(task.detail.back(), "nothing answers on 443");
  const std::vector<std::string> calls = f.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "doctor --no-workspace"), 6);
  // Six looks have five gaps between them, 50 seconds in all. The pauses are read from the
  // fixture's record.
  EXPECT_EQ(f.pauses, std::vector<std::chrono::seconds>(5, std::chrono::seconds(10)));
}

// A hint that tells the person to type a command is dropped and the plain text stays; other hints
// are added after a colon.
TEST(VmKinds, TheSiteChecksHintIsLeftOutWhenItIsACommand) {
  struct Case {
    // JSON and not a string, so that a null hint can be tried as well.
    json next;
    std::string text;
  };
  // The match ignores case, as TAVREL and SUDO show, but it does not fire on the start of a longer
  // word: "tavrel-agent" is kept. A null hint gives the text alone, without a colon.
  const std::vector<Case> cases = {
      {"Run TAVREL vm up", "down"}, {"ssh admin@vm", "down"}, {"open PowerShell as admin", "down"},
      {"restart the tavrel-agent", "down: restart the tavrel-agent"},
      {"SUDO systemctl", "down"}, {"wait a minute", "down: wait a minute"}, {nullptr, "down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next.dump());
    EXPECT_EQ(site_check_text("down", c.next), c.text);
  }
}

// Traces a site repair that needs a reinstall: network, start, check, reinstall, and a second
// check that decides the outcome.
TEST(VmKinds, RepairReinstallsWhatTheCheckNamesAndChecksAgain) {
  TaskRunFixture f;
  f.fake.answer("components update hostonly-network", result_line(true, 0, json::object()));
  // The start is refused here, and the repair is expected to go on to the site check all the same.
  f.fake.answer("vm up --name dev", result_line(false, 1, {{"state", "not_member"}}));
  // The list of things to reinstall mixes the text "web" with the number 3. Just "web" may reach
  // the command line.
  f.fake.answer("doctor --no-workspace.1",
                result_line(false, 1, {{"checks", {{{"id", "site"}, {"state", "fail"}, {"summary", "broken"},
                                                    {"args", {{"reinstall", {"web", 3}}}}}}}}));
  // The second look is ok, which is what makes the task done after the first one failed.
  f.fake.answer("doctor --no-workspace.2",
                result_line(true, 0, {{"checks", {{{"id", "site"}, {"state", "ok"}, {"summary", "fine"}}}}}));
  f.fake.answer("vm update dev --app web --reinstall --yes", result_line(true, 0, {{"updated", json::array()}}));
  const Task task = f.run(TaskKind::kSiteRepair, {{"name", "dev"}});
  EXPECT_EQ(task.state, TaskState::kDone);
  // The order matters: the check comes after the start, and the reinstall stands between the two
  // checks.
  EXPECT_EQ(f.calls(), (std::vector<std::string>{"components update hostonly-network", "vm up --name dev",
                                                 "doctor --no-workspace", "vm update dev --app web --reinstall --yes",
                                                 "doctor --no-workspace"}));
}

// Pins the restore command line: files first, then each mapping behind --target, and --yes at the
// end.
TEST(VmKinds, RestoreBuildsItsLineInOrder) {
  // In the second row the answer's data is kept and the error text is added beside its hint, which
  // gives needs_you and not a plain failure. An empty list of files is refused without a run. An
  // undo without databases names none on its line, and its partial failure stays visible through
  // `ok` and `error`.
  run_kind_cases({
      {"files and a mapping", TaskKind::kVmRestore,
       {{"name", "dev"}, {"files", {"a.bak", "b.zip"}}, {"maps", {"b.zip=Sales"}}},
       {{"vm restore dev a.bak b.zip --target b.zip=Sales --yes", result_line(true, 0, {{"ok", true}, {"restored", {"Sales"}}})}},
       TaskState::kDone, {"vm restore dev a.bak b.zip --target b.zip=Sales --yes"}, {{"restored", {"Sales"}}}},
      {"a refusal with a plan keeps its words", TaskKind::kVmRestore, {{"name", "dev"}, {"files", {"a.bak"}}},
       {{"vm restore dev a.bak --yes", result_line(false, 1, {{"ok", false}, {"hint", "free space"}}, "disk full")}},
       TaskState::kNeedsYou, {"vm restore dev a.bak --yes"}, {{"error", "disk full"}, {"hint", "free space"}}},
      {"no files", TaskKind::kVmRestoreRead, {{"name", "dev"}, {"files", json::array()}}, {}, TaskState::kFailed, {},
       nullptr, "choose at least one .bak file"},
      {"undo without databases", TaskKind::kVmRestoreUndo, {{"name", "dev"}},
       {{"vm restore dev --undo --yes", result_line(false, 1, {{"ok", false}, {"undone", json::array()}}, "partly")}},
       TaskState::kNeedsYou, {"vm restore dev --undo --yes"}, {{"ok", false}, {"error", "partly"}}, "partly"},
  });
}

// Checks the words of a components failure, and the arguments that are refused or ignored when
// updating components and opening support.
TEST(ComponentsAndSupport, FailuresSayWhichComponents) {
  // Just "a" can be named in the error text: "b" did not fail, and the last entry has no id to
  // name.
  const json results = {{{"id", "a"}, {"outcome", "refused"}, {"message", "in use: "}},
                        {{"id", "b"}, {"outcome", "done"}},
                        {{"outcome", "failed"}, {"message", "no id"}}};
  // The first answer is written out as text so that it carries a `next`. Its message "in use: "
  // loses the colon and blank, which gives "some failed (a: in use) (next: retry)", and the failed
  // task still keeps the results and counts as partial. Ids given as one text are no list, so the
  // line says --all. The 45 minutes are refused alone but not looked at when the session is
  // unlimited.
  run_kind_cases({
      {"one refused, one done", TaskKind::kComponentsUpdate, {{"ids", {"a", "b"}}},
       {{"components update a b", R"({"type":"result","ok":false,"code":1,"error":"some failed","next":"retry","data":)" +
                                      json({{"results", results}}).dump() + "}"}},
       TaskState::kFailed, {"components update a b"}, {{"results", results}},
       "some failed (a: in use) (next: retry)", std::nullopt, false, {}, true},
      {"ids as a text: every component", TaskKind::kComponentsUpdate, {{"ids", "a"}, {"rollback", true}},
       {{"components update --all --rollback", result_line(true, 0, {{"results", json::array()}})}}, TaskState::kDone,
       {"components update --all --rollback"}, {{"results", json::array()}}},
      {"a channel with a capital", TaskKind::kComponentsUpdate, {{"channel", "Beta"}}, {}, TaskState::kFailed, {},
       nullptr, "no Beta channel"},
      {"45 minutes refused", TaskKind::kSupportOpen, {{"minutes", 45}}, {}, TaskState::kFailed, {}, nullptr,
       "45 minutes is not one of [30, 60, 120]"},
      {"unlimited ignores the minutes", TaskKind::kSupportOpen, {{"minutes", 45}, {"unlimited", true}},
       {{"support open --unlimited", result_line(true, 0, {{"session", "s-1"}})}}, TaskState::kDone,
       {"support open --unlimited"}, {{"session", "s-1"}, {"connect", nullptr}, {"admin", nullptr}}},
      {"ws_open without how", TaskKind::kWsOpen, {{"name", "box"}}, {}, TaskState::kFailed, {}, nullptr, "how is missing"},
  });
}

TEST(ComponentsAndSupport, TheDatabaseBrowsersCodesNeedThePerson) {
  std::vector<KindCase> cases;
  for (const char* code : {"dbdelve_missing", "dbdelve_no_graphics", "dbdelve_no_display"}) {
    cases.push_back({code, TaskKind::kDbOpen, {}, {{"db open", result_line(false, 1, {{"code", code}}, "cannot open")}},
                     TaskState::kNeedsYou, {"db open"}, {{"code", code}}, "cannot open"});
  }
  // A code outside the ones a person can act on is an ordinary failure: the CLI's text is the
  // detail and no result is kept.
  cases.push_back({"dbdelve_failed", TaskKind::kDbOpen, {},
                   {{"db open", result_line(false, 1, {{"code", "dbdelve_failed"}}, "it crashed")}}, TaskState::kFailed,
                   {"db open"}, nullptr, "it crashed"});
  cases.push_back({"opened", TaskKind::kDbOpen, {}, {{"db open", result_line(true, 0, {{"opened", true}})}},
                   TaskState::kDone, {"db open"}, {{"code", nullptr}}});
  run_kind_cases(cases);
}

// Every value a page gives that reaches a command line is checked before anything runs.
TEST(HostileValues, AreRefusedBeforeAnyRun) {
  // At 1,025 bytes this has to be refused for its length alone, as its letters are harmless.
  const std::string long_text(1025, 'a');
  // Each value comes with the refusal expected wherever a plain name is asked for.
  struct Value {
    std::string text;
    std::string name_refusal;
  };
  const std::vector<Value> values = {
      {"-rf", R"("-rf" is not a plain name)"},
      {"--yes", R"("--yes" is not a plain name)"},
      {"", R"("" is not a plain name)"},
      {long_text, "\"" + long_text + "\" is not a plain name"},
      {"a\nb", R"("a\nb" is not a plain name)"},
      {"a\u0007", R"("a\u{7}" is not a plain name)"},
      {"a|host=x", R"("a|host=x" is not a plain name)"},
      {"x=y=z", R"("x=y=z" is not a plain name)"},
  };
  // Builds the arguments of a task with the tested value in one place. The other arguments are
  // acceptable ones, so the refusal has to come from the value under test.
  struct Place {
    std::string name;
    TaskKind kind;
    std::function<json(const std::string&)> args;
  };
  // 12 places and 8 values make 96 tasks. The variant place matters for order: a bad variant has
  // to be refused before `vm rm`, or the VM would be gone before the error shows. The choice is
  // tried on both sides, since application and value are joined by "=" on the command line.
  const std::vector<Place> places = {
      {"VM of a start", TaskKind::kVmStart, [](const std::string& v) { return json{{"name", v}}; }},
      {"VM of a stop", TaskKind::kVmStop, [](const std::string& v) { return json{{"name", v}}; }},
      {"variant", TaskKind::kVmRemove, [](const std::string& v) { return json{{"name", "dev"}, {"image", true}, {"variant", v}}; }},
      {"application", TaskKind::kVmUpdate, [](const std::string& v) { return json{{"name", "dev"}, {"apps", {v}}}; }},
      {"choice's application", TaskKind::kVmApply, [](const std::string& v) { return json{{"name", "dev"}, {"choices", json::array({json::array({v, "next"})})}}; }},
      {"choice's value", TaskKind::kVmApply, [](const std::string& v) { return json{{"name", "dev"}, {"choices", json::array({json::array({"web", v})})}}; }},
      {"restore undo database", TaskKind::kVmRestoreUndo, [](const std::string& v) { return json{{"name", "dev"}, {"databases", {v}}}; }},
      {"component id", TaskKind::kComponentsUpdate, [](const std::string& v) { return json{{"ids", {v}}}; }},
      {"workspace", TaskKind::kWsStart, [](const std::string& v) { return json{{"name", v}}; }},
      {"VM of a session", TaskKind::kVmRdp, [](const std::string& v) { return json{{"name", v}}; }},
      {"VM of a database copy", TaskKind::kSiteDbCopy,
       [](const std::string& v) { return json{{"name", v}, {"database", "Sales"}, {"string", "odbc"}}; }},
      {"dev fix app", TaskKind::kDevFix, [](const std::string& v) { return json{{"app", v}, {"action", "release_leftovers"}}; }},
  };
  for (const Place& place : places) {
    for (const Value& value : values) {
      // The value is dumped as JSON to make control characters visible, and cut to 40 characters
      // so that the long one does not flood the trace.
      SCOPED_TRACE(place.name + " " + json(value.text).dump().substr(0, 40));
      TaskRunFixture f;
      const Task task = f.run(place.kind, place.args(value.text));
      EXPECT_EQ(task.state, TaskState::kFailed);
      ASSERT_FALSE(task.detail.empty());
      // The exact text is compared, so a task that fails for some other reason does not pass as a
      // refusal.
      EXPECT_EQ(task.detail.back(), value.name_refusal);
      // An empty record of calls proves that the check came before the first run, not between two
      // runs.
      EXPECT_EQ(f.fake.calls(), "");
      EXPECT_TRUE(f.copied.empty());
    }
  }
}

// The same demand for arguments that may hold more than a plain name: database names, logins,
// backup paths, mappings and folders. Each has its own wording.
TEST(HostileValues, FreeTextsPathsAndFolders) {
  const std::string long_text(1025, 'a');
  struct Case {
    std::string name;
    TaskKind kind;
    json args;
    std::string refusal;
  };
  // A refused value is quoted with its first 64 bytes, unlike a refused name. Backup paths are
  // shown without quotes or escapes, so the empty path gives a text that starts with a blank. A
  // mapping is split at its first "=": "x=y=z" becomes file "x" and name "y=z", and the name is
  // what gets refused. In "-rf=db" the file part is refused instead.
  const std::vector<Case> cases = {
      {"database -rf", TaskKind::kSiteDbCopy, {{"name", "dev"}, {"database", "-rf"}, {"string", "odbc"}}, R"("-rf" is not a valid value)"},
      {"database empty", TaskKind::kSiteDbCopy, {{"name", "dev"}, {"database", ""}, {"string", "odbc"}}, R"("" is not a valid value)"},
      {"database 1,025 bytes", TaskKind::kSiteDbCopy, {{"name", "dev"}, {"database", long_text}, {"string", "odbc"}},
       "\"" + std::string(64, 'a') + "\" is not a valid value"},
      {"database line break", TaskKind::kSiteDbCopy, {{"name", "dev"}, {"database", "a\nb"}, {"string", "odbc"}}, R"("a\nb" is not a valid value)"},
      {"secret kind", TaskKind::kSiteDbCopy, {{"name", "dev"}, {"database", "Sales"}, {"string", "--yes"}}, "no --yes to copy"},
      {"login -rf", TaskKind::kSiteCopy, {{"name", "dev"}, {"login", "-rf"}}, R"("-rf" is not a valid value)"},
      {"login bell", TaskKind::kSiteCopy, {{"name", "dev"}, {"login", "a\u0007"}}, R"("a\u{7}" is not a valid value)"},
      {"restore file --yes", TaskKind::kVmRestore, {{"name", "dev"}, {"files", {"--yes"}}}, "--yes is not a valid backup path"},
      {"restore file empty", TaskKind::kVmRestore, {{"name", "dev"}, {"files", {""}}}, " is not a valid backup path"},
      {"restore file line break", TaskKind::kVmRestoreRead, {{"name", "dev"}, {"files", {"a\nb"}}}, "a\nb is not a valid backup path"},
      {"map without =", TaskKind::kVmRestore, {{"name", "dev"}, {"files", {"a.bak"}}, {"maps", {"a.bak"}}}, "a.bak must be FILE=DB"},
      {"map x=y=z", TaskKind::kVmRestore, {{"name", "dev"}, {"files", {"a.bak"}}, {"maps", {"x=y=z"}}}, R"("y=z" is not a plain name)"},
      {"map -rf=db", TaskKind::kVmRestore, {{"name", "dev"}, {"files", {"a.bak"}}, {"maps", {"-rf=db"}}}, "-rf is not a valid backup path"},
      {"map a|host=x to a bad name", TaskKind::kVmRestore, {{"name", "dev"}, {"files", {"a.bak"}}, {"maps", {"a.bak=a|host"}}},
       R"("a|host" is not a plain name)"},
      {"component channel", TaskKind::kComponentsUpdate, {{"channel", "-rf"}}, "no -rf channel"},
      {"dev folder -rf", TaskKind::kSiteDev, {{"dir", "-rf"}}, R"("-rf" is not a valid folder path)"},
      {"dev folder line break", TaskKind::kSiteDev, {{"dir", "a\nb"}}, R"("a\nb" is not a valid folder path)"},
      {"dev folder missing", TaskKind::kSiteDev, {{"dir", "/nonexistent/checkout"}}, "repository folder does not exist"},
      {"defender folder --yes", TaskKind::kDevDefender, {{"dir", "--yes"}}, R"("--yes" is not a valid folder path)"},
      {"workspace editor -rf", TaskKind::kWsOpen, {{"name", "box"}, {"how", "-rf"}}, R"("-rf" is not a plain name)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskRunFixture f;
    const Task task = f.run(c.kind, c.args);
    EXPECT_EQ(task.state, TaskState::kFailed);
    ASSERT_FALSE(task.detail.empty());
    EXPECT_EQ(task.detail.back(), c.refusal);
    // Covers the folder that does not exist as well: it is noticed before any command runs.
    EXPECT_EQ(f.fake.calls(), "");
    EXPECT_TRUE(f.copied.empty());
  }
}

// A backup path may hold "|" and "=", but a mapping cannot use such a path, because it is split at
// the first "=".
TEST(HostileValues, AValidOddBackupPathIsOneArgument) {
  TaskRunFixture f;
  f.fake.answer("@vm restore", result_line(true, 0, {{"ok", true}}));
  // "a|host=x=db" is read as file "a|host" and name "x=db", so the task fails on the name.
  const Task task = f.run(TaskKind::kVmRestore, {{"name", "dev"}, {"files", {"a|host=x"}}, {"maps", {"a|host=x=db"}}});
  EXPECT_EQ(task.state, TaskState::kFailed) << "the part after the first = is no name";
  EXPECT_EQ(task.detail.back(), R"("x=db" is not a plain name)");
  // Runs on the same fixture: the single call recorded at the end shows that the refused task
  // before it ran nothing.
  const Task plain = f.run(TaskKind::kVmRestore, {{"name", "dev"}, {"files", {"a|host=x"}}});
  EXPECT_EQ(plain.state, TaskState::kDone);
  EXPECT_EQ(f.calls(), std::vector<std::string>{"vm restore dev a|host=x --yes"});
}

// Pins the arguments handed to each database tool, and the extra check that DBeaver's connection
// text needs.
TEST(Databases, ToolArgumentsAndTheDbeaverRefusal) {
  EXPECT_EQ(db_tool_args("ssms", "Sales", "ann"),
            (std::vector<std::string>{"-S", "172.31.250.10,1433", "-d", "Sales", "-U", "ann"}));
  EXPECT_EQ(db_tool_args("azuredatastudio", "Sales", "ann"),
            (std::vector<std::string>{"--server", "172.31.250.10,1433", "--database", "Sales", "--user", "ann",
                                      "--authenticationType", "SqlLogin"}));
  // DBeaver takes one text of key=value fields joined by "|". A "|" or "=" inside the database or
  // user would add or change a field, which is why these two are checked apart.
  EXPECT_EQ(db_tool_args("dbeaver", "Sales", "ann"),
            (std::vector<std::string>{"-con", "driver=mssql_jdbc_ms_new|host=172.31.250.10|port=1433|database=Sales|user=ann|"
                                              "name=Sales (my site)|save=false|connect=true|prop.encrypt=true|"
                                              "prop.trustServerCertificate=true"}));
  // No arguments are defined for this tool, and the answer is empty rather than a guess.
  EXPECT_FALSE(db_tool_args("vscode", "Sales", "ann"));
  struct Case {
    std::string database;
    std::string user;
    std::optional<std::string> refusal;
  };
  // The user is held to the same rule as the database, and its refusal has the same words, "is not
  // a valid database name".
  const std::vector<Case> cases = {
      {"Sales", "ann", std::nullopt},
      {"a|host=x", "ann", R"("a|host=x" is not a valid database name)"},
      {"x=y", "ann", R"("x=y" is not a valid database name)"},
      {"Sales", "ann|host=evil", R"("ann|host=evil" is not a valid database name)"},
      {"Sales", "a\u0007", R"("a\u{7}" is not a valid database name)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.database + " " + c.user);
    const auto checked = check_dbeaver_fields(c.database, c.user);
    if (c.refusal) {
      EXPECT_EQ(checked.error(), *c.refusal);
    } else {
      EXPECT_TRUE(checked);
    }
  }
}

// The user name comes from the CLI's answer and not from the page, so it can be checked only after
// that run. It still has to be refused before the password is copied or the tool is started.
TEST(Databases, OpenOnDbeaverRefusesABadUserBeforeTheClipboard) {
  TaskRunFixture f;
  f.host.find_db_tools = [] { return std::vector<DbTool>{{"dbeaver", "/opt/dbeaver/dbeaver"}}; };
  std::vector<std::vector<std::string>> started;
  // Records the arguments in place of starting a program, so the test can tell "not started" from
  // "started without arguments".
  f.host.start_program = [&](const std::filesystem::path&, const std::vector<std::string>& args) -> std::expected<void, std::string> {
    started.push_back(args);
    return {};
  };
  // The database is fine and the bad part is the user in the answer, so the refusal can come from
  // nowhere else.
  f.fake.answer("vm db connect dev Sales --format password", result_line(true, 0, {{"value", "pw-1"}, {"user", "ann|host=evil"}}));
  const Task task = f.run(TaskKind::kSiteDbOpen, {{"name", "dev"}, {"database", "Sales"}, {"how", "dbeaver"}});
  EXPECT_EQ(task.state, TaskState::kFailed);
  EXPECT_EQ(task.detail.back(), R"("ann|host=evil" is not a valid database name)");
  EXPECT_TRUE(f.copied.empty());
  EXPECT_TRUE(started.empty());
  // The same database on another tool is the text check's to judge: it passes.
  f.host.find_db_tools = [] { return std::vector<DbTool>{{"vscode", "/usr/bin/code"}}; };
  // This tool gets no DBeaver text, so "a|host=x" passes as a database name and stays one
  // argument. The format asked for is dotnet, not password.
  f.fake.answer("vm db connect dev a|host=x --format dotnet", result_line(true, 0, {{"value", "Server=x;Password=pw-2"}}));
  const Task other = f.run(TaskKind::kSiteDbOpen, {{"name", "dev"}, {"database", "a|host=x"}, {"how", "vscode"}});
  EXPECT_EQ(other.state, TaskState::kDone);
  ASSERT_EQ(f.copied.size(), 1u);
  // When a tool is opened the secret is copied with a time of 180 seconds, longer than the 45 of a
  // plain copy.
  EXPECT_EQ(f.copied[0].second, std::chrono::seconds(180));
  // One start with an empty argument list, and none from the refused task before it.
  EXPECT_EQ(started, std::vector<std::vector<std::string>>{{}});
}

// A secret may reach the clipboard, but not the task's text, its published records or the log.
TEST(Databases, SecretsGoToTheClipboardOnly) {
  struct Case {
    std::string name;
    TaskKind kind;
    json args;
    std::string answer_args;
    json data;
    std::string secret;
  };
  // In the second row "bob" is listed ahead of "ann" with another password, so a lookup that took
  // the first user would copy the wrong one.
  const std::vector<Case> cases = {
      {"connection text", TaskKind::kSiteDbCopy, {{"name", "dev"}, {"database", "Sales"}, {"string", "odbc"}},
       "vm db connect dev Sales --format odbc", {{"value", "Driver=x;PWD=s3cr3t-odbc"}, {"user", "ann"}}, "s3cr3t-odbc"},
      {"site user's password", TaskKind::kSiteCopy, {{"name", "dev"}, {"login", "ann"}}, "vm users dev",
       {{"users", {{{"login", "bob"}, {"password", "not-this"}}, {{"login", "ann"}, {"password", "s3cr3t-user"}}}}},
       "s3cr3t-user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so exactly one copy is expected.
    TaskRunFixture f;
    // A line of the run that names the secret too.
    f.fake.answer(c.answer_args, json({{"type", "warning"}, {"message", "password: " + c.secret}}).dump() + "\n" +
                                     result_line(true, 0, c.data));
    const Task task = f.run(c.kind, c.args);
    EXPECT_EQ(task.state, TaskState::kDone);
    ASSERT_EQ(f.copied.size(), 1u);
    // Looks for the secret inside the copied text, because a connection text holds more than the
    // password.
    EXPECT_NE(f.copied[0].first.find(c.secret), std::string::npos);
    EXPECT_EQ(f.copied[0].second, std::chrono::seconds(45));
    // The warning line above repeats the secret, so these checks also catch a progress line that
    // is passed on as it came.
    EXPECT_EQ(task_direct_text(task).find(c.secret), std::string::npos) << task_direct_text(task);
    for (const std::string& record : f.published) EXPECT_EQ(record.find(c.secret), std::string::npos) << record;
    for (const std::string& line : recent_log_lines()) EXPECT_EQ(line.find(c.secret), std::string::npos) << line;
  }
  // A user who is listed without a password gives an error that names the login. The work is
  // called directly here, since its own error is what is tested.
  TaskRunFixture f;
  f.fake.answer("vm users dev", result_line(true, 0, {{"users", {{{"login", "ann"}}}}}));
  EXPECT_EQ(copy_site_user_password(TaskCall{f.cli, &f.host}, "dev", "ann").error(), "no password kept for ann");
}

}  // namespace
}  // namespace tavrel::desktop

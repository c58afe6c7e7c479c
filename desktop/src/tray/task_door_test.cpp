#include "desktop/src/tray/task_door.hpp"

#include <barrier>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

using Outcome = DoorAnswer::Outcome;

// Each door stands for a process of the session: its claims are held by descriptors of its own,
// as another process's would be.
struct Session {
  testing::TempDir runtime;
  TaskDoor tray{runtime.path()};
  TaskDoor panel{runtime.path()};
  std::vector<TaskClaim> held;

  DoorAnswer ask(TaskDoor& door, std::string id, TaskKind kind, nlohmann::json args = nlohmann::json::object(),
                 bool idle = false, std::shared_ptr<std::atomic<bool>> stop = nullptr) {
    return door.enter({std::move(id), std::move(args), kind}, idle, std::move(stop));
  }
  // Starts a task in the tray and keeps its claim.
  void runs(std::string id, TaskKind kind, nlohmann::json args = nlohmann::json::object()) {
    DoorAnswer answer = ask(tray, std::move(id), kind, std::move(args));
    ASSERT_TRUE(answer.claim) << answer.error;
    held.push_back(std::move(*answer.claim));
  }
};

// Whatever process holds the running task, a lone panel's request gets the tray's own outcome.
TEST(TaskDoor, ClassesHoldAcrossProcesses) {
  struct Running {
    TaskKind kind;
    nlohmann::json args = nlohmann::json::object();
  };
  struct Case {
    std::string name;
    std::vector<Running> running;
    TaskKind kind;
    nlohmann::json args;
    Outcome outcome;
    std::string busy = "";
    bool only_when_idle = false;
  };
  const nlohmann::json none = nlohmann::json::object();
  const std::vector<Case> cases = {
      {"a second VPN on", {{TaskKind::kVpnOn}}, TaskKind::kVpnOn, none, Outcome::kRefused, "vpn_on"},
      {"a renewal beside VPN on", {{TaskKind::kVpnOn}}, TaskKind::kRenew, none, Outcome::kRefused, "vpn_on"},
      {"VPN off beside a repair", {{TaskKind::kRepair}}, TaskKind::kVpnOff, none, Outcome::kRefused, "repair"},
      {"a repair beside VPN on waits", {{TaskKind::kVpnOn}}, TaskKind::kRepair, none, Outcome::kWaits, "vpn_on"},
      {"an update of the client beside VPN on waits", {{TaskKind::kVpnOn}}, TaskKind::kComponentsUpdate,
       {{"ids", {"netbird"}}}, Outcome::kWaits, "vpn_on"},
      {"an update of another component beside VPN on", {{TaskKind::kVpnOn}}, TaskKind::kComponentsUpdate,
       {{"ids", {"hostonly-network"}}}, Outcome::kRuns},
      {"signing in beside VPN on", {{TaskKind::kVpnOn}}, TaskKind::kSignIn, none, Outcome::kRuns},
      // Opening a workspace runs connect, which renews the client's login when it is due.
      {"opening a workspace beside VPN on", {{TaskKind::kVpnOn}}, TaskKind::kWsOpen, {{"name", "main"}}, Outcome::kRefused,
       "vpn_on"},
      {"the site's removal beside its update", {{TaskKind::kVmUpdate, {{"name", "shop"}}}}, TaskKind::kVmRemove,
       {{"name", "shop"}}, Outcome::kRefused, "vm_update"},
      {"a VM start beside a repair", {{TaskKind::kRepair}}, TaskKind::kVmStart, none, Outcome::kRuns},
      {"setup beside a repair waits", {{TaskKind::kRepair}}, TaskKind::kSetup, none, Outcome::kWaits, "repair"},
      {"an elevated task beside another", {{TaskKind::kSupportOpen}}, TaskKind::kDevFix, none, Outcome::kWaits,
       "support_open"},
      {"an update of the desktop beside a task", {{TaskKind::kSignIn}}, TaskKind::kComponentsUpdate,
       {{"ids", {"desktop"}}}, Outcome::kRefused, "sign_in"},
      {"an update of the desktop beside a development session", {{TaskKind::kSiteDev}}, TaskKind::kComponentsUpdate,
       {{"ids", {"desktop"}}}, Outcome::kRuns},
      {"a confirmed update beside a task", {{TaskKind::kSignIn}}, TaskKind::kComponentsUpdate,
       {{"ids", {"desktop"}}, {"confirmed", true}}, Outcome::kRuns},
      {"a confirmed update beside an elevated task waits", {{TaskKind::kSupportClose}}, TaskKind::kComponentsUpdate,
       {{"ids", {"desktop"}}, {"confirmed", true}}, Outcome::kWaits, "support_close"},
      {"anything beside a confirmed update", {{TaskKind::kComponentsUpdate, {{"ids", {"cli"}}, {"confirmed", true}}}},
       TaskKind::kSiteCopy, none, Outcome::kRefused, "components_update"},
      {"an automatic update beside a development session", {{TaskKind::kSiteDev}}, TaskKind::kComponentsUpdate,
       {{"auto_update", true}}, Outcome::kRefused, "site_dev", true},
      {"an automatic update beside a task", {{TaskKind::kVmStart}}, TaskKind::kComponentsUpdate, {{"auto_update", true}},
       Outcome::kDropped, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    int n = 0;
    for (const Running& r : c.running) s.runs("busy" + std::to_string(n++), r.kind, r.args);
    const DoorAnswer answer = s.ask(s.panel, "panel-1", c.kind, c.args, c.only_when_idle);
    EXPECT_EQ(answer.outcome, c.outcome) << answer.error;
    EXPECT_EQ(answer.claim.has_value(), c.outcome == Outcome::kRuns || c.outcome == Outcome::kWaits);
    if (!c.busy.empty()) {
      EXPECT_EQ(answer.busy["kind"], c.busy) << answer.busy.dump();
    }
  }
}

TEST(TaskDoor, AClaimLivesAsLongAsItsHolder) {
  Session s;
  s.runs("one", TaskKind::kVmStart);
  // A repeated id is refused whichever process asks, and makes no second claim.
  EXPECT_EQ(s.ask(s.panel, "one", TaskKind::kSignIn).outcome, Outcome::kRepeated);
  EXPECT_EQ(s.ask(s.tray, "one", TaskKind::kVmStart).outcome, Outcome::kRepeated);
  ASSERT_EQ(s.tray.claimed()->size(), 1u);
  EXPECT_EQ(s.tray.claimed()->front().args, nlohmann::json::object());
  // The claim goes with the task, and the class is free again.
  s.held.clear();
  EXPECT_EQ(s.ask(s.panel, "two", TaskKind::kVmStop).outcome, Outcome::kRuns);
  // A claim left by a process that was killed holds nothing: nobody holds its lock.
  s.runtime.write("tavrel-task-gone.claim",
                  R"({"args":{},"can_stop":false,"confirmed":false,"id":"gone","kind":"vpn_on","seq":1,"waits":false})", 0600);
  EXPECT_EQ(s.ask(s.tray, "three", TaskKind::kVpnOn).outcome, Outcome::kRuns);
  EXPECT_FALSE(s.runtime.exists("tavrel-task-gone.claim"));
  // An id that is no plain name names no claim's file.
  const DoorAnswer odd = s.ask(s.tray, "../x", TaskKind::kSignIn);
  EXPECT_EQ(odd.outcome, Outcome::kFailed);
  EXPECT_EQ(odd.error, "\"../x\" is not a plain name");
}

TEST(TaskDoor, TwoProcessesRacingForOneClassGetOneClaim) {
  Session s;
  std::barrier start(2);
  std::optional<DoorAnswer> one;
  std::optional<DoorAnswer> two;
  std::thread a([&] {
    start.arrive_and_wait();
    one = s.ask(s.tray, "a", TaskKind::kVmStart);
  });
  std::thread b([&] {
    start.arrive_and_wait();
    two = s.ask(s.panel, "b", TaskKind::kVmCreate);
  });
  a.join();
  b.join();
  EXPECT_EQ(one->claim.has_value() + two->claim.has_value(), 1);
}

// Waiting tasks start one at a time, in the order they came, whichever process holds them.
TEST(TaskDoor, WaitingTasksTakeTheirTurnsInOrder) {
  Session s;
  s.runs("repair", TaskKind::kRepair);
  DoorAnswer setup = s.ask(s.panel, "setup", TaskKind::kSetup);
  DoorAnswer fix = s.ask(s.tray, "fix", TaskKind::kDevFix);
  ASSERT_TRUE(setup.claim && fix.claim);
  EXPECT_EQ(s.panel.turn(*setup.claim), (nlohmann::json{{"kind", "repair"}, {"args", nlohmann::json::object()}}));
  s.held.clear();
  // The later one waits for the earlier even when it looks first.
  EXPECT_EQ(s.tray.turn(*fix.claim), (nlohmann::json{{"kind", "setup"}, {"args", nlohmann::json::object()}}));
  EXPECT_EQ(s.panel.turn(*setup.claim), std::nullopt);
  EXPECT_FALSE(setup.claim->waiting());
  EXPECT_EQ(s.tray.turn(*fix.claim), (nlohmann::json{{"kind", "setup"}, {"args", nlohmann::json::object()}}));
  setup.claim.reset();
  EXPECT_EQ(s.tray.turn(*fix.claim), std::nullopt);
}

// An update of the programs stops the tasks of every process that may be stopped and waits for
// the others, within its bound.
TEST(TaskDoor, StoppingTheOthersReachesEveryProcess) {
  Session s;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  DoorAnswer start = s.ask(s.panel, "start", TaskKind::kVmStart, nlohmann::json::object(), false, flag);
  auto fixed = std::make_shared<std::atomic<bool>>(false);
  DoorAnswer fix = s.ask(s.panel, "fix", TaskKind::kWsOpen, nlohmann::json::object(), false, fixed);
  ASSERT_TRUE(start.claim && fix.claim);
  // The process holding the stopped task ends it when its flag rises.
  std::thread ends([&] {
    while (!flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    start.claim.reset();
  });
  const auto left = s.tray.stop_others("up", std::chrono::seconds(2));
  ends.join();
  // The one that cannot be stopped is waited for until the bound, and named.
  EXPECT_EQ(left, std::vector<std::string>{"ws_open"});
  EXPECT_FALSE(fixed->load());
  fix.claim.reset();
  EXPECT_TRUE(s.tray.stop_others("up", std::chrono::seconds(5)).empty());
}

// The wizard's own runs hold their classes as a task does: refused beside the one that holds
// them, or let through once the elevated one they wait for has ended.
TEST(TaskDoor, ARunOutsideTheRecordsHoldsItsClassesToo) {
  Session s;
  s.runs("start", TaskKind::kVmStart);
  const auto site = hold_task_classes(s.runtime.path(), {"wizard-run-1", {}, TaskKind::kVmCreate});
  ASSERT_FALSE(site);
  EXPECT_EQ(site.error(), "the site is busy with another task: vm_start");
  s.held.clear();
  s.runs("repair", TaskKind::kRepair);
  std::thread ends([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    s.held.clear();
  });
  const auto setup = hold_task_classes(s.runtime.path(), {"wizard-run-2", {}, TaskKind::kSetup});
  ends.join();
  ASSERT_TRUE(setup) << setup.error();
  EXPECT_TRUE(s.held.empty());
  // Held while the answer lives: a second setup waits behind it, elsewhere.
  EXPECT_EQ(s.ask(s.panel, "setup-2", TaskKind::kSetup).outcome, Outcome::kWaits);
}

// The pages turn off what a running task would refuse: every kind of its class, and everything
// while an update of the programs runs.
TEST(TaskDoor, RefusalsNameWhatEachKindWouldMeet) {
  Session s;
  EXPECT_EQ(s.panel.refusals(), nlohmann::json::object());
  s.runs("vpn", TaskKind::kRenew);
  const nlohmann::json vpn = *s.panel.refusals();
  for (const char* kind : {"vpn_on", "vpn_off", "renew"}) EXPECT_EQ(vpn[kind]["kind"], "renew") << kind;
  // Elevated ones wait rather than being refused; other classes are free.
  for (const char* kind : {"repair", "setup", "vm_start", "sign_in", "components_update"}) EXPECT_FALSE(vpn.contains(kind)) << kind;
  s.held.clear();
  s.runs("up", TaskKind::kComponentsUpdate, {{"confirmed", true}});
  const nlohmann::json update = *s.panel.refusals();
  for (std::size_t i = 0; i < kTaskKindCount; ++i) {
    const std::string kind(task_kind_name(static_cast<TaskKind>(i)));
    EXPECT_EQ(update[kind]["kind"], "components_update") << kind;
  }
  EXPECT_EQ(update["site_dev_task"]["kind"], "components_update");
}

// An update of many applications keeps them all in its claim, and what the door cannot read of a
// claim that is held holds every class: nothing passes beside a task the door cannot judge.
TEST(TaskDoor, AClaimItCannotReadHoldsEveryClass) {
  {
    SCOPED_TRACE("an update of 1,200 applications, then the site's removal");
    Session s;
    nlohmann::json apps = nlohmann::json::array();
    for (int i = 0; i < 1200; ++i) apps.push_back(fmt::format("application-with-a-long-name-{:04}-of-the-product-line-of-shops", i));
    ASSERT_GT(apps.dump().size(), 75u * 1000);
    s.runs("update", TaskKind::kVmUpdate, {{"name", "shop"}, {"apps", apps}});
    const DoorAnswer removal = s.ask(s.panel, "remove", TaskKind::kVmRemove, {{"name", "shop"}});
    EXPECT_EQ(removal.outcome, Outcome::kRefused);
    EXPECT_EQ(removal.busy, (nlohmann::json{{"kind", "vm_update"}, {"args", {{"name", "shop"}, {"apps", apps}}}}));
    // Arguments past what the door reads back make no claim at all.
    const DoorAnswer huge = s.ask(s.panel, "huge", TaskKind::kSignIn, {{"name", std::string(3 << 20, 'x')}});
    EXPECT_EQ(huge.outcome, Outcome::kFailed);
    EXPECT_FALSE(huge.claim);
  }
  struct Case {
    const char* name;
    std::string text;
    std::string busy;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"args\":{\"name\":", ""},
      {"a kind this program does not know", R"({"args":{},"id":"odd","kind":"vm_teleport","seq":1})", "vm_teleport"},
      {"another id than its file's", R"({"args":{},"id":"other","kind":"sign_in","seq":1})", "sign_in"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    auto held = make_held_file(s.runtime.file("tavrel-task-odd.claim"), c.text);
    ASSERT_TRUE(held) << held.error();
    for (const TaskKind kind : {TaskKind::kSignIn, TaskKind::kVmStart, TaskKind::kVpnOn, TaskKind::kSupportOpen}) {
      const DoorAnswer answer = s.ask(s.panel, "asked", kind);
      EXPECT_EQ(answer.outcome, Outcome::kRefused) << task_kind_name(kind);
      EXPECT_EQ(answer.busy["kind"], c.busy);
    }
    EXPECT_EQ(s.panel.enter_command(SiteCommand::kDevTask, {{"name", "shop"}}).outcome, Outcome::kRefused);
    // Its holder gone, it holds nothing.
    held = std::unexpected(std::string());
    EXPECT_EQ(s.ask(s.panel, "after", TaskKind::kVmStart).outcome, Outcome::kRuns);
  }
}

// One door per person: a process whose environment names another runtime folder (a panel on its
// own started without XDG_RUNTIME_DIR) would keep a second door of the person's beside the first.
// While a door lives in one folder, a door in another lets nothing through, naming that folder.
TEST(TaskDoor, ADoorOfAnotherRuntimeFolderLetsNothingThrough) {
  Session s;
  testing::TempDir other("other-run");
  s.runs("vpn", TaskKind::kVpnOn);
  {
    TaskDoor elsewhere(other.path());
    const DoorAnswer answer = s.ask(elsewhere, "vpn-2", TaskKind::kVpnOn);
    EXPECT_EQ(answer.outcome, Outcome::kFailed);
    EXPECT_FALSE(answer.claim);
    EXPECT_NE(answer.error.find("session files in " + s.runtime.path().string() + ":"), std::string::npos) << answer.error;
    EXPECT_EQ(elsewhere.enter_command(SiteCommand::kDevTask, {{"name", "shop"}}).outcome, Outcome::kFailed);
    // The first folder's door is met by the second as well.
    EXPECT_EQ(s.ask(s.panel, "sign-in", TaskKind::kSignIn).outcome, Outcome::kFailed);
  }
  // Once the other door has gone, the first lets through again.
  EXPECT_EQ(s.ask(s.panel, "sign-in", TaskKind::kSignIn).outcome, Outcome::kRuns);
}

// Another process that holds the door and does not let go keeps no request waiting past the
// door's bound: the request is refused as busy, and what the door could not look at is not taken
// for an empty session.
TEST(TaskDoor, ADoorHeldTooLongRefusesAsBusy) {
  Session s;
  s.runs("start", TaskKind::kVmStart);
  auto hung = lock_file(s.runtime.file("tavrel-tasks.lock"));
  ASSERT_TRUE(hung && *hung);
  TaskDoor bounded(s.runtime.path(), std::chrono::milliseconds(300));
  const auto before = std::chrono::steady_clock::now();
  const DoorAnswer answer = s.ask(bounded, "sign-in", TaskKind::kSignIn);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  EXPECT_EQ(answer.outcome, Outcome::kRefused);
  EXPECT_EQ(answer.busy["kind"], "vm_start");
  EXPECT_FALSE(answer.claim);
  EXPECT_EQ(bounded.claimed(), std::nullopt);
  EXPECT_EQ(bounded.refusals(), std::nullopt);
  EXPECT_EQ(bounded.stop_others("", std::chrono::milliseconds(400)), std::vector<std::string>{"vm_start"});
  hung->reset();
  EXPECT_EQ(s.ask(bounded, "sign-in-2", TaskKind::kSignIn).outcome, Outcome::kRuns);
}

// The Develop page's commands hold the site's VM as a task of it does, whichever process runs
// what they meet; a development session works beside them.
TEST(TaskDoor, PageCommandsHoldTheSiteVm) {
  struct Case {
    std::string name;
    TaskKind running;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"beside another process's restore", TaskKind::kVmRestore, Outcome::kRefused},
      {"beside an update of the VM", TaskKind::kVmUpdate, Outcome::kRefused},
      {"beside a development session", TaskKind::kSiteDev, Outcome::kRuns},
      {"beside a VPN task", TaskKind::kVpnOn, Outcome::kRuns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.runs("running", c.running, {{"name", "shop"}});
    const nlohmann::json refusals = *s.panel.refusals();
    EXPECT_EQ(refusals.contains("site_dev_task"), c.outcome == Outcome::kRefused);
    const DoorAnswer answer = s.panel.enter_command(SiteCommand::kDevTaskUndo, {{"name", "shop"}});
    EXPECT_EQ(answer.outcome, c.outcome);
    if (c.outcome == Outcome::kRefused) {
      EXPECT_EQ(answer.busy, (nlohmann::json{{"kind", task_kind_name(c.running)}, {"args", {{"name", "shop"}}}}));
      EXPECT_EQ(refusals["site_dev_task"], answer.busy);
    }
  }
  // While a command runs, the VM's tasks and the other commands are refused; a session starts.
  Session s;
  DoorAnswer task = s.panel.enter_command(SiteCommand::kDevTask, {{"name", "shop"}});
  ASSERT_TRUE(task.claim);
  const DoorAnswer restore = s.ask(s.tray, "restore", TaskKind::kVmRestore, {{"name", "shop"}});
  EXPECT_EQ(restore.outcome, Outcome::kRefused);
  EXPECT_EQ(restore.busy, (nlohmann::json{{"kind", "site_dev_task"}, {"args", {{"name", "shop"}}}}));
  EXPECT_EQ(s.tray.enter_command(SiteCommand::kImageDiscard, {}).outcome, Outcome::kRefused);
  DoorAnswer session = s.ask(s.tray, "session", TaskKind::kSiteDev, {{"name", "shop"}});
  EXPECT_EQ(session.outcome, Outcome::kRuns);
  task.claim.reset();
  EXPECT_EQ(s.ask(s.tray, "restore-2", TaskKind::kVmRestore, {{"name", "shop"}}).outcome, Outcome::kRefused);
}

// An update of the programs, in whichever process, writes down the development sessions of every
// process it stops, and removes an older list when there is none.
TEST(TaskDoor, AnUpdateWritesDownEverySessionItStops) {
  Session s;
  s.runtime.write("tavrel-dev-resume.json", "{}", 0600);
  EXPECT_FALSE(stop_tasks_for_update(s.panel, "update", std::chrono::milliseconds(0), 7));
  EXPECT_FALSE(s.runtime.exists("tavrel-dev-resume.json"));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  DoorAnswer session = s.ask(s.tray, "session", TaskKind::kSiteDev, {{"name", "shop"}, {"dir", "/home/me/shop"}}, false, stop);
  ASSERT_TRUE(session.claim);
  std::thread ends([&] {
    while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    session.claim.reset();
  });
  EXPECT_TRUE(stop_tasks_for_update(s.panel, "update", std::chrono::seconds(10), 7));
  ends.join();
  EXPECT_EQ(nlohmann::json::parse(s.runtime.read("tavrel-dev-resume.json")),
            (nlohmann::json{{"at", 7}, {"sessions", {{{"dir", "/home/me/shop"}, {"name", "shop"}, {"resumed", true}}}}}));
}

}  // namespace
}  // namespace tavrel::desktop

#include "desktop/src/tray/task_door.hpp"

#include <barrier>
#include <thread>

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
  ASSERT_EQ(s.tray.claimed().size(), 1u);
  EXPECT_EQ(s.tray.claimed()[0].args, nlohmann::json::object());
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
  const nlohmann::json vpn = s.panel.refusals();
  for (const char* kind : {"vpn_on", "vpn_off", "renew"}) EXPECT_EQ(vpn[kind]["kind"], "renew") << kind;
  // Elevated ones wait rather than being refused; other classes are free.
  for (const char* kind : {"repair", "setup", "vm_start", "sign_in", "components_update"}) EXPECT_FALSE(vpn.contains(kind)) << kind;
  s.held.clear();
  s.runs("up", TaskKind::kComponentsUpdate, {{"confirmed", true}});
  EXPECT_EQ(s.panel.refusals().size(), kTaskKindCount);
}

}  // namespace
}  // namespace tavrel::desktop

/*
 * Drives a tray through its hooks with tasks that end when the test says so. A request goes in by
 * Harness::run or as a panel line; an accepted task comes to the scripted runner on a thread of
 * the tray's, publishes its running record and blocks there until `finish` names its id, and then
 * its end flows back as records, panel lines and notices. Tests step along with wait_started,
 * which sees tasks begin, and wait_for_task_threads, which sees their ends handled. The recorded
 * output lies behind seen_mutex, the task records behind the tray state's own lock.
 */
#include "desktop/src/tray/tray.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/src/core/folders.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/session.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

// With no icon to find, a refresh stops once the view is updated, so these tests look at tasks,
// notices and files, not at pictures or menus.
struct NoIcon : TrayPlatform {
  TrayIcon* find_icon(std::string_view) override { return nullptr; }
  std::expected<bool, std::string> autostart_on() override { return false; }
};

// A runner whose tasks run until the test ends them with `finish`.
class ScriptedRunner {
 public:
  // The returned function keeps a pointer to this object, so the object must outlive each tray
  // thread that runs a task.
  TaskRunner runner() {
    return [this](const TaskRequest& request, const std::shared_ptr<std::atomic<bool>>&, const PublishTask& publish,
                  const std::optional<std::string>&) {
      Task task = start_task(request.id, request.kind, request.args, 100);
      // Goes out before the id is counted as started: once wait_started returns, the running
      // record has been handed to the tray.
      publish(task);
      std::unique_lock lock(mutex_);
      started_.push_back(request.id);
      changed_.notify_all();
      // An end given before the task got here is already in `ends_`, so the wait returns at once.
      // That is why a test may call `finish` right after `run`.
      changed_.wait(lock, [&] { return ends_.contains(request.id) || ending_all_; });
      // An end given for this id comes before the general one; a task released by end_all alone
      // ends done, without a result.
      const auto [state, result] = ends_.contains(request.id) ? ends_[request.id]
                                                               : std::pair<TaskState, nlohmann::json>{TaskState::kDone, nullptr};
      // Leaves before the final publish, so the last record the tray got from this run says
      // running. Unwinding releases the lock.
      if (throws_.contains(request.id)) throw std::bad_alloc();
      // The final publish runs the tray's hooks, so the lock is let go first; otherwise other
      // tasks and the test itself could not use the runner in the meantime.
      lock.unlock();
      task.state = state;
      task.result = result;
      task.ended = 101;
      publish(task);
      return task;
    };
  }
  // Ends are kept by id and stay. Every waiting task shares one condition variable, so all are
  // woken and those with another id go back to sleep.
  void finish(const std::string& id, TaskState state = TaskState::kDone, nlohmann::json result = nullptr) {
    std::lock_guard lock(mutex_);
    ends_[id] = {state, std::move(result)};
    changed_.notify_all();
  }
  void end_by_throwing(const std::string& id) {
    std::lock_guard lock(mutex_);
    // Both entries are made under one lock: the entry in `ends_` wakes the task, and by then the
    // mark that makes it throw must be there.
    throws_.insert(id);
    ends_[id] = {TaskState::kDone, nullptr};
    changed_.notify_all();
  }
  // Every task, running or started later (a session the tray starts again as a test ends), ends
  // at once, done.
  void end_all() {
    std::lock_guard lock(mutex_);
    ending_all_ = true;
    changed_.notify_all();
  }
  // Counts starts since the beginning, ended tasks included: after one task has ended, the start
  // of the next is waited for with 2. There is no time limit, so a start that does not come leaves
  // the test hanging here.
  void wait_started(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_.size() >= count; });
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  std::map<std::string, std::pair<TaskState, nlohmann::json>> ends_;
  std::set<std::string> throws_;
  bool ending_all_ = false;
};

// A tray with a scripted runner that records its notices and panel lines.
struct Harness {
  NoIcon platform;
  ScriptedRunner runner;
  // Guards the four lists below, which the hooks fill from the tray's threads as well as from the
  // test's.
  std::mutex seen_mutex;
  std::vector<TrayNotice> notices;
  std::vector<std::string> panel_lines;
  std::vector<std::string> opened;
  // One entry for each opened section: whether the resume file was still there at that moment. It
  // shows whether the sessions were taken up before the window opened.
  std::vector<bool> resume_file_when_opened;
  testing::TempDir runtime;
  std::atomic<bool> panel_open = false;
  std::atomic<int> quits = 0;
  // Called with each panel line once it is recorded; set while no task sends.
  std::function<void(const std::string&)> after_panel_line;
  // Declared last, so the runner, the folder and the lists its hooks point to are made before it
  // and destroyed after it.
  std::unique_ptr<Tray> tray;

  explicit Harness(std::chrono::milliseconds tasks_end_limit = kTasksEndLimit) {
    TrayHooks hooks;
    // How long an update waits for the tasks it stops; a test that leaves such a task running
    // passes a short limit.
    hooks.tasks_end_limit = tasks_end_limit;
    hooks.show_notice = [this](const TrayNotice& notice) -> std::expected<void, std::string> {
      std::lock_guard lock(seen_mutex);
      notices.push_back(notice);
      return {};
    };
    hooks.send_panel_line = [this](const std::string& line) {
      {
        std::lock_guard lock(seen_mutex);
        panel_lines.push_back(line);
      }
      // Called with seen_mutex released, because the callback may take that lock itself to look at
      // the lines sent so far.
      if (after_panel_line) after_panel_line(line);
    };
    hooks.open_panel = [this](const std::string& section) {
      std::lock_guard lock(seen_mutex);
      opened.push_back(section);
      resume_file_when_opened.push_back(runtime.exists("tavrel-dev-resume.json"));
    };
    hooks.run_task = runner.runner();
    hooks.runtime = runtime.path();
    hooks.panel_running = [this] { return panel_open.load(); };
    hooks.quit = [this] { ++quits; };
    tray = std::make_unique<Tray>(platform, std::move(hooks));
    // A clock that stands still at 500; the same number turns up in the files the tray writes,
    // such as "500 vm".
    tray->state.now = [] { return std::uint64_t{500}; };
  }
  // The order matters. Known tasks are released first, then end_all covers those that start later,
  // and then the tray goes, while the runner and the lists its threads use still exist. A task
  // left blocked would keep its thread from ending.
  ~Harness() {
    for (const Task& task : tasks()) runner.finish(task.id);
    runner.end_all();
    tray.reset();
  }
  // Gives a copy taken under the lock, so a test can look through the records while tasks go on
  // changing them.
  std::vector<Task> tasks() {
    std::lock_guard lock(tray->state.tasks_mutex);
    return tray->state.tasks.tasks;
  }
  std::optional<Task> task(const std::string& id) {
    for (const Task& t : tasks()) {
      if (t.id == id) return t;
    }
    return std::nullopt;
  }
  // False for an id without a stop flag as well as for a flag not yet raised.
  bool stop_asked(const std::string& id) {
    std::lock_guard lock(tray->state.tasks_mutex);
    const auto flag = stop_flag_for(tray->state.tasks, id);
    return flag && flag->load();
  }
  // Sends a request the way the panel's would arrive. The default args are an empty object, not
  // JSON null, and that is the form the records are compared with.
  bool run(std::string id, TaskKind kind, nlohmann::json args = nlohmann::json::object(), bool idle = false) {
    return tray->handle_run_request({std::move(id), std::move(args), kind}, idle);
  }
};

// Each TEST_F gets a tray and a runtime folder of its own; the table tests below make a new
// Harness for each case for the same reason.
struct TrayTest : ::testing::Test, Harness {};

// A task whose run throws (out of memory) ends failed on its own; the tray goes on, its end
// does not wait for it, and the kind's door is free for the next.
TEST_F(TrayTest, ATaskWhoseRunThrowsEndsFailedAndFreesItsKind) {
  ASSERT_TRUE(run("one", TaskKind::kVmStart));
  runner.wait_started(1);
  runner.end_by_throwing("one");
  // Waits on another thread, which lets the check put a limit of ten seconds on it.
  auto waited = std::async(std::launch::async, [this] { tray->wait_for_task_threads(); });
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto ended = task("one");
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->state, TaskState::kFailed);
  EXPECT_EQ(ended->result, (nlohmann::json{{"error", "the task ended on an error inside the tray"}}));
  // The same kind is accepted again, so the failed run no longer holds its class.
  ASSERT_TRUE(run("two", TaskKind::kVmStart));
  runner.wait_started(2);
}

// Starts the listed tasks as busy0, busy1 and so on, sends one more request and compares what it
// leaves behind. A request that runs or waits is accepted. A refused one leaves a failed record
// naming the task in its way, and a notice; a dropped one leaves neither; a repeated one leaves
// the first task as it was.
TEST(TraySessions, RequestsAreAcceptedRefusedOrMadeToWait) {
  struct Running {
    TaskKind kind;
    nlohmann::json args;
  };
  struct Case {
    std::string name;
    std::vector<Running> running;
    TaskKind kind;
    nlohmann::json args;
    bool only_when_idle;
    // "runs", "waits", "refused", "dropped" or "repeated"
    std::string outcome;
    // The kind expected to be in the way. Left empty in a "waits" case it means "repair".
    std::string busy_kind = "";
    std::string id = "new";
  };
  const nlohmann::json none = nlohmann::json::object();
  // Neighbouring cases often differ in one thing. The desktop update during a VM update is
  // refused, and with "confirmed" added it runs; the automatic update is dropped without a word
  // while the VM starts but refused openly behind a development session.
  const std::vector<Case> cases = {
      {"automatic update behind a dev session", {{TaskKind::kSiteDev, none}}, TaskKind::kComponentsUpdate,
       {{"auto_update", true}}, true, "refused", "site_dev"},
      {"automatic update while the VM starts", {{TaskKind::kVmStart, none}}, TaskKind::kComponentsUpdate,
       {{"auto_update", true}}, true, "dropped"},
      {"automatic update when idle", {}, TaskKind::kComponentsUpdate, {{"auto_update", true}}, true, "runs"},
      {"vm_start during a dev session", {{TaskKind::kSiteDev, none}}, TaskKind::kVmStart, none, false, "refused",
       "site_dev"},
      {"vm_start during a VM update", {{TaskKind::kVmUpdate, none}}, TaskKind::kVmStart, none, false, "refused",
       "vm_update"},
      {"vm_start during a repair", {{TaskKind::kRepair, none}}, TaskKind::kVmStart, none, false, "runs"},
      {"setup during a repair", {{TaskKind::kRepair, {{"how", "full"}}}}, TaskKind::kSetup, none, false, "waits"},
      {"desktop update during a VM update", {{TaskKind::kVmUpdate, none}}, TaskKind::kComponentsUpdate,
       {{"ids", {"desktop"}}}, false, "refused", "vm_update"},
      {"confirmed desktop update during a VM update", {{TaskKind::kVmUpdate, none}}, TaskKind::kComponentsUpdate,
       {{"ids", {"desktop"}}, {"confirmed", true}}, false, "runs"},
      {"update of another component", {{TaskKind::kVmUpdate, none}}, TaskKind::kComponentsUpdate,
       {{"ids", {"netbird"}}}, false, "runs"},
      {"anything during a confirmed update", {{TaskKind::kComponentsUpdate, {{"confirmed", true}}}},
       TaskKind::kVpnOn, none, false, "refused", "components_update"},
      {"a second VPN on while the first runs", {{TaskKind::kVpnOn, none}}, TaskKind::kVpnOn, none, false, "refused",
       "vpn_on"},
      {"VPN off while VPN on runs", {{TaskKind::kVpnOn, none}}, TaskKind::kVpnOff, none, false, "refused", "vpn_on"},
      {"VPN on while the VM starts", {{TaskKind::kVmStart, none}}, TaskKind::kVpnOn, none, false, "runs"},
      {"a renewal while VPN on runs", {{TaskKind::kVpnOn, none}}, TaskKind::kRenew, none, false, "refused", "vpn_on"},
      {"a repair while VPN on runs", {{TaskKind::kVpnOn, none}}, TaskKind::kRepair, none, false, "waits", "vpn_on"},
      // A second line with a running task's id would start its program twice under one record.
      {"the id of a running repair", {{TaskKind::kRepair, none}}, TaskKind::kRepair, none, false, "repeated", "", "busy0"},
      {"the id of a running VM start", {{TaskKind::kVmStart, none}}, TaskKind::kSignIn, none, false, "repeated", "",
       "busy0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    int n = 0;
    for (const Running& r : c.running) ASSERT_TRUE(fresh.run("busy" + std::to_string(n++), r.kind, r.args));
    // The running tasks must have reached the runner before the new request is judged, or the
    // counts below would mix the two.
    fresh.runner.wait_started(c.running.size());
    const bool accepted = fresh.run(c.id, c.kind, c.args, c.only_when_idle);
    EXPECT_EQ(accepted, c.outcome == "runs" || c.outcome == "waits");
    const auto record = fresh.task(c.id);
    if (c.outcome == "dropped") {
      EXPECT_FALSE(record);
      EXPECT_TRUE(fresh.notices.empty());
      continue;
    }
    if (c.outcome == "repeated") {
      // The running task keeps its record, and nothing starts beside it.
      ASSERT_TRUE(record);
      EXPECT_EQ(record->kind, c.running[0].kind);
      EXPECT_EQ(record->state, TaskState::kRunning);
      // The list holds the id once: the second request did not reach the runner.
      EXPECT_EQ(fresh.runner.started(), std::vector<std::string>{c.id});
      EXPECT_TRUE(fresh.notices.empty());
      continue;
    }
    ASSERT_TRUE(record);
    if (c.outcome == "refused") {
      EXPECT_EQ(record->state, TaskState::kFailed);
      EXPECT_EQ(record->result["busy"]["kind"], c.busy_kind);
      ASSERT_EQ(fresh.notices.size(), 1u);
      EXPECT_EQ(fresh.notices[0].title, tray_text(Key::kNoteSiteBusy, Language::kEnglish));
      const auto busy = task_kind_from_name(c.busy_kind);
      EXPECT_EQ(fresh.notices[0].body,
                tray_text(Key::kNoteSiteBusyBody, Language::kEnglish,
                          {{"task", tray_text(task_running_key(*busy), Language::kEnglish)}}));
    } else if (c.outcome == "waits") {
      EXPECT_EQ(record->state, TaskState::kRunning);
      EXPECT_FALSE(record->can_stop);
      const nlohmann::json& waited = c.running[0].args;
      // A waiting record names both the kind and the args of the task it waits for; args that are
      // no object count as an empty one here.
      EXPECT_EQ(record->waits_for, (nlohmann::json{{"kind", c.busy_kind.empty() ? "repair" : c.busy_kind},
                                                   {"args", waited.is_object() ? waited : none}}));
    } else {
      EXPECT_FALSE(fresh.task("new")->waits_for);
      // An update of the programs waits for the tasks that cannot be stopped to end first.
      for (std::size_t i = 0; i < c.running.size(); ++i) fresh.runner.finish("busy" + std::to_string(i));
      // One start for each task that was running plus the new one: with one running task this
      // waits for the second start.
      fresh.runner.wait_started(c.running.size() + 1);
    }
  }
}

// A panel that ends while it has the focus (closed, killed) holds back no later end notice.
TEST_F(TrayTest, APanelWhoseOutputEndedHoldsNoFocus) {
  tray->handle_tray_line("tab site");
  tray->handle_tray_line("focus true");
  tray->panel_output_ended();
  const Tray::PanelView view = tray->panel_view();
  EXPECT_EQ(view.tab, std::nullopt);
  EXPECT_NE(view.focused, true);
  EXPECT_EQ(view.focus_changed, 0u);
  // The VM start is a long task, whose end earns a notice unless the panel has the focus; one
  // notice therefore shows that the lost panel's focus no longer counts.
  ASSERT_TRUE(run("t", TaskKind::kVmStart));
  runner.finish("t", TaskState::kDone, nullptr);
  tray->wait_for_task_threads();
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(notices.size(), 1u);
}

TEST_F(TrayTest, NoBusyNoticeWhileThePanelHasTheFocus) {
  ASSERT_TRUE(run("a", TaskKind::kVmStart));
  tray->handle_tray_line("focus true");
  EXPECT_FALSE(run("b", TaskKind::kVmStop));
  EXPECT_TRUE(notices.empty());
  // The focus holds back the notice, not the refusal: the record still ends failed.
  EXPECT_EQ(task("b")->state, TaskState::kFailed);
}

// The app-update button updates the desktop program only while the site is free: a running task
// (a development session aside) or a setup holding its lock opens the components page instead.
TEST(TrayAppUpdate, UpdatesWhenFreeElseOpensTheComponents) {
  struct Case {
    std::string name;
    std::optional<TaskKind> running;
    bool setup_holds_lock;
    bool updates;
    // A lock file that cannot be opened is no setup running.
    bool lock_unopenable = false;
  };
  const std::vector<Case> cases = {
      {"nothing runs", std::nullopt, false, true},
      {"a development session runs", TaskKind::kSiteDev, false, true},
      {"a VM task runs", TaskKind::kVmStart, false, false},
      {"the VPN task runs", TaskKind::kVpnOn, false, false},
      {"the setup holds its lock", std::nullopt, true, false},
      {"the setup lock cannot be opened", std::nullopt, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::optional<SessionLock> setup;
    // The optional keeps the lock for the rest of this case, as a running setup would.
    if (c.setup_holds_lock) setup = take_session_lock(h.runtime.path(), kSetupLock);
    // A folder with the lock's name makes opening it as a lock file fail.
    if (c.lock_unopenable) std::filesystem::create_directory(h.runtime.path() / kSetupLock);
    if (c.running) {
      ASSERT_TRUE(h.run("busy", *c.running, {{"name", "shop"}}));
      h.runner.wait_started(1);
    }
    h.tray->update_app_or_show_components();
    std::vector<Task> updates;
    for (const Task& task : h.tasks()) {
      if (task.kind == TaskKind::kComponentsUpdate) updates.push_back(task);
    }
    if (c.updates) {
      EXPECT_TRUE(h.opened.empty());
      ASSERT_EQ(updates.size(), 1u);
      // The inner braces make a list of one, so the expected args are {"ids":["desktop"]}.
      EXPECT_EQ(updates[0].args, (nlohmann::json{{"ids", {"desktop"}}}));
    } else {
      EXPECT_EQ(h.opened, std::vector<std::string>{"components"});
      EXPECT_TRUE(updates.empty());
    }
  }
}

TEST_F(TrayTest, TwoThreadsRacingTwoVmKindsGetOneAccepted) {
  // Holds both threads until the other has arrived, so the two requests go in as close together as
  // can be. Starting and creating a VM exclude each other, so whichever comes second must be
  // refused.
  std::barrier start(2);
  std::atomic<int> accepted = 0;
  auto ask = [&](std::string id, TaskKind kind) {
    start.arrive_and_wait();
    if (run(std::move(id), kind)) ++accepted;
  };
  std::thread one(ask, "one", TaskKind::kVmStart);
  std::thread two(ask, "two", TaskKind::kVmCreate);
  one.join();
  two.join();
  EXPECT_EQ(accepted.load(), 1);
  runner.wait_started(1);
  EXPECT_EQ(runner.started().size(), 1u);
}

TEST_F(TrayTest, WaitingElevatedTasksStartOnePerEnd) {
  ASSERT_TRUE(run("repair", TaskKind::kRepair));
  runner.wait_started(1);
  ASSERT_TRUE(run("setup", TaskKind::kSetup));
  ASSERT_TRUE(run("fix", TaskKind::kDevFix, {{"name", "shop"}}));
  // Setup was asked for earlier and waits too, but the record names the repair, the task that is
  // running.
  EXPECT_EQ(task("fix")->waits_for, (nlohmann::json{{"kind", "repair"}, {"args", nlohmann::json::object()}}));

  runner.finish("repair");
  runner.wait_started(2);
  EXPECT_EQ(runner.started()[1], "setup");
  EXPECT_FALSE(task("setup")->waits_for);
  // The one that still waits now waits for the one that started, and says so.
  EXPECT_EQ(task("fix")->waits_for, (nlohmann::json{{"kind", "setup"}, {"args", nlohmann::json::object()}}));
  // The end of the repair let one waiting task go, not both: repair and setup make two starts.
  EXPECT_EQ(runner.started().size(), 2u);

  runner.finish("setup");
  runner.wait_started(3);
  EXPECT_EQ(runner.started()[2], "fix");
}

// A task another process of the session runs (a panel on its own) holds its class in the tray
// too, and the tray's waiting task starts once that one ends there.
TEST_F(TrayTest, ATaskOfAnotherProcessHoldsItsClassHere) {
  // A second door on the same runtime folder behaves as another process would. Its claims last as
  // long as the two optionals hold them.
  TaskDoor panel(runtime.path());
  std::optional<TaskClaim> update = panel.enter({"panel-1-2-0", {{"name", "shop"}}, TaskKind::kVmUpdate}, false, nullptr).claim;
  std::optional<TaskClaim> repair = panel.enter({"panel-1-2-1", {}, TaskKind::kRepair}, false, nullptr).claim;
  ASSERT_TRUE(update && repair);
  // The VM update and the removal exclude each other, so this is refused at once; the setup below
  // conflicts with the repair and may wait.
  EXPECT_FALSE(run("remove", TaskKind::kVmRemove, {{"name", "shop"}}));
  EXPECT_EQ(task("remove")->result["busy"], (nlohmann::json{{"kind", "vm_update"}, {"args", {{"name", "shop"}}}}));
  ASSERT_TRUE(run("setup", TaskKind::kSetup));
  EXPECT_EQ(task("setup")->waits_for, (nlohmann::json{{"kind", "repair"}, {"args", nlohmann::json::object()}}));
  // Letting go of the claim is all that happens here. The tray gets no call from the test and has
  // to notice by itself that the way is free.
  repair.reset();
  runner.wait_started(1);
  EXPECT_EQ(runner.started(), std::vector<std::string>{"setup"});
  EXPECT_FALSE(task("setup")->waits_for);
}

// An update of the programs that another process runs (a panel on its own) writes down the
// tray's development session it stops; the tray starts the session again once that update has
// ended, never while it runs, and ends when that update asks for a new start.
TEST_F(TrayTest, AnotherProcesssUpdateKeepsTheTraysSessions) {
  ASSERT_TRUE(run("d1", TaskKind::kSiteDev, {{"name", "shop"}, {"dir", "/home/me/shop"}}));
  runner.wait_started(1);
  TaskDoor panel(runtime.path());
  DoorAnswer update = panel.enter({"panel-1-2-0", {{"ids", {"desktop"}}, {"confirmed", true}}, TaskKind::kComponentsUpdate},
                                  false, nullptr);
  ASSERT_TRUE(update.claim);
  // Acts as the development session: it waits until the tray raises the stop flag and then ends
  // stopped. It needs its own thread because stop_tasks_for_update blocks the test's until the
  // session has ended.
  std::thread ends([&] {
    while (!stop_asked("d1")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    runner.finish("d1", TaskState::kStopped);
  });
  EXPECT_TRUE(stop_tasks_for_update(panel, "panel-1-2-0", std::chrono::seconds(30), 500));
  ends.join();
  // Leaves the tray more than a second in which it could start the session too early; the count
  // must still be 1 while the update's claim is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(runner.started().size(), 1u);
  update.claim.reset();
  runner.wait_started(2);
  // The restarted session has a new id, so it is looked up through the runner's second start.
  const std::optional<Task> again = task(runner.started()[1]);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, TaskKind::kSiteDev);
  EXPECT_EQ(again->args, (nlohmann::json{{"dir", "/home/me/shop"}, {"name", "shop"}, {"resumed", true}}));
  // Taking the session up uses the file up; left behind, it would start the session once more.
  EXPECT_FALSE(runtime.exists("tavrel-dev-resume.json"));
  tray->handle_tray_line("restart");
  EXPECT_EQ(quits.load(), 1);
  EXPECT_EQ(runtime.read("tavrel-wizard.show"), "quit\n");
}

// A process that holds the session's door and does not let go keeps the tray's request (taken
// under its task list's lock) waiting for the door's bound at most: it is then refused as busy.
TEST_F(TrayTest, ADoorHeldElsewhereRefusesWithinItsBound) {
  auto hung = lock_file(runtime.file("tavrel-tasks.lock"));
  ASSERT_TRUE(hung && *hung);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(run("start", TaskKind::kVmStart));
  // The three seconds on top are slack for a slow machine; the bound itself is kDoorWait.
  EXPECT_LT(std::chrono::steady_clock::now() - before, TaskDoor::kDoorWait + std::chrono::seconds(3));
  ASSERT_TRUE(task("start"));
  EXPECT_EQ(task("start")->state, TaskState::kFailed);
  EXPECT_TRUE(task("start")->result.contains("busy"));
  EXPECT_TRUE(runner.started().empty());
}

TEST_F(TrayTest, AWaitingRequestWhoseRecordWentIsDropped) {
  ASSERT_TRUE(run("repair", TaskKind::kRepair));
  runner.wait_started(1);
  ASSERT_TRUE(run("setup", TaskKind::kSetup));
  {
    std::lock_guard lock(tray->state.tasks_mutex);
    // Takes the record away while its request still stands in the waiting list, so the end of the
    // repair comes upon a request without a record.
    std::erase_if(tray->state.tasks.tasks, [](const Task& t) { return t.id == "setup"; });
  }
  runner.finish("repair");
  tray->wait_for_task_threads();
  EXPECT_EQ(runner.started(), std::vector<std::string>{"repair"});
  std::lock_guard lock(tray->state.tasks_mutex);
  // The request is gone from the list as well, not merely passed over.
  EXPECT_TRUE(tray->state.tasks.waiting.empty());
}

TEST_F(TrayTest, ADevSessionKeepsItsFolder) {
  ASSERT_TRUE(run("d1", TaskKind::kSiteDev, {{"name", "shop"}, {"dir", "/home/me/shop"}}));
  runner.finish("d1");
  tray->wait_for_task_threads();
  std::lock_guard lock(tray->state.tasks_mutex);
  // The folder is kept under the session's name and outlasts the task; resume_entry needs it to
  // describe the session after an update.
  EXPECT_EQ(tray->state.tasks.dev_dirs.at("shop"), "/home/me/shop");
}

// Runs each ending through the same tray and compares the whole notice: title, body and button. A
// long task that is done gets a notice without a button, one that failed or needs the person gets
// one that opens the panel, and a short or stopped one gets none.
TEST_F(TrayTest, TheEndOfATaskTellsThePerson) {
  const std::string failed_word = tray_text(Key::kTaskVmStart, Language::kEnglish);
  const TrayNotice::Button open{"open", tray_text(Key::kButtonOpen, Language::kEnglish)};
  struct Case {
    std::string name;
    TaskKind kind;
    TaskState state;
    nlohmann::json result;
    std::optional<TrayNotice> notice;
  };
  const std::vector<Case> cases = {
      {"short task done", TaskKind::kSiteCopy, TaskState::kDone, nullptr, std::nullopt},
      {"long task done", TaskKind::kVmStart, TaskState::kDone, nullptr,
       TrayNotice{tray_text(Key::kDoneVmStart, Language::kEnglish), "", std::nullopt}},
      {"stopped", TaskKind::kVmStart, TaskState::kStopped, nullptr, std::nullopt},
      {"failed", TaskKind::kVmStart, TaskState::kFailed, nullptr,
       TrayNotice{tray_text(Key::kNoteTaskFailed, Language::kEnglish, {{"task", failed_word}}),
                  tray_text(Key::kNoteDetails, Language::kEnglish), open}},
      {"needs the browser", TaskKind::kVmStart, TaskState::kNeedsYou, {{"needs_browser", true}},
       TrayNotice{tray_text(Key::kNoteConfirmBrowser, Language::kEnglish),
                  tray_text(Key::kNoteConfirmBrowserBody, Language::kEnglish), open}},
      {"needs you", TaskKind::kVmStart, TaskState::kNeedsYou, {{"needs_browser", "yes"}},
       TrayNotice{tray_text(Key::kNoteNeedsYou, Language::kEnglish, {{"task", failed_word}}),
                  tray_text(Key::kNoteDetails, Language::kEnglish), open}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "t" + std::to_string(n++);
    {
      // The tray is shared by the cases, so the notices of the case before are cleared first.
      std::lock_guard lock(seen_mutex);
      notices.clear();
    }
    ASSERT_TRUE(run(id, c.kind));
    runner.finish(id, c.state, c.result);
    tray->wait_for_task_threads();
    std::lock_guard lock(seen_mutex);
    if (c.notice) {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0], *c.notice);
    } else {
      EXPECT_TRUE(notices.empty());
    }
  }
  // The marks have gathered over all the cases above: site and VM tasks mark the site and leave
  // the components alone.
  const auto marks = tray->take_refresh_marks();
  EXPECT_TRUE(marks.site);
  EXPECT_FALSE(marks.components);
  EXPECT_TRUE(tray->take_wake());
  // Taking the wake clears it, so a second take finds nothing.
  EXPECT_FALSE(tray->take_wake());
}

TEST_F(TrayTest, EveryLongTaskOfAQuickRunOfEndsTellsItsOwnEnd) {
  // Ends at the same second, one after another: each is its own notice, none merged or dropped.
  tray->state.now = [] { return std::uint64_t{500}; };
  const std::vector<std::pair<TaskKind, TaskState>> ends = {
      {TaskKind::kVmStart, TaskState::kFailed}, {TaskKind::kVmStop, TaskState::kDone},
      {TaskKind::kVmStart, TaskState::kFailed}, {TaskKind::kVmStop, TaskState::kFailed},
      {TaskKind::kVmStart, TaskState::kDone},   {TaskKind::kVmStop, TaskState::kFailed},
      {TaskKind::kVmStart, TaskState::kDone},
  };
  std::vector<std::string> want;
  int n = 0;
  for (const auto& [kind, state] : ends) {
    const std::string id = "b" + std::to_string(n++);
    ASSERT_TRUE(run(id, kind));
    runner.finish(id, state, nullptr);
    // Lets one end be handled fully before the next task starts, which fixes the order the titles
    // are compared in.
    tray->wait_for_task_threads();
    // A finished task is announced with its finished word, a failed one with its running word
    // inside the failure title; seven ends must give seven titles.
    want.push_back(state == TaskState::kDone
                       ? tray_text(task_done_key(kind), Language::kEnglish)
                       : tray_text(Key::kNoteTaskFailed, Language::kEnglish,
                                   {{"task", tray_text(task_running_key(kind), Language::kEnglish)}}));
  }
  std::lock_guard lock(seen_mutex);
  std::vector<std::string> titles;
  for (const TrayNotice& notice : notices) titles.push_back(notice.title);
  EXPECT_EQ(titles, want);
}

TEST_F(TrayTest, ChangedRecordsReachThePanelAndAnExistingTaskFile) {
  const auto asked = task_file_name(runtime.path(), "asked");
  // An existing file marks the task as one whose caller reads the result from there. The tray
  // writes to it but makes no file for the other task.
  std::ofstream(asked) << "{}";
  ASSERT_TRUE(run("asked", TaskKind::kVmStart, {{"name", "devbox"}, {"password", "p"}}));
  ASSERT_TRUE(run("other", TaskKind::kRepair));
  runner.wait_started(2);
  runner.finish("asked", TaskState::kDone);
  runner.finish("other", TaskState::kDone);
  tray->wait_for_task_threads();

  std::ifstream in(asked);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  Task expected = *task("asked");
  // The file ends up holding the last record, in the same text that goes to the panel after "task
  // ".
  EXPECT_EQ(text, task_direct_text(expected));
  // The password was part of the request's args and must not reach the file.
  EXPECT_EQ(text.find("\"password\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(task_file_name(runtime.path(), "other")));
  std::lock_guard lock(seen_mutex);
  EXPECT_NE(std::find(panel_lines.begin(), panel_lines.end(), "task " + text), panel_lines.end());
}

// A task that ends while a new panel is being seeded reaches it as running, then ended: never
// an end followed by the start it replaced.
TEST_F(TrayTest, ANewPanelGetsATasksLinesInTheOrderItsRecordChanged) {
  ASSERT_TRUE(run("asked", TaskKind::kRepair));
  runner.wait_started(1);
  {
    std::lock_guard lock(tray->seed_mutex);
    tray->seed.context = {{"person", nullptr}};
  }
  // Tells the seeding thread's lines from those the task's own thread sends; the callback acts on
  // the former.
  const auto seeder = std::this_thread::get_id();
  std::thread ending;
  // The task ends while the seed line, the first, goes out.
  after_panel_line = [&](const std::string& line) {
    // Once `ending` is joinable the task has been released, so later lines of the seed pass
    // through here without starting it again.
    if (std::this_thread::get_id() != seeder || ending.joinable()) return;
    ASSERT_TRUE(line.starts_with("seed ")) << line;
    ending = std::thread([&] { runner.finish("asked", TaskState::kFailed); });
    // Time for the end to go out, were it not held behind the seed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    const auto end_sent = [&] {
      std::lock_guard lock(seen_mutex);
      return std::any_of(panel_lines.begin(), panel_lines.end(),
                         [](const std::string& sent) { return sent.find(R"("state":"failed")") != std::string::npos; });
    };
    while (std::chrono::steady_clock::now() < until && !end_sent()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  {
    std::lock_guard lock(seen_mutex);
    // Drops the line sent when the task started, so that each "running" counted below comes from
    // the seed.
    panel_lines.clear();
  }
  tray->seed_panel();
  ASSERT_TRUE(ending.joinable());
  ending.join();
  tray->wait_for_task_threads();
  std::lock_guard lock(seen_mutex);
  std::vector<std::string> states;
  for (const std::string& line : panel_lines) {
    // Both "task " and "seed " are five characters long. With exceptions switched off, a text that
    // is no JSON gives a discarded value, which is_object turns down.
    const auto record = nlohmann::json::parse(line.substr(5), nullptr, false);
    if (line.starts_with("task ") && record.is_object()) states.push_back(record.value("state", ""));
  }
  EXPECT_EQ(states, (std::vector<std::string>{"running", "failed"}));
}

TEST_F(TrayTest, RequestLines) {
  tray->handle_tray_line("run {\"id\":\"p1\",\"kind\":\"vm_start\",\"args\":{\"name\":\"devbox\"}}");
  runner.wait_started(1);
  EXPECT_EQ(task("p1")->args, (nlohmann::json{{"name", "devbox"}}));
  // A kind the tray does not know leaves no record, not even a failed one.
  tray->handle_tray_line("run {\"id\":\"p2\",\"kind\":\"vm_fly\"}");
  EXPECT_FALSE(task("p2"));
  // A request file's kind names no task; its escaped line break starts no log line of its own.
  tray->handle_tray_line(R"(run {"id":"p3","kind":"vm_fly\n1767400000 forged"})");
  EXPECT_FALSE(task("p3"));
  EXPECT_EQ(recent_log_lines().back(), "a task the panel asked for was refused: no task vm_fly 1767400000 forged");

  // "stop" reaches the stop flag of a task that may be stopped.
  std::shared_ptr<std::atomic<bool>> flag;
  {
    std::lock_guard lock(tray->state.tasks_mutex);
    flag = stop_flag_for(tray->state.tasks, "p1");
  }
  tray->handle_tray_line("stop p1");
  EXPECT_TRUE(flag->load());

  tray->handle_tray_line("tab vm");
  EXPECT_EQ(tray->panel_view().tab, "vm");
  // A name that is no plain section falls back to "overview" and does not keep the tab set before.
  tray->handle_tray_line("tab ../etc");
  EXPECT_EQ(tray->panel_view().tab, "overview");
  tray->handle_tray_line("focus true");
  EXPECT_EQ(tray->panel_view().focused, true);
  // Any word but "true" counts as no focus.
  tray->handle_tray_line("focus yes");
  EXPECT_EQ(tray->panel_view().focused, false);
  // The state has to come wrapped with "data" and "at"; the bare object is refused and nothing is
  // stored.
  tray->handle_tray_line("site {\"running\":true}");
  EXPECT_EQ(tray->site_state(), nullptr);
  tray->handle_tray_line("site {\"data\":{\"running\":true},\"at\":3}");
  EXPECT_EQ(tray->site_state(), (nlohmann::json{{"data", {{"running", true}}}, {"at", 3}}));
  // A request file's line nested past any reader's stack (400 KB of brackets) is refused before
  // anything walks it; the state it would replace stays.
  tray->handle_tray_line("site {\"data\":" + std::string(200000, '[') + std::string(200000, ']') + ",\"at\":4}");
  EXPECT_EQ(tray->site_state(), (nlohmann::json{{"data", {{"running", true}}}, {"at", 3}}));
  tray->handle_tray_line("settings");
  EXPECT_TRUE(tray->take_settings_changed());
  EXPECT_TRUE(tray->take_wake());
  // An unknown word carries no expectation but that the call returns.
  tray->handle_tray_line("dance now");
}

// An update stops the running tasks and waits for them within a bound: a task that does not end
// (a development run that answered and stays) never keeps the update from starting.
TEST(TraySessions, AnUpdateWaitsForTheTasksItStopsWithinABound) {
  Harness h(std::chrono::milliseconds(500));
  ASSERT_TRUE(h.run("d1", TaskKind::kSiteDev, {{"name", "shop"}, {"dir", "/home/me/shop"}}));
  h.runner.wait_started(1);
  ASSERT_TRUE(h.run("u1", TaskKind::kComponentsUpdate, {{"ids", {"desktop"}}, {"confirmed", true}}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls up to a deadline, where wait_started would hang for good if the update did not start.
  // The session d1 is never finished here, so u1 can start only by giving up after the 500 ms.
  while (h.runner.started().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(h.runner.started(), (std::vector<std::string>{"d1", "u1"}));
  EXPECT_TRUE(h.stop_asked("d1"));
}

TEST(TraySessions, AnUpdateThatRestartsWritesTheOpenSectionDown) {
  for (const bool panel : {true, false}) {
    SCOPED_TRACE(panel ? "panel open" : "no panel");
    Harness h;
    h.panel_open = panel;
    // The section the tray has to write down when it restarts with the panel open.
    h.tray->handle_tray_line("tab vm");
    ASSERT_TRUE(h.run("d1", TaskKind::kSiteDev, {{"name", "shop"}, {"dir", "/home/me/shop"}}));
    h.runner.wait_started(1);
    std::shared_ptr<std::atomic<bool>> flag;
    {
      std::lock_guard lock(h.tray->state.tasks_mutex);
      flag = stop_flag_for(h.tray->state.tasks, "d1");
    }
    ASSERT_TRUE(h.run("u", TaskKind::kComponentsUpdate, {{"ids", {"desktop"}}, {"confirmed", true}}));
    // The update stops the development session first and writes it down.
    while (!flag->load()) std::this_thread::yield();
    // The update waits for this end. Only then does it reach the runner, as the second start, and
    // by that time the resume file has been written.
    h.runner.finish("d1", TaskState::kStopped);
    h.runner.wait_started(2);
    EXPECT_EQ(nlohmann::json::parse(h.runtime.read("tavrel-dev-resume.json")),
              (nlohmann::json{{"at", 500}, {"sessions", {{{"dir", "/home/me/shop"}, {"name", "shop"}, {"resumed", true}}}}}));
    // The "restart" mark in the desktop's result is what makes the tray write its files and quit.
    h.runner.finish("u", TaskState::kDone, {{"results", {{{"id", "desktop"}, {"outcome", "done"}, {"restart", true}}}}});
    h.tray->wait_for_task_threads();
    EXPECT_EQ(h.quits.load(), 1);
    EXPECT_EQ(h.runtime.read("tavrel-wizard.show"), "quit\n");
    EXPECT_EQ(h.runtime.exists("tavrel-panel-reopen"), panel);
    if (panel) {
      // The clock's time and then the open section, the form take_panel_reopen reads back.
      EXPECT_EQ(h.runtime.read("tavrel-panel-reopen"), "500 vm\n");
    }
    // The sessions are left to the next tray.
    EXPECT_TRUE(h.runtime.exists("tavrel-dev-resume.json"));
  }
}

TEST(TraySessions, TheNextTrayResumesRecentSessionsAndReopensTheSection) {
  struct Case {
    std::uint64_t age;
    std::string name;
    bool starts;
  };
  // The clock stands at 5000. A file from 3200 is 1800 s old and is still taken up, one from 3199
  // is not. The last case is fresh, but its name, which starts like a command option, is refused.
  const std::vector<Case> cases = {{1800, "shop", true}, {1801, "shop", false}, {0, "-rf", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.age) + " " + c.name);
    Harness h;
    h.tray->state.now = [] { return std::uint64_t{5000}; };
    h.runtime.write("tavrel-dev-resume.json",
                    nlohmann::json{{"at", 5000 - c.age}, {"sessions", {{{"dir", "/home/me/shop"}, {"name", c.name}, {"resumed", true}}}}}.dump(),
                    0600);
    h.tray->resume_dev_sessions();
    // The file goes in each case, also when nothing is started from it, so a stale or bad one is
    // not looked at again.
    EXPECT_FALSE(h.runtime.exists("tavrel-dev-resume.json"));
    if (c.starts) {
      h.runner.wait_started(1);
      const auto tasks = h.tasks();
      ASSERT_EQ(tasks.size(), 1u);
      EXPECT_EQ(tasks[0].kind, TaskKind::kSiteDev);
      EXPECT_EQ(tasks[0].args, (nlohmann::json{{"dir", "/home/me/shop"}, {"name", "shop"}, {"resumed", true}}));
      std::lock_guard lock(h.tray->state.tasks_mutex);
      EXPECT_EQ(h.tray->state.tasks.dev_dirs.at("shop"), "/home/me/shop");
    } else {
      EXPECT_TRUE(h.tasks().empty());
    }
  }

  {
    SCOPED_TRACE("both after one update: the session starts before the window opens");
    Harness h;
    h.tray->state.now = [] { return std::uint64_t{5000}; };
    h.runtime.write("tavrel-dev-resume.json",
                    nlohmann::json{{"at", 4990}, {"sessions", {{{"dir", "/home/me/shop"}, {"name", "shop"}}}}}.dump(), 0600);
    h.runtime.write("tavrel-panel-reopen", "4990 site\n", 0600);
    h.tray->come_back_after_update();
    h.runner.wait_started(1);
    std::lock_guard lock(h.seen_mutex);
    EXPECT_EQ(h.opened, std::vector<std::string>{"site"});
    // False means the resume file had already been used up when the section opened.
    EXPECT_EQ(h.resume_file_when_opened, std::vector<bool>{false});
  }

  // The limit here is one second tighter than for sessions: with the clock at 5000, a time of 3201
  // is 1799 s old and counts, while 3200 is 1800 s old and does not. A missing, wordy or signed
  // time gives no section; spaces and a carriage return around the two words do no harm.
  for (const auto& [text, section] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"3201 vm\n", "vm"},
           {"3200 vm\n", std::nullopt},
           {"4500 ../x\n", "overview"},
           {"later vm\n", std::nullopt},
           {"vm\n", std::nullopt},
           {"+4500 vm\n", std::nullopt},
           {"  4400 site \r\n", "site"},
           // A time ahead of the clock counts as no age at all.
           {"9000 site\n", "site"},
           // The section first, as the program before this one wrote it.
           {"vm 3201\n", "vm"},
           {"vm 3200\n", std::nullopt}}) {
    SCOPED_TRACE(text);
    Harness h;
    h.tray->state.now = [] { return std::uint64_t{5000}; };
    h.runtime.write("tavrel-panel-reopen", text, 0600);
    EXPECT_EQ(h.tray->take_panel_reopen(), section);
    EXPECT_FALSE(h.runtime.exists("tavrel-panel-reopen"));
  }
}

TEST(TrayRequests, IdsCountWithinASecond) {
  NoIcon platform;
  Tray tray(platform, {});
  tray.state.now = [] { return std::uint64_t{42}; };
  // The id is made of the clock's second and a running number, so two requests in the same second
  // still differ.
  EXPECT_EQ(tray.new_task_request(TaskKind::kVmStart, {}).id, "tray-42-1");
  EXPECT_EQ(tray.new_task_request(TaskKind::kVmStart, {}).id, "tray-42-2");
  EXPECT_EQ(check_section_name("vm-2"), "vm-2");
  EXPECT_EQ(check_section_name(""), "overview");
  // 33 letters are one example of a name refused for its length; it gives "overview", as the empty
  // name does.
  EXPECT_EQ(check_section_name(std::string(33, 'a')), "overview");
}

TEST(TrayRequests, WithoutTheTaskKindsATaskEndsFailed) {
  NoIcon platform;
  testing::TempDir runtime;
  TrayHooks hooks;
  hooks.runtime = runtime.path();
  Tray tray(platform, std::move(hooks));
  // The request is still accepted although no run_task hook is set; the failure comes afterwards,
  // as the end of the task.
  ASSERT_TRUE(tray.handle_run_request({"x", {}, TaskKind::kRepair}, false));
  tray.wait_for_task_threads();
  std::lock_guard lock(tray.state.tasks_mutex);
  ASSERT_EQ(tray.state.tasks.tasks.size(), 1u);
  const Task& task = tray.state.tasks.tasks[0];
  EXPECT_EQ(task.state, TaskState::kFailed);
  EXPECT_EQ(task.detail, std::vector<std::string>{"this task is not available in this build yet"});
}

TEST(TrayUpdate, ResumeEntriesAndTheWizardsQuitWord) {
  TaskRegistry registry;
  registry.dev_dirs["shop"] = "/home/me/shop";
  struct Case {
    std::string name;
    nlohmann::json args;
    // No entry at all and an entry that is JSON null would be different answers, hence the
    // optional around the value.
    std::optional<nlohmann::json> expect;
  };
  // The name in the task's args is looked up exactly as written, so "Shop" does not find "shop"; a
  // number or a missing name gives no entry instead of an error.
  const std::vector<Case> cases = {
      {"recorded", {{"name", "shop"}}, nlohmann::json{{"dir", "/home/me/shop"}, {"name", "shop"}, {"resumed", true}}},
      {"never recorded", {{"name", "Shop"}}, std::nullopt},
      {"name not a text", {{"name", 1}}, std::nullopt},
      {"no name", nlohmann::json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resume_entry(registry, start_task("t", TaskKind::kSiteDev, c.args, 1)), c.expect);
  }
  testing::TempDir runtime("wizard-quit");
  runtime.write("tavrel-wizard.show", "show\nshow\nshow\n");
  tell_wizard_to_quit(runtime.path());
  // The quit word replaces the three waiting lines; it is not added after them.
  EXPECT_EQ(runtime.read("tavrel-wizard.show"), "quit\n");
  tell_wizard_to_quit(runtime.file("missing/folder"));  // a folder that is not there: nothing
}

}  // namespace
}  // namespace tavrel::desktop

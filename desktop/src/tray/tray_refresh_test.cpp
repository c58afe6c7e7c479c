/*
 * Checks the busy line on hand-made task lists, then runs whole refreshes against a recording icon
 * and compares what reached it. The fixture joins a fake platform, a tray state and a clock the
 * tests can count from; a test changes the state, calls refresh_tray on its own thread and reads
 * the recorded pictures, tooltips and menus. Since the picture and the menu depend on what was
 * shown before, the number of recorded calls matters as much as their content.
 */
#include "desktop/src/tray/tray_refresh.hpp"

#include <gtest/gtest.h>

namespace tavrel::desktop {
namespace {

// The platform as the refresh sees it, recording every call.
struct FakeIcon : TrayIcon {
  std::vector<TrayLevel> pictures;
  std::vector<std::string> tooltips;
  std::vector<std::vector<TrayMenuItem>> menus;
  // While this holds a text, set_menu fails with it and records nothing, so `menus` counts the
  // lists that were accepted.
  std::optional<std::string> menu_error;
  bool set_picture(TrayLevel level) override {
    pictures.push_back(level);
    return true;
  }
  bool set_tooltip(const std::string& text) override {
    tooltips.push_back(text);
    return true;
  }
  std::expected<void, std::string> set_menu(const std::vector<TrayMenuItem>& menu) override {
    if (menu_error) return std::unexpected(*menu_error);
    menus.push_back(menu);
    return {};
  }
};

struct FakePlatform : TrayPlatform {
  FakeIcon icon;
  // When false, find_icon gives null for "main" too, and a refresh ends after it has updated the
  // view.
  bool has_icon = true;
  std::expected<bool, std::string> autostart = false;
  TrayIcon* find_icon(std::string_view id) override { return has_icon && id == "main" ? &icon : nullptr; }
  std::expected<bool, std::string> autostart_on() override { return autostart; }
};

struct TrayFixture : ::testing::Test {
  FakePlatform platform;
  TrayState state;
  std::uint64_t clock = 1'000'000;
  // The state starts as a connected tray. The last menu is that of an empty view, as if a start-up
  // menu had been set already; the connected view gives a different list, so a first refresh sets
  // its menu.
  TrayFixture() {
    // Reads the member on each call, so the refresh and the tests' `clock + 61` count from the
    // same moment.
    state.now = [this] { return clock; };
    state.view.app_version = "2.1.0";
    state.view.skew = Skew::kOk;
    state.view.status = TrayStatus{"connected", {}};
    state.last_menu = build_tray_menu(TrayView{});
  }
  std::string tooltip_of(const std::string& text) { return tray_text(Key::kTooltip, Language::kEnglish, {{"state", text}}); }
};

// Gives a VM start with one step more than start_task makes, five in all. `now_step` counts from 1
// and marks that step as current; 0 marks none, which leaves the line to the progress or to the
// bare word.
Task vm_task(std::size_t now_step) {
  Task task = start_task("vm", TaskKind::kVmStart, {}, 0);
  task.steps.push_back(Step{.key = "vm.extra"});
  if (now_step > 0) task.steps[now_step - 1].state = StepState::kNow;
  return task;
}

TEST(TrayRefresh, BusyLineOfTheLatestRunningLongTask) {
  const std::string word = tray_text(Key::kTaskVmStart, Language::kEnglish);
  Task progress = vm_task(0);
  // 150 * 100 / 600 = 25, the percentage expected below.
  progress.progress = Progress{.done = 150, .total = 600};
  Task empty_total = vm_task(0);
  empty_total.progress = Progress{.done = 5, .total = 0};
  Task quick = start_task("q", TaskKind::kSiteCopy, {}, 0);
  Task waiting = start_task("w", TaskKind::kRepair, {}, 0);
  waiting.waits_for = nlohmann::json{{"kind", "vm_start"}};
  Task ended = start_task("e", TaskKind::kRepair, {}, 0);
  ended.state = TaskState::kDone;
  Task later = start_task("l", TaskKind::kVmRemove, {}, 0);
  struct Case {
    std::string name;
    std::vector<Task> tasks;
    std::optional<std::string> line;
  };
  // Each list reaches one branch of busy_line. In "later one wins" the search runs from the back:
  // it passes over the quick copy, which is not a long task, and stops at the VM removal before it
  // reaches the VM start.
  const std::vector<Case> cases = {
      {"third of five steps", {vm_task(3)}, word + "… 3/5"},
      {"progress", {progress}, word + "… 25 %"},
      {"progress of nothing", {empty_total}, word + "…"},
      {"no progress", {vm_task(0)}, word + "…"},
      {"quick, waiting and ended tasks", {quick, waiting, ended}, std::nullopt},
      {"later one wins", {vm_task(1), later, quick},
       tray_text(Key::kTaskVmRemove, Language::kEnglish) + "…"},
      {"none", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(busy_line(c.tasks, Language::kEnglish), c.line);
  }
  // Kinds from different places in the enum show that the computed offsets still match the named
  // keys.
  EXPECT_EQ(task_running_key(TaskKind::kVpnOn), Key::kTaskVpnOn);
  EXPECT_EQ(task_running_key(TaskKind::kComponentsUpdate), Key::kTaskComponents);
  EXPECT_EQ(task_done_key(TaskKind::kVmRemove), Key::kDoneVmRemove);
}



TEST_F(TrayFixture, PictureAndMenuAreSetOnlyWhenTheyChange) {
  refresh_tray(platform, state);
  EXPECT_EQ(platform.icon.pictures, std::vector{TrayLevel::kGood});
  ASSERT_EQ(platform.icon.menus.size(), 1u);
  EXPECT_EQ(platform.icon.menus[0], build_tray_menu(state.view));
  EXPECT_EQ(platform.icon.tooltips, std::vector{tooltip_of(tray_text(Key::kConnected, Language::kEnglish))});

  refresh_tray(platform, state);
  EXPECT_EQ(platform.icon.pictures.size(), 1u);
  EXPECT_EQ(platform.icon.menus.size(), 1u);
  // The tooltip has no last value to compare with, so the second refresh sets it again while the
  // other two counts stay at 1.
  EXPECT_EQ(platform.icon.tooltips.size(), 2u);

  auto set_overall = [&](std::string overall) {
    std::lock_guard lock(state.view_mutex);
    state.view.status->overall = std::move(overall);
  };
  set_overall("degraded");
  refresh_tray(platform, state);
  set_overall("connected");
  refresh_tray(platform, state);
  set_overall("session_expired");
  refresh_tray(platform, state);
  refresh_tray(platform, state);
  EXPECT_EQ(platform.icon.pictures,
            (std::vector{TrayLevel::kGood, TrayLevel::kAttention, TrayLevel::kGood, TrayLevel::kAttention}));
  // One menu each for the first refresh, "degraded", "connected" again and "session_expired"; the
  // repeated refresh adds none.
  EXPECT_EQ(platform.icon.menus.size(), 4u);
}

TEST_F(TrayFixture, TheStartUpMenuIsNotSetAgain) {
  // With the view emptied too, the refresh builds the very list the fixture stored as last menu,
  // so the menu is skipped while the picture, which has no last level yet, is set.
  state.view = TrayView{};
  refresh_tray(platform, state);
  EXPECT_EQ(platform.icon.pictures, std::vector{TrayLevel::kUnknown});
  EXPECT_TRUE(platform.icon.menus.empty());
  forget_built_menu(state);
  refresh_tray(platform, state);
  EXPECT_EQ(platform.icon.menus.size(), 1u);
}

TEST_F(TrayFixture, BusyTaskShowsInMenuAndTooltip) {
  state.tasks.tasks.push_back(vm_task(3));
  refresh_tray(platform, state);
  const std::string busy = tray_text(Key::kTaskVmStart, Language::kEnglish) + "… 3/5";
  EXPECT_EQ(state.view.busy, busy);
  EXPECT_EQ(platform.icon.tooltips.back(), tooltip_of(busy));
  ASSERT_EQ(platform.icon.menus.size(), 1u);
  // The busy line is the second row of the menu.
  EXPECT_EQ(platform.icon.menus[0][1], TrayMenuItem::label("busy", busy));

  state.tasks.tasks.clear();
  refresh_tray(platform, state);
  EXPECT_EQ(state.view.busy, std::nullopt);
  EXPECT_EQ(platform.icon.menus.size(), 2u);
}

TEST_F(TrayFixture, RemoteHelpTimeLeftInTheTooltip) {
  const std::string status = tray_text(Key::kConnected, Language::kEnglish);
  auto support = [&](std::string_view minutes) {
    return tooltip_of(status + " · " + tray_text(Key::kTooltipSupport, Language::kEnglish, {{"minutes", std::string(minutes)}}));
  };
  struct Case {
    std::string name;
    std::optional<RemoteHelp> help;
    std::string tooltip;
    bool on;
  };
  // The cases run on one state, one after another, so each also shows that the help of the case
  // before leaves no trace. An end equal to the clock already counts as ended.
  const std::vector<Case> cases = {
      {"61 s left", RemoteHelp{clock + 61}, support("2"), true},
      {"60 s left", RemoteHelp{clock + 60}, support("1"), true},
      {"no end", RemoteHelp{},
       tooltip_of(status + " · " + tray_text(Key::kTooltipSupportUnlimited, Language::kEnglish)), true},
      {"ended a second ago", RemoteHelp{clock - 1}, tooltip_of(status), false},
      {"ends now", RemoteHelp{clock}, tooltip_of(status), false},
      {"none", std::nullopt, tooltip_of(status), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.remote_help = c.help;
    refresh_tray(platform, state);
    EXPECT_EQ(platform.icon.tooltips.back(), c.tooltip);
    EXPECT_EQ(state.view.remote_help_on, c.on);
    const auto& menu = state.last_menu;
    const bool has_stop = std::any_of(menu.begin(), menu.end(), [](const TrayMenuItem& i) { return i.id == "support-stop"; });
    EXPECT_EQ(has_stop, c.on);
  }
}

TEST_F(TrayFixture, WithoutAnIconOnlyTheViewIsUpdated) {
  platform.has_icon = false;
  platform.autostart = true;
  state.tasks.tasks.push_back(vm_task(1));
  state.remote_help = RemoteHelp{};
  refresh_tray(platform, state);
  EXPECT_TRUE(state.view.autostart);
  EXPECT_TRUE(state.view.busy);
  EXPECT_TRUE(state.view.remote_help_on);
  // The refresh returns before it compares levels, so the first refresh that finds an icon will
  // still set the picture.
  EXPECT_FALSE(state.last_level);
  EXPECT_TRUE(platform.icon.tooltips.empty());
}

TEST_F(TrayFixture, AFailedQuestionOrMenuKeepsWhatIsShown) {
  platform.autostart = true;
  refresh_tray(platform, state);
  EXPECT_TRUE(state.view.autostart);
  // The failed question counts as off, which changes the autostart item and with it the list; that
  // makes the refresh try a new menu, and the icon refuses it.
  platform.autostart = std::unexpected("no such facility");
  platform.icon.menu_error = "out of items";
  refresh_tray(platform, state);
  EXPECT_FALSE(state.view.autostart);
  EXPECT_EQ(platform.icon.menus.size(), 1u);
  // The list that failed is kept, so the same list is not tried again.
  EXPECT_EQ(state.last_menu, build_tray_menu(state.view));
  const auto autostart = std::find_if(state.last_menu.begin(), state.last_menu.end(),
                                      [](const TrayMenuItem& i) { return i.id == "autostart"; });
  ASSERT_NE(autostart, state.last_menu.end());
  EXPECT_FALSE(autostart->checked);
}

}  // namespace
}  // namespace tavrel::desktop

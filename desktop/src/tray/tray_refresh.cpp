/*
 * Gathers the tray's state piece by piece and hands the icon what differs from last time. The
 * language, the busy line and the help flag are read first, each under its own lock that is
 * released before the next is taken. They then go into the view under the view lock, and the menu
 * and the status line are built from it there. The last level and last menu kept in the state
 * decide whether the picture and the menu are set; the tooltip is set on each refresh that finds
 * the icon.
 */
#include "desktop/src/tray/tray_refresh.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "desktop/src/core/log.hpp"

namespace tavrel::desktop {
namespace {

constexpr std::string_view kIconId = "main";

bool help_is_on(const std::optional<RemoteHelp>& help, std::uint64_t now) {
  return help && (!help->ends_at || *help->ends_at > now);
}

}  // namespace

// The keys lie in pairs from kTaskVpnOn on, running word then finished word, in the order of
// TaskKind: a kind with the value 3 has its running word at +6 and its finished word at +7.
// Reordering either enum alone breaks the lookup.
Key task_running_key(TaskKind kind) {
  return static_cast<Key>(static_cast<std::size_t>(Key::kTaskVpnOn) + 2 * static_cast<std::size_t>(kind));
}

Key task_done_key(TaskKind kind) {
  return static_cast<Key>(static_cast<std::size_t>(task_running_key(kind)) + 1);
}

std::optional<std::string> busy_line(const std::vector<Task>& tasks, Language language) {
  const auto task = std::find_if(tasks.rbegin(), tasks.rend(), [](const Task& t) {
    return t.long_ && t.state == TaskState::kRunning && !t.waits_for;
  });
  if (task == tasks.rend()) return std::nullopt;
  const std::string word = tray_text(task_running_key(task->kind), language);
  const auto now = std::find_if(task->steps.begin(), task->steps.end(),
                                [](const Step& step) { return step.state == StepState::kNow; });
  if (now != task->steps.end()) {
    return fmt::format("{}\u2026 {}/{}", word, now - task->steps.begin() + 1, task->steps.size());
  }
  // Whole percent, rounded down; a total of 0 cannot be divided by and falls through to the bare
  // word.
  if (task->progress && task->progress->total != 0) {
    return fmt::format("{}\u2026 {} %", word, task->progress->done * 100 / task->progress->total);
  }
  return word + "\u2026";
}

void refresh_tray(TrayPlatform& platform, TrayState& state) {
  Language language;
  {
    std::lock_guard lock(state.view_mutex);
    language = state.view.language;
  }
  std::optional<std::string> busy;
  {
    std::lock_guard lock(state.tasks_mutex);
    busy = busy_line(state.tasks.tasks, language);
  }
  bool help_on;
  {
    std::lock_guard lock(state.remote_help_mutex);
    help_on = help_is_on(state.remote_help, state.now());
  }
  std::vector<TrayMenuItem> menu;
  std::pair<std::string, TrayLevel> status;
  {
    std::lock_guard lock(state.view_mutex);
    const auto autostart = platform.autostart_on();
    state.view.autostart = autostart.value_or(false);
    state.view.busy = busy;
    state.view.remote_help_on = help_on;
    menu = build_tray_menu(state.view);
    status = tray_status_line(state.view);
  }
  TrayIcon* icon = platform.find_icon(kIconId);
  if (!icon) return;

  bool level_changed;
  {
    std::lock_guard lock(state.level_mutex);
    level_changed = state.last_level != status.second;
    if (level_changed) state.last_level = status.second;
  }
  if (level_changed) icon->set_picture(status.second);

  std::string tooltip = busy ? *busy : status.first;
  {
    std::lock_guard lock(state.remote_help_mutex);
    const std::uint64_t now = state.now();
    // The session may have ended since the first check, so it is checked again with a fresh clock.
    // An end later than `now` also keeps the unsigned subtraction below from wrapping.
    if (help_is_on(state.remote_help, now)) {
      std::string help;
      if (const auto ends = state.remote_help->ends_at) {
        const std::uint64_t left = *ends - now;
        // Rounds up, so the last seconds still count as a minute: 61 s gives 1 + 1 = 2, 60 s gives
        // 1.
        const std::uint64_t minutes = left / 60 + (left % 60 != 0 ? 1 : 0);
        help = tray_text(Key::kTooltipSupport, language, {{"minutes", std::to_string(minutes)}});
      } else {
        help = tray_text(Key::kTooltipSupportUnlimited, language);
      }
      tooltip = fmt::format("{} \u00B7 {}", tooltip, help);
    }
  }
  icon->set_tooltip(tray_text(Key::kTooltip, language, {{"state", tooltip}}));

  {
    std::lock_guard lock(state.menu_mutex);
    if (state.last_menu == menu) return;
    // Kept before the icon takes it, so a list that fails is not tried again until it changes or
    // forget_built_menu empties this one.
    state.last_menu = menu;
  }
  if (auto set = icon->set_menu(menu); !set) log_line("the menu could not be built: " + set.error());
}

void forget_built_menu(TrayState& state) {
  std::lock_guard lock(state.menu_mutex);
  state.last_menu.clear();
}

}  // namespace tavrel::desktop

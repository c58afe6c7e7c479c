#pragma once
// The tray's shared state and the refresh that brings the one tray icon in line with it: the
// busy line of the running long task, the remote-help part of the tooltip, the picture set only
// when the level changes and the menu only when its list changes.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/tray/task.hpp"
#include "desktop/src/tray/tray_view.hpp"

namespace tavrel::desktop {

/// The tray icon's operations; each runs on the event loop's thread in the real forms.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  /// Shows the level's picture; false when the platform refused.
  virtual bool set_picture(TrayLevel level) = 0;
  /// Sets the tooltip; false when the platform refused.
  virtual bool set_tooltip(const std::string& text) = 0;
  /// Makes the platform menu from the list and sets it. The error is the framework's when the
  /// menu could not be made (the old one stays); a failure to set a made menu is not reported.
  virtual std::expected<void, std::string> set_menu(const std::vector<TrayMenuItem>& menu) = 0;
};

/// What the refresh asks of the platform.
class TrayPlatform {
 public:
  virtual ~TrayPlatform() = default;
  /// The tray icon with the id, or none.
  virtual TrayIcon* find_icon(std::string_view id) = 0;
  /// Whether start at login is on; the error when the question fails.
  virtual std::expected<bool, std::string> autostart_on() = 0;
};

/// A remote-help session that is on; without an end it lasts until it is stopped.
struct RemoteHelp {
  std::optional<std::uint64_t> ends_at;
};

/// The tray's managed state; each part lies behind a lock of its own.
struct TrayState {
  std::mutex view_mutex;
  TrayView view;
  std::mutex tasks_mutex;
  TaskRegistry tasks;
  std::mutex remote_help_mutex;
  std::optional<RemoteHelp> remote_help;
  std::mutex level_mutex;
  std::optional<TrayLevel> last_level;
  std::mutex menu_mutex;
  std::vector<TrayMenuItem> last_menu;
  /// The current Unix time in seconds (a fake one in tests).
  std::function<std::uint64_t()> now;
};

/// The running word of a kind ("Starting the site" for vm_start).
Key task_running_key(TaskKind kind);
/// The finished word of a kind.
Key task_done_key(TaskKind kind);

/// The busy line of the latest running long task that waits for nothing, or none.
std::optional<std::string> busy_line(const std::vector<Task>& tasks, Language language);

/// Brings the "main" icon's picture, tooltip and menu in line with the state; never fails.
void refresh_tray(TrayPlatform& platform, TrayState& state);

/// Empties the menu last given to the icon, so that the next refresh sets it again.
void forget_built_menu(TrayState& state);

}  // namespace tavrel::desktop

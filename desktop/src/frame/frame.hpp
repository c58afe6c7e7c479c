#pragma once
// The window frame of the panel and the wizard: one web view showing an embedded page of the
// program's own origin, whose only way to the program is the bridge's `invoke` of the program's
// commands and `listen` to its events. frame_gtk.cpp builds it with GTK and WebKit.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "desktop/src/core/runner.hpp"
#include "desktop/src/frame/web_window.hpp"

namespace tavrel::desktop {

/// Which page a window shows.
enum class WindowKind { kPanel, kWizard };

/// What a window is opened with.
struct WindowRequest {
  WindowKind kind = WindowKind::kPanel;
  /// The panel's section ("overview"), "setup" for the wizard.
  std::string section;
  Cli cli;
  Env env;
  /// The session's runtime folder (empty when it could not be had).
  std::filesystem::path runtime;
  /// The page's commands: answers through `reply` exactly once and gives true, or gives false
  /// for a name it does not know ("no command NAME"). Empty: the frame's own commands (the
  /// words, the settings and the error-report switch).
  std::function<bool(std::string_view name, const nlohmann::json& args,
                     std::function<void(std::expected<nlohmann::json, std::string>)> reply)>
      dispatch;
  /// The window's hooks of the same names (web_window.hpp).
  bool hidden_until_loaded = false;
  std::function<void(const WebWindowControl&)> on_built;
  std::function<void()> on_loaded;
  std::function<void(bool)> on_focus;
  std::function<bool()> keep_on_close;
  std::function<void(const std::string&)> on_wizard_request;
};

/// Opens the window and runs its loop until it closes; gives the exit code: 0, or 101 with a
/// line on standard error naming what could not be built ("the panels build", "the wizard
/// builds") when there is no display. With TAVREL_DESKTOP_TEST_CONSOLE=1 the web view's console
/// goes to standard output and the window closes once the page has loaded and its commands
/// have been answered, printing the page's text (and, with TAVREL_DESKTOP_TEST_SHOT naming a
/// file, saving a picture of the screen there first with ImageMagick's `import`). The test mode
/// also prints "window shown: CAUSE" each time a hidden window is shown, and with
/// TAVREL_DESKTOP_TEST_HOLD_PAGE=1 holds the page from loading and closes the window once shown.
int run_window(const WindowRequest& request);

}  // namespace tavrel::desktop

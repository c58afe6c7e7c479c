#pragma once
// The setup wizard process's side of its page: its state, the page's commands routed to the
// wizard's operations, and closing and showing its window while a run goes on.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "desktop/src/core/runner.hpp"
#include "desktop/src/ops/wizard_runs.hpp"

namespace tavrel::desktop {

/// What the wizard reaches of its window and the system; tests put stand-ins here.
struct WizardHost {
  /// Ends the process with exit code 0 once the answer has gone.
  std::function<void()> exit_app;
  /// Hides the window "main"; the process stays.
  std::function<void()> hide_window;
  /// Brings the window back, in front.
  std::function<void()> show_window;
  UrlOpener open;
  /// Copies a text and takes it off the clipboard 45 seconds later unless something else was
  /// copied.
  std::function<std::expected<void, std::string>(std::string_view)> copy;
  /// Opens a terminal running a program line.
  std::function<std::expected<void, std::string>(const std::vector<std::string>&)> terminal;
  /// Starts this program again with arguments (and TAVREL_DESKTOP_CLI).
  std::function<std::expected<void, std::string>(const std::vector<std::string>&)> spawn;
  /// Opens a workspace in an editor: {"opened": how} or the failure text.
  std::function<std::expected<nlohmann::json, std::string>(const std::string& name, const std::string& how)> workspace;
  std::function<std::expected<void, std::string>()> reboot;
  std::function<std::expected<void, std::string>()> sign_out;
  /// Sends one page event.
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
  /// Tells the person a run's outcome while the window is hidden (the notice and the quiet exit).
  std::function<void(std::string_view outcome)> notify;
};

/// The wizard process's state; lives as long as the process.
struct WizardApp {
  /// The program; its cancel flag is the wizard's stop.
  Cli cli;
  Env env;
  std::filesystem::path runtime;
  std::filesystem::path settings;
  WizardState state;
  WizardHost host;
};

/// The window is to close: the process ends when no run goes on; otherwise the window is hidden
/// and the run's end tells the person.
void close_main_window(WizardApp& app);

/// The window comes back (a second start, the notice's button): the run's end then tells
/// nothing.
void show_main_window(WizardApp& app);

/// The page's answer or failure text.
using WizardReply = std::function<void(std::expected<nlohmann::json, std::string>)>;

/// Runs the page's command `name`: answers through `reply` exactly once (at once, or from a
/// thread of its own for the commands that run the program) and gives true; false for a name
/// that is not the wizard's.
bool dispatch_wizard_command(const std::shared_ptr<WizardApp>& app, std::string_view name, const nlohmann::json& args,
                             WizardReply reply);

}  // namespace tavrel::desktop

#pragma once
// The setup wizard process's side of its page: its state, the page's commands routed to the
// wizard's operations, and closing and showing its window while a run goes on.

#include <chrono>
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
#include "desktop/src/ops/wizard_notice.hpp"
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
  /// Sends one page event: its name and its payload's JSON text.
  std::function<void(std::string_view event, std::string payload)> emit;
  /// The person's language as the system names it, for the notice of a run's end.
  std::string system_language;
  /// Shows the system notice of a run that ended while the window was hidden; its button runs
  /// `on_open`.
  std::function<std::expected<void, std::string>(const WizardNotice&, std::function<void()> on_open)> show_notice;
  /// The quiet exit's wait and the thread it runs on (the system's when empty).
  std::function<void(std::chrono::seconds)> quiet_wait;
  std::function<void(std::function<void()>)> run_apart;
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

/// Makes the notice's button bring the window back (`show_main_window`); once, when the window
/// is built.
void arm_wizard_notice(WizardApp& app);

/// The page's answer or failure text.
using WizardReply = std::function<void(std::expected<nlohmann::json, std::string>)>;

/// Runs the page's command `name`: answers through `reply` exactly once (at once, or from a
/// thread of its own for the commands that run the program) and gives true; false for a name
/// that is not the wizard's.
bool dispatch_wizard_command(const std::shared_ptr<WizardApp>& app, std::string_view name, const nlohmann::json& args,
                             WizardReply reply);

}  // namespace tavrel::desktop

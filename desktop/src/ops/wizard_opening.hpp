#pragma once
// The tray's decision at its start whether the setup wizard opens by itself: to go on with a run
// that stopped for a restart or a new sign-in, or because this computer was never set up; and
// the start-at-login entry, switched on once.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "cli/src/base/host/env.hpp"
#include "desktop/src/core/runner.hpp"
#include "desktop/src/ops/wizard_plan.hpp"

namespace tavrel::desktop {

/// What the decision reads and does.
struct WizardOpening {
  Cli cli;
  Env env;
  /// settings.json; the wizard's memory lies beside it.
  std::filesystem::path settings;
  /// The command-line program's setup.json; only whether it exists counts.
  std::filesystem::path setup_facts;
  /// Starts the wizard (`--panel setup`).
  std::function<void()> open_wizard;
  /// Gives what the tray read at its start (waiting for it); unset, the decision asks the
  /// program itself.
  std::function<StartupRead()> startup_read;
};

/// Decides once and opens the wizard, or marks it done so that later starts ask nothing, or
/// leaves all as it was. Blocks on the program's runs (and on `startup_read`); no failure is
/// shown.
void open_wizard_when_pending(const WizardOpening& opening);

/// Switches start at login on the first time only (the settings' start_at_login_set remembers
/// it, so a person who switched it off keeps it off); failures are logged "start at login: ...".
void switch_on_start_at_login_once(const std::filesystem::path& settings,
                                   const std::function<std::expected<void, std::string>()>& switch_on);

}  // namespace tavrel::desktop

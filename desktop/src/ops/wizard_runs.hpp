#pragma once
// The setup wizard's runs: `setup` to its outcome, the local site made by `vm up` directly or as
// a task of the running tray, and the two questions around them (free disk, the finished
// summary). Each run sends its lines to the page as "wizard" events and records its end in the
// wizard's memory.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/src/core/runner.hpp"
#include "desktop/src/ops/wizard_lines.hpp"
#include "desktop/src/ops/wizard_notice.hpp"

namespace tavrel::desktop {

/// The cause word of a failed step: by exit code first (4, 7, 9, 10), then a refused
/// administrator prompt in the error, then the step ("os", "lab_network", "netbird..."), else
/// "step".
std::string failure_cause(const std::optional<std::string>& step, int code, std::string_view error);

/// A run without an envelope: {"outcome":"cancelled"} for a stop, else the runner's text.
std::expected<nlohmann::json, std::string> settle_cli_run(const CliRunError& error);

/// The setup outcome of `setup`'s answer; `step_events` are the run's step events in order.
nlohmann::json setup_outcome(const ResultEnvelope& answer, const nlohmann::json& step_events);

/// Runs `setup` (with "--vm" and "--from" as asked) to its end, each line through
/// `on_setup_line`; the outcome, or the runner's text.
std::expected<nlohmann::json, std::string> run_wizard_setup(const Cli& cli, const UrlOpener& open, bool vm,
                                                            const std::optional<std::string>& from,
                                                            const WizardEmit& emit);

/// The memory numbers {missing_gb, less_gib} of a refusal for memory, none for anything else.
std::optional<nlohmann::json> memory_refusal(const nlohmann::json& data);

/// The site outcome of `vm up`'s answer.
nlohmann::json site_outcome(const ResultEnvelope& answer);

/// The site outcome from the tray's task as last read; `ended` is false when the tray went away
/// while the task was still running.
nlohmann::json site_task_outcome(const nlohmann::json& task, bool ended);

/// The clock of the tray hand-off, so that its waits can be tested.
struct HandoffClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  std::function<std::int64_t()> unix_seconds;
};

/// What the wizard's runs share: the program (its cancel flag is the wizard's stop), the
/// settings file beside which the memory lives, the runtime folder, the page's events, the
/// opener, and the notice for a run that ends while the window is hidden.
struct WizardRuns {
  Cli cli;
  std::filesystem::path settings;
  std::filesystem::path runtime;
  WizardState* state = nullptr;
  WizardEmit emit;
  UrlOpener open;
  std::function<void(std::string_view outcome)> notify;
  /// Whether the tray runs (another process holds its lock); empty: looked up in `runtime`.
  std::function<bool()> tray_running;
  /// Whether a process of the session still holds the task of this id (its claim in the task
  /// door), asked once of a task another wizard asked for; empty: not asked.
  std::function<bool(std::string_view id)> task_claimed;
  /// Holds what a task of the kind named (`setup`, `vm_create`) needs in the session, for a run
  /// the wizard makes itself, while the answer lives (waiting its turn when it must); the error
  /// says what holds it. Empty: nothing is held.
  std::function<std::expected<std::shared_ptr<void>, std::string>(std::string_view kind)> hold_task;
  HandoffClock clock;
};

/// The page's `wizard_start`: clears the stop, holds the setup lock while it runs (going on
/// when another holds it), marks the run started, runs setup (again with `from`, else the kept
/// portal address, when the program knows no lab address), and records the end.
std::expected<nlohmann::json, std::string> start_wizard_setup(WizardRuns& runs, bool vm, const std::optional<std::string>& from);

/// The page's `wizard_site`: as `wizard_start` for `vm up`, handed to the tray when it runs.
std::expected<nlohmann::json, std::string> wizard_site(WizardRuns& runs, std::optional<std::int64_t> memory_gib);

/// The tray's task followed to its end; none when the tray did not take the request (the caller
/// then runs `vm up` itself). The task the wizard's memory names (asked for by a wizard that
/// ended before its end) is followed when its files are there, and a new one asked for
/// otherwise, named in the memory until its end is seen.
std::optional<std::expected<nlohmann::json, std::string>> run_site_through_tray(WizardRuns& runs,
                                                                               std::optional<std::int64_t> memory_gib);

/// {"free_bytes","size_bytes","state"} of the VM image component, or the two sizes null.
std::expected<nlohmann::json, std::string> read_disk_space(const Cli& cli);

/// {"site": {name, running, url} or null, "workspace": {name, state} or null}.
nlohmann::json build_finish_summary(const Cli& cli);

}  // namespace tavrel::desktop

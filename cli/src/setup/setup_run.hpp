#pragma once
// One run of `tavrel setup` as its steps share it: the run's record (step lines, commands left
// to the person, the administrator batch, the restart and sign-out marks), what every step is
// given, the one confirmation, and the ways a run ends.

#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/output.hpp"
#include "cli/src/services/checks/check_model.hpp"
#include "cli/src/services/checks/setup_host.hpp"
#include "cli/src/services/facts/facts.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/release/update_entry.hpp"
#include "cli/src/setup/admin_batch.hpp"
#include "cli/src/base/store/state_file.hpp"

namespace tavrel {

class Clock;
class HttpClientFactory;
class Output;

/// The record of one run of setup (doctor keeps one of its own the same way).
struct SetupRun {
  StepList steps;
  std::vector<std::string> commands;
  std::optional<AdminBatch> admin;
  bool reboot = false;
  bool sign_out = false;
};

/// What the host-dependent steps are given besides the run's record.
struct SetupContext {
  Output& out;
  const Env& env;
  const std::filesystem::path& config_dir;
  SetupHost& host;
  Clock& clock;
  HttpClientFactory& http;
  /// Opens an address in the person's browser; true when a browser started.
  std::function<bool(std::string_view address)> open_browser;
  /// The self-update, which setup's anchoring asks to anchor the installed program.
  UpdateEntry update;
};

/// The one confirmation of a run: given the texts of what will change, yes or no.
using Confirmer = std::function<bool(const std::vector<std::string>& changes)>;

/// The plan's question on `stream`: "tavrel setup will:", one "  - <text>" line per step, then
/// "Go ahead? [y/N] "; one line of `in`, "y" or "yes" (any case, blanks around) is yes, anything
/// else or no input is no.
bool confirm_setup_plan(Output& out, Output::Stream stream, std::istream& in, const std::vector<std::string>& steps);
/// The terminal form: the question on standard output to a person at a terminal; under --json
/// or without a terminal the plan is refused and nothing is read.
Confirmer ask_on_terminal(Output& out);
/// The form that answers yes without showing anything (setup started by login).
Confirmer confirm_always();

/// Writes the step line and appends its record to the run's steps.
void record_setup_step(SetupRun& run, Output& out, std::string_view name, std::string_view state,
                       nlohmann::json args, std::string_view message,
                       const std::optional<std::string>& next = std::nullopt);

/// The lock that setup, login's join and doctor --fix hold while they change this computer:
/// `setup.lock` in the configuration folder. A run that finds it held tries again for
/// TAVREL_SETUP_LOCK_WAIT_SECS (30 s by default), then fails with exit code 3, "another tavrel
/// setup, login or doctor --fix is changing this computer" and the next hint to run the same
/// command again once it has ended.
std::expected<LockFile, CommandError> wait_setup_lock(const Env& env, const std::filesystem::path& config_dir);

/// "tavrel setup", or "tavrel setup --vm".
std::string setup_resume_command(bool vm);

/// The run's administrator entries [{"done","id","reason"}] (empty without a batch).
nlohmann::json admin_entries(const SetupRun& run);

/// A failure after the administrator batch: "admin" and "resume" added to object data where
/// missing, or data made of them when there is none and at least one entry; otherwise unchanged.
CommandError attach_setup_resume(CommandError error, const nlohmann::json& admin, const std::string& resume);

/// The failure `message` with `next`, `code` and data {"commands", "steps"} of the run so far.
CommandError handoff_error(const SetupRun& run, std::string message, std::optional<std::string> next, int code,
                           std::vector<std::string> commands);

}  // namespace tavrel

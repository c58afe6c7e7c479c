#pragma once
// `tavrel doctor [--fix] [--no-workspace]`: one line per read-only check of this computer's
// setup, the VPN, the portal session and the accounts, each failure with the command that fixes
// it; exit 11 when a check failed. `--fix` first applies the three repairs it knows.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/checks/check_model.hpp"
#include "cli/src/doctor/prerequisite_components.hpp"
#include "cli/src/base/context/run_context.hpp"
#include "cli/src/services/machine_checks/check_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel {

/// What a doctor run is given.
struct DoctorRun {
  Output& out;
  const Env& env;
  const std::filesystem::path& config_dir;
  SetupHost& host;
  PortalHost portal;
  /// What machine setup answers about this computer.
  const SetupProbes& probes;
};

/// Rewrites an old `labs.`/`home.` portal address in `setup.json` to its apex (other members
/// kept): none when there is nothing to do, else the old and new address; fails when the file
/// cannot be written.
std::expected<std::optional<std::pair<std::string, std::string>>, CommandError> rewrite_portal_address(
    const std::filesystem::path& config_dir);

/// Lines git_helper and git_identity.
void check_git(Output& out, const CheckContext& context, StepList& steps);
/// `--fix`'s git repair: setup's helper step when git's helper is not this program; what it did.
std::vector<nlohmann::json> fix_git_helper(Output& out, const Env& env, const std::filesystem::path& config_dir,
                                           SetupHost& host, const SetupProbes& probes);

/// Line session; true when it found the person's own sign-in.
bool check_session(DoctorRun& run, const CheckContext& context, StepList& steps);
/// Line gitlab.
void check_gitlab(DoctorRun& run, const CheckContext& context, StepList& steps, bool signed_in);
/// Line portal (and in human output the version line).
void check_portal(DoctorRun& run, const CheckContext& context, StepList& steps, bool netbird_connected);

/// Ends the run: the result record (exit 0) or the failure with exit 11 carrying the same data.
Outcome finish_doctor(Output& out, const Env& env, const CheckContext& context, const StepList& steps,
                      const nlohmann::json& netbird_login, const std::vector<nlohmann::json>& fixed);

/// Every check in its fixed order, then `finish_doctor`.
Outcome run_doctor_checks(DoctorRun& run, bool no_workspace, const std::vector<nlohmann::json>& fixed);

/// The whole command.
Outcome run_doctor(DoctorRun& run, bool fix, bool no_workspace);

/// `doctor` as the command table calls it, with machine setup's probes.
Outcome run_doctor_command(const grammar::Matches& matches, RunContext& ctx, const SetupProbes& probes);

}  // namespace tavrel

#pragma once
// The developer prerequisites and Windows settings that setup takes care of: git, the Visual C++
// runtime and the ODBC driver, mise, Windows long paths, Microsoft Defender's exclusions, and the
// firewall rule that lets the local site VM reach development runs. Each step first looks
// whether its work is done; none of them stops setup.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/services/checks/setup_host.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/plumbing/setup_shared.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

class Output;
struct SetupRun;

/// The batch line of a winget install, throwing on a non-zero exit.
std::string winget_script_line(std::string_view package);


/// git on PATH, or found installed elsewhere.
bool git_available(SetupHost& host);
/// The command that installs git: winget, or the first Linux package manager in root-or-sudo
/// form; none when none is known.
std::optional<std::string> git_install_command(SetupHost& host);
/// The "git" step; true when git can be used now.
bool install_git(Output& out, SetupRun& run, SetupHost& host);

/// One of VCRUNTIME140.dll, VCRUNTIME140_1.dll, MSVCP140.dll is not a regular file in System32.
bool vc_runtime_missing(const Env& env);
void install_vc_runtime(Output& out, SetupRun& run, const Env& env, SetupHost& host);

enum class OdbcDriverState { kInstalled, kMissing, kCouldNotCheck, kNotApplicable };
/// From `reg query` of the ODBC drivers key.
OdbcDriverState find_odbc_driver_registration(SetupHost& host, std::string_view driver);
void install_odbc_driver(Output& out, SetupRun& run, SetupHost& host, OdbcDriverState state);

/// mise on PATH or found installed.
bool mise_present(SetupHost& host);
/// The command a person types to install mise.
std::string mise_person_command(bool windows);
void install_mise(Output& out, SetupRun& run, SetupHost& host);

enum class LongPathsState { kEnabled, kDisabled, kUnreadable, kNotWindows };
LongPathsState probe_long_paths(SetupHost& host);
inline constexpr std::string_view kLongPathsCommand =
    "reg add HKLM\\SYSTEM\\CurrentControlSet\\Control\\FileSystem /v LongPathsEnabled /t REG_DWORD /d 1 /f";
inline constexpr std::string_view kLongPathsScript =
    "Set-ItemProperty -LiteralPath 'HKLM:\\SYSTEM\\CurrentControlSet\\Control\\FileSystem' -Name LongPathsEnabled -Type DWord "
    "-Value 1";
void enable_long_paths(Output& out, SetupRun& run, SetupHost& host, LongPathsState planned);

enum class DefenderState { kExcluded, kMissing, kHidden, kInactive, kUnreadable, kNotWindows };
struct DefenderPlan {
  std::vector<std::string> folders;
  DefenderState state = DefenderState::kNotWindows;
};
/// The folders setup leaves out of Defender's scan (dependency caches and ~/src, Windows form).
std::vector<std::string> defender_exclusion_paths(const Env& env);
/// A list entry covers the folder (equal, or a parent), case and trailing "\" ignored.
bool defender_folder_covered(const std::vector<std::string>& list, std::string_view folder);
DefenderState read_defender_state(SetupHost& host, const std::vector<std::string>& folders,
                                  const std::filesystem::path& config_dir);
DefenderPlan probe_defender(SetupHost& host, const Env& env, const std::filesystem::path& config_dir);
std::string defender_exclusion_script(const std::vector<std::string>& folders);
bool defender_wanted(DefenderState state);
void exclude_from_defender(Output& out, SetupRun& run, SetupHost& host, const Env& env,
                           const std::filesystem::path& config_dir, const DefenderPlan& planned);
/// `setup defender-checkout FOLDER`.
std::expected<int, CommandError> run_defender_checkout(Output& out, const std::filesystem::path& config_dir,
                                                       SetupHost& host, const std::string& folder);

enum class DevForwardState { kPresent, kMissing, kNoNetwork, kUnreadable, kNoFirewall };
DevForwardState probe_dev_forward(SetupHost& host);
/// The rule is wanted: missing, or unreadable off Windows.
bool wants_dev_forward_rule(DevForwardState state, bool windows);
struct DevForwardCommands {
  std::string person_command;
  std::string admin_script;
};
DevForwardCommands dev_forward_commands(SetupHost& host);
std::optional<std::string> dev_forward_change_line(DevForwardState state, bool windows);
void allow_dev_forward(Output& out, SetupRun& run, SetupHost& host, DevForwardState planned);
/// The development ports of the built-in catalogue, ascending.
std::vector<std::uint16_t> dev_forward_ports();

}  // namespace tavrel

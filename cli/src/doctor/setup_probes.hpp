#pragma once
// What the doctor's checks ask of machine setup's code (the operating-system verdict, Defender,
// the dev-forward rule, Tailscale, the lab-network overlap, the lab CA's trust, git's helper, the
// lab's names, the Netbird installer). One narrow door, so that each answer comes from setup's
// own code and nothing here repeats it; until setup provides one, its probe answers that it
// cannot tell.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "cli/src/checks/check_model.hpp"
#include "cli/src/checks/setup_host.hpp"
#include "cli/src/facts/facts.hpp"
#include "cli/src/host/env.hpp"
#include "cli/src/output/command_error.hpp"
#include "cli/src/portal/portal_client.hpp"
#include "cli/src/store/state_file.hpp"

namespace tavrel {

class Output;

/// How setup judges this operating system for Netbird's installer.
struct OsSupport {
  enum class Kind { kSupported, kUnsupported, kUnknown };
  Kind kind = Kind::kUnknown;
  std::string message;
};
/// None on Windows (nothing to check) and when the verdict cannot be had.
std::optional<OsSupport> probe_os_support(const Env& env, SetupHost& host);

/// Microsoft Defender and the dependency folders.
enum class DefenderView { kAllExcluded, kSomeNotExcluded, kHiddenFromNonAdmins, kDefenderOff, kUnreadable };
/// The folders setup excludes from Defender.
std::vector<std::string> probe_defender_folders(const Env& env);
/// Windows only.
DefenderView probe_defender(SetupHost& host, const std::vector<std::string>& folders,
                            const std::filesystem::path& config_dir);

/// The firewall rule through which the local site VM reaches development runs.
enum class DevForwardView { kPresent, kMissing, kNotApplicable, kUnreadable };
DevForwardView probe_dev_forward_rule(SetupHost& host);

/// Whether Tailscale runs.
bool probe_tailscale_running(SetupHost& host);

/// The lab networks against this computer's networks.
struct OverlapView {
  enum class Kind { kClear, kNoLabNetworks, kConflict, kUnknown };
  Kind kind = Kind::kUnknown;
  std::string message;
  std::vector<std::string> commands;
};
OverlapView probe_lab_network_overlap(SetupHost& host, const Facts& facts);

/// The lab CA: whether the pin matches the facts (none: cannot tell), and the system store's
/// trust.
std::optional<bool> probe_pinned_ca_matches(const std::filesystem::path& config_dir, const Facts& facts);
enum class CaTrust { kYes, kNo, kCannotTell };
struct CaStoreView {
  CaTrust trusted = CaTrust::kCannotTell;
  std::optional<std::string> install_command;
};
CaStoreView probe_ca_store(const Env& env, SetupHost& host, const std::filesystem::path& pin, const std::string& pem);

/// Windows long paths: enabled, disabled, unreadable, or not Windows.
enum class LongPathsView { kEnabled, kDisabled, kUnreadable, kNotWindows };
LongPathsView probe_long_paths_setting(SetupHost& host);

/// git's credential helper for the GitLab host is this program; none: cannot tell.
std::optional<bool> probe_git_helper_configured(SetupHost& host, const std::string& gitlab_host);

/// Why the lab's names do not resolve although Netbird is connected, and what fixes it.
struct DnsView {
  std::string message;
  std::vector<std::string> commands;
};
std::optional<DnsView> probe_lab_dns(SetupHost& host, const std::string& portal);

/// The person's GitLab token for the host, asked of the portal (never shown or kept): done, the
/// portal's failure, or none when this cannot be told.
std::optional<std::expected<void, CommandError>> probe_gitlab_token(const Env& env,
                                                                    const std::filesystem::path& config_dir,
                                                                    PortalHost portal,
                                                                    const std::string& gitlab_host);

/// Setup's git_helper step on a step list of its own (it writes its own line); the list.
StepList configure_git_helper_steps(Output& out, SetupHost& host, const Facts& facts);

/// What the person types to install Netbird on this system.
std::string netbird_install_display(bool windows);
/// Setup's lock (`wait_setup_lock`), which doctor --fix holds while it repairs.
std::expected<LockFile, CommandError> take_setup_lock(const Env& env, const std::filesystem::path& config_dir);

/// The Netbird up command with the lab's management address, as setup shows it.
std::string netbird_up_display(std::string_view management_url);

}  // namespace tavrel

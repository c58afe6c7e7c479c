#pragma once
// What the doctor's checks ask of machine setup's code (the operating-system verdict, Defender,
// the dev-forward rule, Tailscale, the lab-network overlap, the lab CA's trust, git's helper, the
// lab's names, setup's lock). One narrow door: machine setup fills it (`setup_probes` in the setup
// family's library header) and the command table hands it to the doctor, so that each answer
// comes from setup's own code and nothing here repeats it. The base class answers every question
// with "cannot tell".

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/services/checks/check_model.hpp"
#include "cli/src/services/checks/setup_host.hpp"
#include "cli/src/services/facts/facts.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel {

class Output;

/// How setup judges this operating system for Netbird's installer.
struct OsSupport {
  enum class Kind { kSupported, kUnsupported, kUnknown };
  Kind kind = Kind::kUnknown;
  std::string message;
};

/// Microsoft Defender and the dependency folders.
enum class DefenderView { kAllExcluded, kSomeNotExcluded, kHiddenFromNonAdmins, kDefenderOff, kUnreadable };

/// The firewall rule through which the local site VM reaches development runs.
enum class DevForwardView { kPresent, kMissing, kNotApplicable, kUnreadable };

/// The lab networks against this computer's networks.
struct OverlapView {
  enum class Kind { kClear, kNoLabNetworks, kConflict, kUnknown };
  Kind kind = Kind::kUnknown;
  std::string message;
  std::vector<std::string> commands;
};

/// The system store's trust of the lab CA, and the command that adds it.
enum class CaTrust { kYes, kNo, kCannotTell };
struct CaStoreView {
  CaTrust trusted = CaTrust::kCannotTell;
  std::optional<std::string> install_command;
};

/// Windows long paths: enabled, disabled, unreadable, or not Windows.
enum class LongPathsView { kEnabled, kDisabled, kUnreadable, kNotWindows };

/// Why the lab's names do not resolve although Netbird is connected, and what fixes it.
struct DnsView {
  std::string message;
  std::vector<std::string> commands;
};

/// The probes themselves; each default cannot tell.
class SetupProbes {
 public:
  virtual ~SetupProbes() = default;

  /// How setup judges this operating system; none on Windows (nothing to check) and when the
  /// verdict cannot be had.
  virtual std::optional<OsSupport> os_support(const Env&, SetupHost&) const { return std::nullopt; }
  /// The folders setup excludes from Defender.
  virtual std::vector<std::string> defender_folders(const Env&) const { return {}; }
  /// Defender against those folders (Windows only).
  virtual DefenderView defender(SetupHost&, const std::vector<std::string>&, const std::filesystem::path&) const {
    return DefenderView::kUnreadable;
  }
  /// The dev-forward firewall rule.
  virtual DevForwardView dev_forward_rule(SetupHost&) const { return DevForwardView::kUnreadable; }
  /// Whether Tailscale runs.
  virtual bool tailscale_running(SetupHost&) const { return false; }
  /// The lab networks against this computer's networks.
  virtual OverlapView lab_network_overlap(SetupHost&, const Facts&) const { return {}; }
  /// Whether the pinned lab CA matches the facts; none: cannot tell.
  virtual std::optional<bool> pinned_ca_matches(const std::filesystem::path&, const Facts&) const {
    return std::nullopt;
  }
  /// The system store's trust of the lab CA (`pem`, pinned at `pin`).
  virtual CaStoreView ca_store(const Env&, SetupHost&, const std::filesystem::path&, const std::string&) const {
    return {};
  }
  /// Windows' long-paths setting.
  virtual LongPathsView long_paths_setting(SetupHost&) const { return LongPathsView::kUnreadable; }
  /// git's credential helper for the GitLab host is this program; none: cannot tell.
  virtual std::optional<bool> git_helper_configured(SetupHost&, const std::string&) const { return std::nullopt; }
  /// Why the lab's names do not resolve although Netbird is connected; none: cannot tell.
  virtual std::optional<DnsView> lab_dns(SetupHost&, const std::string&) const { return std::nullopt; }
  /// The person's GitLab token for the host, asked of the portal (never shown or kept): done, the
  /// portal's failure, or none when this cannot be told.
  virtual std::optional<std::expected<void, CommandError>> gitlab_token(const Env&, const std::filesystem::path&,
                                                                        PortalHost, const std::string&) const {
    return std::nullopt;
  }
  /// Whether the ODBC driver `driver` is registered (Windows); none: cannot tell.
  virtual std::optional<bool> odbc_driver_installed(SetupHost&, std::string_view) const { return std::nullopt; }
  /// Setup's git_helper step on a step list of its own (it writes its own line); the list.
  virtual StepList configure_git_helper_steps(Output&, SetupHost&, const Facts&) const { return {}; }
  /// Setup's lock (`wait_setup_lock`), which doctor --fix holds while it repairs.
  virtual std::expected<LockFile, CommandError> take_setup_lock(const Env&, const std::filesystem::path&) const {
    return std::unexpected(new_command_error(exit_code::kUnavailable, "setup's lock is not available in this build"));
  }
};

}  // namespace tavrel

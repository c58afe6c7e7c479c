#include "cli/src/setup/setup.hpp"

#include "cli/src/services/machine_checks/setup_probes.hpp"

#include "cli/src/setup/git_setup.hpp"
#include "cli/src/setup/lab_ca.hpp"
#include "cli/src/setup/lab_network.hpp"
#include "cli/src/setup/machine_steps.hpp"
#include "cli/src/setup/os_support.hpp"
#include "cli/src/setup/setup_run.hpp"

namespace tavrel {

namespace {

// Each answer comes from machine setup's own probe, turned into the doctor's terms.
class OwnProbes final : public SetupProbes {
 public:
  std::optional<OsSupport> os_support(const Env& env, SetupHost& host) const override {
    auto verdict = read_os_support(env, host);
    if (!verdict) return std::nullopt;
    switch (verdict->state) {
      case OsVerdict::State::kOk: return OsSupport{OsSupport::Kind::kSupported, verdict->message};
      case OsVerdict::State::kFail: return OsSupport{OsSupport::Kind::kUnsupported, verdict->message};
      case OsVerdict::State::kWarn: break;
    }
    return OsSupport{OsSupport::Kind::kUnknown, verdict->message};
  }

  std::vector<std::string> defender_folders(const Env& env) const override { return defender_exclusion_paths(env); }

  DefenderView defender(SetupHost& host, const std::vector<std::string>& folders,
                              const std::filesystem::path& config_dir) const override {
    switch (read_defender_state(host, folders, config_dir)) {
      case DefenderState::kExcluded: return DefenderView::kAllExcluded;
      case DefenderState::kMissing: return DefenderView::kSomeNotExcluded;
      case DefenderState::kHidden: return DefenderView::kHiddenFromNonAdmins;
      case DefenderState::kInactive: return DefenderView::kDefenderOff;
      case DefenderState::kUnreadable:
      case DefenderState::kNotWindows: break;
    }
    return DefenderView::kUnreadable;
  }

  DevForwardView dev_forward_rule(SetupHost& host) const override {
    switch (probe_dev_forward(host)) {
      case DevForwardState::kPresent: return DevForwardView::kPresent;
      case DevForwardState::kMissing: return DevForwardView::kMissing;
      case DevForwardState::kUnreadable: return DevForwardView::kUnreadable;
      case DevForwardState::kNoNetwork:
      case DevForwardState::kNoFirewall: break;
    }
    return DevForwardView::kNotApplicable;
  }

  bool tailscale_running(SetupHost& host) const override { return detect_tailscale(host); }

  OverlapView lab_network_overlap(SetupHost& host, const Facts& facts) const override {
    LabNetworkOverlap overlap = check_lab_network_overlap(host, facts);
    switch (overlap.kind) {
      case LabNetworkOverlap::Kind::kClear: return {OverlapView::Kind::kClear, "", {}};
      case LabNetworkOverlap::Kind::kNoLabNetworks: return {OverlapView::Kind::kNoLabNetworks, overlap.note, {}};
      case LabNetworkOverlap::Kind::kConflict: break;
    }
    return {OverlapView::Kind::kConflict, std::move(overlap.conflict.message), std::move(overlap.conflict.commands)};
  }

  std::optional<bool> pinned_ca_matches(const std::filesystem::path& config_dir, const Facts& facts) const override {
    return tavrel::pinned_ca_matches(config_dir, facts);
  }

  CaStoreView ca_store(const Env& env, SetupHost& host, const std::filesystem::path& pin,
                       const std::string& pem) const override {
    const TrustStore store = detect_trust_store(host, env);
    auto trusted = lab_ca_trusted(host, store, pem);
    if (!trusted) return {};
    if (*trusted) return {CaTrust::kYes, std::nullopt};
    return {CaTrust::kNo, lab_ca_trust_command(store, pin, pem)};
  }

  LongPathsView long_paths_setting(SetupHost& host) const override {
    switch (probe_long_paths(host)) {
      case LongPathsState::kEnabled: return LongPathsView::kEnabled;
      case LongPathsState::kDisabled: return LongPathsView::kDisabled;
      case LongPathsState::kUnreadable: return LongPathsView::kUnreadable;
      case LongPathsState::kNotWindows: break;
    }
    return LongPathsView::kNotWindows;
  }

  std::optional<bool> git_helper_configured(SetupHost& host, const std::string& gitlab_host) const override {
    if (!host.runner.has_program("git")) return std::nullopt;
    return tavrel::git_helper_configured(host, gitlab_host);
  }

  std::optional<DnsView> lab_dns(SetupHost& host, const std::string& portal) const override {
    auto diagnosis = diagnose_lab_dns(host, portal);
    if (!diagnosis) return std::nullopt;
    return DnsView{std::move(diagnosis->message), std::move(diagnosis->commands)};
  }

  std::optional<std::expected<void, CommandError>> gitlab_token(const Env& env,
                                                                      const std::filesystem::path& config_dir,
                                                                      PortalHost portal,
                                                                      const std::string& gitlab_host) const override {
    // The token itself is dropped here: the doctor only says whether there is one.
    auto token = fetch_gitlab_token(env, config_dir, portal.clock, portal.http, gitlab_host);
    if (!token) return std::unexpected(std::move(token.error()));
    return std::expected<void, CommandError>();
  }

  std::optional<bool> odbc_driver_installed(SetupHost& host, std::string_view driver) const override {
    switch (find_odbc_driver_registration(host, driver)) {
      case OdbcDriverState::kInstalled: return true;
      case OdbcDriverState::kMissing: return false;
      case OdbcDriverState::kCouldNotCheck:
      case OdbcDriverState::kNotApplicable: break;
    }
    return std::nullopt;
  }

  StepList configure_git_helper_steps(Output& out, SetupHost& host, const Facts& facts) const override {
    SetupRun run;
    configure_git_helper(out, run, host, facts);
    return run.steps;
  }

  std::expected<LockFile, CommandError> take_setup_lock(const Env& env,
                                                        const std::filesystem::path& config_dir) const override {
    return wait_setup_lock(env, config_dir);
  }
};

}  // namespace

const SetupProbes& setup_probes() {
  static const OwnProbes probes;
  return probes;
}

}  // namespace tavrel
